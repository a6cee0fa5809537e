#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Line and branch coverage of the library and the system layer over the
# whole suite (gcc --coverage, gcovr).
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
ensure_packages gcovr
leg "coverage"
cmake --workflow --preset coverage
