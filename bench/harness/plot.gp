# Two panels from the driver's plot data: CPU time per request and requests per second, per
# server and load. Called as
#   gnuplot -e "datafile='plot.dat'; outfile='throughput.png'; subtitle='...'" plot.gp
# Columns of datafile: load, then per server (the service's io_uring loop, its epoll loop,
# nginx-1w, nginx-2w) the CPU µs per request median, and the req/s median, min and max.
set terminal pngcairo size 1100,900 font "DejaVu Sans,11" enhanced
set output outfile
set datafile separator "\t"
set multiplot layout 2,1 title "validate\\_token (io\\_uring, epoll) vs nginx fixed answer (".subtitle.")"

set style data histograms
set style fill solid 0.85 border -1
set boxwidth 0.9
set grid ytics
set key outside top center horizontal
set yrange [0:*]
set linetype 1 lc rgb "#1f77b4"
set linetype 2 lc rgb "#ff7f0e"
set linetype 3 lc rgb "#2ca02c"
set linetype 4 lc rgb "#d62728"

set title "Server CPU time per request (median of rounds; lower is better)"
set ylabel "CPU µs / request"
set style histogram clustered gap 1
plot datafile using 2:xtic(1) title "validate\\_token, io\\_uring", \
     ''       using 6 title "validate\\_token, epoll", \
     ''       using 10 title "nginx, 1 worker", \
     ''       using 14 title "nginx, 2 workers"

set title "Throughput with wrk -t1 (median, bars: min–max of rounds; higher is better)"
set ylabel "requests / s"
set format y "%.0s%c"
unset key
set style histogram errorbars gap 1 lw 1.5
plot datafile using 3:4:5:xtic(1) title "validate\\_token, io\\_uring", \
     ''       using 7:8:9 title "validate\\_token, epoll", \
     ''       using 11:12:13 title "nginx, 1 worker", \
     ''       using 15:16:17 title "nginx, 2 workers"

unset multiplot
