#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's command for the Debian packages, as written, and lintian on
# what it gives: no error, no warning (the overrides the packages carry say
# why for the rest).
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
leg "Debian packages: the deb preset, lintian"
ensure_packages dpkg-dev lintian doxygen python3 man-db
rm -rf build/deb
cmake --workflow --preset deb
ls build/deb/*.deb
lintian --fail-on error,warning --info build/deb/*.deb
# The -dev package's manual pages: one for each function, read with man.
pages=$(mktemp -d)
trap 'rm -rf "$pages"' EXIT
dpkg-deb -x build/deb/libostd-progress-dev_*.deb "$pages"
man -M "$pages/usr/share/man" ostd_progressTrackerBlock_reportWork | grep -q "ostd_progressTrackerBlock_reportWork"
echo "the -dev package's manual pages: man ostd_progressTrackerBlock_reportWork works"

