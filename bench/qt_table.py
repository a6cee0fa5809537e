#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Prints the Qt bridge's table from ostd_bench_qt's JSON (every repetition):
the worker's cost of a notifying report under each client, the handler's
latency on the GUI thread, and the GUI thread blocked for 50 ms."""

import json
import re
import statistics
import sys

COSTS = [
    ("counting Callback", "BM_Qt_NotifyingCounter"),
    ("UiClient, no label", "BM_Qt_NotifyingUiClient/0"),
    ("UiClient, 3 labels", "BM_Qt_NotifyingUiClient/1"),
    ("Bridge, no label", "BM_Qt_NotifyingQtProgress/0"),
    ("Bridge, 3 labels", "BM_Qt_NotifyingQtProgress/1"),
]
LATENCIES = [("handler only", "BM_Qt_HandlerLatency/0"), ("dialog attached too", "BM_Qt_HandlerLatency/1")]
BLOCKED = "BM_Qt_BlockedGui"


def runs(path):
    with open(path, encoding="utf-8") as source:
        data = json.load(source)
    rows = {}
    for bench in data["benchmarks"]:
        if bench.get("run_type") == "aggregate":
            continue
        name = re.sub(r"/(manual_time|real_time|iterations:\d+)", "", bench["run_name"])
        if "error_occurred" in bench and bench["error_occurred"]:
            print(f"{name}: FAILED: {bench.get('error_message', '?')}")
            continue
        rows.setdefault(name, []).append(bench)
    return data.get("context", {}), rows


def median(rows, name, counter):
    return statistics.median(run[counter] for run in rows[name])


def main():
    context, rows = runs(sys.argv[1])
    pinned = f"pinned to CPUs {sys.argv[2]}" if len(sys.argv) > 2 else "not pinned by bench/run"
    load = ", ".join(f"{value:.1f}" for value in context.get("load_avg", [])) or "?"
    repetitions = max((len(r) for r in rows.values()), default=0)
    print(f"Qt bridge, offscreen platform, {pinned}, load average {load}, "
          f"median of {repetitions}; the pool's worker thread and the GUI thread are started "
          f"({context.get('placement', 'placement unknown')})")
    print(f"{'a report that notifies, worker side':38} {'ns':>8} {'x counter':>10} {'shows per 1000':>15}")
    base = median(rows, COSTS[0][1], "report_ns") if COSTS[0][1] in rows else None
    for label, name in COSTS:
        if name not in rows:
            continue
        ns = median(rows, name, "report_ns")
        ratio = f"{ns / base:10.2f}" if base else f"{'':10}"
        shows = f"{median(rows, name, 'shows_per_1000'):15.1f}" if "shows_per_1000" in rows[name][0] else ""
        print(f"{label:38} {ns:8.1f} {ratio} {shows}")
    print()
    print(f"{'notification to handler, GUI waiting':38} {'median us':>10} {'p99 us':>8} {'worst us':>9} "
          f"{'posting report us':>18}")
    for label, name in LATENCIES:
        if name not in rows:
            continue
        worst = max(run["worst_us"] for run in rows[name])
        print(f"{label:38} {median(rows, name, 'median_us'):10.1f} {median(rows, name, 'p99_us'):8.1f} "
              f"{worst:9.0f} {median(rows, name, 'posting_report_us'):18.1f}")
    if BLOCKED in rows:
        runs_ = rows[BLOCKED]
        print()
        print("GUI thread blocked for 50 ms (10 blocks a repetition):")
        print(f"  report ns with the GUI thread free {median(rows, BLOCKED, 'free_report_ns'):.1f}, "
              f"blocked {median(rows, BLOCKED, 'blocked_report_ns'):.1f}; "
              f"{median(rows, BLOCKED, 'reports_in_block') / 1e6:.2f} M reports in a block")
        print(f"  handler calls after a block until it holds the latest value: at most "
              f"{max(run['calls_after_block'] for run in runs_):.0f}; caught up "
              f"{median(rows, BLOCKED, 'caught_up_us'):.0f} us after the block on average, "
              f"worst {max(run['worst_caught_up_us'] for run in runs_):.0f} us")


if __name__ == "__main__":
    main()
