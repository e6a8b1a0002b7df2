// The counters behind ixo_tcp_get_counters: one lock-free cell per field, bumped
// by the layer and the engine where the event happens.
#ifndef IXOTCP_COUNTERS_H
#define IXOTCP_COUNTERS_H

#include <cstdint>

enum ixo_counter : int {
    C_DATAGRAMS_SENT = 0,
    C_DATAGRAMS_DROPPED,
    C_DATAGRAMS_RECEIVED,
    C_DATAGRAMS_IGNORED,
    C_DATAGRAMS_SHORT,
    C_DATA_SENT,
    C_DATA_RESENT,
    C_ACKS_RIGHT,
    C_PDUS_WRONG,
    C_LOSSES_ACCEPTED,
    C_LOSSES_REFUSED,
    C_SYN_RESENT,
    C_FIN_RESENT,
    C_DATA_DELIVERED,
    C_DATA_DUPLICATES,
    C_PDUS_REJECTED,
    C_REPLIES_RESENT,
    C_DATA_GAPS,
    C_DATAGRAMS_DELAYED,
    C_DATAGRAMS_DUPLICATED,
    C_DATAGRAMS_CORRUPTED,
    C_ARRIVALS_DROPPED,
    C_ARRIVALS_DELAYED,
    C_ARRIVALS_DUPLICATED,
    C_ARRIVALS_CORRUPTED,
    C_WINDOW_PEAK,  // a largest value, moved by note_window_peak
    C_WINDOW_FULL_WAITS,
    C_DATA_WENT_BACK,
    C_ACKS_CUMULATIVE,
    C_FORWARDS_SENT,
    C_WINDOW_REFUSED,
    C_DATA_KEPT,
    C_FORWARD_MOVES,
    C_FORWARD_REFUSED,
    C_DATA_BEYOND_WINDOW,
    C_COUNTERS,  // number of counters
};

void count_event(ixo_counter c, uint64_t n = 1);

// Level 6's timer: one RTT sample taken; the RTO took this value (µs).
void count_rtt_sample();
// Level 7: this many messages are in flight now.
void note_window_peak(uint64_t in_flight);
void note_rto(uint64_t rto_us);

#endif
