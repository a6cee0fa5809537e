#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Times the demo beside its peers in one run, the commands alternated
round by round so that a load that comes and goes falls on all of them,
and prints medians and the ratios the demo's aims are stated in.

usage: demo_ratios.py [--before OLD_DEMO] DEMO SMALL_TREE SMALL_LIST LARGE_TREE LARGE_LIST [ROUNDS]

N is the cores the script may run on, at most 15 (`taskset -c 2-14` before
it gives 13, and every command then runs on those cores):

- many small files: --jobs N against --jobs 1 and against
  `xargs -0 -PN -n64 sha256sum` over the same files;
- large files: --jobs N and --jobs 8 against the SHA-256 speed of as many
  cores, and against reading the files alone (`xargs -PN cat`), `openssl speed -evp sha256 -bytes 1048576 -seconds 1 -multi N`,
  run between the demo's runs; the demo's speed is the tree's bytes over
  the wall time of the whole run (start-up and scan included).

With --before, an earlier build of the demo runs in the same rounds, and
its rows and ratios are printed too: a change measured like with like.

Standard output goes to /dev/null for every command, as the demo's results
would go to a file; the page cache is warmed first."""
import os
import re
import statistics
import subprocess
import sys
import time

args = sys.argv[1:]
before = None
if args[:1] == ["--before"]:
    before, args = args[1], args[2:]
demo, small, small_list, large, large_list = args[0:5]
rounds = int(args[5]) if len(args) > 5 else 7
# N is the cores this process may run on (taskset -c 2-14 gives 13), not
# the machine's: the demo, xargs and openssl speed all run on those.
cores_here = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
jobs_many = min(15, cores_here)
jobs_some = min(8, cores_here)


def tree_bytes(listing):
    with open(listing, "rb") as f:
        paths = [p for p in f.read().split(b"\0") if p]
    return sum(os.path.getsize(p) for p in paths), len(paths)


def wall(command):
    started = time.perf_counter()
    subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - started


def sha256_speed(cores):
    """Bytes a second over `cores` processes, as openssl speed reports."""
    out = subprocess.run(["openssl", "speed", "-evp", "sha256", "-bytes", "1048576", "-seconds", "1", "-multi",
                          str(cores)], capture_output=True, text=True, check=True).stdout
    value = re.findall(r"^(?:sha256|evp)\s+([0-9.]+)k", out, re.M)[-1]
    return float(value) * 1000.0


small_bytes, small_files = tree_bytes(small_list)
large_bytes, large_files = tree_bytes(large_list)
xargs = ["xargs", "-0", "-a", small_list, f"-P{jobs_many}", "-n64", "sha256sum"]
builds = [("", demo)] + ([("before: ", before)] if before else [])
# Reading the large files alone, no hash: the floor the kernel's copy out of
# the page cache sets, which openssl speed (one buffer in the cache) never meets.
cat = ["xargs", "-0", "-a", large_list, f"-P{jobs_many}", "-n100", "cat"]
timed = {f"small xargs -P{jobs_many} -n64 sha256sum": xargs, f"large xargs -P{jobs_many} -n100 cat, no hash": cat}
for prefix, program in builds:
    timed.update({
        f"{prefix}small --jobs 1": [program, "--jobs", "1", small],
        f"{prefix}small --jobs {jobs_many}": [program, "--jobs", str(jobs_many), small],
        f"{prefix}large --jobs {jobs_many}": [program, "--jobs", str(jobs_many), large],
        f"{prefix}large --jobs {jobs_some}": [program, "--jobs", str(jobs_some), large],
    })
load_start = os.getloadavg()[0]
for command in timed.values():  # warm the page cache, and the demo's start
    wall(command)
times = {name: [] for name in timed}
limits = {jobs_many: [], jobs_some: []}
for _ in range(rounds):
    for name, command in timed.items():
        times[name].append(wall(command))
    for cores in limits:
        limits[cores].append(sha256_speed(cores))

median = {name: statistics.median(values) for name, values in times.items()}
print(f"conditions: {cores_here} of {os.cpu_count()} CPUs, load average at the start {load_start:.1f}, "
      f"at the end {os.getloadavg()[0]:.1f}, "
      f"{rounds} alternated rounds, medians, page cache warm")
print(f"{'case':<46} {'median ms':>9} {'min ms':>8}")
for name, values in times.items():
    print(f"{name:<46} {median[name] * 1e3:9.1f} {min(values) * 1e3:8.1f}")
for prefix, _ in builds:
    small_many = median[f"{prefix}small --jobs {jobs_many}"]
    print(f"{prefix}many small files ({small_files:,} files, {small_bytes / 2**20:.0f} MiB): --jobs {jobs_many} is "
          f"{median[f'{prefix}small --jobs 1'] / small_many:.2f}x --jobs 1 and "
          f"{median[f'small xargs -P{jobs_many} -n64 sha256sum'] / small_many:.2f}x xargs -P{jobs_many}")
    for cores in limits:
        limit = statistics.median(limits[cores])
        speed = large_bytes / median[f"{prefix}large --jobs {cores}"]
        print(f"{prefix}large files ({large_files:,} files, {large_bytes / 2**20:.0f} MiB): --jobs {cores} "
              f"{speed / 2**20:.0f} MiB/s, {speed / limit:.2f} of openssl speed -multi {cores} "
              f"({limit / 2**20:.0f} MiB/s)")
    read_alone = median[f"large xargs -P{jobs_many} -n100 cat, no hash"]
    print(f"{prefix}large files: --jobs {jobs_many} takes {median[f'{prefix}large --jobs {jobs_many}'] / read_alone:.2f}x "
          f"the time of reading them alone ({read_alone * 1e3:.1f} ms, xargs -P{jobs_many} cat)")
