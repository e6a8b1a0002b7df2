# Sourced by the scripts that take no option (not run on its own).
# only_help NAME "$@": --help or -h prints the script's usage (its function
# usage) and exits 0; any other argument is refused with status 2.
only_help() {
    local name=$1
    shift
    for a in "$@"; do
        case "$a" in
            -h|--help) usage; exit 0 ;;
            *) echo "$name: unknown option '$a' (see --help)" >&2; exit 2 ;;
        esac
    done
}
