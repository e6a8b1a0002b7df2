#!/usr/bin/env bash
# A benchmark program speaks Google Benchmark's flags: one benchmark run with
# --benchmark_format=json gives JSON alone on stdout (the library's trace, which
# this benchmark prints on every PDU, goes aside), and --benchmark_out writes
# the other format into a file beside it; a format it does not know is bad usage.
#   bench_format_test.sh BENCH_DISPATCH
set -euo pipefail
prog=$1
command -v jq >/dev/null 2>&1 || { echo "SKIPPED: jq is not installed (Debian: jq)"; exit 77; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

name='BM_dispatch_data/bytes:100'
"$prog" --benchmark_filter="^$name\$" --benchmark_min_time=0.01 --benchmark_format=json \
    --benchmark_out="$scratch/out.csv" --benchmark_out_format=csv >"$scratch/stdout" 2>"$scratch/stderr" ||
    { cat "$scratch/stderr"; fail "$prog exited with $?"; }
jq -e --arg name "$name" '.benchmarks | length == 1 and .[0].name == $name
    and .[0].iterations > 0 and .[0].real_time > 0 and .[0].time_unit == "ns"' "$scratch/stdout" >/dev/null ||
    { head -c 2000 "$scratch/stdout"; fail "stdout is not the JSON report of $name alone"; }
echo "stdout: the JSON report of $name, $(jq '.benchmarks[0].iterations' "$scratch/stdout") iterations"
# The library writes its context (date, machine) above the table.
grep -q '^name,iterations,real_time,cpu_time,' "$scratch/out.csv" || fail "--benchmark_out: no CSV header"
[ "$(grep -c "^\"$name\"," "$scratch/out.csv")" -eq 1 ] || { cat "$scratch/out.csv"; fail "--benchmark_out: no CSV row for $name"; }
echo "--benchmark_out: the CSV report in a file"
status=0
"$prog" --benchmark_format=xml >/dev/null 2>&1 || status=$?
[ "$status" -eq 2 ] || fail "--benchmark_format=xml: exit $status, not 2 (bad usage)"
echo "--benchmark_format=xml: refused with exit 2"
