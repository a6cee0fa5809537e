#!/usr/bin/env bash
# The whole suite under ThreadSanitizer, the thread stress test above all.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
leg "ThreadSanitizer"
cmake --workflow --preset tsan
