#include "ixotcp_counters.h"

#include <atomic>

#include "ixotcp.h"

namespace {

std::atomic<uint64_t> cells[C_COUNTERS];

static_assert(sizeof(ixo_tcp_counters) == C_COUNTERS * sizeof(uint64_t), "one counter per field");

}  // namespace

void count_event(ixo_counter c, uint64_t n) { cells[c].fetch_add(n, std::memory_order_relaxed); }

void ixo_tcp_get_counters(ixo_tcp_counters* out) {
    uint64_t* f[C_COUNTERS] = {
        &out->datagrams_sent, &out->datagrams_dropped, &out->datagrams_received, &out->datagrams_ignored,
        &out->datagrams_short, &out->data_sent, &out->data_resent, &out->acks_right, &out->pdus_wrong,
        &out->losses_accepted, &out->losses_refused, &out->syn_resent, &out->fin_resent, &out->data_delivered,
        &out->data_duplicates, &out->pdus_rejected, &out->replies_resent, &out->data_gaps,
    };
    for (int i = 0; i < C_COUNTERS; i++) *f[i] = cells[i].load(std::memory_order_relaxed);
}
