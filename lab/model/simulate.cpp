// The rules themselves, not the chain, run in time: the sender's window and
// sequence number and its wait cycles, the receiver's expected number, and a
// channel per side that decides each datagram's fate once, when it enters.
//
//   client: send data -> wait cycle (takes at most one datagram) -> rule
//   channel: loss (independent, bursts) -> duplicate -> corrupt -> delay -> hold
//   server: on arrival, its dispatcher's rules -> ACK into its own channel
#include <algorithm>
#include <cmath>
#include <deque>
#include <queue>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "ixotcp.h"
#include "ixotcp_wire.h"
#include "model.h"

namespace {

constexpr uint32_t unused_num = IXO_UNUSED_NUM;    // a number a PDU does not use
constexpr uint16_t server_port = IXO_SERVER_PORT;  // the server's protocol port; the client's is 0
constexpr size_t header_bytes = IXO_HEADER_SIZE;
// Wait cycles of one message before the run is called endless. A sender that
// is answered in every cycle (by a server that took a corrupted data PDU for a
// FIN and re-sends its FIN-ACK) never re-sends nor gives up; once the server
// has left the connection nothing can be delivered, so a shorter wait tells.
constexpr int cycles_cap = 100000, cycles_cap_closed = 1000;

// A message's text is "msg " and its number, as the lab's client numbers them,
// and a NUL: at most 15 bytes.
constexpr size_t text_room = 16;

struct pdu {
    uint16_t source_port = 0, dest_port = 0;
    uint32_t seq_num = 0, ack_num = 0;
    uint8_t syn = 0, ack = 0, fin = 0;
    uint8_t size = 0;  // payload bytes
    int message = -1;  // the payload is still this message's text; -1: its bytes are in `text`
    char text[text_room] = {};
};

// The text of message i with its NUL, as the lab's client numbers them
// ("msg %06d"); its size. Without `out`, only the size.
uint8_t message_text(int i, char* out) {
    char digits[12];
    int n = 0;
    for (unsigned v = static_cast<unsigned>(i); v > 0 || n < 6; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
    if (out != nullptr) {
        std::copy_n("msg ", 4, out);
        for (int k = 0; k < n; k++) out[4 + k] = digits[n - 1 - k];
        out[4 + n] = '\0';
    }
    return static_cast<uint8_t>(5 + n);
}

// The datagram's bytes as the layer encodes them (little-endian), one bit
// flipped, read back. The payload's bytes are written out only when the bit
// falls in them.
void flip_bit(pdu* p, size_t bit) {
    if (bit >= 8 * header_bytes) {
        if (p->message >= 0) message_text(p->message, p->text);
        p->message = -1;
        const size_t at = bit / 8 - header_bytes;
        p->text[at] = static_cast<char>(p->text[at] ^ (1 << (bit % 8)));
        return;
    }
    ixo_tcp_header h{p->source_port, p->dest_port, p->seq_num, p->ack_num, p->syn, p->ack, p->fin};
    char b[header_bytes];
    encode_header(b, h);
    b[bit / 8] = static_cast<char>(b[bit / 8] ^ (1u << (bit % 8)));
    decode_header(b, &h);
    p->source_port = h.source_port;
    p->dest_port = h.dest_port;
    p->seq_num = h.seq_num;
    p->ack_num = h.ack_num;
    p->syn = h.syn;
    p->ack = h.ack;
    p->fin = h.fin;
}

// The message a delivered payload names (its text up to the NUL), or -1 for a
// text no message had.
int message_of(const pdu& p, int count) {
    if (p.message >= 0) return p.message;
    const size_t n = std::find(p.text, p.text + p.size, '\0') - p.text;
    if (n < 10 || n > 14 || std::string_view(p.text, 4) != "msg ") return -1;
    long long i = 0;
    for (size_t k = 4; k < n; k++) {
        if (p.text[k] < '0' || p.text[k] > '9') return -1;
        i = i * 10 + (p.text[k] - '0');
    }
    if (i >= count) return -1;
    char text[text_room];
    const uint8_t size = message_text(static_cast<int>(i), text);
    return size == n + 1 && std::equal(text, text + n, p.text) ? static_cast<int>(i) : -1;
}

double uniform(std::mt19937_64& g) { return static_cast<double>(g() >> 11) * 0x1.0p-53; }

// What one side does to what it sends, with that side's own generator.
struct channel_side {
    model_direction d;
    std::mt19937_64* g = nullptr;
    bool started = false, bad = false;  // Gilbert–Elliott state
    // Held back until the side's next datagram leaves, then due at its own time.
    struct held_pdu {
        pdu p;
        int copies;
        double due;
    };
    std::vector<held_pdu> held;

    bool lost() {
        bool l = uniform(*g) < d.loss;
        if (d.burst) {
            const double leave = d.p_gb + d.p_bg;
            if (!started && leave > 0) bad = uniform(*g) < d.p_gb / leave;  // the stationary state
            started = true;
            l = (uniform(*g) < (bad ? d.loss_bad : d.loss_good)) || l;
            bad = uniform(*g) < (bad ? 1 - d.p_bg : d.p_gb);
        }
        return l;
    }
    bool chance(double p) { return p > 0 && uniform(*g) < p; }
    // Delay plus a whole number of microseconds drawn from -jitter..+jitter;
    // never before now.
    double late() {
        double at = d.delay_us;
        const auto j = static_cast<long long>(d.jitter_us);
        if (j > 0) at += static_cast<double>(static_cast<long long>((*g)() % static_cast<uint64_t>(2 * j + 1)) - j);
        return std::max(at, 0.0);
    }
};

enum event_kind { LEAVES_CLIENT, LEAVES_SERVER, SERVER_RESEND };

struct event {
    double time;
    uint64_t order;  // ties go in the order of sending
    event_kind kind;
    int copies;  // 1, or 2 with its duplicate
    pdu p;
    bool operator>(const event& o) const { return time != o.time ? time > o.time : order > o.order; }
};

enum class server_state { ESTABLISHED, CLOSING, CLOSED };

struct simulation {
    int level = 4, timeout = 2000;
    std::mt19937_64 client_gen, server_gen;
    channel_side client_side, server_side;
    std::priority_queue<event, std::vector<event>, std::greater<event>> events;
    uint64_t sent_order = 0;
    std::deque<pdu> client_socket;  // arrived, not yet taken by a wait cycle

    // Server (passive side).
    server_state state = server_state::ESTABLISHED;
    uint32_t expected = 0;  // NoSeqDist, or at level 5 the next message number
    long long gaps = 0;
    int count = 0;
    std::vector<int> delivered;  // the message each delivered payload names, -1 for none

    // The datagram enters the sender's channel at `now`: its fate is drawn
    // once, in the layer's order.
    void send(bool from_client, pdu p, double now) {
        channel_side& ch = from_client ? client_side : server_side;
        if (ch.lost()) return;
        const bool twice = ch.chance(ch.d.duplicate);
        if (ch.chance(ch.d.corrupt))
            flip_bit(&p, static_cast<size_t>((*ch.g)() % (8 * (header_bytes + p.size))));
        const double due = now + ch.late();
        const int copies = twice ? 2 : 1;  // the copy is exact and goes right after it
        if (ch.chance(ch.d.reorder)) {
            ch.held.push_back({p, copies, due});
            return;
        }
        if (due == now) leaves(from_client, p, copies, now);  // neither late nor held: at once
        else events.push({due, sent_order++, from_client ? LEAVES_CLIENT : LEAVES_SERVER, copies, p});
    }

    void arrives(bool from_client, const pdu& p, double now) {
        if (from_client) server_receives(p, now);
        else client_socket.push_back(p);
    }

    // A datagram leaves its side's channel. What that side held back goes right
    // after it when due by now, else when it is due.
    void leaves(bool from_client, const pdu& p, int copies, double now) {
        for (int k = 0; k < copies; k++) arrives(from_client, p, now);
        std::vector<channel_side::held_pdu>& held = (from_client ? client_side : server_side).held;
        if (held.empty()) return;
        std::vector<channel_side::held_pdu> after;
        after.swap(held);
        for (const channel_side::held_pdu& h : after) {
            if (h.due <= now) leaves(from_client, h.p, h.copies, now);
            else events.push({h.due, sent_order++, from_client ? LEAVES_CLIENT : LEAVES_SERVER, h.copies, h.p});
        }
    }

    void server_receives(const pdu& h, double now) {
        if (h.dest_port != server_port) return;  // no socket: rejected
        if (h.fin == 1 && state == server_state::ESTABLISHED) {
            state = server_state::CLOSING;
            pdu fin_ack;
            fin_ack.source_port = server_port;
            fin_ack.seq_num = 0;  // the server's own number: it sends no data
            fin_ack.ack_num = expected;
            fin_ack.ack = fin_ack.fin = 1;
            send(false, fin_ack, now);
            events.push({now, sent_order++, SERVER_RESEND, 1, fin_ack});  // once more at once, then every timeout
        } else if (h.fin == 1 && state == server_state::CLOSING) {
            // a repeated FIN: its resender answers it
        } else if (h.ack == 1 && h.fin == 0 && state == server_state::CLOSING) {
            state = server_state::CLOSED;
        } else if (h.ack == 0 && state == server_state::ESTABLISHED) {
            bool fresh;
            if (level == 5) {
                const uint32_t ahead = h.seq_num - expected;  // up to 2^31 - 1 ahead is new
                fresh = ahead < 0x80000000u;
                if (fresh) {
                    gaps += ahead;
                    expected = h.seq_num + 1;
                }
            } else {
                fresh = h.seq_num == expected;
                if (fresh) expected = (expected + 1) % 2;
            }
            pdu ack;
            ack.source_port = server_port;
            ack.seq_num = unused_num;
            ack.ack_num = h.seq_num;  // the PDU's own number, a duplicate's too
            ack.ack = 1;
            send(false, ack, now);
            if (fresh) delivered.push_back(message_of(h, count));
        }
        // anything else is rejected and changes nothing
    }

    // Every event before `until`.
    void run_until(double until) {
        while (!events.empty() && events.top().time < until) {
            event e = events.top();
            events.pop();
            if (e.kind != SERVER_RESEND) {
                leaves(e.kind == LEAVES_CLIENT, e.p, e.copies, e.time);
            } else if (state == server_state::CLOSING) {
                send(false, e.p, e.time);
                e.time += timeout;
                e.order = sent_order++;
                events.push(e);
            }
        }
    }
};

// The sender: its window (its own logic of the rule, apart from the engine's),
// its number, and which messages were acknowledged.
struct sender {
    signed char window[IXO_WINDOW] = {0};  // reset at connect: all 0s
    int last_index = 0;
    uint32_t seq_loc = 0;  // NoSeqLoc, or at level 5 the message number
    std::vector<char> acked;

    void record(signed char v) {
        last_index = (last_index + 1) % IXO_WINDOW;
        window[last_index] = v;
    }
};

// In place: each side's channel points at its generator.
void start_simulation(simulation* s, int level, const model_channel& channel, int count, int timeout_us,
                      uint64_t seed) {
    s->level = level;
    s->count = count;
    s->timeout = timeout_us;
    s->client_gen.seed(seed);
    s->server_gen.seed(seed ^ 0x9E3779B97F4A7C15ull);
    s->client_side.d = channel.data;
    s->client_side.g = &s->client_gen;
    s->server_side.d = channel.reply;
    s->server_side.g = &s->server_gen;
}

// A PDU from the client to the server's port, with no flag set.
pdu to_server(uint32_t seq_num, uint32_t ack_num) {
    pdu p;
    p.dest_port = server_port;
    p.seq_num = seq_num;
    p.ack_num = ack_num;
    return p;
}

// Message i: sent, then a wait cycle at a time until its ACK or the rule's give
// up. False when the wait would never end.
bool send_message(simulation& s, sender& c, int i, double* now, rules_run* run) {
    const int level = s.level;
    pdu data = to_server(c.seq_loc, unused_num);
    data.size = message_text(i, nullptr);
    data.message = i;
    s.send(true, data, *now);
    run->sends++;
    for (int cycles = 0;; cycles++) {
        if (cycles == (s.state == server_state::ESTABLISHED ? cycles_cap : cycles_cap_closed)) return false;
        run->cycles++;
        *now += s.timeout;
        s.run_until(*now);
        if (s.client_socket.empty()) {
            if (level >= 3 && simulation_gives_up(c.window)) {
                c.record(0);
                if (level == 5) c.seq_loc++;
                return true;
            }
            s.send(true, data, *now);
            run->sends++;
            continue;
        }
        const pdu h = s.client_socket.front();
        s.client_socket.pop_front();
        // At level 5 a SYN-ACK is never the ACK of a message.
        const bool right = level == 5 ? h.ack == 1 && h.syn == 0 && h.ack_num == c.seq_loc
                                      : h.ack == 1 && h.ack_num == c.seq_loc;
        if (right) {
            c.acked[static_cast<size_t>(i)] = 1;
            c.seq_loc = level == 5 ? c.seq_loc + 1 : (c.seq_loc + 1) % 2;
            if (level >= 3) c.record(1);
            return true;
        }
        if (h.ack == 1 && h.syn == 1) {  // taken for a re-sent SYN-ACK: answered, not re-sent
            pdu answer = to_server(unused_num, h.seq_num);
            answer.ack = 1;
            s.send(true, answer, *now);
        }
    }
}

// The release: a FIN, re-sent every timeout until the server has one; data
// that arrives after it is rejected.
void release(simulation& s, uint32_t seq_loc, double now) {
    pdu fin = to_server(seq_loc, unused_num);
    fin.fin = 1;
    for (int k = 0; k < cycles_cap && s.state == server_state::ESTABLISHED; k++) {
        s.send(true, fin, now);
        now += s.timeout;
        s.run_until(now);
    }
}

// What the reader got, matched to the messages by their text.
void tally(const simulation& s, const std::vector<char>& acked, rules_run* run) {
    const int count = s.count;
    std::vector<int> times(static_cast<size_t>(count), 0);
    int last = -1;
    for (const int m : s.delivered) {
        if (m < 0) {
            run->corrupted++;
            continue;
        }
        int& t = times[static_cast<size_t>(m)];
        if (t == 1) run->delivered_twice++;
        if (t == 0 && m < last) run->out_of_order++;
        t++;
        last = std::max(last, m);
    }
    int last_delivered = -1;
    for (int i = 0; i < count; i++) {
        const bool got = times[static_cast<size_t>(i)] > 0, given_up = !acked[static_cast<size_t>(i)];
        if (got) last_delivered = i;
        run->delivered += got;
        if (given_up) {
            run->given_up++;
            run->given_up_delivered += got;
        } else if (!got) {
            run->silent++;
        }
    }
    if (s.level == 5) {
        run->gaps = static_cast<int>(std::min<long long>(s.gaps, 0x7FFFFFFF));
        for (int i = last_delivered + 1; i < count; i++) run->trailing += !acked[static_cast<size_t>(i)];
    }
}

}  // namespace

bool simulation_gives_up(const signed char (&window)[IXO_WINDOW]) {
    int sum = 0;
    for (signed char v : window) sum += v;
    return sum > 8;
}

rules_run simulate_exchange(int level, const model_channel& channel, int count, int timeout_us, uint64_t seed) {
    rules_run run;
    if (level < 2 || level > 5 || count < 0 || timeout_us <= 0 || !channel_is_valid(channel) ||
        (count > 0 && !channel_lets_messages_end(channel)))
        return run;
    simulation s;
    start_simulation(&s, level, channel, count, timeout_us, seed);
    sender c;
    c.acked.assign(static_cast<size_t>(count), 0);
    double now = 0;
    for (int i = 0; i < count; i++) {
        if (!send_message(s, c, i, &now, &run)) {
            rules_run endless;
            endless.endless = true;
            return endless;
        }
    }
    release(s, c.seq_loc, now);
    tally(s, c.acked, &run);
    run.finished = true;
    return run;
}

rules_run simulate_rules(int level, double loss, int count, uint64_t seed) {
    return simulate_exchange(level, channel_of_loss(loss), count, 2000, seed);
}

bool model_simulate(int level, const model_channel& channel, int count, int timeout_us, int runs, uint64_t seed,
                    model_result* out) {
    if (out == nullptr || runs < 2) return false;
    model_result r;
    r.level = level;
    r.loss = channel.data.loss;
    r.count = count;
    const std::vector<std::pair<model_figure*, int rules_run::*>> figures = {
        {&r.delivered, &rules_run::delivered},
        {&r.given_up, &rules_run::given_up},
        {&r.given_up_delivered, &rules_run::given_up_delivered},
        {&r.silent, &rules_run::silent},
        {&r.sends, &rules_run::sends},
        {&r.cycles, &rules_run::cycles},
        {&r.gaps, &rules_run::gaps},
        {&r.trailing, &rules_run::trailing},
        {&r.delivered_twice, &rules_run::delivered_twice},
        {&r.out_of_order, &rules_run::out_of_order},
        {&r.corrupted, &rules_run::corrupted},
    };
    std::vector<rules_run> all;
    int endless = 0;
    for (int k = 0; k < runs; k++) {
        const rules_run x = simulate_exchange(level, channel, count, timeout_us, seed + static_cast<uint64_t>(k));
        if (!x.finished && !x.endless) return false;
        if (x.finished) all.push_back(x);
        endless += x.endless;
    }
    r.runs = runs;
    r.endless = static_cast<double>(endless) / runs;
    const double n = static_cast<double>(all.size());
    for (const auto& [into, field] : figures) {
        double mean = 0, m2 = 0;
        for (const rules_run& x : all) mean += x.*field;
        mean = n > 0 ? mean / n : 0;
        for (const rules_run& x : all) m2 += (x.*field - mean) * (x.*field - mean);
        into->mean = mean;
        into->sd = n > 1 ? std::sqrt(m2 / (n - 1)) : 0;
    }
    *out = r;
    return true;
}
