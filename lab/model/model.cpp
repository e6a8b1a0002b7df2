// The exact model: a Markov chain over (outcome window, receiver ahead),
// iterated message by message, carrying per state the probability and the
// first two moments of every counter. See docs/lab.md, "The model".
#include "model.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <initializer_list>
#include <vector>

#include "ixotcp_wire.h"

bool model_gives_up(unsigned window) { return std::popcount(window & ((1u << IXO_WINDOW) - 1)) > 8; }

namespace {

// The counters the chain rewards per message. Sends (and so wait cycles) are
// geometric within a retried message; the others are 0 or 1.
enum { C_DELIVERED, C_GIVEN_UP, C_GIVEN_UP_DELIVERED, C_SILENT, C_SENDS, C_COUNT };

constexpr unsigned window_mask = (1u << IXO_WINDOW) - 1;  // the outcomes, newest in bit 0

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

// One direction's loss as a chain of at most two states: good (0) and bad (1).
struct loss_states {
    int n = 1;
    double loss[2] = {0, 0};
    double move[2][2] = {{1, 0}, {0, 1}};  // state after a datagram, from the state it was sent in
    double start[2] = {1, 0};              // the stationary distribution
};

loss_states states_of(const model_direction& d) {
    loss_states s;
    if (!d.burst) {
        s.loss[0] = d.loss;
        return s;
    }
    s.n = 2;
    s.loss[0] = 1 - (1 - d.loss) * (1 - d.loss_good);
    s.loss[1] = 1 - (1 - d.loss) * (1 - d.loss_bad);
    s.move[0][0] = 1 - d.p_gb;
    s.move[0][1] = d.p_gb;
    s.move[1][0] = d.p_bg;
    s.move[1][1] = 1 - d.p_bg;
    const double leave = d.p_gb + d.p_bg;
    if (leave > 0) {  // a state that is never left is the one it starts in: good
        s.start[0] = d.p_bg / leave;
        s.start[1] = d.p_gb / leave;
    }
    return s;
}

// The link's state, both directions at once: data state + 2 * reply state.
constexpr int link_states = 4;
using link_matrix = std::array<std::array<double, link_states>, link_states>;

// One try from each link state to the next: acknowledged, data arrived but its
// reply lost, data lost. A reply is sent (and its direction moves) only when
// the data arrived. And a message re-sent until acknowledged, from each state
// to the state it ends in: its probability and, times it, the first and
// second moments of its number of sends.
struct try_model {
    std::vector<int> states;  // the link states reachable from the start, in order
    double start[link_states] = {};
    link_matrix acked{}, arrived{}, lost{};
    link_matrix retried{}, retried_sends{}, retried_sends2{};
    bool single = false;  // one link state: the tries are geometric
    double ok = 0;        // then a try's success probability
};

// Inverts a small matrix with no zero pivot possible (checked by the caller).
std::vector<std::vector<double>> inverse(std::vector<std::vector<double>> a) {
    const size_t n = a.size();
    std::vector<std::vector<double>> r(n, std::vector<double>(n, 0));
    for (size_t i = 0; i < n; i++) r[i][i] = 1;
    for (size_t c = 0; c < n; c++) {
        size_t pivot = c;
        for (size_t i = c + 1; i < n; i++)
            if (std::fabs(a[i][c]) > std::fabs(a[pivot][c])) pivot = i;
        std::swap(a[c], a[pivot]);
        std::swap(r[c], r[pivot]);
        const double d = a[c][c];
        for (size_t j = 0; j < n; j++) {
            a[c][j] /= d;
            r[c][j] /= d;
        }
        for (size_t i = 0; i < n; i++) {
            if (i == c || a[i][c] == 0) continue;
            const double f = a[i][c];
            for (size_t j = 0; j < n; j++) {
                a[i][j] -= f * a[c][j];
                r[i][j] -= f * r[c][j];
            }
        }
    }
    return r;
}

// One try's moves between link states, and where the link starts.
void link_tries(const model_channel& ch, try_model* t) {
    const loss_states d = states_of(ch.data), r = states_of(ch.reply);
    for (int c = 0; c < link_states; c++) {
        const int sd = c % 2, sr = c / 2;
        t->start[c] = d.start[sd] * r.start[sr];
        for (int c2 = 0; c2 < link_states; c2++) {
            const int sd2 = c2 % 2, sr2 = c2 / 2;
            const double through = (1 - d.loss[sd]) * d.move[sd][sd2];
            t->acked[c][c2] = through * ((1 - r.loss[sr]) * r.move[sr][sr2]);
            t->arrived[c][c2] = through * (r.loss[sr] * r.move[sr][sr2]);
            t->lost[c][c2] = sr2 == sr ? d.loss[sd] * d.move[sd][sd2] : 0;
        }
    }
}

// Reachable link states, by search from the start, in order.
std::vector<int> reachable_states(const try_model& t) {
    std::vector<int> states;
    bool seen[link_states] = {};
    for (int c = 0; c < link_states; c++)
        if (t.start[c] > 0 && !seen[c]) {
            seen[c] = true;
            states.push_back(c);
        }
    for (size_t k = 0; k < states.size(); k++)
        for (int c2 = 0; c2 < link_states; c2++) {
            const int c = states[k];
            if (!seen[c2] && t.acked[c][c2] + t.arrived[c][c2] + t.lost[c][c2] > 0) {
                seen[c2] = true;
                states.push_back(c2);
            }
        }
    std::sort(states.begin(), states.end());
    return states;
}

// Each state must reach, by failed tries, one whose try may succeed.
bool every_state_ends(const try_model& t) {
    bool ends[link_states] = {};
    for (bool grew = true; grew;) {
        grew = false;
        for (int c : t.states) {
            if (ends[c]) continue;
            for (int c2 : t.states)
                if (t.acked[c][c2] > 0 || ((t.arrived[c][c2] + t.lost[c][c2]) > 0 && ends[c2])) ends[c] = true;
            grew = grew || ends[c];
        }
    }
    for (int c : t.states)
        if (!ends[c]) return false;
    return true;
}

// Sends until acknowledged, with F the failed tries and S the acknowledged
// ones among the reachable states and M = (I - F)^-1: ending in each state
// M S, sends times that M^2 S, their square (2 M^3 - M^2) S.
void retried_moments(try_model* t) {
    const size_t n = t->states.size();
    std::vector<std::vector<double>> m(n, std::vector<double>(n));
    for (size_t i = 0; i < n; i++)
        for (size_t j = 0; j < n; j++) {
            const int c = t->states[i], c2 = t->states[j];
            m[i][j] = (i == j ? 1 : 0) - (t->arrived[c][c2] + t->lost[c][c2]);
        }
    m = inverse(m);
    auto times_m = [&](const std::vector<std::vector<double>>& x) {
        std::vector<std::vector<double>> y(n, std::vector<double>(n, 0));
        for (size_t i = 0; i < n; i++)
            for (size_t k = 0; k < n; k++)
                for (size_t j = 0; j < n; j++) y[i][j] += m[i][k] * x[k][j];
        return y;
    };
    std::vector<std::vector<double>> s(n, std::vector<double>(n));
    for (size_t i = 0; i < n; i++)
        for (size_t j = 0; j < n; j++) s[i][j] = t->acked[t->states[i]][t->states[j]];
    const auto a = times_m(s), b = times_m(a), mb = times_m(b);
    for (size_t i = 0; i < n; i++)
        for (size_t j = 0; j < n; j++) {
            const int c = t->states[i], c2 = t->states[j];
            t->retried[c][c2] = std::max(a[i][j], 0.0);
            t->retried_sends[c][c2] = std::max(b[i][j], 0.0);
            t->retried_sends2[c][c2] = std::max(2 * mb[i][j] - b[i][j], 0.0);
        }
}

// False when some reachable state can never lead to an acknowledged try: a
// message would then be re-sent for ever.
bool build_tries(const model_channel& ch, try_model* out) {
    try_model t;
    link_tries(ch, &t);
    t.states = reachable_states(t);
    if (!every_state_ends(t)) return false;
    t.single = t.states.size() == 1;
    if (t.single) {
        const int c = t.states[0];
        t.ok = t.acked[c][c];
    } else {
        retried_moments(&t);
    }
    *out = t;
    return true;
}

// State key: the window in its low ten bits, the receiver-ahead bit above,
// the link state above that.
int key_of(unsigned window, int ahead, int link) {
    return static_cast<int>(window | (static_cast<unsigned>(ahead) << 10) | (static_cast<unsigned>(link) << 11));
}

struct chain_start {
    int state;
    double prob;
};

// The chain grown state by state: each reached state's moves are added in
// turn, for the state being expanded (window, ahead, link, from).
struct chain_builder {
    int level;
    const try_model& tm;
    std::vector<int> index = std::vector<int>(2048 * link_states, -1);
    std::vector<int> order;  // the states' keys, in the order reached
    chain c;
    unsigned window = 0;
    int ahead = 0, link = 0, from = 0;

