#!/usr/bin/env bash
# freshtree-mpi against freshtree, byte for byte: on generated, wide and
# deep trees and one of links, loops, unreadable entries and hostile names,
# in text mode and with -j, at 1, 2 and 4 ranks,
# the same standard output, error lines (their clock fields aside), exit
# status and output.json as freshtree walking alone on one CPU. As root,
# every run is an unprivileged user's, so unreadable entries are real.
# Then under a tight limit on open files, at 3 ranks; then the faults: a
# rank stopped or killed during a walk, rank 0 ended by SIGTERM while its
# standard output is not read; then the stats hook's file.
#
# With --tsan SUPPRESSIONS, for a tree built with -DFRESHTREE_TSAN=ON too:
# only the comparisons, at 2 and 4 ranks (a rank under ThreadSanitizer is
# many times slower, and the faults' runs are slowed on purpose already),
# every process of both programs under ThreadSanitizer with SUPPRESSIONS;
# its first report stops that process, and every report is printed whole
# and fails the check.
# Usage: bash .ci/mpi-check.sh [--tsan SUPPRESSIONS] BUILD_DIR
#        (a tree configured with -DFRESHTREE_MPI=ON)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
usage="usage: mpi-check.sh [--tsan SUPPRESSIONS] BUILD_DIR"
suppressions=
if [[ ${1:-} == --tsan ]]; then
    suppressions=$(realpath "${2:?$usage}")
    shift 2
