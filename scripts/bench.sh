#!/usr/bin/env bash
# Builds the benchmarks of bench/ in Release (build-bench/) and runs them; each
# program's results go, as JSON, to OUT/<program>.json. Progress on stderr.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

usage() {
    cat <<'EOF'
usage: scripts/bench.sh [--quick] [--repetitions N] [--filter REGEX] [--out DIR] [--table]
  --quick          run each benchmark briefly: a check that it builds and runs, not a measurement
  --repetitions N  run each benchmark N times and keep mean, median and spread (default 1)
  --filter REGEX   only the benchmarks whose name matches (Google Benchmark's --benchmark_filter)
  --out DIR        where the JSON files go (default build-bench/results)
  --table          print a Markdown table of the results on stdout at the end (needs jq)
  --help           this text
The layer's benchmarks, bench_link (the protocol against a bare UDP ping-pong,
OUT/bench_link.csv), bench_window (level 7 against a bare windowed stream,
OUT/bench_window.csv) and bench_bottleneck (the channel's spacing of departures
at rising rates, OUT/bench_bottleneck.csv) move into a network namespace of
their own (root only); elsewhere they are reported as skipped.
EOF
}

bad() { echo "bench.sh: $*" >&2; usage >&2; exit 2; }

quick=0 reps=1 filter="" out=$root/build-bench/results table=0
while [ $# -gt 0 ]; do
    case "$1" in
        --help|-h) usage; exit 0 ;;
        --quick) quick=1 ;;
        --table) table=1 ;;
        --repetitions)
            [ $# -ge 2 ] || bad "--repetitions needs a number"
            [[ "$2" =~ ^[1-9][0-9]*$ ]] || bad "--repetitions needs a positive number, not '$2'"
            reps=$2; shift ;;
        --filter)
            [ $# -ge 2 ] && [ -n "$2" ] || bad "--filter needs a regular expression"
            filter=$2; shift ;;
        --out)
            [ $# -ge 2 ] && [ -n "$2" ] || bad "--out needs a directory"
            out=$2; shift ;;
        *) bad "unknown option '$1'" ;;
    esac
    shift
done
if [ "$table" -eq 1 ] && ! command -v jq >/dev/null 2>&1; then bad "--table needs jq (Debian: jq)"; fi

build=$root/build-bench
echo "=== configure and build $build (Release)" >&2
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DIXOTCP_TESTS=OFF -DIXOTCP_BENCH=ON >/dev/null
if grep -q '^benchmark_DIR:PATH=.*NOTFOUND' "$build/CMakeCache.txt"; then
    echo "bench.sh: Google Benchmark is not installed (Debian: libbenchmark-dev): benchmarks skipped" >&2
    exit 0
fi
cmake --build "$build" -j 4 --target bench_layer bench_dispatch bench_link bench_bottleneck >&2

args=(--benchmark_out_format=json)
[ "$quick" -eq 1 ] && args+=(--benchmark_min_time=0.01)
# Repetitions interleaved at random: a slow spell of a shared machine spreads over all of them.
[ "$reps" -gt 1 ] && args+=(--benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true
    --benchmark_enable_random_interleaving=true)
[ -n "$filter" ] && args+=(--benchmark_filter="$filter")

mkdir -p "$out"
failed=0
for prog in bench_layer bench_dispatch; do
    echo "=== $prog" >&2
    tmp=$(mktemp "$out/.$prog.XXXXXX")
    if "$build/bin/$prog" "${args[@]}" --benchmark_out="$tmp" >&2; then
        mv "$tmp" "$out/$prog.json"
        echo "=== $prog: $out/$prog.json" >&2
        # A benchmark that stopped on a failed check fails the run; one skipped for want of root does not.
        if [ -s "$out/$prog.json" ] && command -v jq >/dev/null 2>&1 &&
            jq -e '[.benchmarks[] | select(.error_occurred == true)
                    | select(.error_message | test("needs root") | not)] | length > 0' \
                "$out/$prog.json" >/dev/null; then
            echo "=== $prog: a benchmark stopped on an error (see the error_message in the JSON)" >&2
            failed=1
        fi
    else
        rm -f "$tmp"
        echo "=== $prog FAILED" >&2
        failed=1
    fi
done

# The protocol against its link (bench/bench_link.cpp): its own timing, as CSV.
# It is not a Google Benchmark program: --filter picks it by the name bench_link.
if [ -z "$filter" ] || [[ bench_link =~ $filter ]]; then
    echo "=== bench_link" >&2
    link_args=(--out "$out/bench_link.csv")
    [ "$quick" -eq 1 ] && link_args+=(--count 200 --slow-count 20)
    if "$build/bin/bench_link" "${link_args[@]}" >&2; then
        [ -s "$out/bench_link.csv" ] && echo "=== bench_link: $out/bench_link.csv" >&2
    else
        echo "=== bench_link FAILED" >&2
        failed=1
    fi
fi

# The bottleneck's spacing of departures against its rate, as CSV.
if [ -z "$filter" ] || [[ bench_bottleneck =~ $filter ]]; then
    echo "=== bench_bottleneck" >&2
    bottleneck_args=(--out "$out/bench_bottleneck.csv")
    [ "$quick" -eq 1 ] && bottleneck_args+=(--count 100)
    if "$build/bin/bench_bottleneck" "${bottleneck_args[@]}" >&2; then
        [ -s "$out/bench_bottleneck.csv" ] && echo "=== bench_bottleneck: $out/bench_bottleneck.csv" >&2
    else
        echo "=== bench_bottleneck FAILED" >&2
        failed=1
    fi
fi

# Level 7's window (bench_link --window): messages a second against a bare
# windowed stream, the sender's CPU per message, the window's memory; --filter
# picks it by the name bench_window.
if [ -z "$filter" ] || [[ bench_window =~ $filter ]]; then
    echo "=== bench_window" >&2
    window_args=(--window --out "$out/bench_window.csv")
    [ "$quick" -eq 1 ] && window_args+=(--count 400)
    if "$build/bin/bench_link" "${window_args[@]}" >&2; then
        [ -s "$out/bench_window.csv" ] && echo "=== bench_window: $out/bench_window.csv" >&2
    else
        echo "=== bench_window FAILED" >&2
        failed=1
    fi
fi

if [ "$table" -eq 1 ] && [ "$failed" -eq 0 ]; then
    echo "| benchmark | real time | CPU time |"
    echo "|---|---:|---:|"
    for prog in bench_layer bench_dispatch; do
        # With repetitions, the median; otherwise the one run.
        jq -r '[.benchmarks[]
            | select((.aggregate_name // "median") == "median")
            | select(.error_occurred != true)]
            | sort_by(.family_index, .per_family_instance_index) | .[]
            | "| \(.run_name) | \(.real_time * 100 | round / 100) \(.time_unit) | \(.cpu_time * 100 | round / 100) \(.time_unit) |"' \
            "$out/$prog.json"
    done
    if [ -s "$out/bench_link.csv" ]; then
        echo
        echo "| per message, bench_link | messages | median | p99 | mean |"
        echo "|---|---:|---:|---:|---:|"
        tail -n +2 "$out/bench_link.csv" | while IFS=, read -r name n median p99 mean; do
            echo "| ${name//\"/} | $n | $median us | $p99 us | $mean us |"
        done
    fi
fi
exit "$failed"
