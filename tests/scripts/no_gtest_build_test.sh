#!/usr/bin/env bash
# The programs build where GoogleTest is missing (and libcrypto, which only the
# lab needs: a fresh machine has neither), and asking for the tests there stops
# at configure time with one message that says what to install.
#   tests/scripts/no_gtest_build_test.sh SOURCE_DIR WORK_DIR [CXX]
set -uo pipefail
src=$1 work=$2 cxx=${3:-g++}
hide=(-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON "-DCMAKE_CXX_COMPILER=$cxx")
rm -rf "$work"
mkdir -p "$work"
failed=0
fail() { echo "FAIL: $*"; failed=1; }

if ! cmake -S "$src" -B "$work/off" -DIXOTCP_TESTS=OFF "${hide[@]}" -DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON \
    >"$work/off.log" 2>&1; then
    cat "$work/off.log"
    fail "configuring with -DIXOTCP_TESTS=OFF and GoogleTest hidden failed"
elif ! cmake --build "$work/off" -j 2 --target client server >>"$work/off.log" 2>&1; then
    tail -n 40 "$work/off.log"
    fail "building client and server without GoogleTest failed"
else
    for p in client server; do
        [ -x "$work/off/bin/$p" ] || fail "no $work/off/bin/$p after the build"
    done
fi

if cmake -S "$src" -B "$work/on" -DIXOTCP_TESTS=ON "${hide[@]}" >"$work/on.log" 2>&1; then
    fail "configuring with -DIXOTCP_TESTS=ON and GoogleTest hidden succeeded"
else
    # CMake wraps its messages: compare with the blanks folded.
    said=$(tr -s ' \n' '  ' <"$work/on.log")
    want="IXOTCP_TESTS is ON but GoogleTest was not found: install libgtest-dev"
    [[ "$said" == *"$want"* && "$said" == *"-DIXOTCP_TESTS=OFF"* ]] ||
        fail "the configure error does not say what to install: $(cat "$work/on.log")"
    errors=$(grep -c '^CMake Error' "$work/on.log")
    [ "$errors" -eq 1 ] || fail "$errors CMake errors, not one: $(cat "$work/on.log")"
fi

[ "$failed" -eq 0 ] && echo "client and server build without GoogleTest; tests ON without it stops with one clear message"
exit "$failed"
