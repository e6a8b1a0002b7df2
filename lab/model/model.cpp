// The exact model: a Markov chain over (outcome window, receiver ahead),
// iterated message by message, carrying per state the probability and the
// first two moments of every counter. See docs/lab.md, "The model".
#include "model.h"

#include <array>
#include <bit>
#include <cmath>
#include <initializer_list>
#include <random>
#include <vector>

namespace {

// The counters the chain rewards per message. Sends (and so wait cycles) are
// geometric within a retried message; the others are 0 or 1.
enum { C_DELIVERED, C_GIVEN_UP, C_GIVEN_UP_DELIVERED, C_SILENT, C_SENDS, C_COUNT };

constexpr unsigned window_mask = 0x3FF;  // ten outcomes, newest in bit 0

struct transition {
    int from = 0, to = 0;
    double prob = 0;
    std::array<double, C_COUNT> r1{};  // the reward's mean
    std::array<double, C_COUNT> r2{};  // and its second moment
    bool undelivered = false;          // level 5: a gap pending until a later delivery
};

struct chain {
    int states = 0;
    std::vector<transition> moves;
};

// State key: the window in its low ten bits, the receiver-ahead bit above.
int key_of(unsigned window, int ahead) { return static_cast<int>(window | (static_cast<unsigned>(ahead) << 10)); }

// Every state reachable from the one after connect (ten 0s, aligned), by search.
chain build_chain(int level, double p) {
    const double q = 1 - p;
    const double ok = q * q;  // a try succeeds: data and ACK both through
    std::vector<int> index(2048, -1);
    std::vector<int> order;
    chain c;
    auto visit = [&](int key) {
        if (index[static_cast<size_t>(key)] < 0) {
            index[static_cast<size_t>(key)] = c.states++;
            order.push_back(key);
        }
        return index[static_cast<size_t>(key)];
    };
    visit(key_of(0, 0));
    for (size_t k = 0; k < order.size(); k++) {
        const unsigned window = static_cast<unsigned>(order[k]) & window_mask;
        const int ahead = order[k] >> 10;
        const int from = static_cast<int>(k);
        auto shift = [&](unsigned outcome) { return level == 2 ? 0u : ((window << 1) | outcome) & window_mask; };
        auto add = [&](unsigned next_window, int next_ahead, double prob) -> transition& {
            transition t;
            t.from = from;
            t.prob = prob;
            t.to = -1;
            c.moves.push_back(t);
            // Visiting may grow `order`, not `moves`: the reference stays good.
            c.moves.back().to = visit(key_of(next_window, next_ahead));
            return c.moves.back();
        };
        // An acknowledged message: delivered when aligned, silently lost when
        // the receiver had run ahead (it takes the data for a duplicate).
        auto acked = [&](transition& t) {
            t.r1[ahead ? C_SILENT : C_DELIVERED] = t.r2[ahead ? C_SILENT : C_DELIVERED] = 1;
        };
        const bool may_give_up = level >= 3 && std::popcount(window) > 8;
        if (!may_give_up) {
            // Re-sent until acknowledged: tries are geometric with success q^2.
            transition& t = add(shift(1), 0, 1);
            acked(t);
            t.r1[C_SENDS] = 1 / ok;
            t.r2[C_SENDS] = (2 - ok) / (ok * ok);
            continue;
        }
        // Given up at the first failed try: one send whatever happens.
        if (ok > 0) {
            transition& t = add(shift(1), 0, ok);
            acked(t);
            t.r1[C_SENDS] = t.r2[C_SENDS] = 1;
        }
        if (q * p > 0) {
            // The data arrived, its ACK did not. At levels 3-4 an aligned
            // receiver has delivered it and flipped its bit (now ahead); an
            // ahead one dropped it as a duplicate. At level 5 it is delivered.
            const bool delivered = level == 5 || !ahead;
            transition& t = add(shift(0), level == 5 ? 0 : 1, q * p);
            t.r1[C_GIVEN_UP] = t.r2[C_GIVEN_UP] = 1;
            if (delivered)
                for (int x : {C_DELIVERED, C_GIVEN_UP_DELIVERED}) t.r1[x] = t.r2[x] = 1;
            t.r1[C_SENDS] = t.r2[C_SENDS] = 1;
            t.undelivered = !delivered;
        }
        if (p > 0) {
            transition& t = add(shift(0), ahead, p);
            t.r1[C_GIVEN_UP] = t.r2[C_GIVEN_UP] = 1;
            t.r1[C_SENDS] = t.r2[C_SENDS] = 1;
            t.undelivered = true;
        }
    }
    return c;
}

// The counters two by two, so that one instruction serves two of them.
typedef double v2 __attribute__((vector_size(16)));
constexpr size_t V_COUNT = (C_COUNT + 1) / 2;

// One row per state s: its probability m(s); for each counter X, centred on
// its running mean M (the sum of the per-message means so far), E[(X-M) 1{s}]
// in a and E[(X-M)^2 1{s}] in b; and at level 5, with G the gaps reported so
// far and P the given-up-without-data messages since the last delivery,
// E[G 1{s}], E[G^2 1{s}], E[P 1{s}], E[P^2 1{s}] and E[GP 1{s}] in g.
// Centring keeps a variance exact to rounding even when it is tiny beside the
// mean squared.
struct state_row {
    v2 a[V_COUNT] = {};
    v2 b[V_COUNT] = {};
    double m = 0;
    double g[5] = {};
};
enum { G, GG, P, PP, GP };

struct weighted {
    size_t from, to;
    double pr;
    v2 k1[V_COUNT], k2[V_COUNT];  // pr times the reward's first and second moments
    bool undelivered;
};

model_figure figure(double mean, double variance) {
    model_figure f;
    f.mean = mean;
    f.sd = variance > 0 ? std::sqrt(variance) : 0;
    return f;
}

}  // namespace

