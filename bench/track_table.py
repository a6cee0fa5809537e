#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Prints the track() rows of one run of bench/run: ns an item in both
process states (the rows of bench/track_bench.cpp), the cost over the plain
loop, and instructions an item from callgrind, against the aims (at most
+1 ns and +30 instructions an item over the plain loop).

Arguments: the JSON of the no-thread rows, that of the after-thread rows,
the callgrind counts (case, instructions, calls per line), the CPU pinned."""
import json
import sys

no_thread_json, after_thread_json, counts_file, cpu = sys.argv[1:5]


def medians(path):
    with open(path) as f:
        data = json.load(f)
    rows = {}
    for b in data["benchmarks"]:
        if b.get("aggregate_name") == "median":
            per_item = b["cpu_time"] * {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]] / 1e7
            rows[b["run_name"].rsplit("/", 1)[0]] = per_item
    return rows


states = (("no thread started", medians(no_thread_json)), ("after one thread", medians(after_thread_json)))
instructions = {}
with open(counts_file) as f:
    for line in f:
        case, total, calls = line.split()
        instructions[case] = int(total) / int(calls)

rows = [
    ("plain loop, 10^7 ints", "BM_Track_PlainLoop", "track_plain", None),
    ("track(): the same loop", "BM_Track_Flat", "track_flat", "BM_Track_PlainLoop"),
    ("by hand: TrackerScope + reportWork an item", "BM_Track_ByHandScopeReport", "track_by_hand",
     "BM_Track_PlainLoop"),
    ("nested plain loops, 10^4 x 10^3 ints", "BM_Track_NestedPlainLoop", None, None),
    ("nested track() loops, the same", "BM_Track_Nested", "track_nested", "BM_Track_NestedPlainLoop"),
]
print()
print(f"track(), per item (pinned to CPU {cpu}, processor time, median; the loop the outermost operation under a")
print("client, its block, start and hundred notifications included; instructions from callgrind, no thread):")
print(f"{'case':<46} {'instr':>6}" + "".join(f"  {label + ' ns':>22} {'over plain':>10}" for label, _ in states))
for label, name, case, base in rows:
    instr = f"{instructions[case]:6.1f}" if case in instructions else f"{'':>6}"
    cells = ""
    for _, table in states:
        t = table.get(name)
        over = f"{t - table[base]:+10.2f}" if t is not None and base in table else f"{'':>10}"
        cells += f"  {t:22.2f} {over}" if t is not None else f"  {'':>22} {'':>10}"
    print(f"{label:<46} {instr}{cells}")
plain = instructions.get("track_plain")
if "track_flat" in instructions and plain is not None:
    extra = instructions["track_flat"] - plain
    print(f"  flat: +{extra:.1f} instructions an item over the plain loop, aim <= 30: "
          f"{'met' if extra <= 30 else 'MISSED'}")
if "track_nested" in instructions and plain is not None:
    # No aim of its own: the flat loop's count plus each inner loop's entry,
    # end and the relays of its part (more of them the larger the part).
    print(f"  nested: +{instructions['track_nested'] - plain:.1f} instructions an item over the plain loop")
for label, table in states:
    if "BM_Track_Flat" in table and "BM_Track_PlainLoop" in table:
        extra = table["BM_Track_Flat"] - table["BM_Track_PlainLoop"]
        print(f"  flat, {label}: {extra:+.2f} ns an item, aim <= +1: {'met' if extra <= 1.0 else 'MISSED'}")
