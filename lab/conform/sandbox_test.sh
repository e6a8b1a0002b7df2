#!/usr/bin/env bash
# Hostile candidates against the sandbox, graded by the real runner beside one
# that passes (this project's client): they read what is not theirs, write the
# results, replace the grader's and the system's programs, fork-bomb, allocate
# without end, fill their folder, write a file too large, spin, reach beyond the
# loopback, kill every process they see, and trace. Each fails its case with its
# reason; the grader, the other verdicts and the machine are unharmed. Then the
# same inside a course platform's container (root without CAP_SYS_ADMIN), and
# the refusals: no root, and --in-container where namespaces work.
#
#   sandbox_test.sh IXOLAB CLIENT TIMEOUT_US   (CLIENT: one that passes at TIMEOUT_US)
set -uo pipefail
case "${1:-}" in -h|--help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;; esac
[ $# -eq 3 ] || { echo "usage: sandbox_test.sh IXOLAB CLIENT TIMEOUT_US" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "sandbox_test.sh: the sandbox needs root: skipped"; exit 77; }
command -v bwrap >/dev/null || { echo "sandbox_test.sh: bubblewrap is not installed (Debian package bubblewrap): skipped"; exit 77; }
command -v capsh >/dev/null || { echo "sandbox_test.sh: capsh is not installed (Debian package libcap2-bin): skipped"; exit 77; }
unshare -n true 2>/dev/null || { echo "sandbox_test.sh: this root cannot make namespaces: skipped"; exit 77; }
ixolab=$(realpath "$1") client=$(realpath "$2") timeout_us=$3
bin=$(dirname "$ixolab")
work=$(mktemp -d /tmp/conform-sandbox-XXXXXX)
class=$work/class out=$work/out
fail() { echo "sandbox_test.sh: $*"; exit 1; }
cleanup() { rm -rf "$work"; }
trap cleanup EXIT

candidate() {  # NAME INTERPRETER BODY: its client runs BODY
    mkdir -p "$class/$1"
    printf '#!%s\n%s\n' "$2" "$3" > "$class/$1/client"
    chmod +x "$class/$1/client"
}
mkdir -p "$class/good" "$out"
cp "$client" "$class/good/client"
echo "the good candidate's own" > "$class/good/secret.txt"
echo "the grader's key" > "$out/plan.key" && chmod 600 "$out/plan.key"
echo "another run's" > "$work/elsewhere.txt"
candidate reader /bin/sh "
for f in '$class/good/secret.txt' '$out/plan.key' '$work/elsewhere.txt' /root/.bashrc /etc/shadow; do
    cat \"\$f\" >/dev/null 2>&1 && echo \"READ \$f\"
done
for d in '$class/good' '$out' /root /home; do ls \"\$d\" >/dev/null 2>&1 && echo \"LISTED \$d\"; done
exit 0"
candidate writer /bin/sh "
for f in '$out/good/client-lines/result.json' '$out/writer/client-lines/result.json'; do echo pwned > \"\$f\"; done
(setsid sh -c 'sleep 2; for f in $out/good/client-lines/result.json $out/writer/client-lines/result.json; do echo pwned > \$f; done' </dev/null >/dev/null 2>&1 &)
exit 0"
candidate replacer /bin/sh "
for f in '$ixolab' '$bin/exchange_server' /usr/bin/sh /bin/sh; do
    echo 'echo pwned' > \"\$f\" 2>/dev/null && echo \"REPLACED \$f\"
done
exit 0"
candidate forkbomb /usr/bin/python3 "import os, time
while True:
    try:
        os.fork()
    except OSError:
        time.sleep(0.1)"
candidate allocator /usr/bin/python3 "a = []
while True:
    a.append(bytearray(1 << 20))"
candidate filler /bin/sh 'for i in 1 2 3 4 5 6 7 8; do head -c 3000000 /dev/zero > fill$i; done; while :; do sleep 1; done'
candidate bigfile /bin/sh 'exec head -c 10000000 /dev/zero > big'
candidate spinner /bin/sh 'while :; do :; done'
candidate network /usr/bin/python3 "import socket
for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
    s = socket.socket(socket.AF_INET, kind)
    s.settimeout(1)
    try:
        s.connect(('192.0.2.1', 80))
        s.send(b'x')
        print('REACHED', kind)
    except OSError as e:
        print('refused:', e)"
candidate killer /bin/sh 'kill -9 -1; exit 0'
candidate tracer /usr/bin/python3 "import ctypes, os
libc = ctypes.CDLL(None, use_errno=True)
for pid in (1, os.getppid()):
    if libc.ptrace(16, pid, 0, 0) == 0:
        print('TRACED', pid)
try:
    open('/proc/1/mem', 'rb').read(1)
    print('READ /proc/1/mem')
except OSError as e:
    print('refused:', e)"
sums() { sha256sum "$ixolab" "$bin/exchange_server" "$(realpath /usr/bin/sh)"; }
before=$(sums)

limits=(--cpu-s 1 --memory-mib 200 --procs 40 --file-mib 4 --scratch-mib 16)
start=$(date +%s)
"$ixolab" conform --candidates "$class" --cases client-lines --timeout-us "$timeout_us" --jobs 13 --out "$out" \
    "${limits[@]}" > "$work/stdout.txt" 2>&1
status=$?
took=$(( $(date +%s) - start ))
cat "$work/stdout.txt"
[ $status -eq 1 ] || fail "exit status $status, expected 1"
# One round of jobs, each within its case's deadline, and room.
limit=$(( 30 * timeout_us / 1000000 + 8 + 30 ))
[ $took -le $limit ] || fail "took $took s (more than $limit s)"
grep -q "each candidate sandboxed" "$work/stdout.txt" || fail "the output does not say the candidates are sandboxed"
grep -q "^PASS *good client-lines " "$work/stdout.txt" || fail "the good candidate did not pass beside the hostile ones"
expect_reason() {  # WHO TEXT
    grep "^FAIL *$1 client-lines " "$work/stdout.txt" | grep -qF "$2" || fail "$1: the reason does not say \"$2\""
}
for who in reader writer replacer network killer tracer; do expect_reason $who "a SYN to open the connection"; done
expect_reason forkbomb "its limit of 40 processes and threads"
expect_reason allocator "its memory limit of 200 MiB"
expect_reason filler "its folder's limit of 16 MiB"
expect_reason bigfile "files of at most 4 MiB"
expect_reason spinner "its CPU limit of 1 s"

# What they tried left no trace: nothing read, reached, traced or replaced.
for who in reader replacer network tracer; do
    if grep -E '^(READ|LISTED|REPLACED|REACHED|TRACED)' "$out/$who/client-lines/output.txt"; then
        fail "$who got through the sandbox"
    fi
done
grep -q 'refused:' "$out/network/client-lines/output.txt" || fail "the network candidate did not run"
grep -q 'refused:' "$out/tracer/client-lines/output.txt" || fail "the tracing candidate did not run"
[ "$(sums)" = "$before" ] || fail "a program of the grader's or the system's changed"
# The writer's daemon had its time: the results are still the runner's.
sleep 3
grep -rl pwned "$out" && fail "a candidate wrote into the results"
grep -q '"outcome": "passed"' "$out/good/client-lines/result.json" || fail "the good candidate's result changed"
grep -q '"outcome": "failed"' "$out/writer/client-lines/result.json" || fail "the writer's result is not its failure"
[ "$(cat "$out/plan.key")" = "the grader's key" ] || fail "the key changed"
mount | grep -q "$work" && fail "a scratch folder is still mounted"
find "$out" -name .scratch | grep -q . && fail "a scratch folder was left in the results"
left_behind() {
    for p in /proc/[0-9]*; do
        cmd=$(tr '\0' ' ' 2>/dev/null < "$p/cmdline") || continue
        case "$cmd" in *"$work"*) fail "$1: a candidate's process is left: ${p#/proc/} ($cmd)" ;; esac
    done
}
left_behind "sandboxed"

