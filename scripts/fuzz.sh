#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang-14 into build-fuzz, replays
# every committed seed and regression input once, then fuzzes each target for a
# bounded time. Fails on any crash, leak, sanitizer report or failed check.
#   scripts/fuzz.sh                 every target, FUZZ_SECONDS (60) each
#   FUZZ_SECONDS=0 scripts/fuzz.sh  replay only
#   scripts/fuzz.sh fuzz_decode     one target
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# Every target is fuzz/<target>.cpp with a name starting fuzz_.
known=()
for f in fuzz/fuzz_*.cpp; do known+=("$(basename "$f" .cpp)"); done

usage() {
    cat <<EOF
usage: scripts/fuzz.sh [TARGET]...

Builds the libFuzzer targets of fuzz/ with clang-14 (installed when missing, as
root) into build-fuzz/, replays every committed seed and regression input, then
fuzzes each target for FUZZ_SECONDS seconds (default 60; 0: replay only).
Fails on any crash, leak, sanitizer report or failed check.
  TARGET       one of: ${known[*]} (default: all)
  -h, --help   this text
EOF
}

targets=()
for a in "$@"; do
    case "$a" in
        -h|--help) usage; exit 0 ;;
        -*) echo "fuzz.sh: unknown option '$a' (see --help)" >&2; exit 2 ;;
    esac
    if [[ " ${known[*]} " != *" $a "* ]]; then
        echo "fuzz.sh: no such fuzz target '$a': one of ${known[*]}" >&2
        exit 2
    fi
    targets+=("$a")
done
if [ ${#targets[@]} -eq 0 ]; then targets=("${known[@]}"); fi
seconds=${FUZZ_SECONDS:-60}
if ! [[ "$seconds" =~ ^[0-9]+$ ]]; then
    echo "fuzz.sh: FUZZ_SECONDS must be a whole number of seconds, not '$seconds'" >&2
    exit 2
fi
build=$root/build-fuzz
jobs=$(nproc)
if [ "$jobs" -gt 8 ]; then jobs=8; fi

# clang-14 and its libFuzzer runtime; installed when missing (CI runs as root).
probe_fuzzer() {
    local dir
    dir=$(mktemp -d)
    printf '#include <cstddef>\n#include <cstdint>\nextern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }\n' \
        >"$dir/probe.cpp"
    local ok=0
    clang++-14 -fsanitize=fuzzer,address,undefined "$dir/probe.cpp" -o "$dir/probe" >/dev/null 2>&1 || ok=1
    rm -rf "$dir"
    return "$ok"
}
if ! command -v clang++-14 >/dev/null 2>&1 || ! probe_fuzzer; then
    echo "=== installing clang-14 and libclang-rt-14-dev"
    if [ "$(id -u)" -ne 0 ]; then
        echo "clang++-14 with libFuzzer is missing and this is not root" >&2
        exit 1
    fi
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y clang-14 libclang-rt-14-dev
    probe_fuzzer || { echo "clang++-14 -fsanitize=fuzzer still fails" >&2; exit 1; }
fi

echo "=== configure and build $build"
CC=clang-14 CXX=clang++-14 cmake -S fuzz -B "$build" >/dev/null
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

failed=0
for t in "${targets[@]}"; do
    bin=$build/bin/$t
    [ -x "$bin" ] || { echo "no such fuzz target: $t" >&2; exit 2; }
    inputs=()
    for dir in "fuzz/corpus/$t" "fuzz/regressions/$t"; do
        [ -d "$dir" ] || continue
        while IFS= read -r -d '' f; do inputs+=("$f"); done < <(find "$dir" -type f -print0 | sort -z)
    done
    echo "=== $t: replaying ${#inputs[@]} committed inputs"
    if [ ${#inputs[@]} -gt 0 ] && ! "$bin" "${inputs[@]}" >"$build/$t.replay.log" 2>&1; then
        tail -n 60 "$build/$t.replay.log"
        echo "=== $t: a committed input FAILED"
        failed=1
        continue
    fi
    [ "$seconds" -gt 0 ] || continue

    echo "=== $t: fuzzing for ${seconds}s"
    # New inputs go to the first (scratch) directory; the committed ones are only read.
    work=$build/corpus/$t
    artifacts=$build/artifacts/$t
    mkdir -p "$work" "$artifacts"
    seeds=()
    for dir in "fuzz/corpus/$t" "fuzz/regressions/$t"; do [ -d "$dir" ] && seeds+=("$dir"); done
    if ! "$bin" -max_total_time="$seconds" -max_len=4096 -timeout=25 -print_final_stats=1 \
        -artifact_prefix="$artifacts/" "$work" "${seeds[@]}" >"$build/$t.fuzz.log" 2>&1; then
        tail -n 60 "$build/$t.fuzz.log"
        echo "=== $t: FAILED; the input is in $artifacts (keep it under fuzz/regressions/$t/ once mended)"
        failed=1
        continue
    fi
    grep -E '^stat::number_of_executed_units|^Done' "$build/$t.fuzz.log" || true
    echo "=== $t: passed"
done
exit "$failed"
