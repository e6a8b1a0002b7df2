// Event logs of one exchange: what each process's layer did with every datagram
// (from the layer's observer), every wait cycle of the client, and what the
// engine's observer saw. The exchange programs write one log a side, in the
// qlog form of qlog.h, whose header says which side wrote it; the lab reads both
// to draw, count and show. This is the reading of the datagrams and the cycles
// that the ladders and the counts share.
//
// Times are CLOCK_MONOTONIC µs, one clock for the whole machine.
#ifndef IXOTCP_LAB_EVENTS_H
#define IXOTCP_LAB_EVENTS_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "api/ixotcp_core.h"
#include "ixotcp_wire.h"
#include "qlog.h"

struct layer_event {
    int64_t t_us = 0;
    ixo_layer_event kind = IXO_EVENT_SENT;
    std::vector<uint8_t> bytes;
    int source = -1;  // its place in the qlog_file's events it was read from
};

struct cycle_event {
    int64_t start_us = 0;
    int64_t end_us = 0;
    bool received = false;
    int source = -1;  // the place of its end in the qlog_file's events
};

struct event_log {
    int side = -1;  // SIDE_CLIENT or SIDE_SERVER: the side that wrote it
    std::vector<layer_event> datagrams;
    std::vector<cycle_event> cycles;
    // The client's given-up messages: from each one's start to the outcome that
    // gave it up (the event at source).
    struct span {
        int64_t start_us, end_us;
        int source;
    };
    std::vector<span> given_up;
    // Every message of the client: from its start to its last outcome (its
    // start when it had none, as at level 1); source is its start's event.
    std::vector<span> messages;
};

// The header fields of one datagram; complete is false below a header.
struct pdu_fields {
    bool complete = false;
    uint16_t source_port = 0, dest_port = 0;
    uint32_t seq = 0, ack_num = 0;
    uint8_t syn = 0, ack = 0, fin = 0;
    size_t size = 0;  // payload bytes (datagram bytes when not complete)
};
pdu_fields decode_pdu_fields(const std::vector<uint8_t>& bytes);
// Its kind by its flags; OTHER for a mix never sent, or below a header.
ixo_pdu_kind pdu_kind(const pdu_fields& p);
// The kind and the numbers that matter for it: "SYN seq=0", "ACK ack=1",
// "DATA seq=1 len=5"; all ones shows as "unused".
std::string pdu_label(const pdu_fields& p);

// Bytes as lower-case hex, "-" for none; and back (either case, "-" is empty).
std::string hex_encode(const uint8_t* bytes, size_t size);
bool hex_decode(const std::string& text, std::vector<uint8_t>* out);

// "sent", "dropped", ...: the event's name is "datagram_" and this.
const char* event_kind_name(ixo_layer_event kind);

// The events of the log that stand for these records.
log_event datagram_log_event(const layer_event& e, int side);
log_event cycle_start_log_event(const cycle_event& c);
// took: the label of the PDU the cycle received, or empty.
log_event cycle_end_log_event(const cycle_event& c, const std::string& took);

// The datagrams and the client's cycles of a log, each side's apart.
void event_logs_of(const qlog_file& f, event_log* client, event_log* server);
// One event, the index-th of its log, into them; *message_start is the start of
// the client's message in flight (-1 before the first).
void add_to_event_logs(const log_event& e, int index, event_log* client, event_log* server, int64_t* message_start);

// A side's whole log file, with these settings in its header.
std::string format_event_log(const event_log& log, const json_value& settings);

// One side's log file. False, with the reason in *err, when the file cannot be
// read, is not an event log, or is a log of both sides.
bool read_event_log(const std::string& path, event_log* out, std::string* err);

#endif
