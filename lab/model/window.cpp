// Level 7's formulas and the simulation of its rules (what each does: window.h).
//
//   app: fills the window -> send (bottleneck -> loss -> delay) -> receiver's
//   mode -> ACK (the server's direction) -> sender: ACK | timer expiry -> 9-of-10
//   rule -> give up (forward point, maybe a forward PDU) | re-send
// Numbers are kept unwrapped: the simulation follows the rules at k = 32.
#include <algorithm>
#include <cmath>
#include <deque>
#include <queue>
#include <random>
#include <vector>

#include "window.h"

double utilisation_stop_and_wait(double p, double a) { return (1 - p) / (1 + 2 * a); }

double utilisation_selective_repeat(int window, double p, double a) {
    if (window >= 2 * a + 1) return 1 - p;
    return window * (1 - p) / (2 * a + 1);
}

double utilisation_go_back_n(int window, double p, double a) {
    if (window >= 2 * a + 1) return (1 - p) / (1 + 2 * a * p);
    return window * (1 - p) / ((2 * a + 1) * (1 - p + window * p));
}

double transmission_us(const model_direction& d, int bytes) {
    if (d.rate <= 0) return 0;
    return d.rate_in_bits ? 8.0 * bytes * 1e6 / d.rate : 1e6 / d.rate;
}

namespace {

constexpr int header_bytes = 15;

double data_transmission_us(const model_channel& c, const window_settings& w) {
    return transmission_us(c.data, header_bytes + w.payload_bytes);
}

bool followed(const model_direction& d) {
    return !d.burst && d.jitter_us == 0 && d.reorder == 0 && d.duplicate == 0 && d.corrupt == 0;
}

double uniform(std::mt19937_64& g) { return static_cast<double>(g() >> 11) * 0x1.0p-53; }

// One direction of the link: its bottleneck, then its loss, then its delay.
struct link {
    model_direction d;
    std::mt19937_64 g;
    double free_at = 0;       // the end of the last admitted datagram's transmission
    std::deque<double> ends;  // with a queue: the ends of those still in the bottleneck
    int queue_drops = 0;

    // False when the datagram is dropped; else when it arrives.
    bool carry(double now, int bytes, double* arrives) {
        double end = now;
        if (d.rate > 0) {
            while (!ends.empty() && ends.front() <= now) ends.pop_front();
            if (d.queue > 0 && static_cast<int>(ends.size()) >= d.queue) {
                queue_drops++;
                return false;
            }
            end = std::max(now, free_at) + transmission_us(d, bytes);
            free_at = end;
            if (d.queue > 0) ends.push_back(end);
        }
        if (d.loss > 0 && uniform(g) < d.loss) return false;
        *arrives = end + d.delay_us;
        return true;
    }
};

// Level 6's estimator (RFC 6298, 1 µs granularity), clamped.
struct rto_timer {
    double srtt = 0, rttvar = 0, rto = 0, floor = 1, ceiling = 1;
    int samples = 0;
    double clamp(double v) const { return std::ceil(std::clamp(v, floor, std::max(ceiling, floor))); }
    void sample(double r) {
        if (samples++ == 0) {
            srtt = r;
            rttvar = r / 2;
        } else {
            rttvar = 0.75 * rttvar + 0.25 * std::fabs(srtt - r);
            srtt = 0.875 * srtt + 0.125 * r;
        }
        rto = clamp(srtt + std::max(1.0, 4 * rttvar));
    }
    void back_off() { rto = clamp(2 * rto); }
};

enum event_kind { DATA_ARRIVES, ACK_ARRIVES, TIMER };

struct event {
    double time;
    uint64_t order;
    event_kind kind;
    long number;       // data: the message (-1: a forward PDU); ACK: its number; timer: the message (-1: forward)
    long forward;      // data: the forward point it carries; ACK of a forward PDU: its echo (else -1)
    uint64_t version;  // a timer: stale when its version has moved on
    bool operator>(const event& o) const { return time != o.time ? time > o.time : order > o.order; }
};

enum message_state : char { UNSENT, IN_FLIGHT, ACKED, GIVEN_UP };

struct simulation {
    window_settings w;
    int count = 0;
    link data, reply;
    std::priority_queue<event, std::vector<event>, std::greater<event>> events;
    uint64_t order = 0;
    window_run run;
    double now = 0;

