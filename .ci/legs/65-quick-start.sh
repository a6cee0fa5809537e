#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's quick C++ command, taken from the README and run as written:
# the quick-start program builds and prints every fraction up to 100 %.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
leg "the README's quick C++ command"
command=$(awk '/^<!-- the quick C\+\+ command/ { found = 1; next } found && /^```sh$/ { getline; print; exit }' README.md)
[ -n "$command" ] || { echo "no quick C++ command in README.md"; exit 1; }
echo "\$ $command"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
bash -c "$command" >"$out"
echo "last line: $(tail -n 1 "$out")"
[ "$(tail -n 1 "$out")" = "100.00%" ]
