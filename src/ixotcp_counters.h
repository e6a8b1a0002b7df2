// The counters behind ixo_tcp_get_counters: one lock-free cell per field, bumped
// by the layer and the engine where the event happens.
#ifndef IXOTCP_COUNTERS_H
#define IXOTCP_COUNTERS_H

#include <cstdint>

#include "ixotcp.h"

enum ixo_counter : int {
#define IXO_COUNTER_ID(field, id) id,
    IXO_COUNTERS(IXO_COUNTER_ID)
#undef IXO_COUNTER_ID
    C_COUNTERS,  // number of counters
};

void count_event(ixo_counter c, uint64_t n = 1);

// Level 6's timer: one RTT sample taken; the RTO took this value (µs).
void count_rtt_sample();
// Level 7: this many messages are in flight now.
void note_window_peak(uint64_t in_flight);
void note_rto(uint64_t rto_us);

#endif
