# SPDX-License-Identifier: MIT
# Thread-scaling plot of bench/run: per-thread report throughput against the
# number of threads, each thread reporting into its own tracker.
set terminal pngcairo size 800,480 noenhanced font ",11"
set output output
set title "Reports that send nothing, one tracker per thread"
set xlabel "threads"
set ylabel "million reports per second per thread"
set y2label "throughput / (N x one thread)"
set logscale x 2
set yrange [0:*]
set y2range [0:1.2]
set y2tics 0.2
set ytics nomirror
set key bottom left
set grid
plot data using 1:3:xtic(1) with linespoints lw 2 pt 7 title "per thread", \
     data using 1:4 axes x1y2 with linespoints lw 2 pt 5 dt 2 title "efficiency (right axis)", \
     data using 1:5 axes x1y2 with linespoints lw 1 pt 4 dt 4 title "control: inline limit, no library (right axis)", \
     data using 1:6 axes x1y2 with linespoints lw 1 pt 6 dt 4 title "control: limit behind a call (right axis)", \
     0.9 axes x1y2 with lines lc rgb "red" lw 1 dt 2 title "0.9 (target)"
