#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The whole suite under AddressSanitizer with UndefinedBehaviorSanitizer.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
leg "AddressSanitizer + UndefinedBehaviorSanitizer"
cmake --workflow --preset asan
