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

# Runs the README's setup lines (each the line after a "<!-- the setup lines"
# marker) as written, without a terminal, where a package they name is not
# yet installed; fails if they do not run or leave a package missing.
readme_setup_lines() {
    local readme lines line pkg missing=0
    readme="$(dirname "${BASH_SOURCE[0]}")/../README.md"
    lines=$(awk '/^<!-- the setup lines/ { found = 1; next } found && /^```sh$/ { getline; print; found = 0 }' "$readme")
    [ -n "$lines" ] || { echo "no setup lines in README.md"; return 1; }
    for pkg in $(echo "$lines" | sed 's/.*apt-get install -y//'); do
        dpkg -s "$pkg" >/dev/null 2>&1 || missing=1
    done
    if [ "$missing" -eq 1 ]; then
        while IFS= read -r line; do
            echo "\$ $line"
            bash -c "$line" </dev/null
        done <<<"$lines"
        export OSTD_APT_UPDATED=1
    fi
    for pkg in $(echo "$lines" | sed 's/.*apt-get install -y//'); do
        dpkg -s "$pkg" >/dev/null 2>&1 || { echo "the README's setup lines leave $pkg missing"; return 1; }
    done
}

leg() { echo; echo "==== $* ===="; }
