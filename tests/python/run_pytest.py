#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs pytest on a folder; no test collected fails (pytest's exit 5 would pass unnoticed)."""
import sys

import pytest

NO_TESTS_COLLECTED = 5

if __name__ == "__main__":
    status = pytest.main(sys.argv[1:])
    if status == NO_TESTS_COLLECTED:
        print("run_pytest: no test was collected", file=sys.stderr)
        sys.exit(1)
    sys.exit(int(status))
