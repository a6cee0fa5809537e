#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the tree that bench/run times the demo on, once: 1,500 files of
random bytes in 30 folders, sizes drawn from an exponential law around
256 KiB (about 360 MiB in all), the same on every machine. Then writes the
list of its files, NUL-separated, in the order of the demo's walk.

usage: demo_tree.py ROOT LIST"""
import os
import random
import sys

root, listing = sys.argv[1:3]
FILES, FOLDERS, MEAN = 1500, 30, 256 << 10
done = root.rstrip("/") + ".complete"  # beside the tree, not in the walk
if not os.path.exists(done):
    rng = random.Random(7)
    for index in range(FILES):
        folder = os.path.join(root, f"d{index % FOLDERS:02d}")
        os.makedirs(folder, exist_ok=True)
        size = int(rng.expovariate(1 / MEAN)) % (4 << 20)
        with open(os.path.join(folder, f"f{index:04d}.bin"), "wb") as file:
            file.write(rng.randbytes(size))
    open(done, "w").close()
paths = sorted(os.path.join(dirpath, name) for dirpath, _, names in os.walk(root) for name in names)
with open(listing, "wb") as out:
    out.write(b"".join(path.encode() + b"\0" for path in paths))
print(f"{len(paths)} files, {sum(os.path.getsize(p) for p in paths) / (1 << 20):.0f} MiB", file=sys.stderr)
