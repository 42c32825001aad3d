#!/usr/bin/env bash
# bench/run --mpi: freshtree-mpi where each rank is a client with its own
# cap on queries in flight, as on a parallel file system. Every rank runs
# in a mount namespace of its own (bench/mpi-rank.sh) with its own slowfs
# instance mounted at the same path over the same tree (the 100,000-entry
# src100k), each answering at most CAP queries at once after DELAY_US
# each. Rows for 1, 2, 4 and 8 ranks and for freshtree on one such mount;
# then the warm tree at 4 ranks against freshtree; every output compared
# with freshtree's. Prints a table for bench/RESULTS.md; needs root
# (mounts) and /dev/fuse.
#   bench/mpi.sh [--build-dir DIR] [--root DIR] [--runs N] [--delay-us N] [--cap K]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
build_dir=$repo/build-bench-mpi root=/tmp/freshtree-bench runs=3 delay=200 cap=4
while (($#)); do
    case $1 in
        --build-dir) build_dir=$2; shift ;;
        --root) root=$2; shift ;;
        --runs) runs=$2; shift ;;
        --delay-us) delay=$2; shift ;;
        --cap) cap=$2; shift ;;
        *) echo "usage: bench/mpi.sh [--build-dir DIR] [--root DIR] [--runs N] [--delay-us N] [--cap K]" >&2; exit 2 ;;
    esac
    shift
done
say() { printf '== %s\n' "$*" >&2; }
[[ $(id -u) -eq 0 && -e /dev/fuse ]] || { echo "bench/run --mpi: mounting slowfs needs root and /dev/fuse" >&2; exit 2; }
# shellcheck source=../.ci/packages.sh
source "$repo/.ci/packages.sh"
install_missing cmake ninja-build g++ gcc libopenmpi-dev openmpi-bin libfuse3-dev fuse3 pkg-config

build_dir=$(realpath -m -- "$build_dir")
mkdir -p "$build_dir" "$root"
say "building freshtree and freshtree-mpi (Release) in $build_dir"
cmake -S "$repo" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFRESHTREE_TESTS=OFF \
    -DFRESHTREE_MPI=ON >"$build_dir/configure.log" 2>&1
cmake --build "$build_dir" --target freshtree freshtree-mpi >"$build_dir/build.log" 2>&1
g++ -std=c++20 -O2 -pthread -o "$build_dir/gentree" "$here/gentree.cpp"
gcc -O2 -Wall -o "$build_dir/slowfs" "$here/slowfs.c" $(pkg-config --cflags --libs fuse3)
"$build_dir/gentree" "$root" --scale 0.1 --only src >/dev/null
tree=$root/scale-0.1/src
mnt=$root/.slowfs-mpi
mkdir -p "$mnt"
out=$(mktemp -d "${TMPDIR:-/tmp}/mpi-bench.XXXXXX")
trap 'rm -rf "$out"' EXIT
cutoff=2021-01-01
commit=$(git -C "$repo" rev-parse --short HEAD)
mpirun_args=(-q --allow-run-as-root --oversubscribe --bind-to none)

