#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows DLLs: cross-built with MinGW-w64 and the whole suite run under
# Wine, the checks of their export tables included. Now and then a test
# program under Wine stays on after its last test has passed (about one run
# in 40 of the OpenMP loop tests, in Wine's process exit beside libgomp's
# threads; the same with the builds of earlier weeks): the preset gives each
# test 120 s and runs one that timed out again, three times at most. A test
# that fails, or hangs every time, still fails the leg.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
leg "Windows: MinGW-w64 cross build, tests under Wine"
ensure_packages g++-mingw-w64-x86-64-posix wine64 googletest doxygen python3
cmake --workflow --preset windows
