#!/usr/bin/env bash
# Runs the built program under valgrind's memcheck on a small tree that
# touches every kind of entry the walk handles, in text mode and in JSON
# mode, and fails on any memory error or leak. Builds nothing itself.
#
# Usage: .ci/valgrind-check.sh BUILD_DIR   (a Release build holding freshtree)
set -euo pipefail

if (($# != 1)); then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
program="$(cd "$1" && pwd)/freshtree"
if [[ ! -x "$program" ]]; then
    echo "valgrind-check: no program at $program" >&2
    exit 2
fi

bash "$(dirname "${BASH_SOURCE[0]}")/packages.sh" valgrind

scratch="$(mktemp -d "${TMPDIR:-/tmp}/freshtree-valgrind-XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

tree="$scratch/tree"
mkdir -p "$tree/src/lib/deep" "$tree/docs" "$tree/.git/objects" "$tree/empty"
printf 'hello\n' >"$tree/a.txt"
: >"$tree/.env"
: >"$tree/.git/config"
: >"$tree/src/main.c"
: >"$tree/src/lib/util.c"
: >"$tree/src/lib/deep/x"
: >"$tree/docs/a&b<c>"
: >"$tree/docs/$(printf 'odd\tname\001\351\342\202"\\')"
ln -s ../src "$tree/docs/link-to-src"
ln -s nowhere "$tree/docs/dangling"
ln -s .. "$tree/src/lib/up"
mkfifo "$tree/fifo"

work="$scratch/work"
mkdir "$work"

memcheck=(valgrind --quiet --error-exitcode=99 --leak-check=full
          --errors-for-leak-kinds=definite,indirect,possible
          --show-leak-kinds=definite,indirect,possible)

# Runs one case; the program's own status is 1 here (the link to an
# ancestor is reported), so only valgrind's status 99 or a crash fails it.
check() {
    local label=$1
    shift
    local status=0
    (cd "$work" && "${memcheck[@]}" "$program" "$@" >"$scratch/out" 2>"$scratch/err") || status=$?
    if ((status == 99 || status > 1)); then
        echo "valgrind-check: $label failed (status $status)" >&2
        cat "$scratch/err" >&2
        exit 1
    fi
    if ! grep -q '^[0-9]* directories, [0-9]* files$' "$scratch/out"; then
        echo "valgrind-check: $label printed no summary line" >&2
        cat "$scratch/out" "$scratch/err" >&2
        exit 1
    fi
}

check "text mode" "$tree" 2021-01-01
check "JSON mode" -j "$tree"
if [[ ! -s "$work/output.json" ]]; then
    echo "valgrind-check: JSON mode wrote no output.json" >&2
    exit 1
fi

echo "valgrind-check: ok (text and JSON mode, no memory errors or leaks)"
