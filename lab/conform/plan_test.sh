#!/usr/bin/env bash
# A plan run through GNU parallel gives the matrix a direct run gives: a class of
# two candidates (this project's programs and one that quits at once), a few
# cases, once directly and once as a plan of standalone command lines whose
# results --collect merges.
#
#   plan_test.sh IXOLAB CLIENT SERVER TIMEOUT_US
set -uo pipefail
case "${1:-}" in -h|--help) sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;; esac
[ $# -eq 4 ] || { echo "usage: plan_test.sh IXOLAB CLIENT SERVER TIMEOUT_US" >&2; exit 2; }
# Each case needs a network namespace of its own: root, or unprivileged user namespaces.
unshare -n true 2>/dev/null || unshare -Urn true 2>/dev/null ||
    { echo "plan_test.sh: no network namespace of its own here (needs root or user namespaces): skipped"; exit 77; }
command -v parallel >/dev/null || { echo "plan_test.sh: GNU parallel is not installed (Debian package parallel): skipped"; exit 77; }
# The sandbox needs root; without it (in a user namespace) the grading itself is still tested, unsandboxed.
sandbox=()
[ "$(id -u)" -eq 0 ] || sandbox=(--no-sandbox)
ixolab=$(realpath "$1") client=$(realpath "$2") server=$(realpath "$3") timeout_us=$4
work=$(mktemp -d /tmp/conform-plan-XXXXXX)
fail() { echo "plan_test.sh: $*"; exit 1; }
mkdir -p "$work/class/ours" "$work/class/quitter"
cp "$client" "$work/class/ours/client"
cp "$server" "$work/class/ours/server"
for p in client server; do
    printf '#!/bin/sh\nexit 0\n' > "$work/class/quitter/$p"
    chmod +x "$work/class/quitter/$p"
done
cases=client-lines,server-lines,server-stranger
common=("${sandbox[@]}" --candidates "$work/class" --cases "$cases" --timeout-us "$timeout_us")

"$ixolab" conform "${common[@]}" --jobs 4 --out "$work/direct" --markdown "$work/direct.md" > "$work/direct.txt" 2>&1
direct=$?
"$ixolab" conform "${common[@]}" --out "$work/planned" --plan "$work/plan.txt" || fail "no plan"
[ "$(wc -l < "$work/plan.txt")" -eq 6 ] || fail "the plan has $(wc -l < "$work/plan.txt") lines, not 6"
parallel --will-cite -j 4 < "$work/plan.txt" > "$work/parallel.txt" 2>&1
"$ixolab" conform --collect "$work/planned" --markdown "$work/planned.md" --junit "$work/planned.xml" \
    --html "$work/planned/index.html" --json "$work/planned.json" > "$work/collect.txt" 2>&1
collected=$?
cat "$work/direct.txt" "$work/collect.txt"
[ $direct -eq 1 ] && [ $collected -eq 1 ] || fail "exit statuses $direct (direct) and $collected (collected), not 1 and 1"
# The matrix and its count; the failures' wording holds times, which vary run to run.
table() { sed -n '1,/passed\.$/p' "$1"; }
diff <(table "$work/direct.md") <(table "$work/planned.md") || fail "the collected matrix differs from the direct one"
grep -q '| client-lines | PASS | FAIL |' "$work/planned.md" || fail "the matrix does not show ours passing and the quitter failing"
# The other forms of the matrix: a test suite per candidate, a page linking each capture.
grep -q '<testsuite name="quitter" tests="3" failures="3" errors="0"' "$work/planned.xml" || fail "JUnit: no failing suite"
grep -q '<testsuite name="ours" tests="3" failures="0" errors="0"' "$work/planned.xml" || fail "JUnit: no passing suite"
grep -q 'href="ours/server-stranger/capture.pcap"' "$work/planned/index.html" || fail "the page links no capture"
[ -s "$work/planned/ours/server-stranger/capture.pcap" ] || fail "no capture where the page links one"
grep -q 'href="ours/client-lines/view.html"' "$work/planned/index.html" || fail "the page links no viewer page"
grep -q 'datagram_sent' "$work/planned/ours/client-lines/view.html" || fail "the viewer page holds no datagram"
grep -q '"status": 1' "$work/planned.json" || fail "the JSON matrix has no status 1"
# The collector knows the plan: a job that never wrote its result is a case that
# could not run, named with its candidate and case, and the status says so. A
# plan of ours alone.
"$ixolab" conform "${sandbox[@]}" --client "$client" --server "$server" --name ours --cases "$cases" --timeout-us "$timeout_us" \
    --out "$work/alone" --plan "$work/alone.txt" 2> /dev/null || fail "no plan of ours alone"
[ "$(stat -c %a "$work/alone/plan.key")" = 600 ] || fail "the plan's key is not mode 0600"
parallel --will-cite -j 3 < "$work/alone.txt" > /dev/null 2>&1
"$ixolab" conform --collect "$work/alone" > "$work/alone-all.txt" 2>&1
all=$?
[ $all -eq 0 ] || { cat "$work/alone-all.txt"; fail "ours alone, every result there: exit $all, not 0"; }
rm "$work/alone/ours/server-stranger/result.json"
"$ixolab" conform --collect "$work/alone" --markdown "$work/alone.md" --json "$work/alone.json" > "$work/alone-one.txt" 2>&1
one=$?
cat "$work/alone-one.txt"
[ $one -eq 1 ] || fail "one result missing: exit $one, not 1"
grep -q '^NOT RUN ours server-stranger (0.0 s): no result: ' "$work/alone-one.txt" || fail "the missing result is not named"
grep -q '1 planned case(s) wrote no result.json' "$work/alone-one.txt" || fail "no word of the missing result"
grep -q '| server-stranger | NOT RUN |' "$work/alone.md" || fail "the matrix leaves out the missing result"
grep -q '2 of 3 passed' "$work/alone.md" || fail "the matrix does not count the missing result"
grep -q '"outcome": "could not run"' "$work/alone.json" || fail "the JSON matrix has no case that could not run"
# Results bound to their jobs: one copied, with its digest, from another plan's
# job of the same candidate and case, and one from another case of this plan,
# are refused, named by job.
cp "$work/planned/ours/server-stranger/result.json" "$work/planned/ours/server-stranger/result.digest" \
    "$work/alone/ours/server-stranger/"
cp "$work/alone/ours/server-lines/result.json" "$work/alone/ours/server-lines/result.digest" \
    "$work/alone/ours/client-lines/"
"$ixolab" conform --collect "$work/alone" --markdown "$work/forged.md" > "$work/forged.txt" 2>&1
forged=$?
cat "$work/forged.txt"
[ $forged -eq 1 ] || fail "copied results: exit $forged, not 1"
grep -q '^ixolab conform: job 1 (ours client-lines): its result does not match its digest' "$work/forged.txt" ||
    fail "the result copied into job 1 from another case is not refused by name"
grep -q '^ixolab conform: job 3 (ours server-stranger): its result does not match its digest' "$work/forged.txt" ||
    fail "the result copied into job 3 from another plan is not refused by name"
grep -q '1 of 3 passed' "$work/forged.md" || fail "the refused results are not counted as not run"
# A failed case rewritten to a pass (the quitter's client-lines, job 4 of the class's plan).
sed -i 's/"outcome": "failed"/"outcome": "passed"/' "$work/planned/quitter/client-lines/result.json"
"$ixolab" conform --collect "$work/planned" > "$work/rewritten.txt" 2>&1
[ $? -eq 1 ] || fail "a rewritten result: exit status not 1"
grep -q '^ixolab conform: job 4 (quitter client-lines): its result does not match its digest' "$work/rewritten.txt" ||
    { cat "$work/rewritten.txt"; fail "the rewritten result of job 4 is not refused by name"; }
grep -q '^NOT RUN quitter client-lines' "$work/rewritten.txt" || fail "the rewritten result is not counted as not run"
# A folder with results but no plan: nothing to check them by.
rm "$work/alone/plan.json"
"$ixolab" conform --collect "$work/alone" > "$work/noplan.txt" 2>&1
[ $? -eq 2 ] && grep -q 'no plan there' "$work/noplan.txt" || fail "--collect without a plan is not bad usage"
rm -rf "$work"
echo "plan_test.sh: the plan's collected matrix is the direct run's"
