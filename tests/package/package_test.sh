#!/usr/bin/env bash
# The project as its users get it: installed into a scratch prefix, or packaged as
# a .deb, then the example built against it and run over loopback.
#   package_test.sh cmake     SRC BUILD   install; example built with find_package; run
#   package_test.sh pkgconfig SRC BUILD   install; example built with pkg-config; run
#   package_test.sh deb       SRC BUILD   cpack -G DEB; contents and dependencies; unpack; build on it
# Exit 77 (skipped) with a message when a tool it needs is missing.
set -euo pipefail
mode=$1 src=$2 build=$3
cmake=${CMAKE:-cmake}
cpack=${CPACK:-cpack}
cxx=${CXX:-g++}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; exit 1; }
need() { command -v "$1" >/dev/null 2>&1 || skip "$1 is not installed (Debian: ${2:-$1})"; }

# What an installed tree must hold, as patterns over a list of its paths.
check_listing() {
    local listing=$1
    local wanted=('/include/ixotcp\.h$' '/include/api/ixotcp_core\.h$' '/lib/(.*/)?libixotcp\.a$'
        '/bin/client$' '/bin/server$' '/cmake/ixotcp/ixotcpConfig\.cmake$'
        '/cmake/ixotcp/ixotcpConfigVersion\.cmake$' '/cmake/ixotcp/ixotcpTargets\.cmake$'
        '/pkgconfig/ixotcp\.pc$' '/share/doc/ixotcp/README\.md$')
    [ -x "$build/bin/ixolab" ] && wanted+=('/bin/ixolab$' '/libexec/ixotcp/exchange_client$'
        '/libexec/ixotcp/exchange_server$' '/share/doc/ixotcp/lab/delivered\.png$')
    [ -f "$src/contrib/wireshark/ixotcp.lua" ] && wanted+=('/share/ixotcp/wireshark/ixotcp\.lua$')
    for f in "$src"/docs/*.md; do [ -f "$f" ] && wanted+=("/share/doc/ixotcp/$(basename "$f")\$"); done
    for p in "${wanted[@]}"; do
        grep -Eq -- "$p" "$listing" || fail "not installed: $p"
    done
    # The engine's internals are not part of the interface.
    if grep -Eq 'ixotcp_engine\.h|ixotcp_counters\.h' "$listing"; then fail "a private header was installed"; fi
    echo "installed tree: ${#wanted[@]} expected files present, no private header"
}

install_tree() {
    "$cmake" --install "$build" --prefix "$scratch/prefix" >/dev/null
    (cd "$scratch/prefix" && find . \( -type f -o -type l \) | sed 's|^\.||') >"$scratch/listing"
    check_listing "$scratch/listing"
}

build_with_cmake() {  # ROOT_PREFIX OUT_BINARY
    "$cmake" -S "$src/examples" -B "$scratch/example-build" -DCMAKE_PREFIX_PATH="$1" \
        -DCMAKE_CXX_COMPILER="$cxx" >"$scratch/example-configure.log" 2>&1 ||
        { cat "$scratch/example-configure.log"; fail "find_package(ixotcp) failed"; }
    "$cmake" --build "$scratch/example-build" >"$scratch/example-build.log" 2>&1 ||
        { cat "$scratch/example-build.log"; fail "the example does not build with CMake"; }
    cp "$scratch/example-build/ixoline" "$2"
    echo "example built with find_package(ixotcp) from $1"
}

build_with_pkgconfig() {  # PC_DIR ROOT_PREFIX OUT_BINARY
    need pkg-config
    local flags
    flags=$(PKG_CONFIG_PATH=$1 pkg-config --cflags --libs ixotcp) || fail "pkg-config does not find ixotcp in $1"
    # The .pc file must point into the tree it lies in, wherever that was put.
    case "$flags" in *"-I$2/"*) ;; *) fail "pkg-config flags do not point into $2: $flags" ;; esac
    # shellcheck disable=SC2086
    "$cxx" -std=c++20 "$src/examples/ixoline.cpp" $flags -o "$3" || fail "the example does not build with pkg-config"
    echo "example built with pkg-config: $flags"
}

# Receiver and sender over loopback, in a network namespace of their own so that
# the fixed UDP ports never meet another test's.
run_example() {  # BINARY
    need unshare util-linux
    need ip iproute2
    unshare -n true 2>/dev/null || skip "cannot make a network namespace here (needs root)"
    local bin=$1 lines=$scratch/lines.txt
    printf 'first line\n\nune ligne accentuée\n%s\nlast\n' "$(printf 'x%.0s' $(seq 1 1400))" >"$lines"
    local count
    count=$(wc -l <"$lines")
    if ! timeout 60 unshare -n sh -c '
        ip link set lo up || exit 3
        "$1" --timeout-us 20000 recv "$3" >"$4" 2>"$4.err" &
        r=$!
        "$1" --timeout-us 20000 send "$2" 2>"$4.send.err" || { kill $r; exit 4; }
        wait $r' sh "$bin" "$lines" "$count" "$scratch/received"; then
        cat "$scratch"/received*.err 2>/dev/null || true
        fail "the example's exchange failed"
    fi
    cmp -s "$lines" "$scratch/received" || { diff "$lines" "$scratch/received" | head; fail "received lines differ"; }
    echo "example exchanged $count lines over loopback"
}

# The installed lab finds its exchange programs in libexec. Only where a run can
# have a network namespace of its own: elsewhere it would take the fixed ports.
run_installed_lab() {  # PREFIX
    local lab=$1/bin/ixolab
    [ -x "$lab" ] || return 0
    unshare -n true 2>/dev/null || { echo "installed ixolab not run: no network namespace here"; return 0; }
    "$lab" run --count 5 --timeout 5000 --keep "$scratch/lab-run" >"$scratch/lab-run.log" 2>&1 ||
        { cat "$scratch/lab-run.log"; fail "the installed ixolab run failed"; }
    grep -q '^delivered  *5 ' "$scratch/lab-run.log" || { cat "$scratch/lab-run.log"; fail "the installed ixolab delivered other than 5"; }
    echo "installed ixolab ran an exchange with its programs from libexec"
}

case "$mode" in
cmake)
    install_tree
    build_with_cmake "$scratch/prefix" "$scratch/ixoline"
    run_example "$scratch/ixoline"
    run_installed_lab "$scratch/prefix"
    ;;
pkgconfig)
    install_tree
    pc=$(dirname "$(find "$scratch/prefix" -name ixotcp.pc | head -n 1)")
    build_with_pkgconfig "$pc" "$scratch/prefix" "$scratch/ixoline"
    run_example "$scratch/ixoline"
    ;;
deb)
    need dpkg-deb dpkg
    need dpkg-shlibdeps dpkg-dev
    "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/deb" >"$scratch/cpack.log" 2>&1 ||
        { cat "$scratch/cpack.log"; fail "cpack -G DEB failed"; }
    deb=$(find "$scratch/deb" -maxdepth 1 -name '*.deb' | head -n 1)
    [ -n "$deb" ] || fail "cpack made no .deb"
    dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\.||' >"$scratch/listing"
    check_listing "$scratch/listing"
    grep -q '^/usr/include/ixotcp\.h$' "$scratch/listing" || fail "the package does not install under /usr"
    depends=$(dpkg-deb -f "$deb" Depends)
    for p in libc6 libstdc++6 libgcc-s1; do
        tr ',' '\n' <<<"$depends" | sed 's/(.*//; s/ //g' | grep -qxF "$p" || fail "Depends lacks $p: $depends"
    done
    echo "Depends: $depends"
    dpkg -x "$deb" "$scratch/root"
    pc=$(dirname "$(find "$scratch/root" -name ixotcp.pc | head -n 1)")
    build_with_pkgconfig "$pc" "$scratch/root/usr" "$scratch/ixoline-pc"
    build_with_cmake "$scratch/root/usr" "$scratch/ixoline-cmake"
    ;;
*)
    echo "usage: package_test.sh cmake|pkgconfig|deb SRC BUILD" >&2
    exit 2
    ;;
esac
