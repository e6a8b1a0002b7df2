#!/usr/bin/env bash
# The command line of the real client and server: --help and --version print on
# stdout and exit 0, any other argument exits 2 with a message on stderr naming
# it. Neither may start the protocol: no trace line, and each run ends at once
# (a client that started would re-send its SYN for ever).
#   tests/e2e/program_cli_test.sh CLIENT SERVER VERSION
set -uo pipefail
client=$1 server=$2 version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed=0
# run PROGRAM ARGS...: sets status, out, err.
run() {
    timeout 10 "$@" </dev/null >"$work/out" 2>"$work/err"
    status=$?
    out=$(cat "$work/out")
    err=$(cat "$work/err")
}
verdict() {
    local what=$1 problem=$2
    if [ -n "$problem" ]; then
        failed=$((failed + 1))
        echo "FAIL: $what: $problem"
        echo "  stdout: ${out:0:300}"
        echo "  stderr: ${err:0:300}"
    fi
}
# The protocol's own lines: the programs', the engine's and the layer's.
no_trace() {
    if grep -qE '^(\[GRELL\]|\[IXO-TCP\]|\[IXOTCP-CORE\])' <<<"$out$err"; then echo "; the protocol started"; fi
}

for p in "$client" "$server"; do
    name=$(basename "$p")

    run "$p" --help
    problem=""
    [ "$status" -eq 0 ] || problem="exit $status, not 0"
    grep -q "^usage: $name \[--help | --version\]" <<<"$out" || problem="$problem; no usage line on stdout"
    [ -z "$err" ] || problem="$problem; stderr not empty"
    problem="$problem$(no_trace)"
    verdict "$name --help" "${problem#; }"

    run "$p" --version
    problem=""
    [ "$status" -eq 0 ] || problem="exit $status, not 0"
    [ "$out" = "$name (IXO-TCP) $version" ] || problem="$problem; stdout is not '$name (IXO-TCP) $version'"
    [ -z "$err" ] || problem="$problem; stderr not empty"
    problem="$problem$(no_trace)"
    verdict "$name --version" "${problem#; }"

    # Each case: the arguments, then the one the message must name.
    while IFS='|' read -r args named; do
        read -r -a argv <<<"$args"
        [ "$args" = "<empty>" ] && argv=("")
        run "$p" "${argv[@]}"
        problem=""
        [ "$status" -eq 2 ] || problem="exit $status, not 2"
        [ -z "$out" ] || problem="$problem; stdout not empty"
        case "$err" in *"'$named'"*) ;; *) problem="$problem; the message does not name '$named'" ;; esac
        problem="$problem$(no_trace)"
        verdict "$name $args" "${problem#; }"
    done <<'CASES'
--bogus|--bogus
-h|-h
x|x
-|-
<empty>|
--help extra|extra
--version --help|--help
x --help|x
CASES
done

[ "$failed" -eq 0 ]
