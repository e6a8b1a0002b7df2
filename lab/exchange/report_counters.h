// Every counter of ixo_tcp_counters by the name the reports give it, in the
// struct's order: the exchange programs' reports, the scenarios' expectations
// and the tests' counter checks all name them so.
#ifndef IXOTCP_LAB_REPORT_COUNTERS_H
#define IXOTCP_LAB_REPORT_COUNTERS_H

#include <cstdint>

#include "ixotcp.h"

// Pairs each counter's printed name with a pointer to its member, so that one loop over the table
// can handle every counter without naming a field. For a counters struct c and an entry e,
// c.*e.field is the value and e.name its label. The table is constant and holds no values itself.
struct report_counter {
    const char* name;
    // Accepts uint64_t members only, which the size check after the table relies on.
    uint64_t ixo_tcp_counters::*field;
};

inline constexpr report_counter report_counters[] = {
#define IXO_REPORT_COUNTER(field, id) {#field, &ixo_tcp_counters::field},
    IXO_COUNTERS(IXO_REPORT_COUNTER)
#undef IXO_REPORT_COUNTER
};
// 25 entries of 8 bytes make 200, so a counter added to the struct alone stops the build. Only
// sizes are compared: names and order are kept by hand.
static_assert(sizeof report_counters / sizeof report_counters[0] * sizeof(uint64_t) == sizeof(ixo_tcp_counters),
              "every counter has its name");

#endif
