#!/usr/bin/env bash
# Every user-facing script in scripts/, and CI's .ci/run: --help (and -h) prints its usage on
# stdout and exits 0; a bad option or argument exits 2 with a message on stderr
# that names it. Neither may build or install anything: the tools the scripts
# run are replaced by stubs that record a call, and no call may be recorded.
#   tests/scripts/script_cli_test.sh [SOURCE_DIR]
set -uo pipefail
src=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/stubs"
for tool in cmake ctest make apt-get dpkg g++ clang-14 clang++-14 dot valgrind; do
    printf '#!/bin/sh\necho %s >>"%s/calls"\nexit 97\n' "$tool" "$work" >"$work/stubs/$tool"
    chmod +x "$work/stubs/$tool"
done

# Paths from the source tree's root.
scripts=(scripts/demo.sh scripts/test.sh scripts/deps.sh scripts/sanitize.sh scripts/fuzz.sh scripts/soak.sh
         scripts/diagram.sh scripts/bench.sh .ci/run)
# script|bad argument(s), split on blanks (scripts/ may be left out)
bad_cases=(
    "demo.sh|--bogus"
    "demo.sh|--ladder /missing/dir/x.svg"
    "demo.sh|--ladder /tmp/demo-ladder.jpg"
    "test.sh|--bogus"
    "deps.sh|--bogus"
    "sanitize.sh|--bogus"
    "sanitize.sh|msan"
    "sanitize.sh|asan bogus"
    "fuzz.sh|--bogus"
    "fuzz.sh|fuzz_nothing"
    "soak.sh|--bogus"
    "soak.sh|--count"
    "soak.sh|--count many"
    "soak.sh|--rates 5,20"
    "soak.sh|--rates 100"
    "diagram.sh|--bogus"
    "bench.sh|--bogus"
    "bench.sh|--repetitions 0"
    ".ci/run|--bogus"
)

passed=0 failed=0
# run NAME ARGS...: runs NAME (scripts/NAME when it has no folder) with ARGS; sets
# status, out, err, calls.
run() {
    local name=$1
    shift
    [[ "$name" == */* ]] || name=scripts/$name
    rm -f "$work/calls"
    PATH="$work/stubs:$PATH" timeout 30 bash "$src/$name" "$@" </dev/null >"$work/out" 2>"$work/err"
    status=$?
    out=$(cat "$work/out")
    err=$(cat "$work/err")
    calls=$(cat "$work/calls" 2>/dev/null || true)
}
verdict() {
    local what=$1 problem=$2
    if [ -z "$problem" ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAIL: $what: $problem"
        echo "  stdout: ${out:0:300}"
        echo "  stderr: ${err:0:300}"
    fi
}

for s in "${scripts[@]}"; do
    for opt in --help -h; do
        run "$s" "$opt"
        problem=""
        [ "$status" -eq 0 ] || problem="exit $status, not 0"
        grep -qi "usage" <<<"$out" || problem="$problem; no usage on stdout"
        [ -z "$calls" ] || problem="$problem; ran: $(tr '\n' ' ' <<<"$calls")"
        verdict "$s $opt" "${problem#; }"
    done
done

for c in "${bad_cases[@]}"; do
    s=${c%%|*}
    read -r -a args <<<"${c#*|}"
    run "$s" "${args[@]}"
    problem=""
    [ "$status" -eq 2 ] || problem="exit $status, not 2"
    [ -n "$err" ] || problem="$problem; no message on stderr"
    last=${args[${#args[@]} - 1]}
    case "$err" in *"$last"*) ;; *) problem="$problem; the message does not name '$last'" ;; esac
    [ -z "$calls" ] || problem="$problem; ran: $(tr '\n' ' ' <<<"$calls")"
    verdict "$s ${args[*]}" "${problem#; }"
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
