#!/usr/bin/env bash
# Installs what the build and the tests need when it is missing (as root, from
# Debian's packages); prints what is missing otherwise.
set -euo pipefail
missing=()
command -v cmake >/dev/null 2>&1 || missing+=(cmake)
command -v g++ >/dev/null 2>&1 || missing+=(g++)
[ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
command -v valgrind >/dev/null 2>&1 || missing+=(valgrind)
command -v tshark >/dev/null 2>&1 || missing+=(tshark)        # the dissector's tests, ladders of captures
command -v gnuplot >/dev/null 2>&1 || missing+=(gnuplot-nox)  # ladder diagrams
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (install them, or run as root)" >&2
    exit 0
fi
echo "=== installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# wireshark-common asks whether non-root users may capture: no.
echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
apt-get update
apt-get install -y "${missing[@]}"
