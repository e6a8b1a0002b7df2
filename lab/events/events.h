// Event logs of one exchange: what each process's layer did with every datagram
// (from the layer's observer) and, on the client, every wait cycle. The exchange
// programs write them; the lab reads both sides' logs to draw and count.
//
// One event a line:
//   ev T_US KIND HEX     a datagram: KIND sent|dropped|received|ignored|short,
//                        HEX its bytes as the layer had them
//   wc START_US END_US R a wait cycle of the client, R 1 when a PDU came
// Times are CLOCK_MONOTONIC µs, one clock for the whole machine.
#ifndef IXOTCP_LAB_EVENTS_H
#define IXOTCP_LAB_EVENTS_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "api/ixotcp_core.h"

struct layer_event {
    int64_t t_us = 0;
    ixo_layer_event kind = IXO_EVENT_SENT;
    std::vector<uint8_t> bytes;
};

struct cycle_event {
    int64_t start_us = 0;
    int64_t end_us = 0;
    bool received = false;
};

struct event_log {
    std::vector<layer_event> datagrams;
    std::vector<cycle_event> cycles;
};

// Bytes as lower-case hex, "-" for none; and back (either case, "-" is empty).
std::string hex_encode(const uint8_t* bytes, size_t size);
bool hex_decode(const std::string& text, std::vector<uint8_t>* out);

const char* event_kind_name(ixo_layer_event kind);
// One line, with its newline.
std::string format_layer_event(const layer_event& e);
std::string format_cycle_event(const cycle_event& c);

// False, with the reason in *err, when the file cannot be read or a line is malformed.
bool read_event_log(const std::string& path, event_log* out, std::string* err);

#endif
