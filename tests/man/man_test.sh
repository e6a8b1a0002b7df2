#!/usr/bin/env bash
# Each man page against its program's --help: the page renders with man, and
# every option that --help names appears in it; for ixolab, every command that
# `ixolab --help` lists has a section of its own, which names every option of
# `ixolab COMMAND --help`.
#   man_test.sh MAN_DIR BIN_DIR   (MAN_DIR holds the built pages, NAME.1.gz)
# Exit 77 (skipped) with a message when the pages or man are missing.
set -euo pipefail
mandir=$1 bin=$2

skip() { echo "SKIPPED: $*"; exit 77; }
failed=0
fail() { echo "FAILED: $*"; failed=1; }

command -v man >/dev/null 2>&1 || skip "man is not installed (Debian: man-db)"
compgen -G "$mandir/*.1.gz" >/dev/null || skip "no man page was built (scdoc is missing; Debian: scdoc)"

# The page as a reader sees it, one paragraph per line (no wrapping, no hyphenation).
render() { MANWIDTH=1000 man --nh --nj -l "$1" 2>&1 | col -bx; }

# The options a help text names: --long or -s, at the start of a word.
options_of() { grep -oE '(^|[][ ,|(])--?[A-Za-z][A-Za-z0-9-]*' <<<"$1" | sed -E 's/^[][ ,|(]//' | sort -u; }

has_word() { grep -qE -- "(^|[^A-Za-z0-9-])$2([^A-Za-z0-9-]|\$)" <<<"$1"; }

help=""
read_help() {  # PROGRAM ARGS...: its --help into $help; it must exit 0 at once
    local status=0
    help=$(timeout 10 "$@" </dev/null 2>&1) || status=$?
    [ "$status" -eq 0 ] || { fail "'$*' exited with $status (124: still running after 10 s)"; return 1; }
}

check_options() {  # WHAT TEXT HELP
    local opt n=0
    while read -r opt; do
        [ -n "$opt" ] || continue
        has_word "$2" "$opt" || fail "$1 does not name $opt"
        n=$((n + 1))
    done < <(options_of "$3")
    [ "$n" -gt 0 ] || fail "no option found in the --help behind $1"
    echo "$1: checked against the $n options of its --help"
}

for prog in client server ixolab; do
    page=$mandir/$prog.1.gz
    [ -f "$page" ] || { fail "no man page $page"; continue; }
    text=$(render "$page")
    grep -q '^NAME' <<<"$text" || { fail "$prog.1 does not render: $(head -3 <<<"$text")"; continue; }
    read_help "$bin/$prog" --help || continue
    check_options "$prog(1)" "$text" "$help"
done

# ixolab: one section per command, headed "ixolab COMMAND", up to the next heading.
if [ -f "$mandir/ixolab.1.gz" ] && read_help "$bin/ixolab" --help; then
    text=$(render "$mandir/ixolab.1.gz")
    commands=$(sed -n '/^commands:/,/^$/p' <<<"$help" | sed -nE 's/^  ([a-z][a-z0-9-]*)  .*/\1/p')
    [ -n "$commands" ] || fail "ixolab --help lists no command"
    for cmd in $commands; do
        section=$(awk -v head="ixolab $cmd" '
            { indent = match($0, /[^ ]/) - 1; heading = indent >= 0 && indent <= 3 }
            in_section && heading { exit }
            heading && substr($0, indent + 1) == head { in_section = 1; next }
            in_section' <<<"$text")
        [ -n "$section" ] || { fail "ixolab(1) has no section 'ixolab $cmd'"; continue; }
        read_help "$bin/ixolab" "$cmd" --help || continue
        check_options "ixolab(1), section 'ixolab $cmd'" "$section" "$help"
    done
fi
exit "$failed"
