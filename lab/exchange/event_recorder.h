// The exchange programs' event log (see events.h and qlog.h) and the end of
// their reports, which writes it. Only the two programs include this: it reads
// the engine's private header for its observer.
#ifndef IXOTCP_LAB_EVENT_RECORDER_H
#define IXOTCP_LAB_EVENT_RECORDER_H

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "events.h"
#include "exchange_common.h"
#include "ixotcp_tools.h"
#include "qlog.h"
#include "trace_ranges.h"

// The event log of this process (see events.h), kept in memory, since the
// observers run on the library's threads, and written whole once, at the end or
// at the deadline. Each event notes where this side's trace stood when it came
// (standard output flushed, then its file offset: the bytes are the same, only
// written sooner) and the counters then, so that the log says what the side
// printed for it (trace_ranges.h) and which counters moved with it.
// What an observer saw, kept as it came: the log's events are made from these
// only when the log is written, so that the observers, which run on the
// engine's threads, do little more than copy.
struct recorded {
    enum kind_t { DATAGRAM, CYCLE_START, CYCLE_END, ENGINE, MESSAGE } kind = DATAGRAM;
    layer_event datagram;
    cycle_event cycle;
    int took = -1;  // a cycle's end: the record of the datagram it received
    ixo_engine_record engine{};
    std::string text;  // a delivery's payload, a message's text
    int index = 0, size = 0;
    int64_t printed_at = -1;  // the trace's offset when it came; -1: not known
    ixo_tcp_counters counters{};
};

struct event_recorder {
    std::mutex m;
    bool closed = false;
    int side = SIDE_CLIENT;
    int64_t start_us = 0;
    int64_t printed = 0;  // the trace's offset when recording began; -1: not a file
    std::vector<recorded> events;
    int last_received = -1;  // the record of the last datagram received (a wait cycle's take)
};

inline event_recorder recorder;

inline int64_t trace_offset() {
    std::fflush(stdout);
    off_t at = lseek(STDOUT_FILENO, 0, SEEK_CUR);
    return at < 0 ? -1 : static_cast<int64_t>(at);
}

// Under the recorder's lock: the record, where the trace stands, the counters.
inline void keep(recorded&& e) {
    if (recorder.closed) return;
    if (recorder.printed >= 0) e.printed_at = trace_offset();
    ixo_tcp_get_counters(&e.counters);
    recorder.events.push_back(std::move(e));
}

inline void record_datagram(uint64_t t_us, ixo_layer_event kind, const char* bytes, int size) {
    recorded e;
    e.datagram.t_us = static_cast<int64_t>(t_us);
    e.datagram.kind = kind;
    if (bytes != nullptr && size > 0) e.datagram.bytes.assign(bytes, bytes + size);
    std::lock_guard<std::mutex> g(recorder.m);
    if (kind == IXO_EVENT_RECEIVED) recorder.last_received = static_cast<int>(recorder.events.size());
    keep(std::move(e));
}

inline void record_cycle(uint64_t start_us, uint64_t end_us, int received) {
    recorded start, end;
    start.kind = recorded::CYCLE_START;
    start.cycle = end.cycle = cycle_event{static_cast<int64_t>(start_us), static_cast<int64_t>(end_us), received != 0};
    end.kind = recorded::CYCLE_END;
    std::lock_guard<std::mutex> g(recorder.m);
    if (recorder.closed) return;
    end.took = received ? recorder.last_received : -1;
    if (!recorder.events.empty()) start.counters = recorder.events.back().counters;
    recorder.events.push_back(std::move(start));  // at the end: where the trace stood then is not known
    keep(std::move(end));
}

inline void record_engine(const ixo_engine_record* r) {
    recorded e;
    e.kind = recorded::ENGINE;
    e.engine = *r;
    if (r->event == IXO_ENGINE_DELIVERED && r->payload != nullptr && r->size > 0)
        e.text.assign(r->payload, static_cast<size_t>(r->size));
    e.engine.payload = nullptr;  // not the engine's to keep
    std::lock_guard<std::mutex> g(recorder.m);
    keep(std::move(e));
}

