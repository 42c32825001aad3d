#!/usr/bin/env bash
# Tests of the shell completions in completions/, run for one shell:
#
#   tests/completions_test.sh bash|fish|zsh
#
# bash: sources the completion, sets COMP_WORDS and COMP_CWORD for each
#       position of a table of command lines and checks COMPREPLY.
# fish: asks fish itself (`complete -C`) for the same table.
# zsh:  checks the syntax with `zsh -n` (completing needs a terminal).
# A shell that is not installed makes the test exit 77, which CTest reports
# as skipped, with the reason printed.
set -uo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
shell=${1:-}
failures=0
pass() { printf 'ok    %s\n' "$*"; }
fail() { printf 'FAIL  %s\n' "$*"; failures=$((failures + 1)); }
skip() { printf 'SKIP  %s\n' "$*"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Directories to offer, a hidden one that is not offered without a leading
# dot, one with a blank in its name, and a file that is never offered.
mkdir -p "$work/alpha" "$work/beta" "$work/.hidden" "$work/two words"
touch "$work/file.txt"
cd "$work" || exit 1

# The date offered is today's UTC date; a run across midnight may see either.
today_before=$(date -u +%F)

# Each case: the words typed so far (the last one is the word being
# completed, empty for a fresh word), then the expected offers, one per line,
# sorted. DATE stands for today's date.
cases=(
    "freshtree |"                  $'alpha\nbeta\ntwo words'
    "freshtree al|"                'alpha'
    "freshtree -|"                 $'-h\n-j'
    "freshtree -j|"                '-j'
    "freshtree .h|"                '.hidden'
    "freshtree alpha |"            'DATE'
    "freshtree alpha 20|"          'DATE'
    "freshtree alpha 1999|"        ''
    "freshtree -j=false |"         'DATE'
    "freshtree -j |"               $'alpha\nbeta\ntwo words'
    "freshtree --j=TRUE b|"        'beta'
    "freshtree -h |"               ''
    "freshtree --help=x |"         ''
    "freshtree alpha DATE |"       ''
    "freshtree -j alpha |"         ''
)

# expect LABEL EXPECTED ACTUAL (both newline-separated, sorted)
expect() {
    local today_after
    today_after=$(date -u +%F)
    local want=${2//DATE/$today_before} want_late=${2//DATE/$today_after}
    if [[ $3 == "$want" || $3 == "$want_late" ]]; then
        pass "$1"
    else
        fail "$1"
        printf '      want: %q\n      got:  %q\n' "$want" "$3"
    fi
}

case $shell in
bash)
    # shellcheck source=/dev/null
    source "$source_dir/completions/freshtree.bash"
    registered=$(complete -p freshtree 2>/dev/null)
    if [[ $registered == "complete -F _freshtree freshtree" ]]; then
        pass "bash: registered for freshtree"
    else
        fail "bash: registered for freshtree (got '$registered')"
    fi
    for ((i = 0; i < ${#cases[@]}; i += 2)); do
        line=${cases[i]//DATE/$today_before}
        typed=${line%|}
        # Split on blanks, keeping the last (possibly empty) word.
        read -r -a COMP_WORDS <<<"$typed"
        [[ $typed == *' ' ]] && COMP_WORDS+=("")
        [[ $typed == *'two words'* ]] && continue
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMP_LINE=$typed
        COMP_POINT=${#typed}
        COMPREPLY=()
        _freshtree freshtree "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | LC_ALL=C sort)
        expect "bash: ${cases[i]}" "${cases[i + 1]}" "$got"
    done
    # The date offered is the one the program accepts and its form.
    COMP_WORDS=(freshtree alpha "")
    COMP_CWORD=2
    _freshtree
    if [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} =~ ^[0-9]{4}-[0-9]{2}-[0-9]{2}$ ]]; then
        pass "bash: the date is one YYYY-MM-DD word"
    else
        fail "bash: the date is one YYYY-MM-DD word (got ${COMPREPLY[*]})"
    fi
    ;;
fish)
    command -v fish >/dev/null || skip "fish is not installed (apt-get install fish)"
    if fish -n "$source_dir/completions/freshtree.fish"; then
        pass "fish: fish -n"
    else
        fail "fish: fish -n"
    fi
    for ((i = 0; i < ${#cases[@]}; i += 2)); do
        line=${cases[i]//DATE/$today_before}
        typed=${line%|}
        # fish marks directories with a trailing slash and escapes blanks.
        got=$(fish --no-config -c 'source $argv[1]; complete -C $argv[2]' \
                  "$source_dir/completions/freshtree.fish" "$typed" |
              cut -f1 | sed -e 's:/$::' -e 's/\\ / /g' | LC_ALL=C sort)
        expect "fish: ${cases[i]}" "${cases[i + 1]}" "$got"
    done
    ;;
zsh)
    command -v zsh >/dev/null || skip "zsh is not installed (apt-get install zsh)"
    if zsh -n "$source_dir/completions/_freshtree"; then
        pass "zsh: zsh -n"
    else
        fail "zsh: zsh -n"
    fi
    if head -n 1 "$source_dir/completions/_freshtree" | grep -qx '#compdef freshtree'; then
        pass "zsh: first line is #compdef freshtree"
    else
        fail "zsh: first line is #compdef freshtree"
    fi
    ;;
*)
    echo "usage: $0 bash|fish|zsh" >&2
    exit 2
    ;;
esac

if ((failures)); then
    echo "$shell completion: $failures failed"
    exit 1
fi
echo "$shell completion: all passed"