bool model_compute(int level, double loss, int count, model_result* out) {
    if (out == nullptr || level < 2 || level > 5 || count < 0 || !(loss >= 0 && loss <= 1)) return false;
    if (loss == 1 && count > 0) return false;
    model_result r;
    r.level = level;
    r.loss = loss;
    r.count = count;
    if (count == 0) {
        *out = r;
        return true;
    }

    const chain c = build_chain(level, loss);
    const size_t n = static_cast<size_t>(c.states);
    std::vector<weighted> moves;
    for (const transition& t : c.moves) {
        weighted w{static_cast<size_t>(t.from), static_cast<size_t>(t.to), t.prob, {}, {}, t.undelivered};
        for (size_t x = 0; x < C_COUNT; x++) {
            w.k1[x / 2][x % 2] = t.prob * t.r1[x];
            w.k2[x / 2][x % 2] = t.prob * t.r2[x];
        }
        moves.push_back(w);
    }
    const bool gaps = level == 5;
    std::vector<state_row> row(n), next(n);
    row[0].m = 1;
    std::array<double, C_COUNT> mean{};
    for (int step = 0; step < count; step++) {
        std::fill(next.begin(), next.end(), state_row{});
        for (const weighted& w : moves) {
            const state_row& f = row[w.from];
            state_row& t = next[w.to];
            const double pr = w.pr, mf = f.m;
            if (mf == 0) continue;  // a state not yet (or no longer) reached: its whole row is 0
            const v2 pr2 = {pr, pr}, mf2 = {mf, mf};
            // X + R, R this message's reward: E[(X+R) 1] and E[(X+R)^2 1].
            for (size_t i = 0; i < V_COUNT; i++) {
                t.a[i] += pr2 * f.a[i] + w.k1[i] * mf2;
                t.b[i] += pr2 * f.b[i] + 2 * w.k1[i] * f.a[i] + w.k2[i] * mf2;
            }
            t.m += pr * mf;
            if (!gaps) continue;
            if (w.undelivered) {  // P grows by one
                t.g[G] += pr * f.g[G];
                t.g[GG] += pr * f.g[GG];
                t.g[P] += pr * (f.g[P] + mf);
                t.g[PP] += pr * (f.g[PP] + 2 * f.g[P] + mf);
                t.g[GP] += pr * (f.g[GP] + f.g[G]);
            } else {  // delivered: the pending ones become gaps, P is 0 again
                t.g[G] += pr * (f.g[G] + f.g[P]);
                t.g[GG] += pr * (f.g[GG] + 2 * f.g[GP] + f.g[PP]);
            }
        }
        // This message's mean reward d: X was centred, so E[X+R] is all of it.
        // Then centre again, on M + d.
        v2 d[V_COUNT] = {};
        for (const state_row& t : next)
            for (size_t i = 0; i < V_COUNT; i++) d[i] += t.a[i];
        for (state_row& t : next) {
            const v2 m2 = {t.m, t.m};
            for (size_t i = 0; i < V_COUNT; i++) {
                t.b[i] += d[i] * (d[i] * m2 - 2 * t.a[i]);
                t.a[i] -= d[i] * m2;
            }
        }
        row.swap(next);
        for (size_t x = 0; x < C_COUNT; x++) mean[x] += d[x / 2][x % 2];
    }

    state_row sum{};
    for (const state_row& t : row) {
        for (size_t i = 0; i < V_COUNT; i++) sum.b[i] += t.b[i];
        for (size_t i = 0; i < 5; i++) sum.g[i] += t.g[i];
    }
    auto counter = [&](size_t x) { return figure(mean[x], sum.b[x / 2][x % 2]); };
    r.delivered = counter(C_DELIVERED);
    r.given_up = counter(C_GIVEN_UP);
    r.given_up_delivered = counter(C_GIVEN_UP_DELIVERED);
    r.silent = counter(C_SILENT);
    r.sends = counter(C_SENDS);
    r.cycles = r.sends;  // no datagram is late: every try takes exactly one wait cycle
    if (gaps) {
        r.gaps = figure(sum.g[G], sum.g[GG] - sum.g[G] * sum.g[G]);
        r.trailing = figure(sum.g[P], sum.g[PP] - sum.g[P] * sum.g[P]);
    }
    *out = r;
    return true;
}

