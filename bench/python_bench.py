#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The Python package's costs, side by side in one run, against the build tree's modules:

- a silent C++ report (one that sends nothing) under no client, under a C++ client that does
  nothing (the C library's own cost), and under ostd_progress.progress();
- a report that notifies, under the C++ client and under progress(): the difference is what a
  notification costs to reach the value the Python thread draws;
- tqdm over a Python loop of the same number of items, and the bare loop, for orientation;
- Ctrl-C: from SIGINT sent to KeyboardInterrupt caught, for C++ work that polls every 10 ms.

    PYTHONPATH=build/bench/python /usr/bin/python3 bench/python_bench.py [--quick]
"""
import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import time

import ostd_progress
import ostd_progress_probe as probe

try:
    from tqdm import tqdm
except ImportError:  # the tqdm rows are left out
    tqdm = None

SILENT_REPORTS = 2_000_000
NOTIFYING_REPORTS = 100  # one operation: each report moves the fraction a whole step
NOTIFYING_RUNS = 2_000
PYTHON_ITEMS = 1_000_000


def median_of(runs, measure):
    return statistics.median(measure() for _ in range(runs))


def silent_rows(runs):
    none = median_of(runs, lambda: probe.report_cost(SILENT_REPORTS, False))
    bare = median_of(runs, lambda: probe.report_cost_bare(SILENT_REPORTS, False))
    with ostd_progress.progress(lambda value: None):
        python = median_of(runs, lambda: probe.report_cost(SILENT_REPORTS, False))
    return [("C++ report, silent, no client", none), ("C++ report, silent, C++ client doing nothing", bare),
            ("C++ report, silent, under progress()", python)]


def notifying_rows(runs):
    def many(function):
        return statistics.median(function(NOTIFYING_REPORTS, True) for _ in range(NOTIFYING_RUNS))

    bare = median_of(runs, lambda: many(probe.report_cost_bare))
    with ostd_progress.progress(lambda value: None):
        python = median_of(runs, lambda: many(probe.report_cost))
    return [("C++ report that notifies, C++ client doing nothing", bare),
            ("C++ report that notifies, under progress()", python),
            ("  a notification's crossing to Python (difference)", python - bare)]


def python_rows(runs, items):
    def bare():
        started = time.perf_counter()
        for _ in range(items):
            pass
        return (time.perf_counter() - started) / items

    rows = [("Python loop, bare, per item", median_of(runs, bare))]
    if tqdm is not None:
        def with_tqdm():
            with open(os.devnull, "w") as out:
                started = time.perf_counter()
                for _ in tqdm(range(items), file=out):
                    pass
                return (time.perf_counter() - started) / items

        def tracked():
            with ostd_progress.progress(lambda value: None):
                started = time.perf_counter()
                for _ in ostd_progress.track(range(items)):
                    pass
                return (time.perf_counter() - started) / items
        rows.append(("Python loop, tqdm(range(n)), per item", median_of(runs, with_tqdm)))
        rows.append(("Python loop, ostd_progress.track(range(n)), per item", median_of(runs, tracked)))
    return rows


# A shell's background job (a CI runner's, say) starts with SIGINT ignored,
# which Python then leaves ignored: Ctrl-C is KeyboardInterrupt here whatever
# the bench was started from.
CHILD = """
import signal, sys, time
signal.signal(signal.SIGINT, signal.default_int_handler)
import ostd_progress, ostd_progress_probe as probe
said = []
def ready(value):
    if value > 0 and not said:
        said.append(1); print("ready", flush=True)
try:
    with ostd_progress.progress(ready, interval=0.01):
        probe.steps(3000, 10.0)
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


def interrupt_latencies(count):
    latencies = []
    for _ in range(count):
        child = subprocess.Popen([sys.executable, "-c", CHILD], stdout=subprocess.PIPE, text=True)
        try:
            assert child.stdout.readline().strip() == "ready"
            time.sleep(0.05)
            sent = time.perf_counter()
            child.send_signal(signal.SIGINT)
            line = child.stdout.readline().strip()
            latencies.append(time.perf_counter() - sent)
            assert line == "interrupted", line
            child.wait(timeout=30)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
    return latencies


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="fewer runs (a smoke test)")
    parser.add_argument("--json", help="also write the rows there")
    args = parser.parse_args()
    runs = 1 if args.quick else 5
    items = PYTHON_ITEMS // 20 if args.quick else PYTHON_ITEMS
    rows = silent_rows(runs) + notifying_rows(runs) + python_rows(runs, items)
    latencies = interrupt_latencies(3 if args.quick else 10)
    print(f"{'':60} {'ns':>10}")
    for name, seconds in rows:
        print(f"{name:60} {seconds * 1e9:10.1f}")
    verdict = "met" if max(latencies) < 0.1 else "MISSED"
    print(f"Ctrl-C to KeyboardInterrupt, work polling every 10 ms: median {statistics.median(latencies) * 1e3:.1f} ms,"
          f" max {max(latencies) * 1e3:.1f} ms over {len(latencies)} (aim 100 ms: {verdict})")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as out:
            json.dump({"rows": {name: seconds for name, seconds in rows}, "interrupt": latencies}, out, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