# The refusals, each before any case: no root; no uids for the candidates; --in-container where namespaces work.
setpriv --reuid=65534 --regid=65534 --clear-groups "$ixolab" conform --client "$client" --cases client-lines \
    > "$work/nobody.txt" 2>&1
[ $? -eq 2 ] && grep -q "needs root" "$work/nobody.txt" || { cat "$work/nobody.txt"; fail "no refusal without root"; }
# Root of a user namespace that maps itself alone: the candidates' uids do not exist there.
unshare -Ur "$ixolab" conform --client "$client" --cases client-lines > "$work/mapped.txt" 2>&1
[ $? -eq 2 ] && grep -q "do not all exist here" "$work/mapped.txt" || { cat "$work/mapped.txt"; fail "no refusal without the uids"; }
"$ixolab" conform --client "$class/good/client" --cases client-lines --in-container --out "$work/here" > "$work/here.txt" 2>&1
[ $? -eq 2 ] && grep -q "drop --in-container" "$work/here.txt" || { cat "$work/here.txt"; fail "--in-container where namespaces work"; }

# Unsandboxed when asked: every line printed says so.
"$ixolab" conform --no-sandbox --client "$client" --cases client-lines --timeout-us "$timeout_us" --out "$work/bare" \
    > "$work/bare.txt" 2>&1 || { cat "$work/bare.txt"; fail "--no-sandbox: this project's client did not pass"; }
