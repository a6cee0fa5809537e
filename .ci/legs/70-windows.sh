#!/usr/bin/env bash
# The Windows DLLs: cross-built with MinGW-w64, their export tables checked,
# and the whole suite run under Wine.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
leg "Windows: MinGW-w64 cross build, tests under Wine"
ensure_packages g++-mingw-w64-x86-64-posix wine64 googletest
cmake --workflow --preset windows

leg "Windows: export tables"
check_exports() {
    cmake -DOBJDUMP=x86_64-w64-mingw32-objdump -DDLL="build/windows/bin/$1" -DNAMES="$2" \
        -P tests/windows/check_exports.cmake
}
check_exports ostd_progress.dll src/exports.txt
check_exports orbsys.dll src/orbsys/exports.txt
