// The event log's file: qlog's JSON-SEQ form (RFC 7464). Each record is the
// byte RS (0x1e), one JSON text, and a newline. The first record is the header
// (the vantage point, the run's settings, and in a log of both sides their
// traces and the run's figures); every later record is one event with its time,
// its name in the namespace "ixotcp:", the side that saw it, its data, the bytes
// of that side's trace it printed, and the counters that moved with it.
// ixotcp.qlog.schema.json beside this file describes every record, and every
// log is read through it.
//
// Times in the file are ms after the header's reference_time (itself ms of
// CLOCK_MONOTONIC); in memory they are CLOCK_MONOTONIC µs, as the observers give them.
#ifndef IXOTCP_LAB_QLOG_H
#define IXOTCP_LAB_QLOG_H

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "json.h"

enum log_side : int { SIDE_CLIENT = 0, SIDE_SERVER = 1 };
const char* side_name(int side);  // "client", "server"

struct log_event {
    int64_t t_us = 0;
    int side = SIDE_CLIENT;
    std::string name;  // without the namespace: "datagram_sent", "wait_cycle_ended", ...
    json_value data;
    int64_t printed_from = -1, printed_to = -1;  // bytes of that side's trace (trace_ranges.h); -1: not known
    std::vector<std::pair<std::string, uint64_t>> counters;  // moved since the side's previous event
};

struct log_header {
    std::string title;
    std::string vantage = "network";  // "client" or "server" for one side's log
    int64_t reference_us = 0;
    json_value settings;  // an object: level, loss, timeout_us, ...
    bool has_printed[2] = {false, false};
    std::string printed[2];  // each side's trace, in a log of both
    json_value summary;      // null, or rows, notes and counters
};

struct qlog_file {
    log_header header;
    std::vector<log_event> events;
};

// The schema every record is checked against (the file beside this header, built in).
const json_value& qlog_schema();
const std::string& qlog_schema_text();

// The whole text of a log. False, with *err saying which record and why, when
// it is not JSON-SEQ, is cut short, or a record breaks the schema.
bool parse_qlog(const std::string& text, qlog_file* out, std::string* err);
// The same, one record at a time: the header, then each event, as they are read
// and checked (what came before a fault has been handed on).
bool scan_qlog(const std::string& text, const std::function<void(log_header&&)>& on_header,
               const std::function<void(log_event&&)>& on_event, std::string* err);
// And with render (may be empty), run for each event on the reading threads
// (so it must only read what it shares), whose text comes with the event.
bool scan_qlog_rendered(const std::string& text, const std::function<void(log_header&&)>& on_header,
                        const std::function<void(log_event&&, std::string&& rendered)>& on_event,
                        const std::function<void(const log_event&, std::string*)>& render, std::string* err);
// A whole file's bytes; false (errno set) when it cannot be read, or is a folder.
bool read_text_file(const std::string& path, std::string* out);
bool read_qlog(const std::string& path, qlog_file* out, std::string* err);

// The header record, and one event's record (times against the header's
// reference_us, which no event may precede), each with its RS and newline.
std::string format_qlog_header(const log_header& h);
std::string format_qlog_event(const log_event& e, int64_t reference_us);
std::string format_qlog(const qlog_file& f);

// Data of the events that the writers build.
// A datagram's: its length, its bytes in hex, and its header decoded when it has one.
json_value datagram_data(const std::vector<uint8_t>& bytes);
// Bytes as text for the page and the log: kept where they are UTF-8.
std::string bytes_as_text(const std::string& bytes);

// Small builders of json values.
json_value json_object();
json_value json_number(double v);
json_value json_string(const std::string& s);
json_value json_bool(bool b);
void json_set(json_value* object, const std::string& key, json_value v);

#endif