fi
build=$(realpath "${1:?$usage}")
plain=$build/freshtree
mpi=$build/freshtree-mpi
[[ -x $plain && -x $mpi ]] || { echo "$build holds no freshtree and freshtree-mpi" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/mpi-check.XXXXXX")
chmod 755 "$work"
trap 'chmod -R u+rwx "$work" 2>/dev/null; rm -rf "$work"' EXIT
# The runs are an unprivileged user's, and a build below a directory only
# root may search (a fresh clone in a mktemp directory) is out of its reach:
# both programs are run from copies here.
mkdir "$work/bin"
cp "$plain" "$mpi" "$work/bin/"
chmod 755 "$work/bin" "$work/bin/freshtree" "$work/bin/freshtree-mpi"
plain=$work/bin/freshtree
mpi=$work/bin/freshtree-mpi

as_user=()
# -q: mpirun adds no notice of its own to standard error when the status is
# not 0 (the program's own lines are the same as freshtree's).
mpirun_args=(-q --oversubscribe --bind-to none)
if [[ $(id -u) -eq 0 ]]; then
    as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
rank_counts=(1 2 4)
ranks_said="1, 2 and 4"
if [[ -n $suppressions ]]; then
    rank_counts=(2 4)
    ranks_said="2 and 4"
    # ThreadSanitizer (g++ 12's) knows only the address layouts of up to
    # 28 bits of mmap randomisation (vm.mmap_rnd_bits); where the kernel
    # uses more, it stops at start-up on "unexpected memory mapping", and
    # the runs go without randomisation (setarch -R, which mpirun's ranks
    # inherit). Probed before the reports are sent to files.
    probe_status=0
    "${as_user[@]}" timeout 60 "$plain" -h >/dev/null 2>"$work/tsan.probe" || probe_status=$?
    if ((probe_status != 0)); then
        if ! grep -q 'unexpected memory mapping' "$work/tsan.probe"; then
            echo "$plain -h under ThreadSanitizer: status $probe_status" >&2
            cat "$work/tsan.probe" >&2
            exit 2
        fi
        setarch "$(uname -m)" -R true || {
            echo "ThreadSanitizer cannot start with this kernel's mmap randomisation, and setarch -R is refused here: lower vm.mmap_rnd_bits to 28" >&2
            exit 2
        }
        echo "ThreadSanitizer cannot start with this kernel's mmap randomisation: every run under setarch -R"
        as_user=(setarch "$(uname -m)" -R "${as_user[@]}")
    fi
    # Where the runs' user can read them and write its reports: one file
    # per process (report.PID), so that the ranks' reports stay whole.
    mkdir "$work/tsan"
    chmod 777 "$work/tsan"
    cp "$suppressions" "$work/bin/tsan.supp"
    chmod 644 "$work/bin/tsan.supp"
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$work/bin/tsan.supp:log_path=$work/tsan/report"
    mpirun_args+=(-x TSAN_OPTIONS)
fi

# --- the trees ---------------------------------------------------------------
g++ -std=c++20 -O2 -pthread -o "$work/gentree" bench/gentree.cpp
"$work/gentree" "$work/trees" --quick >/dev/null
special=$work/trees/special
mkdir -p "$special"/{a/b/c,open,closed,many}
(
    cd "$special"
    ln -s .. a/b/up                   # a loop
    ln -s ../../a a/b/c/again         # another, through a longer way
    ln -s a/b alias                   # a directory reached through a link
    ln -s nowhere dangling
    ln -s self self                   # a link to itself
    printf x >open/readable
    printf x >open/unreadable && chmod 000 open/unreadable
    printf x >closed/inside && chmod 000 closed
    mkfifo pipe
    : >$'line\nfeed' >$'\xff\xfe' >$'tab\there' >'quote"back\slash'
    touch -d 2016-05-01 old && touch -d 2016-05-01 -h alias
    cd many && seq -f 'f%05g' 6000 | xargs touch   # enough names to share the status queries out
)
trees=("$work/trees/quick/src" "$work/trees/quick/wide" "$work/trees/quick/deep"
       "$work/trees/quick/deep750" "$special")

# run DIR OUT COMMAND...: runs COMMAND in DIR (made for it), its standard
# output, error lines (clock fields left out) and status into OUT.*, and
# the document it wrote into OUT.json.
run() {
    local dir=$1 out=$2 status=0
    shift 2
    mkdir -p "$dir" && chmod 777 "$dir"
    # Bounded: a run that hangs fails its comparison (status 124).
    (cd "$dir" && "${as_user[@]}" timeout -k 10 600 "$@" >"$out.stdout" 2>"$out.stderr.raw") ||
        status=$?
    echo "$status" >"$out.status"
    sed -E 's#^(ERROR: )[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} #\1#' \
        "$out.stderr.raw" >"$out.stderr"
    if [[ -e $dir/output.json ]]; then cp "$dir/output.json" "$out.json"; else : >"$out.json"; fi
}

# same WHAT REF GOT: counts one comparison, and a failure for each part
# (output, error lines, status, document) of GOT that differs from REF's.
same() {
    local what=$1 ref=$2 got=$3 part
    compared=$((compared + 1))
    for part in stdout stderr status json; do
        if ! cmp -s "$ref.$part" "$got.$part"; then
            echo "DIFFERS: $what: $part"
            diff <(head -c 4000 "$ref.$part") <(head -c 4000 "$got.$part") | head -20 || true
            failures=$((failures + 1))
        fi
    done
}

failures=0
compared=0
for tree in "${trees[@]}"; do
    name=${tree##*/}
    for mode in dated json; do
        case $mode in
            dated) args=("$tree" 2021-06-01) ;;
            json) args=(-j "$tree") ;;
        esac
        ref=$work/out/$name.$mode.ref
        mkdir -p "$work/out"
        run "$work/run/$name.$mode.ref" "$ref" taskset -c 0 "$plain" "${args[@]}"
        for ranks in "${rank_counts[@]}"; do
            got=$work/out/$name.$mode.$ranks
            run "$work/run/$name.$mode.$ranks" "$got" \
                mpirun "${mpirun_args[@]}" -n "$ranks" "$mpi" "${args[@]}"
            same "$name $mode at $ranks ranks" "$ref" "$got"
        done
        printf '%-8s %-6s status %s, %s lines, %s error lines: same at %s ranks\n' \
            "$name" "$mode" "$(cat "$ref.status")" "$(wc -l <"$ref.stdout")" \
            "$(wc -l <"$ref.stderr")" "$ranks_said"
    done
