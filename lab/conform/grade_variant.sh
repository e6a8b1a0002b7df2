#!/usr/bin/env bash
# Grades one variant built by build_variants.sh and checks the verdict: "pass"
# wants every case passed; "caught" wants a case failed (not merely one that
# could not run), and runs the cases only until the first failure.
#
#   grade_variant.sh IXOLAB VARIANTS NAME TIMEOUT_US pass|caught
set -uo pipefail
case "${1:-}" in -h|--help) sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;; esac
[ $# -eq 5 ] || { echo "usage: grade_variant.sh IXOLAB VARIANTS NAME TIMEOUT_US pass|caught" >&2; exit 2; }
# Each case needs a network namespace of its own: root, or unprivileged user namespaces.
unshare -n true 2>/dev/null || unshare -Urn true 2>/dev/null ||
    { echo "grade_variant.sh: no network namespace of its own here (needs root or user namespaces): skipped"; exit 77; }
# The sandbox needs root; without it (in a user namespace) the grading itself is still tested, unsandboxed.
sandbox=()
[ "$(id -u)" -eq 0 ] || sandbox=(--no-sandbox)
ixolab=$1 dir=$2/$3 name=$3 timeout=$4 want=$5
out=$dir/graded
rm -rf "$out"
extra=()
[ "$want" = caught ] && extra=(--first-failure)
"$ixolab" conform "${sandbox[@]}" --client "$dir/bin/client" --server "$dir/bin/server" --timeout-us "$timeout" \
    --jobs 2 --name "$name" --out "$out" "${extra[@]}" >"$dir/graded.txt" 2>&1
status=$?
cat "$dir/graded.txt"
case "$want" in
    pass)
        [ $status -eq 0 ] || { echo "grade_variant.sh: $name should pass every case (status $status)"; exit 1; } ;;
    caught)
        if [ $status -ne 1 ] || ! grep -q '^FAIL' "$dir/graded.txt"; then
            echo "grade_variant.sh: mutant $name was not caught: no case failed (status $status)"
            exit 1
        fi
        echo "caught by: $(grep -m1 '^FAIL' "$dir/graded.txt")" ;;
    *) echo "grade_variant.sh: pass or caught, not $want" >&2; exit 2 ;;
esac
