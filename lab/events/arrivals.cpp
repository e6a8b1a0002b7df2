#include "arrivals.h"

#include <algorithm>
#include <set>

namespace {

bool on_wire(const layer_event& e) { return e.kind == IXO_EVENT_SENT; }
bool outgoing(const layer_event& e) {
    return e.kind == IXO_EVENT_SENT || e.kind == IXO_EVENT_DROPPED || e.kind == IXO_EVENT_QUEUE_DROPPED;
}
bool reception(const layer_event& e) { return e.kind == IXO_EVENT_RECEIVED || e.kind == IXO_EVENT_SHORT; }
// The first event of a datagram the side handed to its layer: what its send channel did, or its send.
bool handed_over(const layer_event& e) {
    switch (e.kind) {
        case IXO_EVENT_SENT:
        case IXO_EVENT_DROPPED:
        case IXO_EVENT_DELAYED:
        case IXO_EVENT_DUPLICATED:
        case IXO_EVENT_CORRUPTED:
        case IXO_EVENT_QUEUE_DROPPED:
            return true;
        default:
            return false;
    }
}

// A reading shows the datagram's first bytes, as many as the room held (a wait
// cycle reads the header alone).
bool shows(const std::vector<uint8_t>& whole, const std::vector<uint8_t>& read) {
    return read.size() <= whole.size() && std::equal(read.begin(), read.end(), whole.begin());
}

// What the sending side's channel did to a datagram it put on the wire: sent it
// a second time (the copy), or flipped a bit (meant: the bytes before).
struct wire_send {
    bool copy = false;
    bool corrupted = false;
    std::vector<uint8_t> meant;
};

bool one_bit_apart(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size()) return false;
    int bits = 0;
    for (size_t i = 0; i < a.size() && bits < 2; i++) bits += __builtin_popcount(static_cast<unsigned>(a[i] ^ b[i]));
    return bits == 1;
}

std::vector<wire_send> wire_sends(const event_log& log) {
    std::vector<wire_send> out(log.datagrams.size());
    std::vector<std::vector<uint8_t>> flipped;                 // corrupted, not on the wire yet
    std::vector<std::pair<std::vector<uint8_t>, int>> twice;  // duplicated: sends still to come
    for (size_t i = 0; i < log.datagrams.size(); i++) {
        const layer_event& e = log.datagrams[i];
        if (e.kind == IXO_EVENT_CORRUPTED) flipped.push_back(e.bytes);
        if (e.kind == IXO_EVENT_DUPLICATED) twice.emplace_back(e.bytes, 2);
        if (!on_wire(e)) continue;
        out[i].meant = e.bytes;
        auto d = std::find_if(twice.begin(), twice.end(), [&](const auto& t) { return t.first == e.bytes; });
        if (d != twice.end() && --d->second == 0) {
            out[i].copy = true;
            twice.erase(d);
            continue;
        }
        auto f = std::find_if(flipped.begin(), flipped.end(), [&](const auto& b) { return one_bit_apart(b, e.bytes); });
        if (f != flipped.end()) {
            out[i].corrupted = true;
            out[i].meant = *f;
            flipped.erase(f);
        }
    }
    return out;
}

// One datagram as the receiving side's channel took it from the wire, in the
// order it came: the bytes it came with (before a bit flipped on arrival), the
// event that stands for its coming (its reading, or arrival_dropped or
// arrival_delayed), and its first reading.
struct arrival {
    std::vector<uint8_t> bytes;
    int64_t t_us;
    size_t came;
    long read;
    std::vector<uint8_t> presented;  // what it was read as (with a flipped bit)
    int readings;                    // still to come: held, or a copy behind the first
};

std::vector<arrival> arrivals_of(const event_log& to) {
    std::vector<arrival> came;
    std::vector<size_t> waiting;  // arrivals with readings still to come, oldest first
    std::vector<uint8_t> as_came;  // arrival_corrupted: the bytes before the flip
    int copies = 1;                // arrival_duplicated: the next one is read twice
    for (size_t k = 0; k < to.datagrams.size(); k++) {
        const layer_event& e = to.datagrams[k];
        switch (e.kind) {
            case IXO_EVENT_ARRIVAL_CORRUPTED:
                as_came = e.bytes;
                continue;
            case IXO_EVENT_ARRIVAL_DUPLICATED:
                copies = 2;
                continue;
            case IXO_EVENT_ARRIVAL_DROPPED:
            case IXO_EVENT_ARRIVAL_QUEUE_DROPPED:
                came.push_back({e.bytes, e.t_us, k, -1, {}, 0});
                as_came.clear();
                copies = 1;
                continue;
            case IXO_EVENT_ARRIVAL_DELAYED:
                waiting.push_back(came.size());
                came.push_back({as_came.empty() ? e.bytes : as_came, e.t_us, k, -1, e.bytes, copies});
                as_came.clear();
                copies = 1;
                continue;
            default:
                if (!reception(e)) continue;
        }
        // A reading: of an arrival still waiting to be read (held, or a copy), the
        // oldest whose bytes it shows; else of a datagram presented as it came.
        const bool forming = !as_came.empty() || copies > 1;  // this reading is the one just taken
        auto w = std::find_if(waiting.begin(), waiting.end(),
                              [&](size_t a) { return shows(came[a].presented, e.bytes); });
        if (!forming && w != waiting.end()) {
            arrival& a = came[*w];
            if (a.read < 0) a.read = static_cast<long>(k);
            if (--a.readings == 0) waiting.erase(w);
            continue;
        }
        if (copies > 1) waiting.push_back(came.size());
        came.push_back({as_came.empty() ? e.bytes : as_came, e.t_us, k, static_cast<long>(k), e.bytes, copies - 1});
        as_came.clear();
        copies = 1;
    }
    return came;
}

}  // namespace

