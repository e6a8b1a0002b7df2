#!/usr/bin/env bash
# Gradescope's autograder as ixolab conform --gradescope-autograder writes it:
# setup.sh and run_autograder, then run_autograder run as Gradescope runs it, on
# a scratch root laid out as Gradescope lays it (/autograder/source, submission
# and results; the system's /usr and /etc read-only), chrooted, as root without
# CAP_SYS_ADMIN (capsh), where no namespace can be made. Its results.json is
# checked against the schema in the tree. Needs root, capsh and chroot.
#
#   autograder_test.sh IXOLAB SCHEMA_CHECK SCHEMAS CLIENT SERVER TIMEOUT_US
set -uo pipefail
case "${1:-}" in -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;; esac
[ $# -eq 6 ] || { echo "usage: autograder_test.sh IXOLAB SCHEMA_CHECK SCHEMAS CLIENT SERVER TIMEOUT_US" >&2; exit 2; }
skip() { echo "autograder_test.sh: $*: skipped"; exit 77; }
ixolab=$(realpath "$1") check=$(realpath "$2") schemas=$(realpath "$3") client=$(realpath "$4") server=$(realpath "$5")
timeout_us=$6
work=$(mktemp -d /tmp/conform-autograder-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "autograder_test.sh: $*"; exit 1; }

printf '{"cases": {"client-lines": {"points": 2}, "server-lines": {"points": 3, "visibility": "after_due_date"}}}\n' \
    > "$work/grading.json"
"$ixolab" conform --gradescope-autograder "$work/zip" --grading "$work/grading.json" --timeout-us "$timeout_us" \
    2> "$work/write.txt" || { cat "$work/write.txt"; fail "the scripts were not written"; }
for f in setup.sh run_autograder; do
    [ -x "$work/zip/$f" ] || fail "$f is not executable"
    bash -n "$work/zip/$f" || fail "$f is not a shell script"
done
cmp -s "$work/grading.json" "$work/zip/grading.json" || fail "the grading file is not beside the scripts"
grep -q 'apt-get install .*\./ixotcp_\*\.deb' "$work/zip/setup.sh" || fail "setup.sh does not install this project's package"
grep -q -- '--in-container --submission "$root/submission"' "$work/zip/run_autograder" || fail "run_autograder does not grade the submission in the container"
grep -q -- '--gradescope "$root/results/results.json"' "$work/zip/run_autograder" || fail "run_autograder writes no results.json"
grep -q -- "--timeout-us $timeout_us" "$work/zip/run_autograder" || fail "run_autograder lost the timeout"

[ "$(id -u)" -eq 0 ] || skip "run_autograder runs as root, as on Gradescope"
command -v capsh >/dev/null || skip "no capsh (Debian package libcap2-bin)"
command -v chroot >/dev/null || skip "no chroot"
# The scratch root: Gradescope's folders; the system's programs, and this build, read-only.
root=$work/root
build=$(dirname "$(dirname "$ixolab")")
mkdir -p "$root/autograder/source" "$root/autograder/submission" "$root/usr" "$root/etc" "$root/dev" "$root/proc" \
    "$root/tmp" "$root/run/ixolab-conform" "$root$build" "$root$(dirname "$client")" "$root$(dirname "$server")"
for l in bin lib lib64 sbin; do [ -L "/$l" ] && ln -s "usr/$l" "$root/$l"; done
cp "$work/zip/"* "$root/autograder/source/"
cp "$client" "$server" "$root/autograder/submission/"
cp "$work/zip/run_autograder" "$root/autograder/run_autograder"
# The container's network is a namespace of this test's own, so that its fixed ports meet no other test's.
unshare -m -n bash -c '
    set -e
    r=$1 build=$2 client_dir=$3 server_dir=$4
    ip link set lo up
    mount --make-rprivate /
    mount --bind -o ro /usr "$r/usr"
    mount --bind -o ro /etc "$r/etc"
    mount --rbind /dev "$r/dev"
    mount -t proc proc "$r/proc"
    mount -t tmpfs tmpfs "$r/tmp"
    # The locks of the uids of the candidates, shared with every other grader on this machine: a
    # uid another grader holds is not this one too (Gradescope runs one grader a container).
    mkdir -p -m 700 /run/ixolab-conform
    mount --bind /run/ixolab-conform "$r/run/ixolab-conform"
    # Their mount points are made again here: a build under /tmp lies under the tmpfs just mounted.
    for d in "$build" "$client_dir" "$server_dir"; do
        [ -d "$r$d" ] || mkdir -p "$r$d"
        mount --bind -o ro "$d" "$r$d"
    done
    exec chroot "$r" env -i PATH="$build/bin:/usr/bin:/bin:/usr/sbin:/sbin" HOME=/root capsh --drop=cap_sys_admin -- \
        -c "unshare -n true 2>/dev/null && { echo CAP_SYS_ADMIN still held; exit 3; }; /autograder/run_autograder"
' sh "$root" "$build" "$(dirname "$client")" "$(dirname "$server")" > "$work/run.txt" 2>&1
status=$?
cat "$work/run.txt"
[ $status -eq 0 ] || fail "run_autograder ended with status $status, not 0 (Gradescope reads results.json either way)"
results=$root/autograder/results/results.json
[ -s "$results" ] || fail "no results.json"
cat "$results"
"$check" "$schemas/gradescope-results.schema.json" "$results" || fail "results.json breaks Gradescope's schema"
if ! "$ixolab" conform --help | grep -q -- '--in-container'; then
    # The grader cannot grade in a container yet: run_autograder still leaves the student a word.
    grep -q 'The grader could not run (exit status 2)' "$results" || fail "no word of the grader's failure"
    echo "autograder_test.sh: this ixolab has no --in-container: the grading itself is not checked"
    exit 0
fi
grep -q '"score": 5,' "$results" || fail "the score is not 5 of 5 for this project's programs"
grep -q '"visibility": "after_due_date"' "$results" || fail "the grading file's visibility is lost"
echo "autograder_test.sh: run_autograder graded the submission without CAP_SYS_ADMIN"
