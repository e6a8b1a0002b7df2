// A stand-in for the simulated layer under the dispatcher fuzz target: nothing
// goes on the wire; each send and each queued payload is checked and kept.
#ifndef IXOTCP_FUZZ_FAKE_CORE_H
#define IXOTCP_FUZZ_FAKE_CORE_H

#include <cstdint>
#include <vector>

#include "ixotcp.h"

struct captured_send {
    std::vector<uint8_t> bytes;  // the datagram as the layer would have sent it
    ixo_tcp_header header;
    bool from_dispatcher;        // false: a resender thread sent it
};

[[noreturn]] void fake_fail(const char* what);

// The thread that runs the dispatcher marks itself, so its sends tell apart from the resenders'.
void fake_set_dispatcher_thread(bool on);

// What was captured since the last take, in order.
std::vector<captured_send> fake_take_sends();
std::vector<std::vector<uint8_t>> fake_take_queued();

#endif
