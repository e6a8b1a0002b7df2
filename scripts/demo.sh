#!/usr/bin/env bash
# The demo: builds the two programs, starts server in the background, feeds
# client the lines of demo/lines.txt, shows what the server received and where
# both full traces are, and stops the server. Exits 0 exactly when every line
# arrived, once and in order.
set -euo pipefail

usage() {
    cat <<'EOF'
usage: scripts/demo.sh

Builds client and server in build/ (only the compiler and CMake are needed;
scripts/deps.sh --demo installs them when missing), starts build/bin/server in
the background, feeds build/bin/client the lines of demo/lines.txt, shows what
the server received and where both traces are (build/demo/), and stops the
server. Exits 0 exactly when every line arrived once and in order; about 11 s.
  -h, --help   this text
EOF
}

while [ $# -gt 0 ]; do
    case "$1" in
        -h|--help) usage; exit 0 ;;
        *) echo "demo.sh: unknown option '$1' (see --help)" >&2; exit 2 ;;
    esac
done

cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
input=demo/lines.txt
traces=build/demo
server_trace=$traces/server.trace
client_trace=$traces/client.trace
server_pid=

# The server never ends by itself: stop it on every way out of this script.
# (A background job of a script ignores SIGINT, hence SIGTERM.)
stop_server() {
    if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
        kill -TERM "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    server_pid=
}
trap stop_server EXIT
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
mkdir -p "$traces"
echo "== Building client and server in build/ (log: $root/$traces/build.log) ..."
if ! { cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIXOTCP_TESTS="$tests" &&
       cmake --build build -j "$jobs" --target client server; } >"$traces/build.log" 2>&1; then
    tail -n 30 "$traces/build.log"
    echo "== The build failed (full log: $root/$traces/build.log)"
    exit 1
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