std::vector<long> match_arrivals(const event_log& from, const event_log& to, bool taken) {
    std::vector<size_t> sent;
    for (size_t i = 0; i < from.datagrams.size(); i++)
        if (on_wire(from.datagrams[i])) sent.push_back(i);
    const std::vector<wire_send> sends = wire_sends(from);
    const std::vector<arrival> came = arrivals_of(to);
    auto fits = [&](const arrival& a, size_t s) {
        const layer_event& e = from.datagrams[sent[s]];
        return e.t_us <= a.t_us && shows(e.bytes, a.bytes);
    };
    // What arrives is what was sent less what was lost, in the order sent: each
    // arrival is the first send after the last one matched that fits it, and a
    // send passed over was lost. An arrival that fits none is passed over alone.
    std::vector<long> of(came.size(), -1);  // each arrival's send
    size_t next = 0;
    for (size_t a = 0; a < came.size(); a++) {
        size_t s = next;
        while (s < sent.size() && !fits(came[a], s)) s++;
        if (s == sent.size()) continue;
        of[a] = static_cast<long>(s);
        next = s + 1;
    }
    // Of several sends in a row that could each be the arrival, the last: the
    // earlier went missing (a wait cycle that ended as it read one), and the
    // re-send is what that prompted. A copy the channel made is not a re-send:
    // the first of the two came first.
    long bound = static_cast<long>(sent.size());
    for (size_t a = came.size(); a-- > 0;) {
        if (of[a] < 0) continue;
        long s = of[a];
        while (s + 1 < bound && fits(came[a], static_cast<size_t>(s + 1)) && !sends[sent[static_cast<size_t>(s + 1)]].copy)
            s++;
        of[a] = s;
        bound = s;
    }
    std::vector<long> at(from.datagrams.size(), -1);
    for (size_t a = 0; a < came.size(); a++)
        if (of[a] >= 0) at[sent[static_cast<size_t>(of[a])]] = taken ? static_cast<long>(came[a].came) : came[a].read;
    return at;
}

std::vector<late_reply> late_replies(const event_log& client, const event_log& server) {
    const std::vector<long> to_server = match_arrivals(client, server);
    const std::vector<long> to_client = match_arrivals(server, client);
    const std::vector<wire_send> tries = wire_sends(client), answers = wire_sends(server);
    std::set<size_t> answered;  // each of the server's ACKs answers one reception
    std::vector<late_reply> late;
    for (size_t i = 0; i < client.datagrams.size(); i++) {
        // A copy the channel made is no try of its own; a try with a flipped bit
        // may be answered as another PDU or not at all.
        if (to_server[i] < 0 || tries[i].copy || tries[i].corrupted) continue;
        const pdu_fields data = decode_pdu_fields(client.datagrams[i].bytes);
        if (!data.complete || data.syn != 0 || data.ack != 0 || data.fin != 0) continue;
        // The reply: the first ACK of this number the server put out after reading the data.
        size_t reply = server.datagrams.size();
        for (size_t k = static_cast<size_t>(to_server[i]) + 1; k < server.datagrams.size(); k++) {
            const layer_event& out = server.datagrams[k];
            if (!outgoing(out) || answers[k].copy || answered.count(k) != 0) continue;
            const pdu_fields a = decode_pdu_fields(on_wire(out) ? answers[k].meant : out.bytes);
            if (a.complete && a.syn == 0 && a.ack == 1 && a.fin == 0 && a.ack_num == data.seq) {
                reply = k;
                break;
            }
        }
        if (reply == server.datagrams.size() || !on_wire(server.datagrams[reply])) continue;
        answered.insert(reply);
        // A reply with a flipped bit is not the reply the cycle waited for, in time or late.
        if (answers[reply].corrupted) continue;
        // The try's wait cycle: the first to start after the data went out.
        const int64_t sent = client.datagrams[i].t_us;
        auto cycle = std::lower_bound(client.cycles.begin(), client.cycles.end(), sent,
                                      [](const cycle_event& c, int64_t t) { return c.start_us < t; });
        if (cycle == client.cycles.end()) continue;
        const int64_t read = to_client[reply] >= 0 ? client.datagrams[static_cast<size_t>(to_client[reply])].t_us : -1;
        if (read < 0 || read > cycle->end_us) late.push_back({sent, cycle->end_us, read});
    }
    return late;
}

bool data_phase(const event_log& client, int64_t* from_us, int64_t* to_us) {
    bool sent = false, acked = false;
    for (const layer_event& e : client.datagrams) {
        const pdu_fields p = decode_pdu_fields(e.bytes);
        if (!p.complete) continue;
        const bool data = p.syn == 0 && p.ack == 0 && p.fin == 0 && p.size > 0;
        if (data && !sent && handed_over(e)) {
            *from_us = e.t_us;
            sent = true;
        }
        if (reception(e) && p.ack == 1 && p.syn == 0 && p.fin == 0) {
            *to_us = e.t_us;
            acked = true;
        }
    }
    return sent && acked && *to_us > *from_us;
}
