# bash completion for freshtree
#
# Switches are read only in front of the first operand, and operands are
# taken by their position in the whole argument list:
#   freshtree DIRECTORY YYYY-MM-DD    text mode
#   freshtree -j [DIRECTORY]          JSON mode
#   freshtree -h                      usage text
# So the first word is a switch or a directory; the second is a directory
# after a switch that turns JSON mode on, nothing after a help switch, and
# the date otherwise. The date offered is today's, as a UTC day, the day
# the cutoff is counted in. Nothing is offered after that.

# Directories starting with $1. Hidden ones, which freshtree never lists,
# only when $1 itself names one.
# $1 is the word as typed: an opening quote and the backslashes that escape
# blanks are taken off first, so "two\ w" offers "two words" however the
# function is called (readline quotes what is offered again).
_freshtree_directories() {
    compopt -o filenames 2>/dev/null
    local IFS=$'\n' dir word=$1
    [[ $word == [\"\']* ]] && word=${word:1}
    word=$(printf '%s' "$word" | sed 's/\\\(.\)/\1/g')
    for dir in $(compgen -d -- "$word"); do
        [[ ${dir##*/} == .* && ${word##*/} != .* ]] && continue
        COMPREPLY+=("$dir")
    done
}

_freshtree() {
    # Readline also splits words at the characters of COMP_WORDBREAKS, which
    # holds "=": -j=true arrives as "-j" "=" "true". Each "=" is joined with
    # its neighbours again, so words are the arguments the program will see.
    local -a words=()
    local i cword=0
    for ((i = 0; i < ${#COMP_WORDS[@]}; i++)); do
        if ((i > 1)) && [[ ${COMP_WORDS[i]} == = || ${COMP_WORDS[i - 1]} == = ]]; then
            words[${#words[@]} - 1]+=${COMP_WORDS[i]}
        else
            words+=("${COMP_WORDS[i]}")
        fi
        ((i == COMP_CWORD)) && cword=$((${#words[@]} - 1))
    done
    local cur=${words[cword]}
    COMPREPLY=()
    case $cword in
        1)
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W '-j -h' -- "$cur"))
            else
                _freshtree_directories "$cur"
            fi
            ;;
        2)
            case ${words[1]} in
                -j | --j | -j=1 | --j=1 | -j=[tT] | --j=[tT] | -j=true | --j=true | \
                    -j=True | --j=True | -j=TRUE | --j=TRUE)
                    _freshtree_directories "$cur"
                    ;;
                -h | -help | --h | --help | -h=* | -help=* | --h=* | --help=*) ;;
                *)
                    COMPREPLY=($(compgen -W "$(date -u +%F)" -- "$cur"))
                    ;;
            esac
            ;;
    esac
    return 0
}
complete -F _freshtree freshtree