    chain_builder(int chain_level, const try_model& tries) : level(chain_level), tm(tries) {}
    int visit(int key) {
        if (index[static_cast<size_t>(key)] < 0) {
            index[static_cast<size_t>(key)] = c.states++;
            order.push_back(key);
        }
        return index[static_cast<size_t>(key)];
    }
    void expand(size_t k) {
        window = static_cast<unsigned>(order[k]) & window_mask;
        ahead = (order[k] >> 10) & 1;
        link = order[k] >> 11;
        from = static_cast<int>(k);
    }
    unsigned shift(unsigned outcome) const { return level == 2 ? 0u : ((window << 1) | outcome) & window_mask; }
    transition& add(unsigned next_window, int next_ahead, int next_link, double prob) {
        transition t;
        t.from = from;
        t.prob = prob;
        t.to = -1;
        c.moves.push_back(t);
        // Visiting may grow `order`, not `moves`: the reference stays good.
        c.moves.back().to = visit(key_of(next_window, next_ahead, next_link));
        return c.moves.back();
    }
    // An acknowledged message: delivered when aligned, silently lost when
    // the receiver had run ahead (it takes the data for a duplicate).
    void acked(transition& t) const { t.r1[ahead ? C_SILENT : C_DELIVERED] = t.r2[ahead ? C_SILENT : C_DELIVERED] = 1; }