    // Sender.
    long base = 0, next = 0;  // the oldest message undecided; the next to send
    std::vector<message_state> state;
    std::vector<double> sent_at;
    std::vector<int> tries;
    std::vector<uint64_t> timer_version;  // per message (selective repeat); [0] alone in go-back-N
    rto_timer rto;
    int outcomes[10] = {};  // the last ten decided, 1 acknowledged, 0 given up; reset at connect: ten 0s
    int outcome_at = 0, ones = 0;
    bool forward_waiting = false;  // a forward PDU not yet acknowledged
    long forward_point = 0;
    uint64_t forward_version = 0;

    // Receiver.
    long expected = 0;
    std::vector<char> held;  // selective repeat: kept out of order

    void push(double at, event_kind kind, long number, long forward, uint64_t version = 0) {
        events.push({at, order++, kind, number, forward, version});
    }

    void record(int outcome) {
        ones += outcome - outcomes[outcome_at];
        outcomes[outcome_at] = outcome;
        outcome_at = (outcome_at + 1) % 10;
    }

    void start_timer(long m) {
        const size_t at = w.mode == WINDOW_GO_BACK_N ? 0 : static_cast<size_t>(m);
        push(now + rto.rto, TIMER, m, -1, ++timer_version[at]);
    }
    void stop_timer(long m) { timer_version[w.mode == WINDOW_GO_BACK_N ? 0 : static_cast<size_t>(m)]++; }

    void send_data(long m) {
        const size_t i = static_cast<size_t>(m);
        tries[i]++;
        run.sends++;
        state[i] = IN_FLIGHT;
        sent_at[i] = now;
        double at = 0;
        if (data.carry(now, header_bytes + w.payload_bytes, &at)) push(at, DATA_ARRIVES, m, base);
    }

    void send_forward() {
        forward_waiting = true;
        forward_point = base;
        run.forward_pdus++;
        double at = 0;
        if (data.carry(now, header_bytes, &at)) push(at, DATA_ARRIVES, -1, base);
        push(now + rto.rto, TIMER, -1, -1, ++forward_version);
    }

    void slide() {
        while (base < next && state[static_cast<size_t>(base)] >= ACKED) base++;
    }

    // The application's sends, while the window has room.
    void fill() {
        while (next < count && next < base + w.window) {
            const long m = next++;
            send_data(m);
            if (w.mode == WINDOW_SELECTIVE_REPEAT || base == m) start_timer(m);
        }
    }

    void acknowledged(long m) {
        const size_t i = static_cast<size_t>(m);
        state[i] = ACKED;
        record(1);
    }

    void sender_takes_ack(long a, long echo) {
        if (echo >= 0) {
            if (forward_waiting && echo == forward_point) {
                forward_waiting = false;
                forward_version++;
            }
            return;
        }
        if (a < base || a >= next) return;  // before the base, or never sent: nothing changes
        if (w.mode == WINDOW_GO_BACK_N) {
            for (long m = base; m <= a; m++)
                if (state[static_cast<size_t>(m)] == IN_FLIGHT) acknowledged(m);
        } else {
            if (state[static_cast<size_t>(a)] != IN_FLIGHT) return;
            acknowledged(a);
            stop_timer(a);
        }
        if (tries[static_cast<size_t>(a)] == 1) rto.sample(now - sent_at[static_cast<size_t>(a)]);  // Karn
        slide();
        if (w.mode == WINDOW_GO_BACK_N) {
            if (base < next) start_timer(base);
            else stop_timer(0);
        }
        fill();
    }

