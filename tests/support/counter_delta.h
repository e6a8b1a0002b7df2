// Counters compared as a whole: a snapshot before, one after, and the expected
// change, with every field that differs named in the failure.
#ifndef IXOTCP_TESTS_COUNTER_DELTA_H
#define IXOTCP_TESTS_COUNTER_DELTA_H

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>

#include "ixotcp.h"
#include "report_counters.h"

inline ixo_tcp_counters counters_now() {
    ixo_tcp_counters c{};
    ixo_tcp_get_counters(&c);
    return c;
}

inline ixo_tcp_counters counters_since(const ixo_tcp_counters& before) {
    ixo_tcp_counters now = counters_now();
    ixo_tcp_counters d{};
    for (const report_counter& f : report_counters) d.*f.field = now.*f.field - before.*f.field;
    return d;
}

inline ::testing::AssertionResult same_counts(const ixo_tcp_counters& expected, const ixo_tcp_counters& actual) {
    ::testing::AssertionResult r = ::testing::AssertionSuccess();
    bool differ = false;
    for (const report_counter& f : report_counters) {
        if (expected.*f.field == actual.*f.field) continue;
        if (!differ) r = ::testing::AssertionFailure();
        differ = true;
        r << f.name << ": expected +" << expected.*f.field << ", got +" << actual.*f.field << "; ";
    }
    return r;
}

#endif
