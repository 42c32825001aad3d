#!/usr/bin/env bash
# Checks that clang's thread-safety analysis proves the program's locking:
#
#   1. every lock below src/ is one the analysis knows: a Mutex or a
#      BriefMutex held by ScopedLock (std::mutex, std::lock_guard and
#      their kin carry no annotations, so a member they guard goes
#      unchecked), and no other pthread mutex;
#   2. with BUILD, a clang build tree: its own compile command, on a unit
#      that touches guarded members without their locks, fails with the
#      analysis' warning, and passes holding them, so that neither a lost
#      -Wthread-safety nor annotations gone empty leaves the clang stage
#      passing for nothing.
#
# Usage: bash .ci/lock-check.sh [BUILD]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

status=0
unknown=$(git grep -n -E \
    'std::(mutex|timed_mutex|recursive_mutex|recursive_timed_mutex|shared_mutex|shared_timed_mutex|lock_guard|unique_lock|scoped_lock|shared_lock|condition_variable_any)\b|pthread_mutex_t\b' \
    -- 'src/*.cpp' 'src/*.hpp' ':!src/sys/mutex.hpp' ':!src/sys/brief_mutex.hpp' ':!src/sys/brief_mutex.cpp' |
    grep -v -E '^[^:]+:[0-9]+:[[:space:]]*//' || true)
if [[ -n $unknown ]]; then
    echo "locks the thread-safety analysis cannot check (use Mutex or BriefMutex with ScopedLock, src/sys/):"
    echo "$unknown"
    status=1
fi

if (($#)); then
    build=$1
    # The command that compiles one unit of the core, as the build runs it;
    # the unit and its outputs swapped for the probe's.
    command=$(ninja -C "$build" -t commands freshtree_core | grep -m1 -F 'src/sys/brief_mutex.cpp') || {
        echo "$build: no compile command for src/sys/brief_mutex.cpp (a clang build tree?)" >&2
        exit 2
    }
    [[ $command == *clang* ]] || { echo "$build: not built with clang" >&2; exit 2; }
    probe=$(mktemp -d)
    trap 'rm -rf "$probe"' EXIT
    cat >"$probe/probe.cpp" <<'CPP'
#include "sys/brief_mutex.hpp"
#include "sys/mutex.hpp"
#include "sys/scoped_lock.hpp"

struct Probe {
    Mutex mutex;
    int guarded GUARDED_BY(mutex) = 0;
    BriefMutex brief;
    int briefly GUARDED_BY(brief) = 0;
    void touch() {
#ifdef PROBE_HOLDS
        const ScopedLock lock(mutex);
        const ScopedLock held(brief);
#endif
        ++guarded;
        ++briefly;
    }
};
CPP
    read -r -a words <<<"$command"
    args=()
    skip=0
    for word in "${words[@]}"; do
        if ((skip)); then skip=0; continue; fi
        case $word in
            -MD) continue ;;
            -MT | -MF | -o | -c) skip=1; continue ;;
        esac
        args+=("$word")
    done
    if "${args[@]}" -DPROBE_HOLDS -fsyntax-only "$probe/probe.cpp" 2>"$probe/holds.log"; then :; else
        echo "the probe holding its locks does not compile:"; cat "$probe/holds.log"; status=1
    fi
    if "${args[@]}" -fsyntax-only "$probe/probe.cpp" 2>"$probe/bare.log"; then
        echo "$build: guarded members touched without their locks compile: the analysis checks nothing"
        status=1
    elif [[ $(grep -c -- '-Wthread-safety' "$probe/bare.log") -ne 2 ]]; then
        echo "$build: the probe failed, but not with one thread-safety error for each lock:"
        cat "$probe/bare.log"
        status=1
    fi
fi
((status == 0)) && echo "lock check: every lock annotated${1:+; $1 fails on an unguarded access}"
exit "$status"
