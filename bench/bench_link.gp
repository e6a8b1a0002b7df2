# The chart of bench_link's figures: per variant, the median and the 99th
# percentile of a message's time, on a log scale.
#   gnuplot -e "csv='bench_link.csv'; out='bench-link.png'" bench/bench_link.gp
set terminal pngcairo size 900,520 font ',11'
set output out
set datafile separator ','
set title "One message, send to reply: bare UDP against levels 6, 5 and 4 (one run, same CPUs)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set logscale y
set yrange [10:*]
set ylabel 'microseconds'
set grid ytics
set key top left
set xtics rotate by -20 noenhanced
plot csv using 3:xtic(1) skip 1 title 'median' lc rgb '#3b7dd8', \
     '' using 4 skip 1 title '99th percentile' lc rgb '#d8893b'
