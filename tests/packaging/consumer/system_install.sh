#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the build tree into /usr/local as a user does (as root, no
# options) and builds a C program against it with no path given: the
# compiler, the linker and the dynamic linker find the library as any other.
# All of it happens in a mount namespace of its own, where /usr/local and
# /etc are overlays on a scratch tmpfs, so nothing of the machine changes.
# Exit 77 (skipped) where the test cannot make that namespace.
#   system_install.sh CMAKE BUILD_DIR CC SOURCE.c SCRATCH [FLAGS...]
set -eu
cmake=$1 build=$2 cc=$3 source=$4 scratch=$5
shift 5
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: needs root, for a mount namespace and an install into /usr/local"
    exit 77
fi
mkdir -p "$scratch"
if ! unshare --mount --propagation private true 2>/dev/null; then
    echo "skipped: no mount namespace here (unshare --mount failed)"
    exit 77
fi
exec unshare --mount --propagation private sh -eu -c '
cmake=$1 build=$2 cc=$3 source=$4 scratch=$5
shift 5
mount -t tmpfs ostd-system-install "$scratch"
for dir in /usr/local /etc; do
    layer="$scratch/$(echo "$dir" | tr / _)"
    mkdir -p "$layer/upper" "$layer/work"
    if ! mount -t overlay overlay -o "lowerdir=$dir,upperdir=$layer/upper,workdir=$layer/work" "$dir"; then
        echo "skipped: no overlay mount over $dir"
        exit 77
    fi
done
"$cmake" --install "$build"
cd "$scratch"
"$cc" -std=c11 -Wall -Wextra -Wpedantic -Werror "$@" "$source" -o consumer_c -lostd_progress
output=$(./consumer_c)
echo "$output"
case "$output" in "consumer_c: "*" notifications, 0 to 1") ;; *) exit 1 ;; esac
' system_install "$cmake" "$build" "$cc" "$source" "$scratch" "$@"