    // A give-up with nothing in flight behind it leaves no PDU to carry the
    // forward point: a forward PDU does.
    void give_up(long m) {
        state[static_cast<size_t>(m)] = GIVEN_UP;
        record(0);
        run.given_up++;
        slide();
        bool behind = false;
        for (long k = m + 1; k < next && !behind; k++) behind = state[static_cast<size_t>(k)] == IN_FLIGHT;
        if (!behind) send_forward();
    }

    void timer_fires(long m) {
        rto.back_off();
        if (m < 0) {  // the forward PDU's
            double at = 0;
            forward_point = base;
            run.forward_pdus++;
            if (data.carry(now, header_bytes, &at)) push(at, DATA_ARRIVES, -1, base);
            push(now + rto.rto, TIMER, -1, -1, ++forward_version);
            return;
        }
        const bool accept = ones >= 9;
        if (w.mode == WINDOW_SELECTIVE_REPEAT) {
            if (accept) {
                give_up(m);
            } else {
                send_data(m);
                start_timer(m);
            }
            fill();
            return;
        }
        // Go-back-N: the rule on the oldest, then the window again from the oldest.
        if (accept) give_up(base);
        for (long k = base; k < next; k++) {
            send_data(k);
            run.gone_back += !accept;
        }
        if (base < next) start_timer(base);
        fill();
    }

    void deliver_held_from_expected() {
        while (expected < count && held[static_cast<size_t>(expected)]) {
            run.delivered++;
            expected++;
        }
    }

    // The forward point comes first: numbers skipped and never received are gaps.
    void receiver_takes_forward(long fp) {
        if (fp <= expected) return;
        for (long n = expected; n < fp; n++) {
            if (w.mode == WINDOW_SELECTIVE_REPEAT && held[static_cast<size_t>(n)]) run.delivered++;
            else run.gaps++;
        }
        expected = fp;
        if (w.mode == WINDOW_SELECTIVE_REPEAT) deliver_held_from_expected();
    }

    void send_ack(long number, long echo) {
        double at = 0;
        if (reply.carry(now, header_bytes, &at)) push(at, ACK_ARRIVES, number, echo);
    }

    void receiver_takes_data(long m, long fp) {
        receiver_takes_forward(fp);
        if (m < 0) {
            send_ack(-1, fp);
            return;
        }
        if (w.mode == WINDOW_GO_BACK_N) {
            if (m == expected) {
                run.delivered++;
                expected++;
            }
            send_ack(expected - 1, -1);
            return;
        }
        if (m >= expected + w.window) return;  // beyond the window: dropped
        send_ack(m, -1);
        if (m < expected) return;  // below it: acknowledged again, not delivered
        held[static_cast<size_t>(m)] = 1;
        deliver_held_from_expected();
    }

    bool stale(const event& e) const {
        if (e.kind != TIMER) return false;
        if (e.number < 0) return !forward_waiting || e.version != forward_version;
        const size_t at = w.mode == WINDOW_GO_BACK_N ? 0 : static_cast<size_t>(e.number);
        if (e.version != timer_version[at]) return true;
        return state[static_cast<size_t>(e.number)] != IN_FLIGHT;
    }
};

}  // namespace

double window_a(const model_channel& c, const window_settings& w) {
    const double t = data_transmission_us(c, w);
    return t > 0 ? (c.data.delay_us + c.reply.delay_us) / 2 / t : 0;
}

bool window_channel_is_followed(const model_channel& c) { return followed(c.data) && followed(c.reply); }

