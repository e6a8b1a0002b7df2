#!/usr/bin/env bash
# Builds the project with AddressSanitizer+UndefinedBehaviorSanitizer and with
# ThreadSanitizer and runs the whole test suite under each (valgrind tests aside).
# Fails when a test fails or when any process of the run, children included,
# wrote a sanitizer report. The memcheck run (valgrind) and the package checks
# (plain builds of their own) have nothing to find there and are left out; so
# are the lab's long exchanges and the tshark tests, which the plain suite runs
# (the exchange programs and ixolab are still run here by the other tests).
set -euo pipefail

usage() {
    cat <<'EOF'
usage: scripts/sanitize.sh [asan|tsan]...

Builds the project with AddressSanitizer+UndefinedBehaviorSanitizer (asan, in
build-asan/) and with ThreadSanitizer (tsan, in build-tsan/) and runs the test
suite under each, without the tests labelled memcheck, package, lab, wire or
conform (the conformance runner builds and grades copies of the programs); of
the lab's, its level-5 exchanges under loss run, shortened.
Fails when a test fails or any process wrote a sanitizer report. No argument:
both builds.
  -h, --help   this text
EOF
}

kinds=()
for a in "$@"; do
    case "$a" in
        -h|--help) usage; exit 0 ;;
        asan|tsan) kinds+=("$a") ;;
        -*) echo "sanitize.sh: unknown option '$a' (see --help)" >&2; exit 2 ;;
        *) echo "sanitize.sh: unknown sanitizer build '$a': asan or tsan" >&2; exit 2 ;;
    esac
done
if [ ${#kinds[@]} -eq 0 ]; then kinds=(asan tsan); fi

cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
if [ "$jobs" -gt 8 ]; then jobs=8; fi

run_suite() {
    local kind=$1 dir=$root/build-$1
    local reports=$dir/sanitizer-reports
    echo "=== $kind: configure and build"
    cmake --preset "$kind" >/dev/null
    cmake --build "$dir" -j "$jobs"
    rm -rf "$reports"
    mkdir -p "$reports"
    # log_path: a report from a child that a test does not look at still counts.
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:log_path=$reports/asan"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan"
    echo "=== $kind: ctest"
    local status=0
    ctest --test-dir "$dir" -LE 'memcheck|package|lab|wire|conform' -j "$jobs" --output-on-failure || status=1
    # The lab's lossy exchanges, shortened: level 5 under 20 and 50 % loss, where
    # every rule holds exactly whatever the timing.
    IXOTCP_LAB_COUNT=300 ctest --test-dir "$dir" -L lab -R Level5UnderLoss --output-on-failure || status=1
    unset ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS
    if compgen -G "$reports/*" >/dev/null; then
        echo "=== $kind: sanitizer reports"
        for f in "$reports"/*; do
            echo "--- $f"
            cat "$f"
        done
        status=1
    fi
    if [ "$status" -ne 0 ]; then echo "=== $kind: FAILED"; else echo "=== $kind: passed"; fi
    return "$status"
}

failed=0
for k in "${kinds[@]}"; do
    run_suite "$k" || failed=1
done
exit "$failed"
