# Draws wall time against the number of CPUs for freshtree, fd and find on
# src, warm and, when cold = 1, cold, from the table `report.py scaling`
# writes (columns: CPUs, then freshtree, fd, find warm, then the same cold).
#   gnuplot -e "datafile='scaling.dat'; outfile='scaling.svg'; cold=1" bench/scaling.gp
if (!exists("cold")) cold = 0
set terminal svg size (cold ? 960 : 520),420 dynamic font "sans,12" background rgb "white"
set output outfile
set datafile missing "NaN"
set logscale x 2
set xlabel "CPUs (taskset)"
set ylabel "seconds"
set yrange [0:*]
set grid
set key top right
set style data linespoints
if (cold) {
    set multiplot layout 1,2 title "Text mode on src: median wall time against CPUs (lower is better)"
    set title "warm cache"
} else {
    set title "Text mode on src, warm cache: median wall time against CPUs"
}
plot datafile using 1:2 title "freshtree" lw 2 pt 7, \
     '' using 1:3 title "fd" lw 2 pt 5, \
     '' using 1:4 title "find" lw 2 pt 9
if (cold) {
    set title "cold cache (page cache dropped before each run)"
    plot datafile using 1:5 title "freshtree" lw 2 pt 7, \
         '' using 1:6 title "fd" lw 2 pt 5, \
         '' using 1:7 title "find" lw 2 pt 9
    unset multiplot
}
