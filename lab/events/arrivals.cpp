#include "arrivals.h"

#include <algorithm>
#include <set>

namespace {

constexpr size_t HEADER = 15;

bool on_wire(const layer_event& e) { return e.kind == IXO_EVENT_SENT; }
bool outgoing(const layer_event& e) { return e.kind == IXO_EVENT_SENT || e.kind == IXO_EVENT_DROPPED; }
bool reception(const layer_event& e) { return e.kind == IXO_EVENT_RECEIVED || e.kind == IXO_EVENT_SHORT; }

}  // namespace

bool same_header(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() < HEADER || b.size() < HEADER) return a == b;
    return std::equal(a.begin(), a.begin() + HEADER, b.begin());
}

std::vector<long> match_arrivals(const event_log& from, const event_log& to, bool taken) {
    // What came, in the order it came: when the channel took it, and when it was read.
    struct slot {
        size_t came;
        long read;
    };
    std::vector<slot> received;
    std::vector<size_t> held;  // slots of datagrams held on arrival, not yet read
    for (size_t k = 0; k < to.datagrams.size(); k++) {
        const layer_event& e = to.datagrams[k];
        if (e.kind == IXO_EVENT_ARRIVAL_DROPPED) received.push_back({k, -1});
        if (e.kind == IXO_EVENT_ARRIVAL_DELAYED) {
            held.push_back(received.size());
            received.push_back({k, -1});
        }
        if (!reception(e)) continue;
        auto h = std::find_if(held.begin(), held.end(),
                              [&](size_t s) { return same_header(to.datagrams[received[s].came].bytes, e.bytes); });
        if (h != held.end()) {
            received[*h].read = static_cast<long>(k);
            held.erase(h);
        } else {
            received.push_back({k, static_cast<long>(k)});
        }
    }
    std::vector<long> at(from.datagrams.size(), -1);
    size_t next = 0;
    for (size_t i = 0; i < from.datagrams.size(); i++) {
        const layer_event& e = from.datagrams[i];
        if (!on_wire(e)) continue;
        size_t k = next;
        while (k < received.size() && !same_header(to.datagrams[received[k].came].bytes, e.bytes)) k++;
        if (k < received.size() && to.datagrams[received[k].came].t_us >= e.t_us - 1000) {
            at[i] = taken ? static_cast<long>(received[k].came) : received[k].read;
            next = k + 1;
        }
    }
    return at;
}

std::vector<late_reply> late_replies(const event_log& client, const event_log& server) {
    const std::vector<long> to_server = match_arrivals(client, server);
    const std::vector<long> to_client = match_arrivals(server, client);
    std::set<size_t> answered;  // each of the server's ACKs answers one reception
    std::vector<late_reply> late;
    for (size_t i = 0; i < client.datagrams.size(); i++) {
        const pdu_fields data = decode_pdu_fields(client.datagrams[i].bytes);
        if (to_server[i] < 0 || !data.complete || data.syn != 0 || data.ack != 0 || data.fin != 0) continue;
        // The reply: the first ACK of this number the server put out after reading the data.
        size_t reply = server.datagrams.size();
        for (size_t k = static_cast<size_t>(to_server[i]) + 1; k < server.datagrams.size(); k++) {
            const pdu_fields a = decode_pdu_fields(server.datagrams[k].bytes);
            if (outgoing(server.datagrams[k]) && a.complete && a.syn == 0 && a.ack == 1 && a.fin == 0 &&
                a.ack_num == data.seq && answered.count(k) == 0) {
                reply = k;
                break;
            }
        }
        if (reply == server.datagrams.size() || !on_wire(server.datagrams[reply])) continue;
        answered.insert(reply);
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
