# Completes one command line in an interactive zsh, as a user's TAB does,
# and prints the candidates zsh offers, one per line, unquoted.
#
#   zsh -f tests/completions/zsh_complete.zsh FPATH_DIR SCRATCH LINE
#
# A zsh started on a pseudo-terminal (zsh/zpty) runs compinit with FPATH_DIR
# first in $fpath, then reads LINE and a TAB. Every compadd call made while
# completing is recorded (compadd is wrapped; the candidates still go to
# zsh), and anything written to standard error while completing, such as
# "command not found", is printed on standard error. SCRATCH is a file name
# prefix for the files the two shells share. Exits 3 when no completion
# finished within two minutes, which only a hang takes.
zmodload zsh/zpty || exit 2
site=$1 scratch=$2 line=$3
hits=$scratch.hits errors=$scratch.err done=$scratch.done
rm -f -- $hits $errors $done

zpty completer zsh -f -i
zpty -w completer "PS1= RPS1= PROMPT_EOL_MARK=; exec 2>>${(q)errors}"
zpty -w completer "fpath=(${(q)site} \$fpath); autoload -U compinit; compinit -u -D"
# Calls that only ask for matches (-O, -A, -D) are passed on untouched.
zpty -w completer "compadd() {
    if [[ \${@[1,(i)(-|--)]} == *-(O|A|D)\\ * ]]; then builtin compadd \"\$@\"; return; fi
    local -a found hidden shown
    zparseopts -E p:=hidden P:=shown
    builtin compadd -A found \"\$@\"
    (( \$#found )) && print -rl -- \${(Q)hidden[2]}\${(Q)shown[2]}\${(Q)^found} >>| ${(q)hits}
    builtin compadd \"\$@\"
}"
zpty -w completer "zstyle ':completion:*' insert-tab false
_freshtree_test_done() { : >| ${(q)done} }
comppostfuncs=(_freshtree_test_done)"
zpty -w -n completer "$line"$'\t'

for i in {1..1200}; do
    [[ -e $done ]] && break
    sleep 0.1
done
zpty -d completer
if [[ ! -e $done ]]; then
    print -u2 -r -- "no completion finished for: $line"
    [[ -s $errors ]] && print -u2 -r -- "$(<$errors)"
    exit 3
fi
[[ -s $errors ]] && print -u2 -r -- "$(<$errors)"
[[ -s $hits ]] && print -r -- "$(<$hits)"
exit 0
