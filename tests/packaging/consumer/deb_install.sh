#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the Debian packages with dpkg as a user does, builds the consumer
# project against them with nothing but the system's defaults (find_package
# and pkg-config, in C and C++), runs it, and removes the packages: dpkg
# refuses the -dev package alone, a program built against them depends on
# the runtime package of this version or later, and the removal takes every
# file away. All of it happens in a mount namespace of its own, where /usr,
# /etc and /var are overlays on a scratch tmpfs, so nothing of the machine
# changes. Exit 77 (skipped) where the test cannot make that namespace.
#   deb_install.sh PACKAGES_DIR PROJECT_DIR SCRATCH VERSION MAJOR CMAKE
set -eu
packages=$1 project=$2 scratch=$3
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: needs root, for a mount namespace and dpkg"
    exit 77
fi
mkdir -p "$scratch"
if ! unshare --mount --propagation private true 2>/dev/null; then
    echo "skipped: no mount namespace here (unshare --mount failed)"
    exit 77
fi
exec unshare --mount --propagation private sh -eu -c '
packages=$1 project=$2 scratch=$3 version=$4 major=$5 cmake=$6
mount -t tmpfs ostd-deb-install "$scratch"
for dir in /usr /etc /var; do
    layer="$scratch/$(echo "$dir" | tr / _)"
    mkdir -p "$layer/upper" "$layer/work"
    if ! mount -t overlay overlay -o "lowerdir=$dir,upperdir=$layer/upper,workdir=$layer/work" "$dir"; then
        echo "skipped: no overlay mount over $dir"
        exit 77
    fi
done
runtime=libostd-progress$major dev=libostd-progress-dev
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
export DEBIAN_FRONTEND=noninteractive
fail() { echo "FAIL: $*"; exit 1; }

# The -dev package needs its runtime package.
if dpkg -i "$packages/${dev}_${version}_$arch.deb" >"$scratch/alone.log" 2>&1; then
    fail "dpkg installed $dev without $runtime"
fi
grep -q "depends on $runtime (= $version)" "$scratch/alone.log" || { cat "$scratch/alone.log"; fail "no dependency message"; }
dpkg -r "$dev" >/dev/null
dpkg -i "$packages/${runtime}_${version}_$arch.deb" "$packages/${dev}_${version}_$arch.deb"
for package in "$runtime" "$dev"; do
    [ "$(dpkg-query -W -f "\${Status}" "$package")" = "install ok installed" ] || fail "$package not installed"
done
# The ldconfig trigger ran: the linker cache knows both libraries.
for library in libostd_progress liborbsys; do
    ldconfig -p | grep -Eq "$library\.so\.$major \(.*\) => (/usr)?/lib/$multiarch/$library\.so\.$major\$" \
        || fail "$library is not in the linker cache"
done

# pkg-config with no path given: the system folders, the system layer private.
flags() { echo $(pkg-config "$@"); }  # words alone, no trailing space
cflags=$(flags --cflags ostd_progress) libs=$(flags --libs ostd_progress)
static=$(flags --libs --static ostd_progress) orbsys=$(flags --libs orbsys)
echo "pkg-config: cflags [$cflags] libs [$libs] static [$static] orbsys [$orbsys]"
[ -z "$cflags" ] && [ "$libs" = "-lostd_progress" ] && [ "$static" = "-lostd_progress -lorbsys" ] \
    && [ "$orbsys" = "-lorbsys" ] || fail "pkg-config flags"

cd "$scratch"
"$cmake" -S "$project" -B find_package -G "Unix Makefiles" >find_package.log 2>&1 || { cat find_package.log; fail "configure"; }
"$cmake" --build find_package >>find_package.log 2>&1 || { cat find_package.log; fail "build (find_package)"; }
mkdir -p pkg_config
(cd pkg_config && make -f "$project/Makefile" >../pkg_config.log 2>&1) || { cat pkg_config.log; fail "build (pkg-config)"; }
for program in find_package/consumer_c find_package/consumer_cpp pkg_config/consumer_c pkg_config/consumer_cpp; do
    output=$("./$program") || fail "$program exited with $?"
    echo "$output"
    case "$output" in *": "*" notifications, 0 to 1") ;; *) fail "$program: $output" ;; esac
done

# What a package built from the consumer would depend on.
mkdir -p shlibs/debian
printf "Source: consumer\n\nPackage: consumer\nArchitecture: any\n" >shlibs/debian/control
depends=$(cd shlibs && dpkg-shlibdeps -O "../pkg_config/consumer_c")
echo "$depends"
case "$depends" in *"$runtime (>= $version)"*) ;; *) fail "no versioned dependency on $runtime" ;; esac

# Removed, the packages leave nothing behind, and the program no longer loads.
dpkg --purge "$dev" "$runtime"
left=$(find /usr/include /usr/lib/$multiarch /usr/share/doc /usr/share/lintian \
    \( -name "*ostd_progress*" -o -name "*orbsys*" -o -name "libostd-progress*" \) 2>/dev/null)
[ -z "$left" ] || fail "left after the removal: $left"
if ./find_package/consumer_c >/dev/null 2>&1; then fail "consumer_c still runs after the removal"; fi
echo "installed, used and removed: $runtime $dev $version"
' deb_install "$@"
