#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes a tree of many small files, as /usr/share holds, once: 40,000
files in 400 folders, sizes drawn from an exponential law around 4 KiB
(about 160 MiB in all), the same on every machine. Then writes the list of
its files, NUL-separated, in the order of the demo's walk.

usage: demo_small_tree.py ROOT LIST"""
import os
import random
import sys

root, listing = sys.argv[1:3]
FILES, FOLDERS, MEAN = 40000, 400, 4 << 10
done = root.rstrip("/") + ".complete"  # beside the tree, not in the walk
if not os.path.exists(done):
    rng = random.Random(11)
    for index in range(FILES):
        folder = os.path.join(root, f"d{index % FOLDERS:03d}")
        os.makedirs(folder, exist_ok=True)
        size = int(rng.expovariate(1 / MEAN)) % (256 << 10)
        with open(os.path.join(folder, f"f{index:05d}.txt"), "wb") as file:
            file.write(rng.randbytes(size))
    open(done, "w").close()
paths = sorted(os.path.join(dirpath, name) for dirpath, _, names in os.walk(root) for name in names)
with open(listing, "wb") as out:
    out.write(b"".join(path.encode() + b"\0" for path in paths))
print(f"{len(paths)} files, {sum(os.path.getsize(p) for p in paths) / (1 << 20):.0f} MiB", file=sys.stderr)
