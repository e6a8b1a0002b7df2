// Every counter of ixo_tcp_counters by the name the reports give it, in the
// struct's order: the exchange programs' reports, the scenarios' expectations
// and the tests' counter checks all name them so.
#ifndef IXOTCP_LAB_REPORT_COUNTERS_H
#define IXOTCP_LAB_REPORT_COUNTERS_H

#include <cstdint>

#include "ixotcp.h"

struct report_counter {
    const char* name;
    uint64_t ixo_tcp_counters::*field;
};

inline constexpr report_counter report_counters[] = {
    {"datagrams_sent", &ixo_tcp_counters::datagrams_sent},
    {"datagrams_dropped", &ixo_tcp_counters::datagrams_dropped},
    {"datagrams_received", &ixo_tcp_counters::datagrams_received},
    {"datagrams_ignored", &ixo_tcp_counters::datagrams_ignored},
    {"datagrams_short", &ixo_tcp_counters::datagrams_short},
    {"data_sent", &ixo_tcp_counters::data_sent},
    {"data_resent", &ixo_tcp_counters::data_resent},
    {"acks_right", &ixo_tcp_counters::acks_right},
    {"pdus_wrong", &ixo_tcp_counters::pdus_wrong},
    {"losses_accepted", &ixo_tcp_counters::losses_accepted},
    {"losses_refused", &ixo_tcp_counters::losses_refused},
    {"syn_resent", &ixo_tcp_counters::syn_resent},
    {"fin_resent", &ixo_tcp_counters::fin_resent},
    {"data_delivered", &ixo_tcp_counters::data_delivered},
    {"data_duplicates", &ixo_tcp_counters::data_duplicates},
    {"pdus_rejected", &ixo_tcp_counters::pdus_rejected},
    {"replies_resent", &ixo_tcp_counters::replies_resent},
    {"data_gaps", &ixo_tcp_counters::data_gaps},
    {"datagrams_delayed", &ixo_tcp_counters::datagrams_delayed},
    {"datagrams_duplicated", &ixo_tcp_counters::datagrams_duplicated},
    {"datagrams_corrupted", &ixo_tcp_counters::datagrams_corrupted},
    {"arrivals_dropped", &ixo_tcp_counters::arrivals_dropped},
    {"arrivals_delayed", &ixo_tcp_counters::arrivals_delayed},
    {"arrivals_duplicated", &ixo_tcp_counters::arrivals_duplicated},
    {"arrivals_corrupted", &ixo_tcp_counters::arrivals_corrupted},
    {"window_peak", &ixo_tcp_counters::window_peak},
    {"window_full_waits", &ixo_tcp_counters::window_full_waits},
    {"data_went_back", &ixo_tcp_counters::data_went_back},
    {"acks_cumulative", &ixo_tcp_counters::acks_cumulative},
    {"forwards_sent", &ixo_tcp_counters::forwards_sent},
    {"window_refused", &ixo_tcp_counters::window_refused},
    {"data_kept", &ixo_tcp_counters::data_kept},
    {"forward_moves", &ixo_tcp_counters::forward_moves},
    {"forward_refused", &ixo_tcp_counters::forward_refused},
    {"data_beyond_window", &ixo_tcp_counters::data_beyond_window},
};
static_assert(sizeof report_counters / sizeof report_counters[0] * sizeof(uint64_t) == sizeof(ixo_tcp_counters),
              "every counter has its name");

#endif
