# fish completion for freshtree
#
# Switches are read only in front of the first operand, and operands are
# taken by their position in the whole argument list:
#   freshtree DIRECTORY YYYY-MM-DD    text mode
#   freshtree -j [DIRECTORY]          JSON mode
#   freshtree -h                      usage text
# The date offered is today's, as a UTC day, the day the cutoff is counted in.

# What the word under the cursor is: switch-or-directory, directory, date
# or nothing.
function __freshtree_operand
    set -l args (commandline -opc)
    switch (count $args)
        case 1
            echo first
        case 2
            switch $args[2]
                case -j --j '-j=1' '--j=1' '-j=t' '--j=t' '-j=T' '--j=T' '-j=true' '--j=true' \
                    '-j=True' '--j=True' '-j=TRUE' '--j=TRUE'
                    echo directory
                case -h -help --h --help '-h=*' '-help=*' '--h=*' '--help=*'
                    echo none
                case '*'
                    echo date
            end
        case '*'
            echo none
    end
end

complete -c freshtree -f
complete -c freshtree -n 'test (__freshtree_operand) = first' -o j -d 'Write the hierarchy to output.json'
complete -c freshtree -n 'test (__freshtree_operand) = first' -o h -d 'Print the usage text'
complete -c freshtree -n 'contains (__freshtree_operand) first directory' \
    -a '(__fish_complete_directories (commandline -ct))'
complete -c freshtree -n 'test (__freshtree_operand) = date' -a '(date -u +%F)' -d 'Today, as a UTC day'