done
if [[ -n $suppressions ]]; then
    shopt -s nullglob
    reports=("$work"/tsan/report.*)
    shopt -u nullglob
    for report in "${reports[@]}"; do
        echo "ThreadSanitizer, ${report##*/}:"
        cat "$report"
        failures=$((failures + 1))
    done
    ((failures == 0)) || { echo "mpi check under ThreadSanitizer: $failures failures in $compared runs" >&2; exit 1; }
    echo "mpi check under ThreadSanitizer: $compared runs of freshtree-mpi byte for byte as freshtree's one-CPU walk, no report"
    exit 0
fi
# The same bytes would come from ranks that never list: the other ranks
# must have made some of the listings. Unslowed, whether they do depends on
# the machine's speed and load (a busy machine lets rank 0 walk the small
# tree before an answer comes back), so this is shown where listings wait
# for the file system (every status query and directory read of every rank
# slowed by strace): every proxy of rank 0 takes directories, not only the
# first; the src tree at 4 ranks, byte for byte, and every other rank made
# listings.
slowed=(strace -f -qq -o /dev/null -e trace=getdents64,newfstatat,statx
        -e inject=getdents64,newfstatat,statx:delay_enter=200)
ref=$work/out/src.json.ref
got=$work/out/src.json.slowed
run "$work/run/src.slowed" "$got" env FRESHTREE_MPI_STATS="$work/run/src.slowed/counts" \
    mpirun "${mpirun_args[@]}" -x FRESHTREE_MPI_STATS -n 4 "${slowed[@]}" "$mpi" -j "$work/trees/quick/src"
grep -v '^strace: ' "$got.stderr" >"$got.stderr.own" || true
mv "$got.stderr.own" "$got.stderr"
same "src json at 4 ranks, slowed" "$ref" "$got"
cat "$work/run/src.slowed/counts"
for rank in 1 2 3; do
    if ! grep -Eq "^rank $rank on .*: [1-9][0-9]* listings" "$work/run/src.slowed/counts"; then
        echo "slowed, at 4 ranks: rank $rank made no listing" >&2
        failures=$((failures + 1))
    fi
done
# A rank that sees another directory at the start's path (here: started in
# another working directory) stops the run before anything is written.
same=$work/run/same
mkdir -p "$same"/{a,b}/tree && chmod -R 777 "$same" && : >"$same/b/tree/only-here"
status=0
(cd "$same/a" && "${as_user[@]}" mpirun "${mpirun_args[@]}" -n 1 "$mpi" -j tree : \
    -n 1 --wdir "$same/b" "$mpi" -j tree >"$same/stdout" 2>"$same/stderr") || status=$?
if [[ $status -ne 1 || -s $same/stdout || -e $same/a/output.json || $(wc -l <"$same/stderr") -ne 1 ]] ||
    ! grep -q '^ERROR: .*rank 1 on .* does not see the directory tree that rank 0 sees$' "$same/stderr"; then
    echo "a rank seeing another tree: status $status, standard error:"; cat "$same/stderr"
    failures=$((failures + 1))
else
    echo "a rank seeing another tree: $(cat "$same/stderr")"
fi

