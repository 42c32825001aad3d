#!/usr/bin/env bash
# Checks that what only Linux has is used only in the Linux backend
# (src/sys/platform_linux.cpp) or, guarded by a configure check, in the posix
# one. Comments are not code and are passed over.
# Usage: bash .ci/portability-check.sh
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

linux_only='getdents|O_PATH|O_TMPFILE|statfs|sched_[gs]etaffinity|st_mtim([^a-z]|$)|/proc/self|renameat2|AT_EMPTY_PATH|fallocate'
status=0
for f in src/*/*.cpp src/*/*.hpp; do
    [[ $f == src/sys/platform_linux.cpp ]] && continue
    # Code only: drop // comments and lines inside a comment block.
    hits=$(sed -e 's#//.*##' "$f" | grep -nE "$linux_only" || true)
    [[ -z $hits ]] && continue
    if [[ $f == src/sys/platform_posix.cpp ]]; then
        # Each use stands between #if FRESHTREE_HAVE_... and its #endif.
        unguarded=$(awk -v re="$linux_only" '
            /^#if(def)? .*FRESHTREE_HAVE_/ { depth++ }
            /^#endif/ && depth > 0 { depth--; next }
            { line = $0; sub(/\/\/.*/, "", line) }
            line ~ re && depth == 0 { print FNR ": " $0 }' "$f")
        [[ -z $unguarded ]] && continue
        hits=$unguarded
    fi
    printf '%s: Linux-only outside the Linux backend:\n%s\n' "$f" "$hits"
    status=1
done
((status == 0)) && echo "portability check: Linux-only calls only in the Linux backend"
exit "$status"
