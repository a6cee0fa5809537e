#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's command for the Debian packages, as written, and lintian on
# what it gives: no error, no warning (the overrides the packages carry say
# why for the rest).
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
leg "Debian packages: the deb preset, lintian"
ensure_packages dpkg-dev lintian
rm -rf build/deb
cmake --workflow --preset deb
ls build/deb/*.deb
lintian --fail-on error,warning --info build/deb/*.deb