// The rules themselves, not the chain: the sender's window and sequence
// number, the receiver's expected number, one draw per datagram.
rules_run simulate_rules(int level, double loss, int count, uint64_t seed) {
    rules_run run;
    model_result check;  // the same arguments as the model, refused alike
    if (!model_compute(level, loss, count < 0 ? -1 : 0, &check) || (loss == 1 && count > 0)) return run;
    std::mt19937_64 client(seed), server(seed ^ 0x9E3779B97F4A7C15ull);
    auto dropped = [loss](std::mt19937_64& g) { return static_cast<double>(g() >> 11) * 0x1.0p-53 < loss; };

    signed char window[10] = {0};  // reset at connect: ten 0s
    int last_index = 0;
    auto record = [&](signed char v) {
        last_index = (last_index + 1) % 10;
        window[last_index] = v;
    };
    auto accept_loss = [&] {
        int sum = 0;
        for (signed char v : window) sum += v;
        return sum > 8;
    };
    uint32_t seq_loc = 0;   // sender: the number of the message in flight (one bit below level 5)
    uint32_t expected = 0;  // receiver: the number it expects next
    std::vector<char> delivered(static_cast<size_t>(count), 0);
    int last_delivered = -1;

    for (int i = 0; i < count; i++) {
        bool acked = false;
        for (;;) {
            run.sends++;
            run.cycles++;
            bool ack_back = false;
            if (!dropped(client)) {
                bool fresh;
                if (level == 5) {
                    const uint32_t ahead_by = seq_loc - expected;
                    fresh = ahead_by < 0x80000000u;
                    if (fresh) {
                        run.gaps += static_cast<int>(ahead_by);
                        expected = seq_loc + 1;
                    }
                } else {
                    fresh = seq_loc == expected;
                    if (fresh) expected = (expected + 1) % 2;
                }
                if (fresh) {
                    delivered[static_cast<size_t>(i)] = 1;
                    last_delivered = i;
                }
                ack_back = !dropped(server);  // the ACK carries the PDU's own number
            }
            if (ack_back) {  // the right ACK: no datagram is late, so it is this try's
                acked = true;
                if (level >= 3) record(1);
                break;
            }
            if (level >= 3 && accept_loss()) {
                record(0);
                break;
            }
        }
        if (acked || level == 5) seq_loc = level == 5 ? seq_loc + 1 : (seq_loc + 1) % 2;
        const bool got = delivered[static_cast<size_t>(i)] != 0;
        if (!acked) {
            run.given_up++;
            if (got) run.given_up_delivered++;
        } else if (!got) {
            run.silent++;
        }
        run.delivered += got;
    }
    if (level == 5) run.trailing = count - 1 - last_delivered;  // all given up without data
    run.finished = true;
    return run;
}
