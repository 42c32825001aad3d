# Shared by the .ci/*-check.sh scripts: the build directory argument, the
# pass/fail tally and installing missing packages. Source it after `set -euo
# pipefail`, with the script's arguments: it sets build_dir and source_dir.

if [[ $# -ne 1 ]]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=$(cd "$1" && pwd)
if [[ ! -f $build_dir/CMakeCache.txt ]]; then
    echo "$build_dir is not a configured build directory" >&2
    exit 2
fi

failures=0
pass() { printf 'ok    %s\n' "$*"; }
fail() { printf 'FAIL  %s\n' "$*"; failures=$((failures + 1)); }
# check NAME COMMAND...: passes when COMMAND succeeds.
check() {
    local name=$1
    shift
    if "$@"; then pass "$name"; else fail "$name"; fi
}

# install_missing PACKAGE...: installs those that dpkg does not know, as
# root; otherwise says what to install and stops.
install_missing() {
    local missing=() pkg
    for pkg in "$@"; do
        dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
    done
    ((${#missing[@]})) || return 0
    if [[ $(id -u) -ne 0 ]]; then
        echo "missing packages: ${missing[*]}; install them (apt-get install ${missing[*]}) and run again" >&2
        exit 2
    fi
    echo "installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null ||
        { apt-get update >/dev/null &&
          apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null; }
}
