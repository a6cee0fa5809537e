#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows DLLs: cross-built with MinGW-w64 and the whole suite run under
# Wine, the checks of their export tables included.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
leg "Windows: MinGW-w64 cross build, tests under Wine"
ensure_packages g++-mingw-w64-x86-64-posix wine64 googletest doxygen python3
cmake --workflow --preset windows
