#!/usr/bin/env bash
# The project as its users get it: installed into a scratch prefix, or packaged as
# the two .debs (ixotcp and libixotcp-dev), then the example built against it.
#   package_test.sh cmake     SRC BUILD   install; example built with find_package; run
#   package_test.sh pkgconfig SRC BUILD   install; example built with pkg-config; run
#   package_test.sh deb       SRC BUILD   cpack -G DEB; each package's contents and fields;
#                                         both unpacked into one root; the example built on it
#   package_test.sh lintian   SRC BUILD   cpack -G DEB; lintian on both: no error, no warning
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

# The lab is part of what users get (ixolab, its exchange programs, its run): a
# build without it must say so, not pass with those checks left out.
[ -x "$build/bin/ixolab" ] ||
    fail "ixolab was not built in $build/bin: the lab's install checks cannot run (cmake --build $build)"

# What each package must hold, as patterns over a list of its paths.
dev_files=('/include/ixotcp\.h$' '/include/ixotcp_wire\.h$' '/include/ixotcp_tools\.h$' '/include/api/ixotcp_core\.h$'
    '/lib/(.*/)?libixotcp\.a$'
    '/cmake/ixotcp/ixotcpConfig\.cmake$' '/cmake/ixotcp/ixotcpConfigVersion\.cmake$'
    '/cmake/ixotcp/ixotcpTargets\.cmake$' '/pkgconfig/ixotcp\.pc$')
runtime_files=('/bin/client$' '/bin/server$' '/bin/ixolab$' '/libexec/ixotcp/exchange_client$'
    '/libexec/ixotcp/exchange_server$' '/share/doc/ixotcp/README\.md$' '/share/doc/ixotcp/lab/delivered\.png$'
    '/share/ixotcp/wireshark/ixotcp\.lua$')
