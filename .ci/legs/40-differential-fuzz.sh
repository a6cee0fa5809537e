#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The library against its model, driven by libFuzzer for about a minute from
# the corpus kept in the repo (the seeded differential test runs in every
# ctest leg already).
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
ensure_packages clang-14 libclang-rt-14-dev
leg "differential fuzzing (libFuzzer, ASan, UBSan)"
cmake --workflow --preset fuzz
work_corpus="$(mktemp -d)"
log="$(mktemp)"
trap 'rm -rf "$work_corpus" "$log"' EXIT
if ! ./build/fuzz/tests/tools/fuzz/differential_fuzz -max_total_time="${OSTD_FUZZ_SECONDS:-60}" -timeout=20 \
    -print_final_stats=1 "$work_corpus" tests/tools/fuzz/corpus >"$log" 2>&1; then
    tail -n 80 "$log"
    exit 1
fi
grep -E '^(stat::|Done )' "$log"
