#include "events.h"

#include <algorithm>

namespace {

// By ixo_layer_event; from "delayed" on, what a channel did.
const char* const kind_names[] = {
    "sent",           "dropped",         "received",           "ignored",
    "short",          "delayed",         "duplicated",         "corrupted",
    "arrival_dropped", "arrival_delayed", "arrival_duplicated", "arrival_corrupted",
    "released",       "queue_dropped",   "arrival_queue_dropped",
};
// Counted from the table, so both lookups below stay within it when a name is added. A name's
// position is its enum value: the order must follow ixo_layer_event.
constexpr int kinds = static_cast<int>(sizeof kind_names / sizeof kind_names[0]);

// Writes *kind only on a match, so the caller may read it only after true.
bool kind_from(const std::string& name, ixo_layer_event* kind) {
    for (int i = 0; i < kinds; i++)
        if (name == kind_names[i]) {
            *kind = static_cast<ixo_layer_event>(i);
            return true;
        }
    return false;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string number(uint32_t n) { return n == IXO_UNUSED_NUM ? "unused" : std::to_string(n); }

}  // namespace

pdu_fields decode_pdu_fields(const std::vector<uint8_t>& b) {
    pdu_fields p;
    ixo_tcp_header h{};
    if (ixo_wire_decode(b.data(), b.size(), &h) != 0) {
        p.size = b.size();
        return p;
    }
    p.complete = true;
    p.source_port = h.source_port;
    p.dest_port = h.dest_port;
    p.seq = h.seq_num;
    p.ack_num = h.ack_num;
    p.syn = h.syn;
    p.ack = h.ack;
    p.fin = h.fin;
    p.size = b.size() - IXO_HEADER_SIZE;
    return p;
}

ixo_pdu_kind pdu_kind(const pdu_fields& p) {
    return p.complete ? ixo_kind_of_flags(p.syn, p.ack, p.fin) : IXO_KIND_OTHER;
}

std::string pdu_label(const pdu_fields& p) {
    if (!p.complete) return "short (" + std::to_string(p.size) + " bytes)";
    std::string seq = " seq=" + number(p.seq), ack = " ack=" + number(p.ack_num);
    const ixo_pdu_kind_info* k = ixo_pdu_kind_info_of(pdu_kind(p));
    std::string out;
    if (k != nullptr)
        out = std::string(k->name) + (k->shows_seq ? seq : "") + (k->shows_ack ? ack : "");
    else
        out = "syn=" + std::to_string(p.syn) + " ack=" + std::to_string(p.ack) + " fin=" + std::to_string(p.fin) +
              seq + ack;
    if ((k != nullptr && k->kind == IXO_KIND_DATA) || p.size > 0) out += " len=" + std::to_string(p.size);
    return out;
}

bool hex_decode(const std::string& text, std::vector<uint8_t>* out) {
    // Before the parity test, which would refuse this single character.
    if (text == "-") {
        out->clear();
        return true;
    }
    if (text.size() % 2 != 0) return false;
    out->resize(text.size() / 2);
    for (size_t i = 0; i < out->size(); i++) {
        int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
        // On a bad digit *out has already been resized and partly filled, so its content means
        // nothing after false.
        if (hi < 0 || lo < 0) return false;
        (*out)[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return true;
}

std::string hex_encode(const uint8_t* bytes, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < size; i++) {
        hex.push_back(digits[bytes[i] >> 4]);
        hex.push_back(digits[bytes[i] & 15]);
    }
    return hex.empty() ? "-" : hex;
}

const char* event_kind_name(ixo_layer_event kind) {
    int k = static_cast<int>(kind);
    // The range check covers a value outside the table, which would otherwise index past its end.
    return k >= 0 && k < kinds ? kind_names[k] : "unknown";
}

log_event datagram_log_event(const layer_event& e, int side) {
    log_event l;
    l.t_us = e.t_us;
    l.side = side;
    l.name = std::string("datagram_") + event_kind_name(e.kind);
    l.data = datagram_data(e.bytes);
    return l;
}

log_event cycle_start_log_event(const cycle_event& c) {
    log_event l;
    l.t_us = c.start_us;
    l.side = SIDE_CLIENT;
    l.name = "wait_cycle_started";
    l.data = json_object();
    return l;
}

log_event cycle_end_log_event(const cycle_event& c, const std::string& took) {
    log_event l;
    l.t_us = c.end_us;
    l.side = SIDE_CLIENT;
    l.name = "wait_cycle_ended";
    l.data = json_object();
    // Only the end and the length are stored in this event; add_to_event_logs subtracts to get the
    // start back. A cycle from 1000 to 1500 is written at 1500 with duration 500.
    json_set(&l.data, "duration_us", json_number(static_cast<double>(c.end_us - c.start_us)));
    json_set(&l.data, "received", json_bool(c.received));
    if (!took.empty()) json_set(&l.data, "took", json_string(took));
    return l;
}

void add_to_event_logs(const log_event& e, int index, event_log* client, event_log* server, int64_t* message_start) {
    event_log* to = e.side == SIDE_SERVER ? server : client;
    ixo_layer_event kind;
    if (e.name.compare(0, 9, "datagram_") == 0 && kind_from(e.name.substr(9), &kind)) {
        layer_event d;
        d.t_us = e.t_us;
        d.kind = kind;
        d.source = index;
        hex_decode(e.data.find("raw")->text, &d.bytes);  // checked when read
        to->datagrams.push_back(std::move(d));
    } else if (e.name == "wait_cycle_ended") {
        cycle_event c;
        c.end_us = e.t_us;
        c.start_us = e.t_us - static_cast<int64_t>(e.data.find("duration_us")->number);
        c.received = e.data.find("received")->boolean;
        c.source = index;
        to->cycles.push_back(c);
    } else if (e.name == "message_started") {
        *message_start = e.t_us;
        to->messages.push_back({e.t_us, e.t_us, index});
    } else if (e.name == "message_outcome" && *message_start >= 0) {
        if (!to->messages.empty()) to->messages.back().end_us = e.t_us;
        if (e.data.find("outcome")->text == "loss_accepted") to->given_up.push_back({*message_start, e.t_us, index});
    }
}

void event_logs_of(const qlog_file& f, event_log* client, event_log* server) {
    *client = event_log{SIDE_CLIENT, {}, {}, {}, {}};
    *server = event_log{SIDE_SERVER, {}, {}, {}, {}};
    int64_t message_start = -1;
    for (size_t i = 0; i < f.events.size(); i++)
        add_to_event_logs(f.events[i], static_cast<int>(i), client, server, &message_start);
}

// Writes datagrams and cycles only; given_up spans are not turned into events.
std::string format_event_log(const event_log& log, const json_value& settings) {
    qlog_file f;
    f.header.title = std::string("IXO-TCP exchange, the ") + side_name(log.side) + "'s events";
    f.header.vantage = side_name(log.side);
    f.header.settings = settings;
    for (const layer_event& e : log.datagrams) f.events.push_back(datagram_log_event(e, log.side));
    for (const cycle_event& c : log.cycles) {
        f.events.push_back(cycle_start_log_event(c));
        f.events.push_back(cycle_end_log_event(c, ""));
    }
    // The cycles were appended behind the datagrams, so time order has to be restored. Stable, so
    // that at equal times a cycle's start stays before its end.
    std::stable_sort(f.events.begin(), f.events.end(),
                     [](const log_event& a, const log_event& b) { return a.t_us < b.t_us; });
    // Only after the sort is the front event the earliest one.
    f.header.reference_us = f.events.empty() ? 0 : f.events.front().t_us;
    return format_qlog(f);
}

bool read_event_log(const std::string& path, event_log* out, std::string* err) {
    qlog_file f;
    if (!read_qlog(path, &f, err)) return false;
    // Checked before the split, since only one side's half is handed out; a log of both would
    // silently lose the other.
    if (f.header.vantage != "client" && f.header.vantage != "server") {
        if (err != nullptr) *err = path + ": a log of both sides, not of one (its vantage point is " + f.header.vantage + ")";
        return false;
    }
    event_log client, server;
    event_logs_of(f, &client, &server);
    *out = f.header.vantage == "client" ? client : server;
    return true;
}
