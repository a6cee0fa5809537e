#!/usr/bin/env bash
# The whole suite under AddressSanitizer with UndefinedBehaviorSanitizer.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
leg "AddressSanitizer + UndefinedBehaviorSanitizer"
cmake --workflow --preset asan
