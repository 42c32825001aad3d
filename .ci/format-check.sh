#!/usr/bin/env bash
# Checks that every C and C++ source file git tracks is formatted as
# .clang-format says, with Debian's clang-format. Prints the files that are
# not and how to fix them. Generated tables (*.inc) are left out.
# Usage: bash .ci/format-check.sh
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

command -v clang-format >/dev/null || { echo "clang-format is missing (apt-get install clang-format)" >&2; exit 2; }
mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.c' '*.h')
unformatted=()
for f in "${files[@]}"; do
    clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || unformatted+=("$f")
done
if ((${#unformatted[@]})); then
    printf 'not formatted: %s\n' "${unformatted[@]}"
    echo "fix with: clang-format -i ${unformatted[*]}"
    exit 1
fi
echo "format check: ${#files[@]} files formatted"
