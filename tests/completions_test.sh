#!/usr/bin/env bash
# Tests of the shell completions in completions/, run for one shell, each
# the way a user's TAB reaches it:
#
#   tests/completions_test.sh bash|fish|zsh
#
# bash: loads the bash-completion package (/usr/share/bash-completion/
#       bash_completion), which finds the completion where it is installed,
#       splits each command line of a table into words as readline does
#       (at blanks not escaped, and at "=") and calls the registered
#       function; checks COMPREPLY.
# fish: asks fish itself (`complete -C`), the completion found where it is
#       installed, for the same table.
# zsh:  runs an interactive zsh with compinit on a pseudo-terminal (zsh/zpty,
#       tests/completions/zsh_complete.zsh), types each line and a TAB, and
#       checks the candidates zsh offers and that nothing was written to
#       standard error ("command not found" and the like).
# A shell or package that is not installed makes the test exit 77, which
# CTest reports as skipped, with the reason printed on a "SKIPPED:" line
# (which ctest shows after the run, cmake/SkipReasons.cmake).
set -uo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
shell=${1:-}
failures=0
pass() { printf 'ok    %s\n' "$*"; }
fail() { printf 'FAIL  %s\n' "$*"; failures=$((failures + 1)); }
skip() { printf 'SKIPPED: %s\n' "$*"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Directories to offer, one below another, a hidden one that is not offered
# without a leading dot, one with a blank in its name, and a file that is
# never offered.
tree=$work/tree
mkdir -p "$tree/alpha/inner" "$tree/beta" "$tree/.hidden" "$tree/two words"
touch "$tree/file.txt"
# Each shell's completion is installed where that shell looks below a prefix.
share=$work/share
install -D -m 644 "$source_dir/completions/freshtree.bash" "$share/bash-completion/completions/freshtree"
install -D -m 644 "$source_dir/completions/freshtree.fish" "$share/fish/vendor_completions.d/freshtree.fish"
install -D -m 644 "$source_dir/completions/_freshtree" "$share/zsh/site-functions/_freshtree"
# fish loads a completion only for a command it finds on PATH.
mkdir "$work/bin"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/freshtree"
chmod 755 "$work/bin/freshtree"
export PATH=$work/bin:$PATH
cd "$tree" || exit 1

# The date offered is today's UTC date; a run across midnight may see either.
today_before=$(date -u +%F)

# Each case: the command line typed so far, the cursor at the "|" (a blank
# before it starts a fresh word; "\ " is a blank typed inside a word), then
# the expected offers, one per line, sorted. DATE stands for today's date.
cases=(
    "freshtree |"                  $'alpha\nbeta\ntwo words'
    "freshtree al|"                'alpha'
    "freshtree alpha/|"            'alpha/inner'
    "freshtree tw|"                'two words'
    "freshtree two\\ w|"           'two words'
    "freshtree -|"                 $'-h\n-j'
    "freshtree -j|"                '-j'
    "freshtree .h|"                '.hidden'
    "freshtree alpha |"            'DATE'
    "freshtree alpha 20|"          'DATE'
    "freshtree alpha 1999|"        ''
    "freshtree two\\ words |"      'DATE'
    "freshtree -j=false |"         'DATE'
    "freshtree -j |"               $'alpha\nbeta\ntwo words'
    "freshtree -j=true al|"        'alpha'
    "freshtree --j=TRUE b|"        'beta'
    "freshtree -j two\\ w|"        'two words'
    "freshtree -h |"               ''
    "freshtree --help=x |"         ''
    "freshtree alpha DATE |"       ''
    "freshtree -j alpha |"         ''
)
# zsh offers the switches, with their descriptions, beside the directories
# in an empty first word.
declare -A zsh_expects=(
    ["freshtree |"]=$'-h\n-j\nalpha\nbeta\ntwo words'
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

# Splits $1 into COMP_WORDS as readline does for bash: at blanks that are
# not escaped, and around each run of "=" or ":" (both in COMP_WORDBREAKS),
# which become words of their own. The last word is the one being
# completed, empty after a blank.
split_like_readline() {
    local line=$1 word='' c i breaks=0
    COMP_WORDS=()
    for ((i = 0; i < ${#line}; i++)); do
        c=${line:i:1}
        if [[ $c == ' ' ]]; then
            [[ -n $word ]] && COMP_WORDS+=("$word")
            word='' breaks=0
        elif [[ $c == [=:] ]]; then
            ((breaks)) || { [[ -n $word ]] && COMP_WORDS+=("$word"); word=''; }
            word+=$c breaks=1
        else
            ((breaks)) && { COMP_WORDS+=("$word"); word='' breaks=0; }
            [[ $c == '\' ]] && { word+=$c; ((i++)); c=${line:i:1}; }
            word+=$c
        fi
    done
    COMP_WORDS+=("$word")
}

case $shell in
bash)
    bash_completion=/usr/share/bash-completion/bash_completion
    [[ -r $bash_completion ]] ||
        skip "bash: the bash-completion package is not installed (apt-get install bash-completion)"
    # Completions are loaded on demand from XDG_DATA_DIRS, as on a user's
    # machine; the user's own directory is kept out of it.
    export XDG_DATA_DIRS=$share BASH_COMPLETION_USER_DIR=$work/none
    set +u
    # shellcheck source=/dev/null
    source "$bash_completion"
    # The first TAB on freshtree runs the default completion, which loads it.
    loader=$(complete -p -D 2>/dev/null | sed -n 's/^complete .*-F \([^ ]*\) .*$/\1/p')
    [[ -n $loader ]] && "$loader" freshtree "" freshtree
    registered=$(complete -p freshtree 2>/dev/null)
    if [[ $registered == "complete -F _freshtree freshtree" ]]; then
        pass "bash: bash-completion loads it and registers _freshtree for freshtree"
    else
        fail "bash: bash-completion loads it and registers _freshtree for freshtree (got '$registered')"
    fi
    for ((i = 0; i < ${#cases[@]}; i += 2)); do
        line=${cases[i]//DATE/$today_before}
        typed=${line%|}
        split_like_readline "$typed"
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
    set -u
    ;;
fish)
    command -v fish >/dev/null || skip "fish: fish is not installed (apt-get install fish)"
    if fish -n "$source_dir/completions/freshtree.fish"; then
        pass "fish: fish -n"
    else
        fail "fish: fish -n"
    fi
    for ((i = 0; i < ${#cases[@]}; i += 2)); do
        line=${cases[i]//DATE/$today_before}
        typed=${line%|}
        # fish finds the completion through XDG_DATA_DIRS, marks directories
        # with a trailing slash and escapes blanks.
        got=$(HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share \
                  XDG_DATA_DIRS=$share fish -c 'complete -C $argv[1]' "$typed" |
              cut -f1 | sed -e 's:/$::' -e 's/\\ / /g' | LC_ALL=C sort)
        expect "fish: ${cases[i]}" "${cases[i + 1]}" "$got"
    done
    ;;
zsh)
    command -v zsh >/dev/null || skip "zsh: zsh is not installed (apt-get install zsh)"
    zsh -fc 'zmodload zsh/zpty' 2>/dev/null || skip "zsh: the zsh/zpty module is missing"
    if head -n 1 "$source_dir/completions/_freshtree" | grep -qx '#compdef freshtree'; then
        pass "zsh: first line is #compdef freshtree"
    else
        fail "zsh: first line is #compdef freshtree"
    fi
    for ((i = 0; i < ${#cases[@]}; i += 2)); do
        line=${cases[i]//DATE/$today_before}
        typed=${line%|}
        want=${zsh_expects[${cases[i]}]-${cases[i + 1]}}
        got=$(zsh -f "$source_dir/tests/completions/zsh_complete.zsh" \
                  "$share/zsh/site-functions" "$work/zsh" "$typed" 2>"$work/zsh.stderr" |
              sed '/^$/d' | LC_ALL=C sort -u)
        if [[ -s $work/zsh.stderr ]]; then
            fail "zsh: ${cases[i]} writes to standard error"
            sed 's/^/      /' "$work/zsh.stderr"
        else
            expect "zsh: ${cases[i]}" "$want" "$got"
        fi
    done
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