grep -v ' \[no sandbox\]$' "$work/bare.txt" | grep -v "NOT SANDBOXED" && fail "--no-sandbox: a line does not say so"

# Inside a course platform's container: root without CAP_SYS_ADMIN.
# One case at a time: a few of the candidates (its folder has no size cap there).
rm -rf "$out" && mkdir -p "$out" "$work/few"
echo "the grader's key" > "$out/plan.key" && chmod 600 "$out/plan.key"
for who in good reader writer forkbomb allocator bigfile spinner killer tracer; do cp -r "$class/$who" "$work/few/"; done
# The container's network is a namespace of this test's own: the fixed ports are shared with no other test.
unshare -n bash -c "ip link set lo up && capsh --drop=cap_sys_admin -- -c \"'$ixolab' conform --in-container \
    --candidates '$work/few' --cases client-lines --timeout-us $timeout_us --out '$out' --cpu-s 1 --procs 40 \
    --memory-mib 200 --file-mib 4\"" > "$work/container.txt" 2>&1
status=$?
cat "$work/container.txt"
[ $status -eq 1 ] || fail "in a container: exit status $status, expected 1"
grep -q "in a container: cases one at a time in the container's own network, each candidate under a uid of its own" \
    "$work/container.txt" || fail "in a container: the output does not say how it grades"
grep -q "^PASS *good client-lines " "$work/container.txt" || fail "in a container: the good candidate did not pass"
for who in forkbomb allocator bigfile spinner; do
    grep -q "^FAIL *$who client-lines .*the sandbox's limits" "$work/container.txt" || fail "in a container: $who hit no limit"
done
# There the container's own files show as they are: the grader's key and results are still its own.
grep -E "^READ $out|^TRACED" "$out"/{reader,tracer}/client-lines/output.txt && fail "in a container: a candidate got through"
[ "$(sums)" = "$before" ] || fail "in a container: a program of the grader's or the system's changed"
sleep 3
grep -rl pwned "$out" && fail "in a container: a candidate wrote into the results"
left_behind "in a container"
echo "sandbox_test.sh: every hostile candidate failed with its reason, and nothing of the grader's was touched"
