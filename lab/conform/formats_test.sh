#!/usr/bin/env bash
# The files courses grade with, from real runs: a submission whose programs
# print bytes that are not UTF-8 and markup before they run this project's
# programs, graded with a grading file into every format; the Gradescope and
# PrairieLearn files checked against their schemas in the tree, the others
# parsed; a hidden case's input kept from the student; a submission that lacks
# a program not graded; and the bad input refused before any case runs.
#
#   formats_test.sh IXOLAB SCHEMA_CHECK SCHEMAS CLIENT SERVER TIMEOUT_US
set -uo pipefail
case "${1:-}" in -h|--help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;; esac
[ $# -eq 6 ] || { echo "usage: formats_test.sh IXOLAB SCHEMA_CHECK SCHEMAS CLIENT SERVER TIMEOUT_US" >&2; exit 2; }
unshare -n true 2>/dev/null || unshare -Urn true 2>/dev/null ||
    { echo "formats_test.sh: no network namespace of its own here (needs root or user namespaces): skipped"; exit 77; }
ixolab=$(realpath "$1") check=$(realpath "$2") schemas=$(realpath "$3") client=$(realpath "$4") server=$(realpath "$5")
timeout_us=$6
work=$(mktemp -d /tmp/conform-formats-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "formats_test.sh: $*"; exit 1; }

# Each program prints a line of junk first: markup around an invalid byte (as many bytes as
# the case's first message, which a failure shows), more markup, a CDATA end, a control byte.
junk='[GRELL] Message Recu : <i>\377</i><script>alert(1)</script>]]>&amp;\033[31m\n'
# The programs are copied beside the scripts: a candidate's sandbox sees its own folder only.
mkdir -p "$work/sub"
cp "$client" "$work/sub/real-client"
cp "$server" "$work/sub/real-server"
for p in client server; do
    printf '#!/bin/sh\nprintf '"'%s'"'\nexec "$(dirname "$0")/real-%s"\n' "$junk" "$p" > "$work/sub/$p"
    chmod +x "$work/sub/$p"
done
cat > "$work/grading.json" <<'G'
{"cases": {
  "client-lines": {"points": 3},
  "server-lines": {"points": 2, "visibility": "hidden"}
}}
G
"$ixolab" conform --submission "$work/sub" --name sub --grading "$work/grading.json" --timeout-us "$timeout_us" \
    --out "$work/out" --gradescope "$work/gs.json" --prairielearn "$work/pl.json" --json "$work/m.json" \
    --junit "$work/m.xml" --html "$work/m.html" --markdown "$work/m.md" > "$work/run.txt" 2>&1
status=$?
cat "$work/run.txt"
[ $status -eq 1 ] || fail "exit $status, not 1: the server's junk line is a message it never received"
grep -q '^PASS    sub client-lines' "$work/run.txt" || fail "client-lines did not pass"
grep -q '^FAIL    sub server-lines' "$work/run.txt" || fail "server-lines did not fail"
[ "$(grep -c '^[A-Z]' "$work/run.txt" | head -1)" -ge 2 ] || fail "no verdicts"
grep -q 'client-empty-lines' "$work/run.txt" && fail "a case the grading file leaves out was run"
"$check" "$schemas/gradescope-results.schema.json" "$work/gs.json" || fail "Gradescope's file breaks its schema"
"$check" "$schemas/prairielearn-results.schema.json" "$work/pl.json" || fail "PrairieLearn's file breaks its schema"
"$check" - "$work/m.json" "$work/out/sub/server-lines/result.json" || fail "the JSON matrix or a result is not JSON"
grep -q '"score": 3,' "$work/gs.json" || fail "Gradescope's score is not the 3 points of client-lines"
grep -q '"score": 0.6,' "$work/pl.json" || fail "PrairieLearn's score is not 3 of 5"
grep -q '"visibility": "hidden"' "$work/gs.json" || fail "the hidden case is not hidden on Gradescope"
# The hidden case's input ("Bonjour", "monde") reaches neither platform's file; the teacher's files keep it.
grep -q 'Bonjour' "$work/gs.json" "$work/pl.json" && fail "a hidden case's input reaches the student"
grep -q 'Bonjour' "$work/m.json" || fail "the teacher's matrix lost what was expected"
grep -q 'frame\|line [0-9]* of the output' "$work/gs.json" || fail "the student is not told where the case failed"
# Markup and control bytes: escaped in XML and HTML, never raw.
for f in "$work/m.xml" "$work/m.html"; do
    grep -q '<i>\|<script>' "$f" && fail "$f holds the candidate's markup as markup"
    grep -q $'\033' "$f" && fail "$f holds a raw escape byte"
    iconv -f UTF-8 -t UTF-8 "$f" > /dev/null || fail "$f is not UTF-8"
done
if command -v python3 >/dev/null; then
    python3 -c 'import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])' "$work/m.xml" || fail "the JUnit file is not XML"
else
    echo "formats_test.sh: no python3: the JUnit file's XML is not parsed"
fi
grep -q '&lt;i&gt;\\xff&lt;/i&gt;' "$work/m.html" || fail "the page lacks the candidate's text, escaped"
grep -q '&lt;i&gt;\\xff&lt;/i&gt;' "$work/m.xml" || fail "the JUnit file lacks the candidate's text, escaped"

# A submission without a server: PrairieLearn's "gradable": false, Gradescope's zero, exit 1, nothing run.
mkdir -p "$work/half"
cp "$client" "$work/half/client"
"$ixolab" conform --submission "$work/half" --out "$work/half-out" --gradescope "$work/half-gs.json" \
    --prairielearn "$work/half-pl.json" > "$work/half.txt" 2>&1
[ $? -eq 1 ] || fail "a submission lacking its server: not exit 1"
"$check" "$schemas/prairielearn-results.schema.json" "$work/half-pl.json" || fail "the ungradable file breaks its schema"
"$check" "$schemas/gradescope-results.schema.json" "$work/half-gs.json" || fail "the ungradable Gradescope file breaks its schema"
grep -q '"gradable": false' "$work/half-pl.json" || fail "a submission lacking a program is gradable"
grep -q 'half/server' "$work/half-pl.json" || fail "the ungradable file does not name the missing program"
[ -e "$work/half-out" ] && fail "a case ran for a submission that cannot be graded"

# Bad input: one message naming the file and line (or the folder), exit 2, before any case runs.
printf '{"cases": {\n  "client-lines": {},\n  "client-nope": {}\n}}\n' > "$work/unknown.json"
printf '{"cases": {\n  "client-lines": {"points": -2}}}\n' > "$work/negative.json"
printf '{"cases": {\n\n  "client-lines": {"visibility": "later"}}}\n' > "$work/visibility.json"
printf '{"cases": {\n  "client-lines": {"points": 1,}}}\n' > "$work/broken.json"
mkdir -p "$work/class/empty" "$work/class/ok"
cp "$client" "$work/class/ok/client"
bad() {  # bad EXPECTED-TEXT ARGS...
    local want=$1
    shift
    "$ixolab" conform "$@" --out "$work/never" > "$work/bad.txt" 2>&1
    local st=$?
    [ $st -eq 2 ] || { cat "$work/bad.txt"; fail "$* : exit $st, not 2"; }
    grep -qF -- "$want" "$work/bad.txt" || { cat "$work/bad.txt"; fail "$* : no message '$want'"; }
    [ "$(grep -c . "$work/bad.txt")" -le 2 ] || { cat "$work/bad.txt"; fail "$* : more than one message"; }
    [ -e "$work/never" ] && fail "$* : --out was made before the refusal"
    return 0
}
bad "$work/unknown.json:3: no case \"client-nope\"" --submission "$work/sub" --grading "$work/unknown.json"
bad "$work/negative.json:2: case \"client-lines\": points must be a number, 0 or more" --submission "$work/sub" --grading "$work/negative.json"
bad "$work/visibility.json:3: case \"client-lines\": visibility must be" --submission "$work/sub" --grading "$work/visibility.json"
bad "$work/broken.json:2: not JSON" --submission "$work/sub" --grading "$work/broken.json"
bad "$work/class/empty holds neither program" --candidates "$work/class"
bad "--gradescope" --submission "$work/sub" --gradescope "$work/same.json" --prairielearn "$work/same.json"
grep -q -- '--prairielearn' "$work/bad.txt" || fail "the refusal of one file for both formats names only one"
mkdir -p "$work/neither"
bad "holds neither program" --submission "$work/neither" --prairielearn "$work/neither-pl.json"
grep -q '"gradable": false' "$work/neither-pl.json" || fail "a submission with neither program has no ungradable file"
echo "formats_test.sh: every format holds, and the bad input is refused"
