/*
 * Keeps process-wide event counts, the window peak and RTO figures in atomics that any thread may
 * update without a lock. Relaxed ordering makes each update atomic but orders nothing between
 * cells, so a getter called during traffic may return values from slightly different moments.
 */
#include "ixotcp_counters.h"

#include <atomic>

#include "ixotcp.h"

namespace {

std::atomic<uint64_t> cells[C_COUNTERS];
std::atomic<uint64_t> rtt_samples{0};
std::atomic<uint64_t> rto_last{0};
std::atomic<uint64_t> rto_min{0};  // 0: no RTO yet
std::atomic<uint64_t> rto_max{0};

// Moves cell to v while better(v, cell), from any thread.
template <typename Better>
void keep_extreme(std::atomic<uint64_t>& cell, uint64_t v, Better better) {
    uint64_t seen = cell.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so better is asked again and a more extreme value from
    // another thread is kept.
    while (better(v, seen) && !cell.compare_exchange_weak(seen, v, std::memory_order_relaxed)) {
    }
}

// Catches a field missing from IXO_COUNTERS, which the getter would leave unwritten.
static_assert(sizeof(ixo_tcp_counters) == C_COUNTERS * sizeof(uint64_t), "one counter per field");

}  // namespace

void count_event(ixo_counter c, uint64_t n) { cells[c].fetch_add(n, std::memory_order_relaxed); }

void ixo_tcp_get_counters(ixo_tcp_counters* out) {
    // The same list generates the enum, so f[i] and cells[i] match.
    uint64_t* f[C_COUNTERS] = {
#define IXO_COUNTER_CELL(field, id) &out->field,
        IXO_COUNTERS(IXO_COUNTER_CELL)
#undef IXO_COUNTER_CELL
    };
    for (int i = 0; i < C_COUNTERS; i++) *f[i] = cells[i].load(std::memory_order_relaxed);
}

void note_window_peak(uint64_t in_flight) {
    keep_extreme(cells[C_WINDOW_PEAK], in_flight, [](uint64_t v, uint64_t seen) { return v > seen; });
}

void count_rtt_sample() { rtt_samples.fetch_add(1, std::memory_order_relaxed); }

void note_rto(uint64_t rto_us) {
    rto_last.store(rto_us, std::memory_order_relaxed);
    // The first RTO replaces the initial 0; after 300 then 200, min is 200 and max 300.
    keep_extreme(rto_min, rto_us, [](uint64_t v, uint64_t seen) { return seen == 0 || v < seen; });
    keep_extreme(rto_max, rto_us, [](uint64_t v, uint64_t seen) { return v > seen; });
}

void ixo_tcp_get_rtt_counters(ixo_tcp_rtt_counters* out) {
    out->rtt_samples = rtt_samples.load(std::memory_order_relaxed);
    out->rto_last_us = rto_last.load(std::memory_order_relaxed);
    out->rto_min_us = rto_min.load(std::memory_order_relaxed);
    out->rto_max_us = rto_max.load(std::memory_order_relaxed);
}