# A setting out of its range (or no number) ends the run on rank 0's one
# error line and status 2 before anything is written, every rank with it;
# a large one in range changes nothing.
# bad_setting VARIABLE=VALUE RANKS RANGE: checks that run at RANKS ranks.
bad_setting() {
    local setting=$1 ranks=$2 range=$3 variable=${1%%=*} got=$work/out/setting.$2
    rm -rf "$work/run/setting"
    run "$work/run/setting" "$got" env "$setting" timeout 120 \
        mpirun "${mpirun_args[@]}" -x "$variable" -n "$ranks" "$mpi" -j "$work/trees/quick/src"
    local want="ERROR: cluster.cpp:*: $variable is \"${setting#*=}\": it takes a whole number from $range"
    if [[ $(cat "$got.status") != 2 || -s $got.stdout || -s $got.json ||
        $(wc -l <"$got.stderr") -ne 1 || $(cat "$got.stderr") != $want ]]; then
        echo "$setting at $ranks ranks: status $(cat "$got.status"), standard error:"
        cat "$got.stderr"
        failures=$((failures + 1))
    else
        echo "$setting at $ranks ranks: status 2, $(cat "$got.stderr")"
    fi
}
for value in -1 '' 0 12abc 86400001 9300000000000 18446744073709551615; do
    bad_setting "FRESHTREE_MPI_ANSWER_MS=$value" 2 "1 to 86400000"
done
bad_setting FRESHTREE_MPI_ANSWER_MS=-1 1 "1 to 86400000"
bad_setting FRESHTREE_MPI_INTAKE_MS=3600001 2 "0 to 3600000"
got=$work/out/src.json.answer-day
run "$work/run/src.answer-day" "$got" env FRESHTREE_MPI_ANSWER_MS=86400000 \
    mpirun "${mpirun_args[@]}" -x FRESHTREE_MPI_ANSWER_MS -n 2 "$mpi" -j "$work/trees/quick/src"
same "src json at 2 ranks, an answer due within a day" "$work/out/src.json.ref" "$got"

# --- a tight descriptor limit -------------------------------------------------
# Each rank under a limit on open files only a few above what Open MPI itself
# takes (found as the lowest limit, from 12 up, at which the tiny tree is
# walked with status 0), so that rank 0 has no room for a helper of its own
# and its proxy's listings made here and the walk's own compete for the few
# left: the same bytes as freshtree's one-CPU walk under the same limit,
# which has more room beside it.
lowest=
probe=$work/run/limit.probe
mkdir -p "$probe" && chmod 777 "$probe"
for limit in $(seq 12 64); do
    if (cd "$probe" && "${as_user[@]}" timeout 120 mpirun "${mpirun_args[@]}" -n 3 \
        prlimit --nofile=$limit:$limit "$mpi" -j "$work/trees/quick/tiny" >/dev/null 2>&1); then
        lowest=$limit
        break
    fi
done
if [[ -z $lowest ]]; then
    echo "freshtree-mpi walked the tiny tree under no descriptor limit from 12 to 64" >&2
    failures=$((failures + 1))
