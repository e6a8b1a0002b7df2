#!/usr/bin/env bash
# Loss soak: the exchange programs (lab/) exchange 2,000 messages with a short
# timeout at several loss rates. Every run is bounded in time (an overrun is a
# failure) and checked: nothing delivered twice, order kept, every message that
# was neither given up nor right after a given-up one delivered, both ends done.
# Prints, per rate, the delivered fraction, the messages given up, those lost
# silently, the re-sends per message and the time per message. Then hostile
# floods (hostile_peer_test, 60 s each by default) at a live server-mode and a
# live client-mode process, which must survive and then finish a clean
# exchange; prints what was sent and answered and the memory before and after.
#
#   scripts/soak.sh [--bin DIR] [--work DIR] [--count N] [--timeout US] [--rates "0 5 20 50"] [--limit S]
#                   [--flood S]
#
# Without --bin it first builds the programs in build-soak. Both programs bind
# the fixed UDP ports 13487/13488: run it alone (or in a network namespace).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="" work="" count=2000 timeout_us=2000 rates="0 5 20 50" limit=300 flood=60

usage() {
  cat <<'EOF'
usage: scripts/soak.sh [--bin DIR] [--work DIR] [--count N] [--timeout US] [--rates "0 5 20 50"] [--limit S]
                       [--flood S]

Loss soak: exchange_client and exchange_server (lab/) exchange N messages at
each loss rate and every run is checked; prints one table row per rate. Then
a hostile flood of S seconds at a server-mode and at a client-mode process
(hostile_peer_test); prints one row per flood. Binds the fixed UDP ports
13487/13488: run it alone (or in a network namespace).
  --bin DIR      use the programs in DIR (default: build them in build-soak/)
  --work DIR     keep the reports in DIR (default: a new directory in /tmp)
  --count N      messages per run (2000)
  --timeout US   the protocol's timeout in µs (2000)
  --rates LIST   loss percentages, 0 to 99 ("0 5 20 50")
  --limit S      seconds a run may take; an overrun fails (300)
  --flood S      seconds of each hostile flood, 0 for none (60)
  -h, --help     this text
EOF
}

bad() { echo "soak.sh: $*" >&2; exit 2; }
whole() { [[ "$2" =~ ^[0-9]+$ ]] || bad "$1 needs a whole number, not '$2'"; }

while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) usage; exit 0 ;;
    --bin|--work|--count|--timeout|--rates|--limit|--flood) [ $# -ge 2 ] || bad "$1 needs a value" ;;
    *) bad "unknown option '$1' (see --help)" ;;
  esac
  case "$1" in
    --bin) bin="$2" ;;
    --work) work="$2" ;;
    --count) whole "$1" "$2"; count="$2" ;;
    --timeout) whole "$1" "$2"; timeout_us="$2" ;;
    --rates) rates="$2" ;;
    --limit) whole "$1" "$2"; limit="$2" ;;
    --flood) whole "$1" "$2"; flood="$2" ;;
  esac
  shift 2
done
for rate in $rates; do
  whole --rates "$rate"
  [ "$rate" -le 99 ] || bad "--rates: a loss rate is 0 to 99 (at 100 nothing arrives and a run could never end), not '$rate'"
done

[ "$flood" -le 3600 ] || bad "--flood: at most 3600 seconds, not '$flood'"
if [ -z "$bin" ]; then
  targets=(exchange_client exchange_server exchange_check)
  tests=OFF
  if [ "$flood" -gt 0 ]; then targets+=(hostile_peer_test); tests=ON; fi
  cmake -S "$root" -B "$root/build-soak" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIXOTCP_TESTS=$tests >/dev/null
  cmake --build "$root/build-soak" -j "$(nproc)" --target "${targets[@]}" >/dev/null
  bin="$root/build-soak/bin"
fi
if [ "$flood" -gt 0 ] && [ ! -x "$bin/hostile_peer_test" ]; then
  bad "--flood: no hostile_peer_test in $bin (build it, or give --flood 0)"
fi
[ -n "$work" ] || work="$(mktemp -d /tmp/ixotcp-soak-XXXXXX)"
mkdir -p "$work"

