// Level 6's time per message: a chain over (window, doublings), see timing.h.
#include "timing.h"

#include <cmath>
#include <map>
#include <utility>
#include <vector>
#include <algorithm>

#include "ixotcp_wire.h"

namespace {

constexpr unsigned window_mask = (1u << IXO_WINDOW) - 1;  // the outcomes, newest in bit 0

int ones(unsigned w) { return __builtin_popcount(w & window_mask); }

}  // namespace

bool timing_gives_up(unsigned window) { return ones(window) >= 9; }

namespace {

using state = std::pair<unsigned, int>;  // window, doublings

struct move {
    size_t from, to;
    double prob;
    double r1, r2;  // the message's time: mean and second moment, given this move
};

struct moments {
    long double p = 0;   // P(state)
    long double m1 = 0;  // E[T 1{state}], T the time so far (µs)
    long double m2 = 0;  // E[T^2 1{state}]
};

// Every state reachable from the start, and every move between them.
struct timing_chain {
    std::map<state, size_t> index;
    std::vector<move> moves;
};

timing_chain build(double s, const adaptive_timer& timer) {
    const double R = timer.rtt_us, C = timer.ceiling_us;
    // RTO after j doublings, and K, the first j at the ceiling.
    int K = 0;
    while (timer.base_rto_us * std::ldexp(1.0, K) < C) K++;
    auto rto = [&](int j) { return std::fmin(timer.base_rto_us * std::ldexp(1.0, j), C); };

    timing_chain c;
    std::vector<state> todo{{0u, 0}};
    c.index[todo[0]] = 0;
    auto add = [&](size_t from, state to, double prob, double r1, double r2) {
        if (prob <= 0) return;
        auto [it, fresh] = c.index.emplace(to, c.index.size());
        if (fresh) todo.push_back(to);
        c.moves.push_back({from, it->second, prob, r1, r2});
    };
    for (size_t i = 0; i < todo.size(); i++) {
        const auto [w, k] = todo[i];
        const size_t from = c.index[todo[i]];
        const unsigned acked = ((w << 1) | 1u) & window_mask, lost = (w << 1) & window_mask;
        add(from, {acked, 0}, s, R, R * R);  // acknowledged at the first try: a clean sample
        if (timing_gives_up(w)) {            // one try only: given up, with no re-send
            add(from, {lost, k}, 1 - s, rto(k), rto(k) * rto(k));
            continue;
        }
        // Re-sent until acknowledged: f >= 1 failed tries first, f geometric.
        const int tail = K - k > 1 ? K - k : 1;  // from f = tail on, every further wait is at the ceiling
        double waited = 0, reach = 1 - s;         // the sum of the f failed waits; P(at least f failures)
        for (int f = 1; f < tail; f++) {
            waited += rto(k + f - 1);
            const double t = R + waited;
            add(from, {acked, k + f}, reach * s, t, t * t);
            reach *= 1 - s;
        }
        waited += rto(k + tail - 1);
        // f = tail + n, n >= 0 geometric: n more waits of C each.
        const double a = R + waited, en = (1 - s) / s, en2 = (1 - s) * (2 - s) / (s * s);
        add(from, {acked, K}, reach, a + C * en, a * a + 2 * a * C * en + C * C * en2);
    }
    return c;
}

}  // namespace

bool model_outcomes_level6(double loss, int count, model_result* out) {
    if (!model_compute(5, loss, count, out)) return false;
    out->level = 6;
    return true;
}

bool model_time_adaptive(double loss, int count, const adaptive_timer& timer, model_figure* us_per_message) {
    if (us_per_message == nullptr || !(loss >= 0 && loss < 1) || count < 0 || !(timer.rtt_us >= 0) ||
        !(timer.base_rto_us > 0) || !(timer.ceiling_us >= timer.base_rto_us) || !std::isfinite(timer.ceiling_us))
        return false;
    *us_per_message = model_figure{};
    if (count == 0) return true;
    const timing_chain c = build((1 - loss) * (1 - loss), timer);
    std::vector<moments> row(c.index.size()), next(c.index.size());
    row[0].p = 1;
    for (int step = 0; step < count; step++) {
        std::fill(next.begin(), next.end(), moments{});
        for (const move& mv : c.moves) {
            const moments& f = row[mv.from];
            if (f.p == 0) continue;
            moments& t = next[mv.to];
            const long double pr = mv.prob;
            t.p += pr * f.p;
            t.m1 += pr * (f.m1 + mv.r1 * f.p);
            t.m2 += pr * (f.m2 + 2 * mv.r1 * f.m1 + mv.r2 * f.p);
        }
        row.swap(next);
    }
    long double mean = 0, second = 0;
    for (const moments& m : row) {
        mean += m.m1;
        second += m.m2;
    }
    // Below the rounding of the two sums, the spread is none (no loss: every try succeeds).
    long double var = second - mean * mean;
    if (var <= 1e-12L * mean * mean) var = 0;
    us_per_message->mean = static_cast<double>(mean / count);
    us_per_message->sd = var > 0 ? static_cast<double>(std::sqrt(var) / count) : 0;
    return true;
}