for f in "$src"/docs/*.md; do [ -f "$f" ] && runtime_files+=("/share/doc/ixotcp/$(basename "$f")\$"); done
if [ -d "$build/man" ] && compgen -G "$build/man/*.gz" >/dev/null; then
    for f in "$src"/man/*.scd; do
        page=$(basename "$f" .scd)
        runtime_files+=("/share/man/man${page##*.}/$page\\.gz\$")
    done
else
    echo "the man pages were not built (no scdoc; Debian: scdoc): not looked for"
fi

# The Debian packages name the programs ixotcp-client and ixotcp-server, their
# pages too; the build tree and cmake --install keep client and server.
debian_names() {  # PATTERN...: the same, as the packages name those files
    local p
    for p in "$@"; do
        sed -E 's#/(bin|man1)/(client|server)([.$\\])#/\1/ixotcp-\2\3#' <<<"$p"
    done
}
check_program_names() {  # LISTING PREFIX NAME...: these programs under PREFIX/bin, and no other of the pair
    local listing=$1 prefix=$2 name
    shift 2
    for name in client server ixotcp-client ixotcp-server; do
        if [[ " $* " == *" $name "* ]]; then
            grep -qx "$prefix/bin/$name" "$listing" || fail "no $prefix/bin/$name in $(basename "$listing")"
        elif grep -qx "$prefix/bin/$name" "$listing"; then
            fail "$(basename "$listing") installs $prefix/bin/$name"
        fi
    done
    echo "$(basename "$listing"): the programs are $*"
}

check_listing() {  # LISTING PATTERN...
    local listing=$1 p
    shift
    for p in "$@"; do
        grep -Eq -- "$p" "$listing" || fail "not in $(basename "$listing"): $p"
    done
    # The engine's internals are not part of the interface.
    if grep -Eq 'ixotcp_engine\.h|ixotcp_counters\.h' "$listing"; then fail "a private header was installed"; fi
    echo "$(basename "$listing"): $# expected files present, no private header"
}

# Every relative link of the installed README leads to an installed file.
check_readme_links() {
    local doc=$1/share/doc/ixotcp target n=0
    while read -r target; do
        [ -e "$doc/$target" ] || fail "the installed README links to $target, which is not installed"
        n=$((n + 1))
    done < <(grep -o '](\([^)#: ]*\))' "$doc/README.md" | sed 's/^](//; s/)$//')
    [ "$n" -gt 0 ] || fail "no link found in the installed README"
    echo "installed README: $n links, each to an installed file"
}

install_tree() {
    "$cmake" --install "$build" --prefix "$scratch/prefix" >/dev/null
    (cd "$scratch/prefix" && find . \( -type f -o -type l \) | sed 's|^\.||') >"$scratch/listing"
    check_listing "$scratch/listing" "${runtime_files[@]}" "${dev_files[@]}"
    check_program_names "$scratch/listing" "" client server
    check_readme_links "$scratch/prefix"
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
    [ -x "$lab" ] || fail "no ixolab in $1/bin: the lab is part of the install"
    unshare -n true 2>/dev/null || { echo "installed ixolab not run: no network namespace here"; return 0; }
    "$lab" run --count 5 --timeout 5000 --keep "$scratch/lab-run" >"$scratch/lab-run.log" 2>&1 ||
        { cat "$scratch/lab-run.log"; fail "the installed ixolab run failed"; }
    grep -q '^delivered  *5 ' "$scratch/lab-run.log" || { cat "$scratch/lab-run.log"; fail "the installed ixolab delivered other than 5"; }
    echo "installed ixolab ran an exchange with its programs from libexec"
}

# Both packages, as $scratch/deb/ixotcp.deb and $scratch/deb/libixotcp-dev.deb.
make_debs() {
    need dpkg-deb dpkg
    need dpkg-shlibdeps dpkg-dev
    "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/deb" >"$scratch/cpack.log" 2>&1 ||
        { cat "$scratch/cpack.log"; fail "cpack -G DEB failed"; }
    local pkg deb
    for pkg in ixotcp libixotcp-dev; do
        deb=$(find "$scratch/deb" -maxdepth 1 -name "${pkg}_*.deb")
        [ -n "$deb" ] && [ "$(wc -l <<<"$deb")" -eq 1 ] || fail "cpack made no single ${pkg}_*.deb"
        mv "$deb" "$scratch/deb/$pkg.deb"
    done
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
    make_debs
    triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || "$cxx" -print-multiarch)
    [ -n "$triplet" ] || fail "no multiarch triplet from dpkg-architecture or $cxx -print-multiarch"
    echo "packages made from $build, whose prefix is $(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")"
    for pkg in ixotcp libixotcp-dev; do
        dpkg-deb -c "$scratch/deb/$pkg.deb" | awk '{print $NF}' | sed 's|^\.||' >"$scratch/$pkg.files"
        check_listing "$scratch/$pkg.files" "/usr/share/doc/$pkg/copyright\$" "/usr/share/doc/$pkg/changelog\\.Debian\\.gz\$"
        [ "$(dpkg-deb -f "$scratch/deb/$pkg.deb" Package)" = "$pkg" ] || fail "$pkg.deb is not the package $pkg"
    done
    mapfile -t deb_runtime_files < <(debian_names "${runtime_files[@]}")
    check_listing "$scratch/ixotcp.files" "${deb_runtime_files[@]}"
    check_program_names "$scratch/ixotcp.files" /usr ixotcp-client ixotcp-server
    if grep -Eq '/man1/(client|server)\.1\.gz$' "$scratch/ixotcp.files"; then fail "a page under the old name"; fi
    # Under /usr, the library and its .pc file where Debian's multiarch puts them.
    check_listing "$scratch/libixotcp-dev.files" "${dev_files[@]}" '^/usr/include/ixotcp\.h$' \
        "^/usr/lib/$triplet/libixotcp\\.a\$" "^/usr/lib/$triplet/pkgconfig/ixotcp\\.pc\$" \
        "^/usr/lib/$triplet/cmake/ixotcp/ixotcpConfig\\.cmake\$"
    # Each file in one package only: the programs' package has no headers or library.
    if grep -Eq '^/usr/(include|lib)/' "$scratch/ixotcp.files"; then fail "ixotcp holds development files"; fi
    if grep -Eq '^/usr/(bin|libexec)/' "$scratch/libixotcp-dev.files"; then fail "libixotcp-dev holds programs"; fi
    depends=$(dpkg-deb -f "$scratch/deb/ixotcp.deb" Depends)
    for p in libc6 libstdc++6 libgcc-s1; do
        tr ',' '\n' <<<"$depends" | sed 's/(.*//; s/ //g' | grep -qxF "$p" || fail "Depends lacks $p: $depends"
    done
    echo "ixotcp Depends: $depends"
    dpkg -x "$scratch/deb/ixotcp.deb" "$scratch/root"
    dpkg -x "$scratch/deb/libixotcp-dev.deb" "$scratch/root"
    # The packaged lab names no path of the machine that built it.
    help=$("$scratch/root/usr/bin/ixolab" ladder --help)
    if grep -qF "$src" <<<"$help"; then fail "the packaged ixolab ladder --help names $src: $help"; fi
    grep -qF "$scratch/root/usr/share/ixotcp/wireshark/ixotcp.lua" <<<"$help" ||
        fail "the packaged ixolab ladder --help does not name its installed dissector: $help"
    for name in client server; do
        page=$scratch/root/usr/share/man/man1/ixotcp-$name.1.gz
        [ ! -e "$page" ] || zcat "$page" | grep -q "^\.TH \"ixotcp-$name\"" || fail "ixotcp-$name(1) is titled otherwise"
    done
    build_with_pkgconfig "$scratch/root/usr/lib/$triplet/pkgconfig" "$scratch/root/usr" "$scratch/ixoline-pc"
    build_with_cmake "$scratch/root/usr" "$scratch/ixoline-cmake"
    ;;
lintian)
    need lintian
    make_debs
    # Informational tags are shown, not judged; each kept tag is overridden in the package.
    status=0
    lintian --fail-on error,warning --display-info "$scratch/deb/ixotcp.deb" \
        "$scratch/deb/libixotcp-dev.deb" >"$scratch/lintian.log" 2>&1 || status=$?
    grep -v 'running with root privileges' "$scratch/lintian.log" || true
    [ "$status" -eq 0 ] || fail "lintian exited with $status"
    if grep -Eq '^[EW]: ' "$scratch/lintian.log"; then fail "lintian reported an error or a warning"; fi
    echo "lintian: no error and no warning on either package"
    ;;
*)
    echo "usage: package_test.sh cmake|pkgconfig|deb|lintian SRC BUILD" >&2
    exit 2
    ;;
esac
