#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The library and every test built with clang++ 14 (Debian's, over
# libstdc++), warnings as errors, and run. The header composition check is
# left to the first leg: it compiles with both compilers whichever builds.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
ensure_packages clang-14 libomp-14-dev
leg "clang++ 14 (libstdc++): the library and every test"
cmake --workflow --preset clang
