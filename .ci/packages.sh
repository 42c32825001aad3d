#!/usr/bin/env bash
# The one place that installs Debian packages for CI and the check scripts.
#
#   .ci/packages.sh              installs every package CI needs (the list below)
#   .ci/packages.sh PACKAGE...   installs those
#   source .ci/packages.sh       defines install_missing for a script of its own
#
# Only packages dpkg does not know are installed (apt-get install -y, the
# package lists updated first only when that fails). As root that happens;
# otherwise it says what to install and stops with status 2.

ci_packages=(
    # build and test (the README's set-up line)
    cmake ninja-build g++ libgtest-dev python3 jq util-linux zsh fish bash-completion
    # the package and the manual page
    git dpkg-dev file binutils gzip man-db groff-base lintian
    # the sanitizer, clang, format, fuzzing and valgrind stages
    clang libclang-rt-14-dev clang-format valgrind
    # the benchmark: its peers, timing and plot
    hyperfine tree time fd-find gnuplot-nox
    # the mpi stage: Open MPI for freshtree-mpi, strace to slow a rank's listings in its fault runs
    libopenmpi-dev openmpi-bin strace
)

# install_missing PACKAGE...: installs those dpkg does not know.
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
    apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null 2>&1 ||
        { apt-get update >/dev/null && apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null; }
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
    set -euo pipefail
    if (($#)); then install_missing "$@"; else install_missing "${ci_packages[@]}"; fi
fi
