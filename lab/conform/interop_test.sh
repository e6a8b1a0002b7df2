#!/usr/bin/env bash
# Candidates against each other: a class of this project's programs and two
# mutants, one with a client's fault and one with a server's, every client
# against every server with this project's pair as one more of each, on one
# plain case; each cell must blame the side whose fault it is. Then the same
# matrix as a plan run through GNU parallel and collected.
#
#   interop_test.sh IXOLAB SCHEMA_CHECK VARIANTS TIMEOUT_US
set -uo pipefail
case "${1:-}" in -h|--help) sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;; esac
[ $# -eq 4 ] || { echo "usage: interop_test.sh IXOLAB SCHEMA_CHECK VARIANTS TIMEOUT_US" >&2; exit 2; }
unshare -n true 2>/dev/null || unshare -Urn true 2>/dev/null ||
    { echo "interop_test.sh: no network namespace of its own here (needs root or user namespaces): skipped"; exit 77; }
command -v parallel >/dev/null || { echo "interop_test.sh: GNU parallel is not installed (Debian package parallel): skipped"; exit 77; }
ixolab=$(realpath "$1") check=$(realpath "$2") variants=$(realpath "$3") timeout_us=$4
work=$(mktemp -d /tmp/conform-interop-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "interop_test.sh: $*"; exit 1; }
for v in self bit-never-flips ack-wrong-number; do
    mkdir -p "$work/class/$v"
    # Copies: a candidate's sandbox sees its own folder, and no link out of it.
    cp "$variants/$v/bin/client" "$variants/$v/bin/server" "$work/class/$v/"
done
common=(--interop --candidates "$work/class" --ours "$variants/self/bin" --cases lines --timeout-us "$timeout_us")
"$ixolab" conform "${common[@]}" --jobs 4 --out "$work/direct" --markdown "$work/direct.md" --json "$work/direct.json" \
    --html "$work/direct/index.html" > "$work/direct.txt" 2>&1
status=$?
cat "$work/direct.md"
[ $status -eq 1 ] || { cat "$work/direct.txt"; fail "exit $status, not 1"; }
# Rows are clients, columns servers: the client mutant's row blames the client,
# the server mutant's column blames the server (which fails first), the rest pass.
for row in '| client \ server | ack-wrong-number | bit-never-flips | self | ixotcp |' \
           '| ack-wrong-number | FAIL (server: every case) | PASS | PASS | PASS |' \
           '| bit-never-flips | FAIL (server: every case) | FAIL (client: every case) | FAIL (client: every case) | FAIL (client: every case) |' \
           '| self | FAIL (server: every case) | PASS | PASS | PASS |' \
           '| ixotcp | FAIL (server: every case) | PASS | PASS | PASS |'; do
    grep -qxF "$row" "$work/direct.md" || fail "no row $row"
done
grep -q "the client's rules, frame" "$work/direct.md" || fail "a client's failure does not say whose rule and which frame"
"$check" - "$work/direct.json" || fail "the JSON matrix is not JSON"
# Without --ours the pair beside ixolab is graded from a folder of its own,
# not the whole folder of test programs, which no candidate's scratch holds;
# those programs keep the real timeout.
"$ixolab" conform --interop --candidates "$work/class" --pair ixotcp,ixotcp --cases lines --jobs 1 --out "$work/beside" --markdown "$work/beside.md" > "$work/beside.txt" 2>&1
grep -qxF '| ixotcp | PASS |' "$work/beside.md" || { cat "$work/beside.txt"; fail "the pair beside ixolab did not pass"; }
grep -q '"blame": "client"' "$work/direct.json" || fail "the JSON matrix names no side"
grep -q 'href="interop/bit-never-flips/self/lines/"' "$work/direct/index.html" || fail "the page links no case folder"
[ -s "$work/direct/interop/bit-never-flips/self/lines/capture.pcap" ] || fail "no capture in a linked folder"
[ -s "$work/direct/interop/bit-never-flips/self/lines/client-output.txt" ] || fail "the client's output is not kept"

"$ixolab" conform "${common[@]}" --out "$work/planned" --plan "$work/plan.txt" 2> /dev/null || fail "no plan"
[ "$(wc -l < "$work/plan.txt")" -eq 16 ] || fail "the plan has $(wc -l < "$work/plan.txt") lines, not 16"
parallel --will-cite -j 4 < "$work/plan.txt" > /dev/null 2>&1
"$ixolab" conform --collect "$work/planned" --markdown "$work/planned.md" > "$work/collect.txt" 2>&1
[ $? -eq 1 ] || { cat "$work/collect.txt"; fail "the collect's status is not 1"; }
table() { sed -n '1,/passed\.$/p' "$1"; }
diff <(table "$work/direct.md") <(table "$work/planned.md") || fail "the collected matrix differs from the direct one"
echo "interop_test.sh: every cell blames the side at fault, planned or not"
