#!/usr/bin/env bash
# One rank of bench/run --mpi: in a mount namespace of its own, mounts its
# own slowfs instance over SOURCE at MOUNTPOINT (the same path on every
# rank), runs COMMAND there, and unmounts it however COMMAND ends.
#   mpi-rank.sh SLOWFS SOURCE MOUNTPOINT DELAY_US CAP COMMAND...
set -euo pipefail
if [[ ${FRESHTREE_RANK_NAMESPACE:-} != 1 ]]; then
    exec env FRESHTREE_RANK_NAMESPACE=1 unshare -m --propagation private "$0" "$@"
fi
slowfs=$1 source=$2 mnt=$3 delay=$4 cap=$5
shift 5
"$slowfs" "$source" "$mnt" -o "delay_us=$delay,max_threads=$cap"
status=0
"$@" || status=$?
umount "$mnt" 2>/dev/null || fusermount3 -u "$mnt" 2>/dev/null || true
exit "$status"
