# SPDX-License-Identifier: MIT
# Helpers shared by the CI legs.

# Installs the Debian packages not yet on the machine (apt-get update first).
ensure_packages() {
    local missing=()
    for pkg in "$@"; do
        dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "== installing: ${missing[*]}"
    if [ -z "${OSTD_APT_UPDATED:-}" ]; then
        apt-get update -qq
        export OSTD_APT_UPDATED=1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

leg() { echo; echo "==== $* ===="; }