    // Re-sent until acknowledged: with one link state the tries are geometric
    // with success ok.
    void resend_moves() {
        if (tm.single) {
            const double ok = tm.ok;
            transition& t = add(shift(1), 0, link, 1);
            acked(t);
            t.r1[C_SENDS] = 1 / ok;
            t.r2[C_SENDS] = (2 - ok) / (ok * ok);
            return;
        }
        for (int next : tm.states) {
            const double prob = tm.retried[link][next];
            if (prob <= 0) continue;
            transition& t = add(shift(1), 0, next, prob);
            acked(t);
            t.r1[C_SENDS] = tm.retried_sends[link][next] / prob;
            t.r2[C_SENDS] = tm.retried_sends2[link][next] / prob;
        }
    }

    // Given up at the first failed try: one send whatever happens.
    void give_up_moves() {
        for (int next : tm.states) {
            const double ok = tm.acked[link][next], arrived = tm.arrived[link][next], lost = tm.lost[link][next];
            if (ok > 0) {
                transition& t = add(shift(1), 0, next, ok);
                acked(t);
                t.r1[C_SENDS] = t.r2[C_SENDS] = 1;
            }
            if (arrived > 0) {
                // The data arrived, its ACK did not. At levels 3-4 an aligned
                // receiver has delivered it and flipped its bit (now ahead); an
                // ahead one dropped it as a duplicate. At level 5 it is delivered.
                const bool delivered = level == 5 || !ahead;
                transition& t = add(shift(0), level == 5 ? 0 : 1, next, arrived);
                t.r1[C_GIVEN_UP] = t.r2[C_GIVEN_UP] = 1;
                if (delivered)
                    for (int x : {C_DELIVERED, C_GIVEN_UP_DELIVERED}) t.r1[x] = t.r2[x] = 1;
                t.r1[C_SENDS] = t.r2[C_SENDS] = 1;
                t.undelivered = !delivered;
            }
            if (lost > 0) {
                transition& t = add(shift(0), ahead, next, lost);
                t.r1[C_GIVEN_UP] = t.r2[C_GIVEN_UP] = 1;
                t.r1[C_SENDS] = t.r2[C_SENDS] = 1;
                t.undelivered = true;
            }
        }
    }
};

// Every state reachable from the ones after connect (ten 0s, aligned, the
// link in its stationary state), by search.
chain build_chain(int level, const try_model& tm, std::vector<chain_start>* starts) {
    chain_builder b(level, tm);
    for (int link : tm.states)
        if (tm.start[link] > 0) starts->push_back({b.visit(key_of(0, 0, link)), tm.start[link]});
    for (size_t k = 0; k < b.order.size(); k++) {
        b.expand(k);
        if (level >= 3 && model_gives_up(b.window)) b.give_up_moves();
        else b.resend_moves();
    }
    return b.c;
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


bool rate(double x) { return x >= 0 && x <= 1; }

// The chain's moves with their rewards' moments weighted by their probability.
std::vector<weighted> weighted_moves(const chain& c) {
    std::vector<weighted> moves;
    for (const transition& t : c.moves) {
        weighted w{static_cast<size_t>(t.from), static_cast<size_t>(t.to), t.prob, {}, {}, t.undelivered};
        for (size_t x = 0; x < C_COUNT; x++) {
            w.k1[x / 2][x % 2] = t.prob * t.r1[x];
            w.k2[x / 2][x % 2] = t.prob * t.r2[x];
        }
        moves.push_back(w);
    }
    return moves;
}

// One message more: the rows after it in *next, swapped into *row, and its
// mean reward added to *mean.
void one_message(const std::vector<weighted>& moves, bool gaps, std::vector<state_row>* rows,
                 std::vector<state_row>* nexts, std::array<double, C_COUNT>* mean) {
    std::vector<state_row>& row = *rows;
    std::vector<state_row>& next = *nexts;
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
    for (size_t x = 0; x < C_COUNT; x++) (*mean)[x] += d[x / 2][x % 2];
}

// The figures from the rows after the last message.
void figures_of(const std::vector<state_row>& row, const std::array<double, C_COUNT>& mean, bool gaps,
                model_result* r) {
    state_row sum{};
    for (const state_row& t : row) {
        for (size_t i = 0; i < V_COUNT; i++) sum.b[i] += t.b[i];
        for (size_t i = 0; i < 5; i++) sum.g[i] += t.g[i];
    }
    auto counter = [&](size_t x) { return figure(mean[x], sum.b[x / 2][x % 2]); };
    r->delivered = counter(C_DELIVERED);
    r->given_up = counter(C_GIVEN_UP);
    r->given_up_delivered = counter(C_GIVEN_UP_DELIVERED);
    r->silent = counter(C_SILENT);
    r->sends = counter(C_SENDS);
    r->cycles = r->sends;  // no datagram is late: every try takes exactly one wait cycle
    if (gaps) {
        r->gaps = figure(sum.g[G], sum.g[GG] - sum.g[G] * sum.g[G]);
        r->trailing = figure(sum.g[P], sum.g[PP] - sum.g[P] * sum.g[P]);
    }
}

bool valid_direction(const model_direction& d) {
    return rate(d.loss) && rate(d.p_gb) && rate(d.p_bg) && rate(d.loss_good) && rate(d.loss_bad) &&
           rate(d.reorder) && rate(d.duplicate) && rate(d.corrupt) && d.delay_us >= 0 && d.jitter_us >= 0 &&
           std::isfinite(d.delay_us) && std::isfinite(d.jitter_us) && d.rate >= 0 && std::isfinite(d.rate) &&
           d.queue >= 0;
}

bool only_loss(const model_direction& d) {
    return d.delay_us == 0 && d.jitter_us == 0 && d.reorder == 0 && d.duplicate == 0 && d.corrupt == 0 &&
           d.rate == 0;
}

}  // namespace

model_channel channel_of_loss(double loss) { return channel_of_loss(loss, loss); }

model_channel channel_of_loss(double data, double reply) {
    model_channel c;
    c.data.loss = data;
    c.reply.loss = reply;
    return c;
}

model_direction burst_direction(double p_gb, double p_bg, double loss_good, double loss_bad) {
    model_direction d;
    d.burst = true;
    d.p_gb = p_gb;
    d.p_bg = p_bg;
    d.loss_good = loss_good;
    d.loss_bad = loss_bad;
    return d;
}

bool channel_is_valid(const model_channel& c) { return valid_direction(c.data) && valid_direction(c.reply); }

bool channel_is_exact(const model_channel& c) { return only_loss(c.data) && only_loss(c.reply); }

bool channel_lets_messages_end(const model_channel& c) {
    try_model tries;
    return channel_is_valid(c) && build_tries(c, &tries);
}

bool model_compute(int level, double loss, int count, model_result* out) {
    return model_compute(level, channel_of_loss(loss), count, out);
}

bool model_compute(int level, const model_channel& channel, int count, model_result* out) {
    if (out == nullptr || level < 2 || level > 5 || count < 0 || !channel_is_valid(channel) || !channel_is_exact(channel))
        return false;
    model_result r;
    r.level = level;
    r.loss = channel.data.loss;
    r.count = count;
    if (count == 0) {
        *out = r;
        return true;
    }
    try_model tries;
    if (!build_tries(channel, &tries)) return false;

    std::vector<chain_start> starts;
    const chain c = build_chain(level, tries, &starts);
    const size_t n = static_cast<size_t>(c.states);
    const std::vector<weighted> moves = weighted_moves(c);
    const bool gaps = level == 5;
    std::vector<state_row> row(n), next(n);
    for (const chain_start& st : starts) row[static_cast<size_t>(st.state)].m = st.prob;
    std::array<double, C_COUNT> mean{};
    for (int step = 0; step < count; step++) one_message(moves, gaps, &row, &next, &mean);
    figures_of(row, mean, gaps, &r);
    *out = r;
    return true;
}
