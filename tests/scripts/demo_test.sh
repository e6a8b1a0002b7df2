#!/usr/bin/env bash
# scripts/demo.sh over the real programs: it exits 0 when every line arrived once
# and in order, and not 0 when one went missing, came twice or out of order (a
# client that sends demo/lines.txt so changed); as root with tshark, its capture
# is left readable by all (0644). The programs are the ones already built: each
# case gets a copy of the scripts and the demo's input, with build/bin linked to
# them and a cmake that does nothing, so the demo's build step is a no-op.
# Each case runs in a network namespace of its own where it may (root), all at
# once; otherwise one after another.
#   tests/scripts/demo_test.sh SOURCE_DIR CLIENT SERVER IXOLAB
set -uo pipefail
src=$1 client=$2 server=$3 ixolab=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/stubs"
printf '#!/bin/sh\nexit 0\n' >"$work/stubs/cmake"
chmod +x "$work/stubs/cmake"

own_ns=0
if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then own_ns=1; fi
capture=0
if [ "$own_ns" -eq 1 ] && command -v tshark >/dev/null 2>&1; then capture=1; fi

# tree NAME FILTER: a tree for one case whose client sends its input through
# FILTER (a sed or awk program's command line).
tree() {
    local t=$work/$1
    mkdir -p "$t/scripts" "$t/demo" "$t/build/bin" "$t/contrib/wireshark"
    cp "$src/scripts/demo.sh" "$src/scripts/deps.sh" "$src/scripts/options.bash" "$t/scripts/"
    cp "$src/demo/lines.txt" "$t/demo/"
    cp "$src/contrib/wireshark/ixotcp.lua" "$t/contrib/wireshark/"
    ln -s "$server" "$t/build/bin/server"
    ln -s "$ixolab" "$t/build/bin/ixolab"
    if [ -z "$2" ]; then
        ln -s "$client" "$t/build/bin/client"
    else
        printf '#!/bin/sh\n%s | exec "%s"\n' "$2" "$client" >"$t/build/bin/client"
        chmod +x "$t/build/bin/client"
    fi
}
tree whole ""
tree missing "sed 2d"
tree twice "sed 2p"
tree swapped "sed -n '2{h;n;p;x};p'"

# demo NAME ARGS...: runs the case's demo; its status goes to NAME/status.
demo() {
    local t=$work/$1
    shift
    local cmd=(env PATH="$work/stubs:$PATH" bash "$t/scripts/demo.sh" "$@")
    if [ "$own_ns" -eq 1 ]; then
        unshare -n bash -c 'ip link set lo up && exec "$@"' demo "${cmd[@]}" >"$t/out" 2>&1
    else
        "${cmd[@]}" >"$t/out" 2>&1
    fi
    echo $? >"$t/status"
}

whole_args=()
[ "$capture" -eq 1 ] && whole_args=(--ladder "$work/whole/ladder.svg")
if [ "$own_ns" -eq 1 ]; then
    demo whole "${whole_args[@]}" &
    demo missing &
    demo twice &
    demo swapped &
    wait
else
    for c in whole missing twice swapped; do demo "$c"; done
fi

failed=0
fail() {
    failed=1
    echo "FAIL: $1"
    sed 's/^/  | /' "$work/$2/out"
}

[ "$(cat "$work/whole/status")" = 0 ] || fail "the demo of every line exited $(cat "$work/whole/status"), not 0" whole
grep -qF "== OK: all 4 lines arrived, in order" "$work/whole/out" || fail "the demo of every line did not say OK" whole
for c in missing twice swapped; do
    s=$(cat "$work/$c/status")
    [ "$s" != 0 ] || fail "the demo exited 0 with a line $c" "$c"
    grep -qF "== FAILED: the server did not print every line once and in order" "$work/$c/out" ||
        fail "the demo with a line $c did not say what failed" "$c"
done

if [ "$capture" -eq 1 ]; then
    pcap=$work/whole/build/demo/demo.pcap
    mode=$(stat -c %a "$pcap" 2>/dev/null || echo none)
    [ "$mode" = 644 ] || fail "the capture $pcap has mode $mode, not 644" whole
else
    echo "the capture's mode is not checked: that needs root, a network namespace and tshark"
fi

[ "$failed" -eq 0 ] && echo "demo: every case as expected"
[ "$failed" -eq 0 ]
