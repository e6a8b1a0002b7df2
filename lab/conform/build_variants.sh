#!/usr/bin/env bash
# Builds variants of this project's client and server, in parallel: each from a
# copy of src/, include/ and cmake/ with the timeout patch (timeout.mutant at
# the given value) and, for a mutant, its own patch (mutants/NAME.mutant);
# "self" takes no patch but the timeout's. Each variant's programs end up in
# OUT/NAME/bin.
#
#   build_variants.sh MUTATE SOURCE_DIR OUT TIMEOUT_US JOBS NAME...   (JOBS 0: one per processor)
set -euo pipefail

usage() {
    sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'
}
case "${1:-}" in -h|--help) usage; exit 0 ;; esac
[ $# -ge 6 ] || { usage >&2; exit 2; }
mutate=$1 src=$2 out=$3 timeout=$4 jobs=$5
[ "$jobs" -gt 0 ] || jobs=$(nproc)
shift 5
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"

build_one() {
    local name=$1 dir=$out/$1
    rm -rf "$dir"
    mkdir -p "$dir"
    cp -r "$src/src" "$src/include" "$src/cmake" "$dir/"
    # Only the library and the two programs, built the way the project builds them.
    cat > "$dir/CMakeLists.txt" <<'EOF_CMAKE'
cmake_minimum_required(VERSION 3.25)
project(ixotcp_variant LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/../bin)
find_package(Threads REQUIRED)
set(IXOTCP_ROOT ${PROJECT_SOURCE_DIR})
include(cmake/engine_sources.cmake)
file(GLOB layer_sources ${PROJECT_SOURCE_DIR}/src/api/*.cpp)
add_library(ixotcp STATIC ${layer_sources} ${IXOTCP_ENGINE_SOURCES})
target_include_directories(ixotcp PUBLIC include PRIVATE src)
target_link_libraries(ixotcp PUBLIC Threads::Threads m)
foreach(p client server)
  add_executable(${p} src/apps/${p}.cpp)
  target_link_libraries(${p} PRIVATE ixotcp)
endforeach()
EOF_CMAKE
    "$mutate" --timeout "$timeout" "$here/timeout.mutant" "$dir" || return 1
    if [ "$name" != self ]; then
        "$mutate" "$here/mutants/$name.mutant" "$dir" || return 1
    fi
    cmake -S "$dir" -B "$dir/build" -DCMAKE_CXX_FLAGS=-O0 >"$dir/build.log" 2>&1 &&
        cmake --build "$dir/build" -j 1 >>"$dir/build.log" 2>&1 || {
        echo "build_variants.sh: $name did not build:" >&2
        tail -20 "$dir/build.log" >&2
        return 1
    }
}

status=0
running=0
for name in "$@"; do
    build_one "$name" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait -n || status=1
        running=$((running - 1))
    fi
done
while [ "$running" -gt 0 ]; do
    wait -n || status=1
    running=$((running - 1))
done
exit $status
