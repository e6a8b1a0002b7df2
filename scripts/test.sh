#!/usr/bin/env bash
# Configures, builds and runs the whole test suite.
set -euo pipefail

usage() {
    cat <<'EOF_USAGE'
usage: scripts/test.sh

Installs what is missing (scripts/deps.sh), configures and builds build/ with the
tests on, and runs every test with CTest, the end-to-end tests of the real
programs included. The tests use the fixed UDP ports 13487/13488: do not run it
while a server of your own is running.
  -h, --help   this text
EOF_USAGE
}

# shellcheck source=scripts/options.bash
. "$(dirname "$0")/options.bash"
only_help test.sh "$@"

cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIXOTCP_TESTS=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"
