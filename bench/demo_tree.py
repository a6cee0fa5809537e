#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes a tree that bench/run and bench/demo_speed time the demo on, once,
the same on every machine, then the list of its files, NUL-separated, in
the order of the demo's walk:

- by default 1,500 files of random bytes in 30 folders, sizes drawn from an
  exponential law around 256 KiB (about 360 MiB in all);
- with --small, 40,000 files in 400 folders around 4 KiB (about 160 MiB),
  as /usr/share holds.

usage: demo_tree.py [--small] ROOT LIST"""
import os
import random
import sys

args = sys.argv[1:]
small = args[:1] == ["--small"]
root, listing = args[1:3] if small else args[0:2]
# files, folders, mean size, largest size, seed, name of a file
FILES, FOLDERS, MEAN, CAP, SEED, NAME = ((40000, 400, 4 << 10, 256 << 10, 11, "d{:03d}/f{:05d}.txt") if small
                                        else (1500, 30, 256 << 10, 4 << 20, 7, "d{:02d}/f{:04d}.bin"))
done = root.rstrip("/") + ".complete"  # beside the tree, not in the walk
if not os.path.exists(done):
    rng = random.Random(SEED)
    for index in range(FILES):
        path = os.path.join(root, NAME.format(index % FOLDERS, index))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        size = int(rng.expovariate(1 / MEAN)) % CAP
        with open(path, "wb") as file:
            file.write(rng.randbytes(size))
    open(done, "w").close()
paths = sorted(os.path.join(dirpath, name) for dirpath, _, names in os.walk(root) for name in names)
with open(listing, "wb") as out:
    out.write(b"".join(path.encode() + b"\0" for path in paths))
print(f"{len(paths)} files, {sum(os.path.getsize(p) for p in paths) / (1 << 20):.0f} MiB", file=sys.stderr)