window_run simulate_window(const model_channel& c, const window_settings& w, int count, uint64_t seed) {
    window_run refused;
    if (count < 0 || w.window < 1 || w.window > 1024 || w.payload_bytes < 1 || !(w.first_rto_us >= 1) ||
        !(w.rto_floor_us >= 1) || !(w.rto_ceiling_us >= 1) || !channel_is_valid(c) || !window_channel_is_followed(c) ||
        c.data.loss >= 1 || c.reply.loss >= 1)
        return refused;
    simulation s;
    s.w = w;
    s.count = count;
    s.data.d = c.data;
    s.data.g.seed(seed);
    s.reply.d = c.reply;
    s.reply.g.seed(seed ^ 0x9E3779B97F4A7C15ull);
    const size_t n = static_cast<size_t>(count);
    s.state.assign(n, UNSENT);
    s.sent_at.assign(n, 0);
    s.tries.assign(n, 0);
    s.timer_version.assign(std::max<size_t>(n, 1), 0);
    s.held.assign(n, 0);
    s.rto.floor = w.rto_floor_us;
    s.rto.ceiling = w.rto_ceiling_us;
    s.rto.rto = s.rto.clamp(w.first_rto_us);
    // Connect's sample: a SYN and its SYN-ACK, neither queued.
    s.rto.sample(transmission_us(c.data, header_bytes) + transmission_us(c.reply, header_bytes) + c.data.delay_us +
                 c.reply.delay_us);
    s.fill();
    // A run whose messages are all decided ends; one that has not after a great
    // many events is endless (the rule never lets a message be re-sent for ever).
    const uint64_t most = 2000000ull + 20000ull * n;
    uint64_t handled = 0;
    double decided_at = 0;
    while ((s.base < count || s.forward_waiting) && !s.events.empty() && handled++ < most) {
        const event e = s.events.top();
        s.events.pop();
        if (s.stale(e)) continue;
        s.now = e.time;
        if (e.kind == DATA_ARRIVES) s.receiver_takes_data(e.number, e.forward);
        else if (e.kind == ACK_ARRIVES) s.sender_takes_ack(e.number, e.forward);
        else s.timer_fires(e.number);
        if (s.base == count && decided_at == 0) decided_at = s.now;
    }
    if (s.base < count) return refused;
    // The FIN carries the last forward point: what is still held is delivered,
    // the rest counted as gaps.
    s.receiver_takes_forward(count);
    window_run r = s.run;
    r.duration_us = decided_at;
    r.queue_drops = s.data.queue_drops + s.reply.queue_drops;
    r.finished = true;
    return r;
}

bool model_simulate_window(const model_channel& c, const window_settings& w, int count, int runs, uint64_t seed,
                           window_result* out) {
    if (out == nullptr || runs < 2 || count < 1) return false;
    const double t = data_transmission_us(c, w);
    std::vector<window_run> all;
    for (int k = 0; k < runs; k++) {
        window_run x = simulate_window(c, w, count, seed + static_cast<uint64_t>(k));
        if (!x.finished) return false;
        all.push_back(x);
    }
    window_result r;
    r.runs = runs;
    const double per = 1.0 / count;
    const std::vector<std::pair<model_figure*, double (*)(const window_run&, double, double)>> figures = {
        {&r.delivered, [](const window_run& x, double, double) { return static_cast<double>(x.delivered); }},
        {&r.given_up, [](const window_run& x, double, double) { return static_cast<double>(x.given_up); }},
        {&r.gaps, [](const window_run& x, double, double) { return static_cast<double>(x.gaps); }},
        {&r.sends_per_message, [](const window_run& x, double each, double) { return x.sends * each; }},
        {&r.us_per_message, [](const window_run& x, double each, double) { return x.duration_us * each; }},
        {&r.utilisation,
         [](const window_run& x, double, double tx) { return x.duration_us > 0 ? x.delivered * tx / x.duration_us : 0; }},
    };
    const double m = static_cast<double>(all.size());
    for (const auto& [into, of] : figures) {
        double mean = 0, m2 = 0;
        for (const window_run& x : all) mean += of(x, per, t);
        mean /= m;
        for (const window_run& x : all) m2 += (of(x, per, t) - mean) * (of(x, per, t) - mean);
        into->mean = mean;
        into->sd = m > 1 ? std::sqrt(m2 / (m - 1)) : 0;
    }
    *out = r;
    return true;
}
