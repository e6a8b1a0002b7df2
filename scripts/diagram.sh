#!/usr/bin/env bash
# Regenerates docs/protocol-states.svg from docs/protocol-states.dot with
# Graphviz. The SVG is committed: run this after every change to the .dot.
set -euo pipefail

usage() {
    cat <<'EOF'
usage: scripts/diagram.sh

Draws the state diagram docs/protocol-states.dot with Graphviz (dot -Tsvg) into
docs/protocol-states.svg, the file docs/protocol.md shows. Needs the Debian
package graphviz (scripts/deps.sh installs it).
  -h, --help   this text
EOF
}

# shellcheck source=scripts/options.bash
. "$(dirname "$0")/options.bash"
only_help diagram.sh "$@"

cd "$(dirname "$0")/.."
if ! command -v dot >/dev/null 2>&1; then
    echo "diagram.sh: dot is missing: install graphviz (scripts/deps.sh does it)" >&2
    exit 1
fi
src=docs/protocol-states.dot
out=docs/protocol-states.svg
# Whole or not at all: a failed run leaves the committed SVG as it was.
tmp=$(mktemp "$out.XXXXXX")
trap 'rm -f "$tmp"' EXIT
dot -Tsvg "$src" >"$tmp"
chmod 644 "$tmp"
mv "$tmp" "$out"
trap - EXIT
echo "wrote $out from $src" >&2
