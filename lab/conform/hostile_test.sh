#!/usr/bin/env bash
# Hostile candidates: one that sleeps for ever, one that floods (a datagram every
# microsecond), one that exits at once, one that prints megabytes, one that does
# not start, and one that leaves a daemon behind. Each case of each one is a
# failure with its reason, the runner ends within its bounds, and nothing is left
# behind: no process of theirs and none of the runner's (the namespaces go with them).
#
#   hostile_test.sh IXOLAB FLOOD CLIENT TIMEOUT_US   (CLIENT: one that passes at TIMEOUT_US)
set -uo pipefail
case "${1:-}" in -h|--help) sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;; esac
[ $# -eq 4 ] || { echo "usage: hostile_test.sh IXOLAB FLOOD CLIENT TIMEOUT_US" >&2; exit 2; }
# Each case needs a network namespace of its own: root, or unprivileged user namespaces.
unshare -n true 2>/dev/null || unshare -Urn true 2>/dev/null ||
    { echo "hostile_test.sh: no network namespace of its own here (needs root or user namespaces): skipped"; exit 77; }
# The sandbox needs root; without it (in a user namespace) the grading itself is still tested, unsandboxed.
sandbox=()
[ "$(id -u)" -eq 0 ] || sandbox=(--no-sandbox)
ixolab=$(realpath "$1") flood=$(realpath "$2") client=$(realpath "$3") timeout_us=$4
work=$(mktemp -d /tmp/conform-hostile-XXXXXX)
class=$work/class out=$work/out
fail() { echo "hostile_test.sh: $*"; exit 1; }

candidate() {  # NAME BODY: both programs of one candidate run BODY
    mkdir -p "$class/$1"
    for p in client server; do
        printf '#!/bin/sh\n%s\n' "$2" > "$class/$1/$p"
        chmod +x "$class/$1/$p"
    done
}
candidate sleeper 'exec sleep 100000'
# Its flood program sits in its folder: a sandboxed candidate sees nothing else of the machine's.
candidate flooder 'exec "$(dirname "$0")/flood" $(basename "$0")'
cp "$flood" "$class/flooder/flood"
candidate quitter 'exit 0'
candidate chatter 'exec yes "[GRELL] bavard"'
candidate escaper '(setsid sleep 100000 </dev/null >/dev/null 2>&1 &); exec sleep 100000'
# Half a candidate: its server is missing, its client is this project's.
mkdir -p "$class/halfway"
cp "$client" "$class/halfway/client"
mkdir -p "$class/nonstarter"
printf '#!/nonexistent/interpreter\n' > "$class/nonstarter/client"
printf '#!/nonexistent/interpreter\n' > "$class/nonstarter/server"
chmod +x "$class/nonstarter/client" "$class/nonstarter/server"

start=$(date +%s)
"$ixolab" conform "${sandbox[@]}" --candidates "$class" --cases client-lines,server-lines --timeout-us "$timeout_us" --jobs 6 \
    --out "$out" --json "$work/matrix.json" --html "$work/index.html" > "$work/stdout.txt" 2>&1
status=$?
took=$(( $(date +%s) - start ))
cat "$work/stdout.txt"
[ $status -eq 1 ] || fail "exit status $status, expected 1"
# Each case's deadline is 30 timeouts and 8 s; three rounds of six jobs, and room.
limit=$(( 3 * (30 * timeout_us / 1000000 + 8) + 30 ))
[ $took -le $limit ] || fail "took $took s (more than $limit s)"

for who in sleeper flooder quitter chatter escaper nonstarter; do
    for c in client-lines server-lines; do
        line=$(grep "^[A-Z ]* $who $c " "$work/stdout.txt") || fail "no result for $who $c"
        case "$line" in FAIL*) ;; *) fail "$who $c is not a failure: $line" ;; esac
    done
done
expect_reason() {  # WHO CASE TEXT
    grep "^FAIL *$1 $2 " "$work/stdout.txt" | grep -qF "$3" || fail "$1 $2: the reason does not say \"$3\""
}
expect_reason sleeper client-lines "still running when the case's deadline came"
expect_reason sleeper server-lines "the server binds UDP port 13487"
expect_reason chatter server-lines "more output than the runner keeps"
expect_reason escaper client-lines "still running when the case's deadline came"
expect_reason flooder client-lines "a flood"
expect_reason flooder server-lines "a flood"
expect_reason quitter client-lines "a SYN to open the connection"
expect_reason quitter server-lines "the server runs until it is interrupted"
expect_reason chatter client-lines "more output than the runner keeps"
expect_reason nonstarter client-lines "the client starts"
expect_reason nonstarter server-lines "the server starts"
grep -q '"outcome": "failed"' "$work/matrix.json" || fail "the JSON matrix holds no failure"
grep -q "^PASS *halfway client-lines " "$work/stdout.txt" || fail "halfway's client did not pass beside its missing server"
expect_reason halfway server-lines "no executable $class/halfway/server"
# A case killed at its deadline still has its page, from what it left, naming its verdict.
for who in sleeper escaper; do
    page=$out/$who/client-lines/view.html
    [ -s "$page" ] || fail "no viewer page for $who client-lines, killed at its deadline"
    grep -qF "\"title\":\"$who, client-lines: FAIL\"" "$page" || fail "$who's page does not name its verdict"
done

# Nothing left: no process runs in the class's folders or names the runner's files.
sleep 1
for p in /proc/[0-9]*; do
    cwd=$(readlink "$p/cwd" 2>/dev/null) || continue
    cmd=$(tr '\0' ' ' < "$p/cmdline" 2>/dev/null) || continue
    case "$cwd $cmd" in
        *"$work"*) fail "left behind: process ${p#/proc/} ($cmd) in $cwd" ;;
    esac
done
rm -rf "$work"
echo "hostile_test.sh: every hostile candidate failed with its reason, and nothing was left behind"
