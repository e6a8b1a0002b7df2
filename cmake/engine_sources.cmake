# The engine's source files, named once for the library, the benchmarks and the
# fuzz targets (which link the engine over a fake layer). Set IXOTCP_ROOT to the
# top of the source tree before including this file.
set(IXOTCP_ENGINE_SOURCES
    ${IXOTCP_ROOT}/src/engine/trace.cpp
    ${IXOTCP_ROOT}/src/engine/table.cpp
    ${IXOTCP_ROOT}/src/engine/passive.cpp
    ${IXOTCP_ROOT}/src/engine/active.cpp
    ${IXOTCP_ROOT}/src/engine/timer.cpp
    ${IXOTCP_ROOT}/src/engine/window.cpp
    ${IXOTCP_ROOT}/src/engine/sender.cpp
    ${IXOTCP_ROOT}/src/engine/receiver.cpp
    ${IXOTCP_ROOT}/src/ixotcp_counters.cpp
    ${IXOTCP_ROOT}/src/ixotcp_wire.cpp)

# The simulated layer under the engine: the socket, the loss rate and the channel.
set(IXOTCP_LAYER_SOURCES
    ${IXOTCP_ROOT}/src/api/ixotcp_core.cpp
    ${IXOTCP_ROOT}/src/api/ixotcp_channel.cpp)
