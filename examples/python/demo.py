#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A bar over a C++ call, and Ctrl-C that stops it.

    python3 examples/python/demo.py            # press Ctrl-C while the bar moves
    python3 examples/python/demo.py --rounds 50 --pause-ms 20
"""
import argparse
import sys

from tqdm import tqdm

import ostd_progress
import ostd_progress_example


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=300)
    parser.add_argument("--pause-ms", type=float, default=10.0)
    args = parser.parse_args()
    try:
        with tqdm(total=100, desc="simplify", unit="%") as bar, ostd_progress.progress(bar):
            kept = ostd_progress_example.simplify(1_000_000, args.rounds, args.pause_ms)
    except KeyboardInterrupt:
        print("stopped by Ctrl-C", file=sys.stderr)
        return 130
    print(f"kept {kept} points")
    return 0


if __name__ == "__main__":
    sys.exit(main())