// The client's: message INDEX is about to be sent.
inline void record_message(int index, const std::string& text, int size) {
    recorded e;
    e.kind = recorded::MESSAGE;
    e.cycle.start_us = now_us();
    e.index = index;
    e.text = text;
    e.size = size;
    std::lock_guard<std::mutex> g(recorder.m);
    keep(std::move(e));
}

inline log_event engine_log_event(const ixo_engine_record* r, const std::string& payload, int side) {
    log_event e;
    e.t_us = static_cast<int64_t>(r->monotonic_us);
    e.side = side;
    e.data = json_object();
    auto state = [](protocol_state s) {
        const char* name = ixo_state_name(s);
        return json_string(name != nullptr ? name : "IDLE");
    };
    switch (r->event) {
        case IXO_ENGINE_STATE:
            e.name = "connection_state_updated";
            json_set(&e.data, "socket", json_number(r->socket));
            json_set(&e.data, "old", state(r->from));
            json_set(&e.data, "new", state(r->to));
            break;
        case IXO_ENGINE_ACKNOWLEDGED:
        case IXO_ENGINE_LOSS_ACCEPTED:
        case IXO_ENGINE_LOSS_REFUSED: {
            e.name = "message_outcome";
            static const char* const outcome[] = {"", "acknowledged", "loss_accepted", "loss_refused"};
            json_set(&e.data, "socket", json_number(r->socket));
            json_set(&e.data, "outcome", json_string(outcome[r->event]));
            json_set(&e.data, "number", json_number(r->number));
            json_set(&e.data, "given_up", json_bool(r->event == IXO_ENGINE_LOSS_ACCEPTED));
            if (r->has_window) {
                json_value w;
                w.kind = json_value::array_v;
                int ones = 0;
                for (int k = 1; k <= IXO_WINDOW; k++) {
                    int v = r->window.table[(r->window.last_index + k) % IXO_WINDOW] != 0;
                    ones += v;
                    w.items.push_back(json_number(v));
                }
                json_set(&e.data, "window", std::move(w));
                json_set(&e.data, "acknowledged_in_window", json_number(ones));
            }
            break;
        }
        case IXO_ENGINE_DELIVERED:
            e.name = "data_delivered";
            json_set(&e.data, "size", json_number(r->size));
            json_set(&e.data, "payload", json_string(bytes_as_text(payload)));
            json_set(&e.data, "number", json_number(r->number));
            break;
        case IXO_ENGINE_DUPLICATE:
            e.name = "data_duplicate";
            json_set(&e.data, "number", json_number(r->number));
            break;
        case IXO_ENGINE_REJECTED:
            e.name = "pdu_rejected";
            json_set(&e.data, "state", state(r->to));
            break;
        case IXO_ENGINE_WINDOW:
            e.name = "window_moved";
            json_set(&e.data, "socket", json_number(r->socket));
            json_set(&e.data, "sending", json_bool(r->sending != 0));
            json_set(&e.data, "base", json_number(r->base));
            json_set(&e.data, "next", json_number(r->next));
            break;
        case IXO_ENGINE_GAP:
            e.name = "data_gap";
            json_set(&e.data, "messages", json_number(r->count));
            json_set(&e.data, "expected", json_number(static_cast<uint32_t>(r->number - r->count)));
            json_set(&e.data, "number", json_number(r->number));
            break;
        default:
            break;
    }
    return e;
}

// A record as the log's event.
inline log_event log_event_of(const recorded& r, const std::vector<recorded>& all, int side) {
    switch (r.kind) {
        case recorded::DATAGRAM: return datagram_log_event(r.datagram, side);
        case recorded::CYCLE_START: return cycle_start_log_event(r.cycle);
        case recorded::CYCLE_END:
            return cycle_end_log_event(
                r.cycle, r.took >= 0 ? pdu_label(decode_pdu_fields(all[static_cast<size_t>(r.took)].datagram.bytes)) : "");
        case recorded::ENGINE: return engine_log_event(&r.engine, r.text, side);
        case recorded::MESSAGE: break;
    }
    log_event e;
    e.t_us = r.cycle.start_us;
    e.side = side;
    e.name = "message_started";
    e.data = json_object();
    json_set(&e.data, "index", json_number(r.index));
    json_set(&e.data, "size", json_number(r.size));
    json_set(&e.data, "text", json_string(bytes_as_text(r.text)));
    return e;
}

