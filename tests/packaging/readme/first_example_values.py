#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The README's first C program sends what its comments say it sends.

The block is built as written except for its callback's line, which prints
every value it is sent on a line of its own instead of redrawing one
percentage; the values must be those the comments name, and as many.
  first_example_values.py README.md WORKDIR --cc CC --include DIR --link ARG...
"""

import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import readme_examples  # noqa: E402

REDRAW = 'fprintf(stderr, "\\r%3.0f%%", 100.0 * progress->value);'
ONE_A_LINE = 'fprintf(stderr, "%.3f\\n", progress->value);'
# 0.0 at the entry, the first values of the comment, 1.0 at the exit.
FIRST = ["0.000", "0.010", "0.020", "0.030", "0.040", "0.050", "0.061", "0.071", "0.082"]
COUNT = 95


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("readme")
    parser.add_argument("workdir")
    parser.add_argument("--cc", required=True)
    parser.add_argument("--include", required=True)
    parser.add_argument("--flag", action="append", default=[])
    parser.add_argument("--link", action="append", default=[])
    args, _ = parser.parse_known_args()
    with open(args.readme, encoding="utf-8") as readme:
        blocks = [b for b in readme_examples.extract_blocks(readme.read()) if b.language == "c"]
    if not blocks or REDRAW not in blocks[0].source:
        print("the README's first C block no longer prints its value as this test expects")
        return 1
    os.makedirs(args.workdir, exist_ok=True)
    source = os.path.join(args.workdir, "first.c")
    program = os.path.join(args.workdir, "first")
    with open(source, "w", encoding="utf-8") as out:
        out.write(blocks[0].source.replace(REDRAW, ONE_A_LINE))
    subprocess.run([args.cc, "-std=c11", *args.flag, "-I", args.include, source, "-o", program, *args.link],
                   check=True, timeout=120)
    run = subprocess.run([program], capture_output=True, text=True, timeout=20, check=True)
    values = [line for line in run.stderr.splitlines() if line]
    if values[: len(FIRST)] != FIRST or values[-1] != "1.000" or len(values) != COUNT:
        print(f"sent {len(values)} values, first {values[:len(FIRST)]}, last {values[-1:]}")
        return 1
    print(f"{len(values)} values: {' '.join(values[:len(FIRST)])} ... {values[-1]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
