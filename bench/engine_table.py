#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Prints the parallel loops' table from ostd_bench_engines' JSON: each loop
with progress beside the same loop without it (median real times, the
overhead, the notifications a client heard), then the stop's reach."""

import json
import sys

PAIRS = [
    ("TBB parallel_for, index form", "BM_Tbb_Plain/{t}", "BM_Tbb_Progress/{t}"),
    ("TBB parallel_for, range form", "BM_Tbb_Plain/{t}", "BM_Tbb_ProgressRange/{t}"),
    ("OpenMP static", "BM_OpenMp_Plain/1/{t}", "BM_OpenMp_Progress/1/{t}"),
    ("OpenMP dynamic", "BM_OpenMp_Plain/2/{t}", "BM_OpenMp_Progress/2/{t}"),
    ("OpenMP guided", "BM_OpenMp_Plain/3/{t}", "BM_OpenMp_Progress/3/{t}"),
    ("std::for_each(par)", "BM_ForEach_Plain/{t}", "BM_ForEach_Progress/{t}"),
    ("std::transform_reduce(par)", "BM_TransformReduce_Plain/{t}", "BM_TransformReduce_Progress/{t}"),
]
STOPS = [("TBB", "BM_Stop_Tbb"), ("OpenMP static", "BM_Stop_OpenMp/1"), ("OpenMP dynamic", "BM_Stop_OpenMp/2")]


def medians(path):
    with open(path, encoding="utf-8") as source:
        data = json.load(source)
    rows = {}
    for bench in data["benchmarks"]:
        if bench.get("aggregate_name", "median") != "median":
            continue
        name = bench["run_name"].replace("/real_time", "").replace("/iterations:20", "")
        rows[name] = bench
    return data.get("context", {}), rows


def main():
    context, rows = medians(sys.argv[1])
    print(f"load average {context.get('load_avg', '?')}; bodies of "
          f"{rows['BM_Body_Alone']['real_time']:.0f} ns alone; 10^7 iterations")
    for threads, time in ((1, "cpu_time"), (15, "real_time")):
        print(f"{threads} thread{'s' if threads > 1 else ''} ({time.replace('_', ' ')}):")
        print(f"{'loop':32} {'plain ms':>9} {'progress ms':>12} {'overhead':>9} {'notifications':>14}")
        for label, plain, progress in PAIRS:
            plain, progress = plain.format(t=threads), progress.format(t=threads)
            if plain not in rows or progress not in rows:
                continue
            a, b = rows[plain][time], rows[progress][time]
            heard = rows[progress].get("notifications", 0)
            print(f"{label:32} {a:9.2f} {b:12.2f} {100.0 * (b / a - 1.0):8.1f}% {heard:14.0f}")
    print()
    print("what the count adds to a body, 1 thread, bodies of one store (cpu time per iteration):")
    for label, name in (("TBB index form", "BM_PerBody_Tbb"), ("OpenMP static", "BM_PerBody_OpenMp")):
        plain, progress = rows.get(f"{name}/0"), rows.get(f"{name}/1")
        if plain and progress:
            per = 1e6 / 1e7  # ms per loop to ns per iteration
            print(f"{label:32} {plain['cpu_time'] * per:6.2f} ns plain, {progress['cpu_time'] * per:6.2f} ns with "
                  f"progress: +{(progress['cpu_time'] - plain['cpu_time']) * per:.2f} ns a body")
    print()
    print(f"{'stop asked from another thread':32} {'last body us':>13} {'worst us':>9} {'to throw us':>12} {'begun after':>12}")
    for label, name in STOPS:
        if name not in rows:
            continue
        row = rows[name]
        print(f"{label:32} {row['to_last_body_us']:13.0f} {row['worst_last_body_us']:9.0f} "
              f"{row['to_throw_us']:12.0f} {row['bodies_begun_after']:12.0f}")


if __name__ == "__main__":
    main()
