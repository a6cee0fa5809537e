#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Prints the parallel loops' tables from ostd_bench_engines' JSON: each loop
with progress beside the same loop without it, at bodies of about 75 ns and
10 ns (median real times, the ratio, the notifications a client heard); the
stop's reach (and the latest a thread began its first body after the
request: a thread that ran then begins one within a body); the OpenMP
static cancel; the lag of the value heard. The many-thread rows are on as
many threads as the bench could run on.

    engine_table.py engines.json [engines-cancellation.json] [--also=rows.json ...]

The second file holds the OpenMP stop rows of a process run with
OMP_CANCELLATION=true; each --also file's rows replace those of the same
name in the first (rows run again on their own)."""

import json
import sys

PAIRS = [
    ("TBB parallel_for, index form", "BM_Tbb_Plain<{b}>/{t}", "BM_Tbb_Progress<{b}>/{t}"),
    ("TBB parallel_for, range form", "BM_Tbb_Plain<{b}>/{t}", "BM_Tbb_ProgressRange<{b}>/{t}"),
    ("OpenMP static", "BM_OpenMp_Plain<{b}>/1/{t}", "BM_OpenMp_Progress<{b}>/1/{t}"),
    ("OpenMP dynamic", "BM_OpenMp_Plain<{b}>/2/{t}", "BM_OpenMp_Progress<{b}>/2/{t}"),
    ("OpenMP guided", "BM_OpenMp_Plain<{b}>/3/{t}", "BM_OpenMp_Progress<{b}>/3/{t}"),
    ("std::for_each(par)", "BM_ForEach_Plain<{b}>/{t}", "BM_ForEach_Progress<{b}>/{t}"),
    ("std::transform_reduce(par)", "BM_TransformReduce_Plain<{b}>/{t}", "BM_TransformReduce_Progress<{b}>/{t}"),
]
STOPS = [("TBB index form", "BM_Stop_Tbb"), ("TBB range form", "BM_Stop_TbbRange"),
         ("OpenMP static", "BM_Stop_OpenMp/1"), ("OpenMP dynamic", "BM_Stop_OpenMp/2"),
         ("OpenMP guided", "BM_Stop_OpenMp/3"), ("std::for_each(par)", "BM_Stop_ForEach"),
         ("std::transform_reduce(par)", "BM_Stop_TransformReduce")]
ENGINES = ["TBB index form", "TBB range form", "OpenMP static", "OpenMP dynamic, 64", "OpenMP guided",
           "std::for_each(par)", "std::transform_reduce(par)"]


def medians(path):
    with open(path, encoding="utf-8") as source:
        data = json.load(source)
    rows = {}
    for bench in data["benchmarks"]:
        if bench.get("aggregate_name", "median") != "median":
            continue
        name = bench["run_name"].replace("/real_time", "")
        for suffix in ("/iterations:100", "/iterations:20", "/iterations:1"):
            name = name.replace(suffix, "")
        rows[name] = bench
    return data.get("context", {}), rows


def many_threads(rows):
    """N, the many-thread rows' threads: the processors ostd_bench_engines
    could run on (its affinity mask)."""
    counts = {int(name.rsplit("/", 1)[1]) for name in rows if name.startswith("BM_Tbb_Plain<")}
    counts.discard(1)
    return max(counts) if counts else 15


def pairs(rows):
    many = many_threads(rows)
    for body, length in (("kLong", rows.get("BM_Body_Alone<kLong>")), ("kShort", rows.get("BM_Body_Alone<kShort>"))):
        if length is None:
            continue
        print(f"bodies of {length['real_time']:.0f} ns alone; 10^7 iterations")
        for threads, time in ((1, "cpu_time"), (many, "real_time")):
            print(f"  {threads} thread{'s' if threads > 1 else ''} ({time.replace('_', ' ')}):")
            print(f"  {'loop':30} {'plain ms':>9} {'progress ms':>12} {'ratio':>7} {'notifications':>14}")
            for label, plain, progress in PAIRS:
                plain, progress = plain.format(b=body, t=threads), progress.format(b=body, t=threads)
                if plain not in rows or progress not in rows:
                    continue
                a, b = rows[plain][time], rows[progress][time]
                heard = rows[progress].get("notifications", 0)
                print(f"  {label:30} {a:9.2f} {b:12.2f} {b / a:6.2f}x {heard:14.0f}")
    print()
    print("what the count adds to a body, 1 thread, bodies of one store (cpu time per iteration):")
    for label, name in (("TBB index form", "BM_PerBody_Tbb"), ("OpenMP static", "BM_PerBody_OpenMp")):
        plain, progress = rows.get(f"{name}/0"), rows.get(f"{name}/1")
        if plain and progress:
            per = 1e6 / 1e7  # ms per loop to ns per iteration
            print(f"{label:32} {plain['cpu_time'] * per:6.2f} ns plain, {progress['cpu_time'] * per:6.2f} ns with "
                  f"progress: +{(progress['cpu_time'] - plain['cpu_time']) * per:.2f} ns a body")


def stops(rows, cancellation):
    many = many_threads(rows)
    print()
    print(f"stop asked from another thread, {many} threads, 75 ns bodies that do not poll, 20 loops a row (us):")
    print(f"{'':30} {'to last body':>13} {'worst':>7} {'reach running':>14} {'worst':>7} {'to throw':>9} "
          f"{'begun after':>12} {'latest 1st':>11} {'worst':>7}")
    for label, name in STOPS:
        for source, suffix in ((rows, ""), (cancellation, ", OMP_CANCELLATION")):
            if name not in source or (suffix and "OpenMp" not in name):
                continue
            row = source[name]
            print(f"{label + suffix:30} {row['to_last_body_us']:13.0f} {row['worst_last_body_us']:7.0f} "
                  f"{row['running_reach_us']:14.0f} {row['worst_running_reach_us']:7.0f} {row['to_throw_us']:9.0f} "
                  f"{row['bodies_begun_after']:12.0f} {row.get('latest_first_body_us', 0):11.0f} "
                  f"{row.get('worst_latest_first_body_us', 0):7.0f}")
    print()
    print(f"OpenMP static, 20,000 bodies of 2 us, {many} threads, the client cancels at 0.3, 100 rounds:")
    for source, label in ((rows, "without OMP_CANCELLATION"), (cancellation, "OMP_CANCELLATION=true")):
        row = source.get("BM_Cancel_OpenMpStatic")
        if row:
            print(f"  {label:26} last body begun {row['to_last_start_us']:.0f} us after the cancel "
                  f"(worst {row['worst_last_start_us']:.0f}), {row['bodies_begun_after']:.0f} bodies begun after "
                  f"(worst {row['worst_begun_after']:.0f})")


def lags(rows):
    print()
    print(f"lag of the value heard behind the work done, {many_threads(rows)} threads, bodies of 1 us: "
          "mean / worst over the values")
    print(f"{'':30} {'3 ms':>18} {'30 ms':>18} {'3 s':>18}")
    for index, label in enumerate(ENGINES):
        cells = []
        for length in (3000, 30000, 3000000):
            row = rows.get(f"BM_Lag/{index}/{length}")
            cells.append(f"{row['mean_lag']:.5f} / {row['worst_lag']:.5f}" if row else "-")
        print(f"{label:30} {cells[0]:>18} {cells[1]:>18} {cells[2]:>18}")


def main():
    also = [arg[len("--also="):] for arg in sys.argv[1:] if arg.startswith("--also=")]
    files = [arg for arg in sys.argv[1:] if not arg.startswith("--also=")]
    context, rows = medians(files[0])
    cancellation = medians(files[1])[1] if len(files) > 1 else {}
    for path in also:
        rows.update(medians(path)[1])
    print(f"load average {context.get('load_avg', '?')}")
    pairs(rows)
    stops(rows, cancellation)
    lags(rows)


if __name__ == "__main__":
    main()
