#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The reference made from the public headers: no public name undocumented,
# no Doxygen warning, and a manual page for each of the 49 functions.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
leg "reference: Doxygen over the public headers"
ensure_packages doxygen python3 man-db
cmake --preset default >/dev/null
cmake --build --preset default --target reference
test -f build/default/reference/html/index.html
# A page of its own for each exported function.
pages=0
while read -r name; do
    case "$name" in ''|\#*) continue ;; esac
    page="build/default/reference/man/man3/$name.3"
    # A page of its own: synopsis, return value and see also, not a link to another page.
    if ! grep -q '^\.SH SYNOPSIS' "$page" || ! grep -q '^\.SH RETURN VALUE' "$page" ||
        ! grep -q '^\.SH SEE ALSO' "$page" || grep -q '^\.so ' "$page"; then
        echo "$page: not a page of its own"
        exit 1
    fi
    pages=$((pages + 1))
done < src/exports.txt
test "$pages" -eq 49
(cd build/default/reference/man && man -l man3/ostd_progressTrackerBlock_reportWork.3 2>/dev/null |
    grep -q "ostd_progressTrackerBlock_reportWork")
echo "reference: built, every public name documented"