# timed LABEL COMMAND...: median seconds of `runs` runs, standard output of
# each compared with the first one's (freshtree's, the first command timed).
declare -A median=()
timed() {
    local label=$1 i start end
    shift
    local times=()
    for ((i = 0; i < runs; i++)); do
        start=$(date +%s%N)
        (cd "$out" && "$@" >"$out/$label.out" 2>"$out/$label.err")
        end=$(date +%s%N)
        times+=("$(((end - start) / 1000))")
        [[ -e $out/reference.out ]] || cp "$out/$label.out" "$out/reference.out"
        cmp -s "$out/reference.out" "$out/$label.out" || { echo "$label: output differs from freshtree's" >&2; exit 1; }
    done
    median[$label]=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p")
    say "$label: median $(awk -v us="${median[$label]}" 'BEGIN { printf "%.3f", us / 1e6 }') s"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
seconds() { awk -v us="$1" 'BEGIN { printf "%.3f", us / 1e6 }'; }
rank=("$here/mpi-rank.sh" "$build_dir/slowfs" "$tree" "$mnt" "$delay" "$cap")

say "slowfs per rank: $delay µs a query, at most $cap at once, $runs runs each"
timed freshtree "${rank[@]}" "$build_dir/freshtree" "$mnt" "$cutoff"
for n in 1 2 4 8; do
    FRESHTREE_MPI_STATS=$out/stats.$n timed "ranks$n" mpirun "${mpirun_args[@]}" -x FRESHTREE_MPI_STATS \
        -n "$n" "${rank[@]}" "$build_dir/freshtree-mpi" "$mnt" "$cutoff"
done
# Rank 0's intake with no file system in the way: before the walk, every
# proxy asks for the start's listing over and over for a second, the other
# ranks answering it from memory (FRESHTREE_MPI_INTAKE_MS); on the warm
# tree, at 2 to 16 ranks.
intake_ranks=(2 4 8 16)
for n in "${intake_ranks[@]}"; do
    (cd "$out" && FRESHTREE_MPI_INTAKE_MS=1000 FRESHTREE_MPI_STATS=$out/intake.$n mpirun "${mpirun_args[@]}" \
        -x FRESHTREE_MPI_INTAKE_MS -x FRESHTREE_MPI_STATS -n "$n" "$build_dir/freshtree-mpi" -j "$tree" >/dev/null)
    say "intake at $n ranks: $(head -1 "$out/intake.$n")"
done
rm -f "$out/reference.out"
# warm MODE ARGS...: paired runs on the warm tree, each pair run back to
# back: freshtree's whole process, against rank 0's run in freshtree-mpi
# at 4 ranks (from FRESHTREE_MPI_STATS: from the start-up's end to the
# walk's), with mpirun's start-up and end (a run that only prints the
# version) measured apart. Medians, ranges and the median of the pairs'
# ratios into warm_row[MODE].
declare -A warm_row=()
mkdir -p "$out/empty"
warm_runs=$((runs * 5))
warm() {
    local mode=$1 i s e plain=() rank0=() pairs=() launch=()
    shift
    for ((i = 0; i < warm_runs; i++)); do
        s=$(date +%s%N)
        (cd "$out" && "$build_dir/freshtree" "$@" >"$out/warm.ref" 2>&1)
        e=$(date +%s%N)
        plain+=("$(((e - s) / 1000))")
        (cd "$out" && FRESHTREE_MPI_STATS=$out/warm.stats mpirun "${mpirun_args[@]}" -x FRESHTREE_MPI_STATS \
            -n 4 "$build_dir/freshtree-mpi" "$@" >"$out/warm.out" 2>&1)
        cmp -s "$out/warm.ref" "$out/warm.out" || { echo "warm $mode: output differs from freshtree's" >&2; exit 1; }
        rank0+=("$(sed -n 's/^run: \([0-9.]*\) s.*/\1/p' "$out/warm.stats" | awk '{ printf "%d", $1 * 1e6 }')")
        pairs+=("$(awk -v a="${rank0[i]}" -v b="${plain[i]}" 'BEGIN { printf "%.3f", a / b }')")
        s=$(date +%s%N)
        mpirun "${mpirun_args[@]}" -n 4 "$build_dir/freshtree-mpi" "$out/empty" "$cutoff" >/dev/null
        e=$(date +%s%N)
        launch+=("$(((e - s) / 1000))")
    done
    spread() { printf '%s\n' "$@" | sort -n | awk -v f="$2" '{ v[NR] = $1 } END { printf "%s", v[int((NR + 1) / 2)] "|" v[1] "|" v[NR] }'; }
    local p r q l
    IFS='|' read -r -a p <<<"$(spread "${plain[@]}")"
    IFS='|' read -r -a r <<<"$(spread "${rank0[@]}")"
    IFS='|' read -r -a q <<<"$(spread "${pairs[@]}")"
    IFS='|' read -r -a l <<<"$(spread "${launch[@]}")"
    warm_row[$mode]="| warm local tree, $mode: freshtree $(seconds "${p[0]}") s ($(seconds "${p[1]}")–$(seconds "${p[2]}")); freshtree-mpi at 4 ranks, rank 0's run $(seconds "${r[0]}") s ($(seconds "${r[1]}")–$(seconds "${r[2]}")); mpirun's start-up and end apart $(seconds "${l[0]}") s ($(seconds "${l[1]}")–$(seconds "${l[2]}")) | — | ${q[0]} × freshtree (pairs ${q[1]}–${q[2]}) | — |"
    say "warm $mode: ${warm_row[$mode]}"
}
say "warm local tree, $warm_runs pairs each"
warm text "$tree" "$cutoff"
warm json -j "$tree"

echo
echo "### freshtree-mpi, one capped client per rank ($commit)"
echo
echo "src100k through slowfs, one instance per rank (its own mount namespace, the same path), $delay µs a query, at most $cap at once; text mode, cutoff $cutoff; median of $runs; output identical to freshtree's in every run."
echo
echo "| command | median s | × one rank | entries/s rank 0 took in from the others |"
echo "| --- | --- | --- | --- |"
echo "| freshtree | $(seconds "${median[freshtree]}") | $(ratio "${median[ranks1]}" "${median[freshtree]}") (one rank against it) | — |"
for n in 1 2 4 8; do
    intake=$(sed -n 's/.*: \([0-9]*\) entries\/s$/\1/p' "$out/stats.$n" 2>/dev/null || true)
    echo "| freshtree-mpi, $n rank(s) | $(seconds "${median[ranks$n]}") | $(ratio "${median[ranks1]}" "${median[ranks$n]}") | ${intake:-—} |"
done
for n in "${intake_ranks[@]}"; do
    probe=$(sed -n 's/^intake from memory: .*: \([0-9]*\) listings\/s, \([0-9]*\) entries\/s$/\1 listings\/s (\2 entries\/s)/p' "$out/intake.$n")
    echo "| intake from memory, $n ranks: the start's listing asked for again and again for 1 s by every proxy, answered without listing | — | — | ${probe:-—} |"
done
echo "${warm_row[text]}"
echo "${warm_row[json]}"
