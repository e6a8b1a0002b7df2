#!/usr/bin/env bash
# Installs what this project needs when it is missing (as root, from Debian's
# packages); prints what is missing otherwise.
set -euo pipefail

usage() {
    cat <<'EOF'
usage: scripts/deps.sh [--demo]

Installs the Debian packages this project needs that are missing, with apt-get
(as root; otherwise it only prints what is missing).
  (no option)  everything: the build, the tests, the memcheck run, the diagram and the lab's figures
  --demo       only what scripts/demo.sh needs: cmake and g++
  -h, --help   this text
EOF
}

mode=all
while [ $# -gt 0 ]; do
    case "$1" in
        -h|--help) usage; exit 0 ;;
        --demo) mode=demo ;;
        *) echo "deps.sh: unknown option '$1' (see --help)" >&2; exit 2 ;;
    esac
    shift
done

missing=()
# need PACKAGE cmd|file WHAT: PACKAGE is missing when the command WHAT is not on
# PATH, or the file WHAT does not exist.
need() {
    case "$2" in
        cmd) command -v "$3" >/dev/null 2>&1 || missing+=("$1") ;;
        file) [ -e "$3" ] || missing+=("$1") ;;
    esac
}

# The demo: the compiler and CMake.
need cmake cmd cmake
need g++ cmd g++
if [ "$mode" = all ]; then
    need libgtest-dev file /usr/include/gtest/gtest.h  # the test suite
    need valgrind cmd valgrind                         # the memcheck run
    need graphviz cmd dot                              # docs/protocol-states.svg
    need libbenchmark-dev file /usr/include/benchmark/benchmark.h  # bench/
    need pkg-config cmd pkg-config                     # the package tests
    need ninja-build cmd ninja                         # the package preset's build, on every core
    need jq cmd jq                                     # the benchmarks' report test, bench.sh --table
    need dpkg-dev cmd dpkg-shlibdeps                   # the Debian packages' dependencies
    need file cmd file                                 # cpack's look at what it packs
    need lintian cmd lintian                           # the Debian packages' test
    need scdoc cmd scdoc                               # the man pages (man/*.scd)
    need man-db cmd man                                # the man pages' test
    need iproute2 cmd ip                               # network namespaces of the tests
    need gnuplot-nox cmd gnuplot                       # the lab's figures (ixolab sweep), ladders
    need tshark cmd tshark                             # the dissector's tests, ladders of captures
    need parallel cmd parallel                         # the conformance plan test (ixolab conform --plan)
    need libssl-dev file /usr/include/openssl/hmac.h   # the digests of a plan's results (libcrypto's HMAC)
    need slurm-wlm file /usr/sbin/slurmctld            # the conformance test on a single-node Slurm
    need munge file /usr/sbin/munged                   # ... its authentication
    need bubblewrap cmd bwrap                          # the sandbox of every candidate (ixolab conform)
    need libcap2-bin cmd capsh                         # the sandbox's and the autograder's tests, without CAP_SYS_ADMIN
    need chromium cmd chromium                         # the viewer's tests, in headless Chromium
    need nodejs cmd node                               # ... driven from node's test runner
    need npm cmd npm                                   # ... with playwright-core and ajv (lab/view)
fi

# The viewer's npm packages (no browser download: the tests use Debian's Chromium).
npm_packages() {
    [ "$mode" = all ] && command -v npm >/dev/null 2>&1 || return 0
    local dir
    dir="$(cd "$(dirname "$0")/.." && pwd)/lab/view"
    [ -d "$dir/node_modules/playwright-core" ] && [ -d "$dir/node_modules/ajv" ] && return 0
    echo "=== npm ci in lab/view"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error) || echo "deps.sh: npm ci failed; the viewer's tests will be skipped" >&2
}

if [ ${#missing[@]} -eq 0 ]; then
    npm_packages
    exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (install them, or run as root)" >&2
    exit 0
fi
echo "=== installing ${missing[*]}"
# wireshark-common (with tshark) asks whether non-root users may capture: no.
echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
apt-get update
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y "${missing[@]}"
npm_packages
