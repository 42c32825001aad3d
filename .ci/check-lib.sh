# Shared by the .ci/*-check.sh scripts: the build directory argument, the
# pass/fail tally and installing missing packages (.ci/packages.sh). Source it after `set -euo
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

# install_missing PACKAGE...: from .ci/packages.sh, the one place that
# installs packages.
# shellcheck source=packages.sh
source "$source_dir/.ci/packages.sh"
