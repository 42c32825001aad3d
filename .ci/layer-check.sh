#!/usr/bin/env bash
# Checks that every include in src/ points down the layers that
# src/README.md gives: mpi -> cli -> out -> walk -> pool -> list -> base ->
# sys. A unit may include its own layer and any layer below it, never one
# above; and no unit outside src/mpi/ includes MPI's header (only
# freshtree-mpi links it). The layers above the walk see the pool only
# through the headers that do not include it (its plan, its statistics and
# the seam for remote helpers): no unit of theirs reaches another pool
# header, through any chain of includes.
# Usage: bash .ci/layer-check.sh
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

layers=(sys base list pool walk out cli mpi)
declare -A rank=()
for i in "${!layers[@]}"; do rank[${layers[$i]}]=$i; done
status=0
for f in src/*/*; do
    layer=${f#src/}
    layer=${layer%%/*}
    [[ -n ${rank[$layer]+x} ]] || { echo "$f: in no layer (src/README.md names them)"; status=1; continue; }
    while IFS=: read -r line target; do
        to=${target%%/*}
        if [[ -z ${rank[$to]+x} ]]; then
            echo "$f:$line: includes \"$target\", which is in no layer"
            status=1
        elif ((rank[$to] > rank[$layer])); then
            echo "$f:$line: $layer includes \"$target\", a layer above it"
            status=1
        fi
    done < <(grep -n '^#include "' "$f" | sed 's/^\([0-9]*\):#include "\([^"]*\)".*/\1:\2/')
    if [[ $layer != mpi ]] && grep -q '^#include <mpi\.h>' "$f"; then
        echo "$f: includes <mpi.h> outside src/mpi/"
        status=1
    fi
done

pool_faces=(pool/pool_plan.hpp pool/pool_statistics.hpp pool/remote_helpers.hpp)
declare -A reached=()
# Every header of src/ that `$1` includes, and those they include, into
# `reached`.
reach() {
    local target
    while read -r target; do
        [[ -n ${reached[$target]+x} || ! -f src/$target ]] && continue
        reached[$target]=1
        reach "src/$target"
    done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$1")
}
for f in src/*/*; do
    layer=${f#src/}
    layer=${layer%%/*}
    [[ -n ${rank[$layer]+x} ]] && ((rank[$layer] > rank[walk])) || continue
    reached=()
    reach "$f"
    for target in "${!reached[@]}"; do
        [[ $target == pool/* && " ${pool_faces[*]} " != *" $target "* ]] || continue
        echo "$f: reaches \"$target\" of the pool (only ${pool_faces[*]} above the walk)"
        status=1
    done
done
((status == 0)) && echo "layer check: every include in src/ points down the layers"
exit "$status"
