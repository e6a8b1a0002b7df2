// Counters compared as a whole: a snapshot before, one after, and the expected
// change, with every field that differs named in the failure.
#ifndef IXOTCP_TESTS_COUNTER_DELTA_H
#define IXOTCP_TESTS_COUNTER_DELTA_H

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>

#include "ixotcp.h"

struct counter_field {
    const char* name;
    uint64_t ixo_tcp_counters::*field;
};

inline constexpr counter_field COUNTER_FIELDS[] = {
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
};
static_assert(sizeof COUNTER_FIELDS / sizeof COUNTER_FIELDS[0] * sizeof(uint64_t) == sizeof(ixo_tcp_counters),
              "every counter is listed");

inline ixo_tcp_counters counters_now() {
    ixo_tcp_counters c{};
    ixo_tcp_get_counters(&c);
    return c;
}

inline ixo_tcp_counters counters_since(const ixo_tcp_counters& before) {
    ixo_tcp_counters now = counters_now();
    ixo_tcp_counters d{};
    for (const counter_field& f : COUNTER_FIELDS) d.*f.field = now.*f.field - before.*f.field;
    return d;
}

inline ::testing::AssertionResult same_counts(const ixo_tcp_counters& expected, const ixo_tcp_counters& actual) {
    ::testing::AssertionResult r = ::testing::AssertionSuccess();
    bool differ = false;
    for (const counter_field& f : COUNTER_FIELDS) {
        if (expected.*f.field == actual.*f.field) continue;
        if (!differ) r = ::testing::AssertionFailure();
        differ = true;
        r << f.name << ": expected +" << expected.*f.field << ", got +" << actual.*f.field << "; ";
    }
    return r;
}

#endif