pids=()
cleanup() { for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

echo "soak: $count messages, timeout $timeout_us us, at most $limit s per run, nproc $(nproc), files in $work"
echo "| loss % | delivered | given up | given up, data arrived | lost silently | lost at opening | re-sends / message | ms / message |"
echo "|---|---|---|---|---|---|---|---|"
failed=0
for rate in $rates; do
  dir="$work/loss$rate"
  rm -rf "$dir" && mkdir -p "$dir"
  common=(--loss "$rate" --level 4 --timeout "$timeout_us" --debug 0 --deadline "$limit")
  started=$(date +%s.%N)
  timeout -s KILL "$((limit + 10))" "$bin/exchange_server" "${common[@]}" --out "$dir/server.txt" \
    --ready "$dir/ready" >"$dir/server.log" 2>&1 &
  server=$!
  pids+=("$server")
  for _ in $(seq 1000); do [ -e "$dir/ready" ] && break; sleep 0.01; done
  if [ ! -e "$dir/ready" ]; then
    echo "loss $rate %: the server did not come up" >&2
    failed=1
    continue
  fi
  cs=0 ss=0
  timeout -s KILL "$((limit + 10))" "$bin/exchange_client" "${common[@]}" --count "$count" \
    --out "$dir/client.txt" >"$dir/client.log" 2>&1 || cs=$?
  wait "$server" || ss=$?
  elapsed=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  if [ "$cs" -ne 0 ] || [ "$ss" -ne 0 ]; then
    echo "loss $rate %: client exit $cs, server exit $ss (137: killed on overrun, 3: own deadline)" >&2
    failed=1
  fi
  if ! "$bin/exchange_check" "$dir/client.txt" "$dir/server.txt" --row "$rate" >"$dir/check.txt"; then
    failed=1
  fi
  grep -v '^violation' "$dir/check.txt" || true
  grep '^violation' "$dir/check.txt" | head -20 >&2 || true
  echo "loss $rate %: run took $elapsed s" >&2
done

# Figures of one flood from its line "flood target=... key=value ...", as a table row.
flood_row() {
  awk '{ for (i = 2; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
         if (f["target"] == "server") { alive = f["survived"]; then = "delivered " f["then_delivered"] (f["then_rules_kept"] ? ", every rule kept" : ", A RULE BROKEN") }
         else { alive = f["alive_after_flood"] ? "yes, still sending" : "ended by itself"; then = f["then_complete"] ? "finished its messages and closed" : "DID NOT FINISH" }
         if (alive == "1") alive = "yes"
         printf "| %s | %s s | %s (%s short) | %s | %s | %s -> %s kB | %s | %s |\n", f["target"], f["seconds"],
           f["sent_peer"], f["sent_short"], f["sent_foreign"], f["answered"], f["rss_before_kb"], f["rss_after_kb"], alive, then }' <<<"$1"
}

if [ "$flood" -gt 0 ]; then
  dir="$work/flood"
  rm -rf "$dir" && mkdir -p "$dir"
  echo "flood: $flood s at each mode, at most $((2 * flood + 240)) s in all"
  echo "| target | flood | sent from the peer's UDP port | sent from foreign ports | answered | resident memory | survived | then |"
  echo "|---|---|---|---|---|---|---|---|"
  fs=0
  (cd "$dir" && IXOTCP_FLOOD_SECONDS=$flood timeout -s KILL "$((2 * flood + 240))" "$bin/hostile_peer_test" \
    --gtest_filter='HostilePeer.*' >"$dir/flood.log" 2>&1) || fs=$?
  while read -r line; do flood_row "$line"; done < <(grep '^flood target=' "$dir/flood.log")
  if [ "$fs" -ne 0 ]; then
    grep -E 'Failure|FAILED|Expected|Actual|Which is' "$dir/flood.log" | head -20 >&2 || true
    echo "flood: hostile_peer_test exit $fs (137: killed on overrun; log in $dir/flood.log)" >&2
    failed=1
  fi
fi

if [ "$failed" -ne 0 ]; then
  echo "soak: FAILED (files in $work)" >&2
  exit 1
fi
echo "soak: every run kept the rules"
