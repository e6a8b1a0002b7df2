#!/usr/bin/env bash
# The demo: builds the two programs, starts server in the background, feeds
# client the lines of demo/lines.txt, shows what the server received and where
# both full traces are, and stops the server. Exits 0 exactly when every line
# arrived, once and in order.
set -euo pipefail

usage() {
    cat <<'EOF'
usage: scripts/demo.sh [--ladder FILE]

Builds client and server in build/ (only the compiler and CMake are needed;
scripts/deps.sh --demo installs them when missing), starts build/bin/server in
the background, feeds build/bin/client the lines of demo/lines.txt, shows what
the server received and where both traces are (build/demo/), and stops the
server. Exits 0 exactly when every line arrived once and in order; about 11 s.
  --ladder FILE  also capture the run on lo with tshark (needs root) and draw
                 its ladder diagram with build/bin/ixolab ladder: FILE, ending in
                 .svg or .png, and the other format beside it; the capture stays
                 in build/demo/demo.pcap
  -h, --help   this text
EOF
}

ladder=
while [ $# -gt 0 ]; do
    case "$1" in
        -h|--help) usage; exit 0 ;;
        --ladder)
            if [ $# -lt 2 ] || [ -z "$2" ]; then echo "demo.sh: --ladder needs a file (see --help)" >&2; exit 2; fi
            ladder=$(realpath -m -- "$2"); shift ;;
        *) echo "demo.sh: unknown option '$1' (see --help)" >&2; exit 2 ;;
    esac
    shift
done
# The ladder's file (and the PNG beside it) must be writable before anything runs.
if [ -n "$ladder" ]; then
    where=$(dirname -- "$ladder")
    case "$ladder" in
        *.svg|*.png) ;;
        *) echo "demo.sh: a ladder is drawn as .svg or .png (the other one beside it), not '$ladder'" >&2; exit 2 ;;
    esac
    if [ ! -d "$where" ]; then
        echo "demo.sh: cannot write the ladder '$ladder': no folder $where" >&2; exit 2
    elif [ -d "$ladder" ]; then
        echo "demo.sh: cannot write the ladder '$ladder': it is a folder" >&2; exit 2
    elif [ -e "$ladder" ] && { [ ! -f "$ladder" ] || [ ! -w "$ladder" ]; }; then
        echo "demo.sh: cannot write the ladder '$ladder': not a file this user may write" >&2; exit 2
    fi
    # Permissions alone do not tell (root, /proc, a read-only mount): make a file there.
    if ! probe=$(mktemp "$where/.demo-ladder.XXXXXX" 2>/dev/null); then
        echo "demo.sh: cannot write the ladder '$ladder': no file can be made in $where" >&2; exit 2
    fi
    rm -f -- "$probe"
fi

cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
input=demo/lines.txt
traces=build/demo
server_trace=$traces/server.trace
client_trace=$traces/client.trace
server_pid=
capture=$traces/demo.pcap
capture_pid=

# The server never ends by itself: stop it on every way out of this script.
# (A background job of a script ignores SIGINT, hence SIGTERM.)
stop_server() {
    if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
        kill -TERM "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    server_pid=
}
# tshark writes out what it holds on SIGINT. Its file is private (0600); the
# capture is meant to be opened in Wireshark by anyone.
stop_capture() {
    if [ -n "$capture_pid" ] && kill -0 "$capture_pid" 2>/dev/null; then
        kill -INT "$capture_pid" 2>/dev/null || true
        wait "$capture_pid" 2>/dev/null || true
    fi
    if [ -n "$capture_pid" ] && [ -f "$capture" ]; then chmod 0644 "$capture" || true; fi
    capture_pid=
}
trap 'stop_server; stop_capture' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The received messages, one per line, without their prefix. Another thread's
# text may stand before the prefix on the same line.
received() {
    LC_ALL=C grep -ao '\[GRELL\] Message Recu : .*' "$server_trace" | sed 's/^\[GRELL\] Message Recu : //' || true
}