else
    for spare in 2 4 8; do
        limit=$((lowest + spare))
        for tree in "$work/trees/quick/src" "$work/trees/quick/deep750" "$special"; do
            name=${tree##*/}
            ref=$work/out/$name.json.limit$limit.ref
            got=$work/out/$name.json.limit$limit
            run "$work/run/$name.limit$limit.ref" "$ref" \
                prlimit --nofile=$limit:$limit taskset -c 0 "$plain" -j "$tree"
            run "$work/run/$name.limit$limit" "$got" \
                mpirun "${mpirun_args[@]}" -n 3 prlimit --nofile=$limit:$limit "$mpi" -j "$tree"
            same "$name json at 3 ranks, open files limited to $limit" "$ref" "$got"
        done
    done
    echo "open files limited to $((lowest + 2)), $((lowest + 4)) and $((lowest + 8)) (the tiny tree walked from $lowest): same at 3 ranks"
fi

# --- faults -----------------------------------------------------------------
# rank_pid JOB RANK: the process of rank RANK of the mpirun JOB, once it runs.
rank_pid() {
    local p
    for p in $(pgrep -x freshtree-mpi); do
        if tr '\0' '\n' 2>/dev/null </proc/"$p"/environ | grep -qx "OMPI_COMM_WORLD_RANK=$2" &&
            tr '\0' '\n' 2>/dev/null </proc/"$p"/environ | grep -q "^FRESHTREE_FAULT_JOB=$1\$"; then
            echo "$p"
            return
        fi
    done
}

# fault SIGNAL: a walk of the src tree at 2 ranks with -j over a previous
# output.json, whose rank 1 gets SIGNAL as soon as its listing threads run
# (after the start-up, before its first answer). Every status query of both
# ranks is slowed (strace's fault injection), so that rank 0 is still
# walking and waits for rank 1's answers.
fault() {
    local signal=$1 dir=$work/run/fault.$1 p1=
    mkdir -p "$dir" && chmod 777 "$dir"
    printf '{"previous": true}\n' >"$dir/output.json" && chmod 666 "$dir/output.json"
    local slow=(strace -f -qq -o /dev/null -e trace=getdents64,newfstatat,statx
                -e inject=getdents64,newfstatat,statx:delay_enter=1000)
    (cd "$dir" && exec "${as_user[@]}" env FRESHTREE_MPI_ANSWER_MS=1000 FRESHTREE_FAULT_JOB="$signal" \
        timeout 120 mpirun "${mpirun_args[@]}" -x FRESHTREE_FAULT_JOB -n 1 "${slow[@]}" "$mpi" -j "$work/trees/quick/src" \
        : -n 1 "${slow[@]}" "$mpi" -j "$work/trees/quick/src" >"$dir/stdout" 2>"$dir/stderr.raw") &
    local job=$! status=0 waited=0
    while [[ -z $p1 ]] || (($(awk '/^Threads:/ {print $2}' "/proc/$p1/status" 2>/dev/null || echo 0) < 6)); do
        [[ -n $p1 ]] || p1=$(rank_pid "$signal" 1)
        sleep 0.02
        ((++waited < 3000)) || { echo "fault $signal: rank 1 never served"; kill "$job"; return 1; }
    done
    kill -"$signal" "$p1"
    wait "$job" || status=$?
    { grep -v '^strace: ' "$dir/stderr.raw" || true; } |
        sed -E 's#^(ERROR: )[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} #\1#' >"$dir/stderr"
    leftovers=$(cd "$dir" && ls -A | grep -vxE 'output\.json|stdout|stderr(\.raw)?' || true)
    echo "$status" >"$dir/status"
}

# A rank that stops answering: rank 0 takes its requests back and finishes
# the walk itself; the complete document, then the error line, status 1.
ref=$work/out/src.json.ref
fault STOP
dir=$work/run/fault.STOP
if [[ $(cat "$dir/status") != 1 || -n $leftovers ]] || ! cmp -s "$dir/output.json" "$ref.json" ||
    ! cmp -s "$dir/stdout" "$ref.stdout" ||
    [[ $(cat "$dir/stderr") != "ERROR: cluster.cpp:"*": rank 1 on "*" stopped answering; rank 0 made its listings" ]]; then
    echo "a rank stopped mid-walk: status $(cat "$dir/status"), left behind: [$leftovers], standard error:"
    cat "$dir/stderr"
    failures=$((failures + 1))
else
    echo "a rank stopped mid-walk: the complete document, status 1, $(cat "$dir/stderr")"
fi
# A rank stopped while rank 0 walks a tree of 200,000 entries, unslowed:
# while rank 0's own listings are quick its proxies withdraw request after
# request, which a stopped rank never takes in, until its queue is full and
# a send waits on it; and at 2 ranks mpirun binds each rank to one core
# unless told otherwise (as here: no --bind-to). Rank 0 ends within the
# guard (never a speed test), with the output, document, error line and
# status of a lost rank, and walked on every CPU this check may use (the
# stats hook), so that its own helpers took up the lost rank's listings;
# its CPU time beside its wall time is shown, not judged. Whether the
# queue fills before an answer is overdue depends on timing, and rank 0
# may have ended before rank 1 is stopped (status 0, nothing lost: tried
# again): up to 4 runs, until 2 stopped rank 1 in time.
"$work/gentree" "$work/trees" --scale 0.2 --only src >/dev/null
big=$work/trees/scale-0.2/src
ref=$work/out/big.json.ref
run "$work/run/big.ref" "$ref" taskset -c 0 "$plain" -j "$big"
cpus=$(nproc)
stopped=0
for attempt in 1 2 3 4; do
    job=big$attempt dir=$work/run/stopped.big$attempt p1= waited=0 status=0 threads=0
    mkdir -p "$dir" && chmod 777 "$dir"
    (cd "$dir" && exec "${as_user[@]}" env FRESHTREE_MPI_ANSWER_MS=1000 FRESHTREE_FAULT_JOB="$job" \
        FRESHTREE_MPI_STATS="$dir/stats" timeout 120 mpirun -q -x FRESHTREE_FAULT_JOB -x FRESHTREE_MPI_STATS \
        -n 2 "$mpi" -j "$big" >"$dir/stdout" 2>"$dir/stderr.raw") &
    pid=$!
    while [[ -z $p1 ]]; do
        p1=$(rank_pid "$job" 1)
        sleep 0.01
        ((++waited < 6000)) || break
    done
    # Looked at without a process of its own, so that rank 1 is stopped
    # as soon as its listing threads run.
    while [[ -n $p1 ]] && ((threads < 6)) && [[ -e /proc/$p1 ]]; do
        while read -r key value; do [[ $key == Threads: ]] && threads=$value; done <"/proc/$p1/status" 2>/dev/null || true
    done
    [[ -n $p1 ]] && kill -STOP "$p1" 2>/dev/null
    wait "$pid" || status=$?
    sed -E 's#^(ERROR: )[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} #\1#' "$dir/stderr.raw" >"$dir/stderr"
    usable=$(sed -n 's/^rank 0: \([0-9]*\) CPUs usable, .*/\1/p' "$dir/stats" 2>/dev/null || true)
    if [[ -n $p1 && $status == 0 && ! -s $dir/stderr ]] && cmp -s "$dir/output.json" "$ref.json"; then
        echo "a rank stopped on 200,000 entries (run $attempt): rank 0 had ended first; again"
        continue
    fi
    if [[ $status != 1 ]] || ! cmp -s "$dir/output.json" "$ref.json" || ! cmp -s "$dir/stdout" "$ref.stdout" ||
        [[ $(cat "$dir/stderr") != "ERROR: cluster.cpp:"*": rank 1 on "*" stopped answering; rank 0 made its listings" ]] ||
        [[ $usable != "$cpus" ]]; then
        echo "a rank stopped on 200,000 entries (run $attempt): status $status (124: still running after 120 s), rank 0 on [$usable] of $cpus CPUs, standard error:"
        cat "$dir/stderr"
        failures=$((failures + 1))
        break
    fi
    echo "a rank stopped on 200,000 entries (run $attempt): the complete document, status 1, $(grep -h '^rank 0: ' "$dir/stats") in $(sed -n 's/^run: \([0-9.]* s\);.*/\1/p' "$dir/stats")"
    ((++stopped < 2)) || break
done
if ((stopped == 0 && failures == 0)); then
    echo "a rank stopped on 200,000 entries: rank 0 ended before rank 1 could be stopped, 4 times"
    failures=$((failures + 1))
fi
# A rank that dies: Open MPI ends the whole job, rank 0 with SIGTERM, which
# it takes to write its one error line; mpirun's status is the dead
# rank's (128 + 9); output.json is the previous document and nothing is
# left beside it.
fault KILL
dir=$work/run/fault.KILL
if [[ $(cat "$dir/status") != 137 || -n $leftovers || $(cat "$dir/output.json") != '{"previous": true}' ]] ||
    [[ $(cat "$dir/stderr") != "ERROR: launcher_end.cpp:"*": the MPI launcher ended the run (SIGTERM) before it finished: another rank was lost, or the job was stopped" ]]; then
    echo "a rank killed mid-walk: status $(cat "$dir/status"), left behind: [$leftovers], standard error:"
    cat "$dir/stderr"
    echo "output.json:"
    head -c 200 "$dir/output.json"
    failures=$((failures + 1))
else
    echo "a rank killed mid-walk: status $(cat "$dir/status"), output.json the previous document, $(cat "$dir/stderr")"
fi

# terminated MODE TRY: the launcher's SIGTERM (sent here) to rank 0 of a
# walk at 2 ranks while rank 0's standard output is a pipe that nothing
# reads until rank 0 has ended. In text mode, the tree's output is ten
# times the pipe's room, so rank 0's main thread is stuck in a write of it
# when the signal comes, whatever the machine's speed; with -j, both ranks
# are slowed as in fault() and the signal comes once rank 0 holds a
# directory of the tree open. The error line must not wait for standard
# output: rank 0 ends with its output unread, what comes out is a true
# beginning of the whole output, output.json the previous document and
# nothing is left beside it. Sets `verdict` (empty: as it must be; "late":
# the walk had ended before the signal, so the try shows nothing; anything
# else: what was wrong).
terminated() {
    local mode=$1 try=$2 dir=$work/run/term.$1.$2 job_name=TERM.$1.$2.$$ p0= waited=0 status=0
    local args ref slow=() ready
    mkdir -p "$dir" && chmod 777 "$dir"
    printf '{"previous": true}\n' >"$dir/output.json" && chmod 666 "$dir/output.json"
    case $mode in
        dated)
            args=("$wordy" 2021-06-01)
            ref=$work/out/wordy.dated.ref
            # Its main thread in write(2) on standard output.
            ready() { [[ $(cut -d' ' -f1,2 "/proc/$p0/syscall" 2>/dev/null) == "1 0x1" ]]; } ;;
        json)
            args=(-j "$work/trees/quick/src")
            ref=$work/out/src.json.ref
            slow=(strace -f -qq -o /dev/null -e trace=getdents64,newfstatat,statx
                  -e inject=getdents64,newfstatat,statx:delay_enter=1000)
            ready() { ls -l "/proc/$p0/fd" 2>/dev/null | grep -qF -- "$work/trees/quick/src"; } ;;
    esac
    mkfifo "$dir/fifo" && chmod 666 "$dir/fifo"
    # The slow reader; its wait is bounded, so that a rank 0 that waits for
    # it cannot hang the check (that is reported below).
    (n=0; until [[ -e $dir/read ]] || ((++n > 6000)); do sleep 0.02; done
     cat >"$dir/stdout") <"$dir/fifo" &
    local reader=$!
    (cd "$dir" && exec "${as_user[@]}" env FRESHTREE_FAULT_JOB="$job_name" OUT="$dir/fifo" \
        timeout 150 mpirun "${mpirun_args[@]}" -x FRESHTREE_FAULT_JOB -x OUT \
        -n 1 sh -c 'exec "$@" >"$OUT"' sh "${slow[@]}" "$mpi" "${args[@]}" \
        : -n 1 "${slow[@]}" "$mpi" "${args[@]}" >/dev/null 2>"$dir/stderr.raw") &
    local job=$!
    until [[ -n $p0 ]] && ready; do
        [[ -n $p0 ]] || p0=$(rank_pid "$job_name" 0)
        if ! kill -0 "$job" 2>/dev/null || ((++waited > 6000)); then
            verdict="rank 0 never came to the point of the signal"
            touch "$dir/read"; wait "$job" || true; wait "$reader" || true
            return
        fi
        sleep 0.02
    done
    kill -TERM "$p0" 2>/dev/null || true
    waited=0
    while kill -0 "$p0" 2>/dev/null && ((++waited <= 1500)); do sleep 0.02; done
    local ended=yes
    kill -0 "$p0" 2>/dev/null && ended=no
    touch "$dir/read"
    wait "$job" || status=$?
    wait "$reader" || true
    local stderr size
    stderr=$({ grep -v '^strace: ' "$dir/stderr.raw" || true; } |
             sed -E 's#^(ERROR: )[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} #\1#')
    size=$(stat -c %s "$dir/stdout")
    leftovers=$(cd "$dir" && ls -A | grep -vxE 'output\.json|stdout|stderr\.raw|fifo|read' || true)
    verdict=
    if [[ -z $stderr ]] && cmp -s "$dir/stdout" "$ref.stdout"; then
        verdict=late
    elif [[ $ended != yes ]]; then
        verdict="rank 0 had not ended 30 s after SIGTERM, its standard output unread"
    elif [[ $stderr != "ERROR: launcher_end.cpp:"*": the MPI launcher ended the run (SIGTERM) before it finished: another rank was lost, or the job was stopped" ]]; then
        verdict="standard error: [$stderr]"
    elif [[ $size -ge $(stat -c %s "$ref.stdout") ]] || ! cmp -s "$dir/stdout" <(head -c "$size" "$ref.stdout"); then
        verdict="standard output ($size bytes) is no true beginning of the whole output"
    elif [[ $status != 143 || -n $leftovers || $(cat "$dir/output.json") != '{"previous": true}' ]]; then
        verdict="status $status, left behind: [$leftovers], output.json: $(head -c 80 "$dir/output.json")"
    fi
}

