#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's demo command, taken from the README and run as written (no
# terminal here, so the bar prints plain lines): one result line per
# generated file, and the final result line.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
leg "the README's demo command"
ensure_packages libssl-dev
command=$(awk '/^<!-- the demo command/ { found = 1; next } found && /^```sh$/ { getline; print; exit }' README.md)
[ -n "$command" ] || { echo "no demo command in README.md"; exit 1; }
echo "\$ $command"
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
bash -c "$command" >"$out" 2>"$err" || { cat "$err"; exit 1; }
grep -v '^-- ' "$err" || true
generated=$(sed -n 's/.*generated \([0-9]*\) files.*/\1/p' "$err")
results=$(grep -c '^[0-9a-f]\{64\}  workload/' "$out" || true)
echo "$results result lines for $generated generated files"
[ -n "$generated" ] && [ "$results" -eq "$generated" ] && grep -q "^checksum_tree: $generated files, " "$err"