bash scripts/deps.sh --demo
# The tests stay configured where GoogleTest is (build/ is also the test suite's
# tree); the demo builds neither them nor anything else but the two programs.
tests=OFF
[ -f /usr/include/gtest/gtest.h ] && tests=ON
# The ladder is drawn by ixolab, which the build leaves out without libcrypto.
if [ -n "$ladder" ] && [ ! -f /usr/include/openssl/hmac.h ]; then
    echo "== No ladder: ixolab needs OpenSSL's libcrypto (libssl-dev; scripts/deps.sh installs it)"
    ladder=
fi
mkdir -p "$traces"
echo "== Building client and server in build/ (log: $root/$traces/build.log) ..."
if ! { cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIXOTCP_TESTS="$tests" &&
       cmake --build build -j "$jobs" --target client server ${ladder:+ixolab}; } >"$traces/build.log" 2>&1; then
    tail -n 30 "$traces/build.log"
    echo "== The build failed (full log: $root/$traces/build.log)"
    exit 1
fi

if [ -n "$ladder" ]; then
    if ! command -v tshark >/dev/null 2>&1; then
        echo "== No ladder: tshark is missing (scripts/deps.sh installs it)"
        ladder=
    elif [ "$(id -u)" -ne 0 ]; then
        echo "== No ladder: capturing on lo needs root (run the demo as root)"
        ladder=
    else
        rm -f "$capture"
        tshark -n -q -i lo -f 'udp port 13487 or udp port 13488' -a duration:90 -c 20000 -F pcap -w "$capture" \
            >"$traces/tshark.log" 2>&1 &
        capture_pid=$!
        for _ in $(seq 100); do
            if grep -qF 'Capturing on' "$traces/tshark.log" || ! kill -0 "$capture_pid" 2>/dev/null; then break; fi
            sleep 0.1
        done
        if ! grep -qF 'Capturing on' "$traces/tshark.log"; then
            echo "== No ladder: tshark cannot capture on lo here:"
            sed 's/^/   /' "$traces/tshark.log"
            stop_capture
            ladder=
        else
            echo "== Capturing the exchange on lo into $root/$capture"
        fi
    fi
fi

echo "== Starting build/bin/server in the background"
build/bin/server >"$server_trace" 2>&1 &
server_pid=$!
# The client may start once the server waits in ixo_tcp_accept.
for _ in $(seq 100); do
    if grep -qF 'ixo_tcp_accept' "$server_trace"; then break; fi
    if ! kill -0 "$server_pid" 2>/dev/null; then
        grep -a '\[GRELL\]' "$server_trace" || true
        echo "== The server ended at once (another server running on this host?)"
        exit 1
    fi
    sleep 0.1
done

lines=$(wc -l <"$input")
echo "== build/bin/client sends the $lines lines of $input"
echo "   Every exchange lasts one 1-second timeout: connecting takes 2 s or more,"
echo "   each line 1 s, closing 2 s; expect about $((lines + 7)) seconds."
start=$SECONDS
status=0
timeout 60 build/bin/client <"$input" >"$client_trace" 2>&1 || status=$?
took=$((SECONDS - start))
if [ "$status" -eq 124 ]; then
    echo "== The client did not finish within 60 s"
else
    echo "== The client exited with status $status after about $took s"
fi

# Every message is printed before the client's close ends; allow a moment all the same.
for _ in $(seq 30); do
    if [ "$(received | wc -l)" -ge "$lines" ]; then break; fi
    sleep 0.1
done
stop_server
echo "== Stopped the server"
if [ -n "$ladder" ]; then
    sleep 1  # the kernel hands captured packets over in blocks
    stop_capture
    if build/bin/ixolab ladder "$capture" --out "$ladder"; then
        echo "== Ladder of the run: $ladder, and the other format beside it"
    else
        echo "== The ladder could not be drawn (capture: $root/$capture)"
    fi
fi

echo "== What the server received (its \"[GRELL] Message Recu : \" lines):"
received | sed 's/^/   /'
echo "== Full traces:"
echo "   server: $root/$server_trace"
echo "   client: $root/$client_trace"

if [ "$status" -ne 0 ]; then
    echo "== FAILED: the client did not end normally"
    exit 1
fi
if ! diff <(received) "$input" >/dev/null; then
    echo "== FAILED: the server did not print every line once and in order:"
    diff <(received) "$input" || true
    exit 1
fi
echo "== OK: all $lines lines arrived, in order"
