#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Prints hyperfine's JSON of the demo's runs as a table: mean and standard
deviation, and each command's speed against the first one's."""
import json
import sys

with open(sys.argv[1]) as f:
    results = json.load(f)["results"]
labels = sys.argv[2:]
base = results[0]["mean"]
width = max(len(label) for label in labels)
print(f"{'command':<{width}}  {'mean ms':>8}  {'± ms':>6}  {'x first':>7}")
for label, result in zip(labels, results):
    print(f"{label:<{width}}  {result['mean'] * 1e3:8.1f}  {result['stddev'] * 1e3:6.1f}  {base / result['mean']:7.2f}")