# Rank 0 ended by the launcher while its standard output is not read:
# three tries in each mode (a try whose walk ended before the signal, which
# only -j's can on a busy machine, is made again, up to five times).
wordy=$work/trees/wordy
for d in $(seq -w 1 10); do
    mkdir -p "$wordy/d$d"
    (cd "$wordy/d$d" && seq -f "a-name-long-enough-that-the-output-is-ten-times-a-pipe-%05g" 1000 | xargs touch)
done
run "$work/run/wordy.ref" "$work/out/wordy.dated.ref" taskset -c 0 "$plain" "$wordy" 2021-06-01
for mode in dated json; do
    before=$failures
    for try in 1 2 3; do
        for again in 1 2 3 4 5; do
            terminated "$mode" "$try.$again"
            [[ $verdict == late ]] || break
        done
        if [[ -n $verdict ]]; then
            echo "rank 0 ended by SIGTERM, $mode, try $try: $verdict"
            failures=$((failures + 1))
        fi
    done
    ((failures > before)) ||
        echo "rank 0 ended by SIGTERM with its standard output unread, $mode: the error line, a true beginning of the output, thrice"
done

# The stats hook: a link FRESHTREE_MPI_STATS names is never followed (the
# file behind it keeps its bytes), and a regular file gets the run's line.
stats=$work/run/stats
mkdir -p "$stats" && chmod 777 "$stats"
printf 'KEEP\n' >"$stats/victim" && chmod 666 "$stats/victim"
ln -s victim "$stats/link"
for name in link file; do
    (cd "$stats" && "${as_user[@]}" env FRESHTREE_MPI_STATS="$stats/$name" \
        timeout 120 mpirun "${mpirun_args[@]}" -x FRESHTREE_MPI_STATS -n 2 "$mpi" "$work/trees/quick/src" \
        >/dev/null 2>&1) || true
done
if [[ $(cat "$stats/victim") != KEEP ]] || ! grep -q '^run: ' "$stats/file" 2>/dev/null; then
    echo "the stats hook: the file behind a link holds [$(head -c 80 "$stats/victim")], a plain file [$(head -c 80 "$stats/file" 2>/dev/null)]"
    failures=$((failures + 1))
else
    echo "the stats hook: a link left alone, a plain file written ($(grep '^run: ' "$stats/file" | cut -c1-40)...)"
fi

((failures == 0)) || { echo "mpi check: $failures differences in $compared runs" >&2; exit 1; }
echo "mpi check: $compared runs of freshtree-mpi byte for byte as freshtree's one-CPU walk"
