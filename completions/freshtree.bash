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
_freshtree_directories() {
    compopt -o filenames 2>/dev/null
    local IFS=$'\n' dir
    for dir in $(compgen -d -- "$1"); do
        [[ ${dir##*/} == .* && ${1##*/} != .* ]] && continue
        COMPREPLY+=("$dir")
    done
}

_freshtree() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    COMPREPLY=()
    case $COMP_CWORD in
        1)
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W '-j -h' -- "$cur"))
            else
                _freshtree_directories "$cur"
            fi
            ;;
        2)
            case ${COMP_WORDS[1]} in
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