// Where a record's lines lie against it (see trace_ranges.h).
inline trace_mark trace_mark_of(const recorded& r) {
    trace_mark m;
    m.at = r.printed_at;
    if (r.kind == recorded::CYCLE_END) m.took = r.took;
    if (r.kind == recorded::DATAGRAM && (r.datagram.kind == IXO_EVENT_RECEIVED || r.datagram.kind == IXO_EVENT_SHORT))
        m.reach = REACH_AFTER;
    else if ((r.kind == recorded::DATAGRAM &&
              (r.datagram.kind == IXO_EVENT_SENT || r.datagram.kind == IXO_EVENT_DROPPED)) ||
             (r.kind == recorded::ENGINE && r.engine.event == IXO_ENGINE_DELIVERED))
        m.reach = REACH_BOTH;
    return m;
}

// Registers the observers of this side, when the options ask for a log.
inline void start_recording(const exchange_options& o, int side) {
    if (o.events.empty()) return;
    recorder.side = side;
    recorder.start_us = now_us();
    recorder.printed = trace_offset();
    ixo_layer_set_observer(record_datagram);
    ixo_engine_set_observer(record_engine);
    if (side == SIDE_CLIENT) set_wait_cycle_observer(record_cycle);
}

// Stops recording and writes the log; true when there was none to write.
inline bool write_event_log(const std::string& path, const exchange_options& o) {
    if (path.empty()) return true;
    qlog_file f;
    {
        std::lock_guard<std::mutex> g(recorder.m);
        recorder.closed = true;
        std::vector<trace_mark> marks;
        for (const recorded& r : recorder.events) marks.push_back(trace_mark_of(r));
        std::vector<trace_range> printed =
            trace_ranges(marks, recorder.printed, recorder.printed >= 0 ? trace_offset() : -1);
        // Each event with the counters that moved since the one before.
        ixo_tcp_counters before{};
        for (size_t i = 0; i < recorder.events.size(); i++) {
            const recorded& r = recorder.events[i];
            log_event e = log_event_of(r, recorder.events, recorder.side);
            e.printed_from = printed[i].from;
            e.printed_to = printed[i].to;
            counter_list was = counter_fields(before), now = counter_fields(r.counters);
            for (size_t k = 0; k < now.size(); k++)
                if (now[k].second != was[k].second) e.counters.emplace_back(now[k].first, now[k].second);
            before = r.counters;
            f.events.push_back(std::move(e));
        }
    }
    std::stable_sort(f.events.begin(), f.events.end(),
                     [](const log_event& a, const log_event& b) { return a.t_us < b.t_us; });
    log_header& h = f.header;
    h.title = std::string("IXO-TCP exchange, the ") + side_name(recorder.side) + "'s events";
    h.vantage = side_name(recorder.side);
    h.reference_us = recorder.start_us;
    if (!f.events.empty()) h.reference_us = std::min(h.reference_us, f.events.front().t_us);
    h.settings = json_object();
    json_set(&h.settings, "level", json_number(o.level));
    json_set(&h.settings, "loss", json_number(o.loss));
    json_set(&h.settings, "timeout_us", json_number(o.timeout));
    if (recorder.side == SIDE_CLIENT && o.input.empty()) json_set(&h.settings, "count", json_number(o.count));
    json_set(&h.settings, "seed", json_number(static_cast<double>(o.seed)));
    json_set(&h.settings, "debug", json_number(o.debug));
    return write_file_whole(path, format_qlog(f));
}

// A report's last lines (the counters, then "end END"), the report and the event
// log written whole.
inline bool finish_report(const exchange_options& o, std::string report, const char* end) {
    ixo_tcp_counters c{};
    ixo_tcp_get_counters(&c);
    report += format_counters(c);
    report += std::string("end ") + end + "\n";
    bool ok = write_event_log(o.events, o);
    return write_file_whole(o.out, report) && ok;
}

#endif
