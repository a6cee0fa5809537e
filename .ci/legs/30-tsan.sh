#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The whole suite under ThreadSanitizer, the thread stress test above all.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
leg "ThreadSanitizer"
cmake --workflow --preset tsan
