#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Renders the README's picture of checksum_tree: runs it with no argument in
# a detached tmux pane, captures the pane part-way through, and draws the text
# with ImageMagick (apt-get install tmux imagemagick fonts-dejavu-core).
# usage: capture_screenshot.sh PROGRAM OUTPUT.png [SECONDS]
set -euo pipefail
program=$(realpath "$1")
output=$2
wait_seconds=${3:-1.7}
session=checksum_tree_capture_$$
columns=104
rows=24

tmux new-session -d -s "$session" -x "$columns" -y "$rows" "bash --norc --noprofile"
trap 'tmux kill-session -t "$session" 2>/dev/null || true' EXIT
tmux send-keys -t "$session" "PS1='\$ '; cd /tmp; clear" Enter
sleep 0.5
tmux send-keys -t "$session" "$program" Enter
sleep "$wait_seconds"
text=$(tmux capture-pane -t "$session" -p)
sleep 4 # let the run finish and remove its workload

# All lines in grey, the bar (the last line drawn) again in green over it.
bar_row=$(printf '%s\n' "$text" | grep -n '% \[' | tail -1 | cut -d: -f1)
body=$(printf '%s\n' "$text" | sed "${bar_row}s/.*//" | sed 's/%/%%/g')
bar=$(printf '%s\n' "$text" | sed -n "${bar_row}p" | sed 's/%/%%/g')
line_height=18
convert -size $((columns * 9 + 24))x$((rows * line_height + 24)) xc:'#1d1f21' \
    -font DejaVu-Sans-Mono -pointsize 15 -fill '#c5c8c6' -annotate +12+26 "$body" \
    -fill '#8cc36a' -annotate +12+$((26 + (bar_row - 1) * line_height)) "$bar" \
    -depth 8 "$output"
