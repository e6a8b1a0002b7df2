#include "qlog.h"

#include <sys/stat.h>

#include <cerrno>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <algorithm>
#include <functional>
#include <thread>
#include <sstream>

#include "events.h"
#include "json_schema.h"

// The schema file, built in (see CMakeLists.txt).
extern const unsigned char ixotcp_qlog_schema[];
extern const size_t ixotcp_qlog_schema_size;

namespace {

constexpr char RS = '\x1e';

// ms after the reference, exactly: the µs as "ms.uuu".
std::string ms_text(int64_t us) {
    // Whole-number arithmetic, so nothing is rounded: 1234567 gives 1234.567. The sign is written
    // apart because -5 has a whole part of 0, which would lose it; it gives -0.005.
    char buf[40];
    const long long a = std::llabs(static_cast<long long>(us));
    std::snprintf(buf, sizeof buf, "%s%lld.%03lld", us < 0 ? "-" : "", a / 1000, a % 1000);
    return buf;
}

// Rounds to the nearest µs. A decimal such as 0.003 has no exact double, and cutting off the
// fraction could lose a µs.
int64_t us_of_ms(double ms) { return std::llround(ms * 1000.0); }

std::string record_name(size_t n) { return "record " + std::to_string(n); }

// Call it only on a record that has passed the schema and has a qlog_version: the required members
// are dereferenced without a test.
bool read_header(const json_value& v, log_header* h) {
    h->title = v.find("title")->text;
    const json_value& trace = *v.find("trace");
    h->vantage = trace.find("vantage_point")->find("type")->text;
    h->reference_us = us_of_ms(trace.find("common_fields")->find("reference_time")->number);
    h->settings = *trace.find("ixotcp:settings");
    if (const json_value* p = trace.find("ixotcp:printed"))
        for (int side = 0; side < 2; side++)
            if (const json_value* t = p->find(side_name(side))) {
                // Kept apart from the text, so that an empty printed text differs from none.
                h->has_printed[side] = true;
                h->printed[side] = t->text;
            }
    if (const json_value* s = trace.find("ixotcp:summary")) h->summary = *s;
    return true;
}

// What the schema cannot say: the raw bytes and their length agree.
bool read_event(json_value&& v, int64_t reference_us, log_event* e, std::string* why) {
    // The log holds times relative to the header: with a reference of 5000000 µs, a time of 1.5
    // becomes 5001500.
    e->t_us = reference_us + us_of_ms(v.find("time")->number);
    e->side = v.find("vantage_point")->text == "server" ? SIDE_SERVER : SIDE_CLIENT;
    // The prefix has 7 characters; format_qlog_event puts it back.
    e->name = v.find("name")->text.substr(7);  // after "ixotcp:"
    if (const json_value* p = v.find("printed")) {
        e->printed_from = static_cast<int64_t>(p->items[0].number);
        e->printed_to = static_cast<int64_t>(p->items[1].number);
        if (e->printed_to < e->printed_from) {
            *why = "/printed: the range ends before it starts";
            return false;
        }
    }
    if (const json_value* c = v.find("counters"))
        for (const auto& [k, n] : c->members) e->counters.emplace_back(k, static_cast<uint64_t>(n.number));
    // find() gives a const pointer, so a loop is used to reach a member that can be moved from.
    // data may be large, and v is not needed after this.
    for (auto& [k, d] : v.members)
        if (k == "data") e->data = std::move(d);
    // Two hex digits stand for a byte, so a length of 20 needs 40 digits. raw is looked up in
    // e->data because it has just been moved there from v.
    if (e->name.compare(0, 9, "datagram_") == 0) {
        const json_value* raw = e->data.find("raw");
        if (raw->text.size() % 2 != 0 || raw->text.size() / 2 != static_cast<size_t>(e->data.find("length")->number)) {
            *why = "/data/raw: not the datagram's length in hex digits";
            return false;
        }
    }
    return true;
}

}  // namespace

// Any value but SIDE_SERVER gives client. The names are also written to the log and compared with
// its vantage point, so changing them changes the format.
const char* side_name(int side) { return side == SIDE_SERVER ? "server" : "client"; }

const std::string& qlog_schema_text() {
    // The size is given, so the text does not depend on a closing zero byte.
    static const std::string text(reinterpret_cast<const char*>(ixotcp_qlog_schema), ixotcp_qlog_schema_size);
    return text;
}

const json_value& qlog_schema() {
    // Parsed on first use and then shared; the language makes sure that only one thread runs the
    // initializer. A parse error goes to stderr and the program carries on.
    static const json_value schema = [] {
        json_value v;
        std::string err;
        if (!json_parse(qlog_schema_text(), &v, &err)) std::fprintf(stderr, "the built-in schema: %s\n", err.c_str());
        return v;
    }();
    return schema;
}

namespace {

// One record read and checked: its event, or why it was refused.
struct record_result {
    log_event event;
    std::string why;  // empty: read
    std::string rendered;
};

void read_record(std::string_view body, size_t n, compiled_schema& schema, const log_header& header,
                 record_result* r) {
    // The order matters: read_event dereferences members without a test, so it may only see a
    // record that the schema has accepted.
    json_value v;
    std::string why;
    if (!json_parse(body, &v, &why)) {
        r->why = record_name(n) + " is not JSON: " + why;
    } else if (!json_schema_check(schema, v, &why)) {
        r->why = record_name(n) + " breaks the schema: " + why;
    } else if (v.find("qlog_version") != nullptr) {
        // One schema serves headers and events alike, so a header further down passes it and has
        // to be caught here.
        r->why = record_name(n) + " is a second header";
    } else if (!read_event(std::move(v), header.reference_us, &r->event, &why)) {
        r->why = record_name(n) + " breaks the schema: " + why;
    } else if (header.vantage != "network" && header.vantage != side_name(r->event.side)) {
        // A log from one side may hold only that side's events; a vantage of network takes both.
        r->why = record_name(n) + ": a " + side_name(r->event.side) + " event in the " + header.vantage + "'s log";
    }
}

}  // namespace

bool scan_qlog(const std::string& text, const std::function<void(log_header&&)>& on_header,
               const std::function<void(log_event&&)>& on_event, std::string* err) {
    // The nullptr becomes an empty std::function, which the workers test for, so nothing is
    // rendered.
    return scan_qlog_rendered(
        text, on_header, [&on_event](log_event&& e, std::string&&) { on_event(std::move(e)); }, nullptr, err);
}

bool scan_qlog_rendered(const std::string& text, const std::function<void(log_header&&)>& on_header,
                        const std::function<void(log_event&&, std::string&& rendered)>& on_event,
                        const std::function<void(const log_event&, std::string*)>& render, std::string* err) {
    // on_header runs once, before any event, and on_event runs in file order; both run on the
    // calling thread. render is called from several workers at once and must allow for that.
    auto fail = [err](const std::string& why) {
        if (err != nullptr) *err = why;
        return false;
    };
    if (text.empty()) return fail("empty: no header record");
    if (text[0] != RS)
        return fail("not a JSON-SEQ event log: it does not start with a record separator (byte 0x1e)");
    // Each record's body, found first: the records are then read apart.
    std::vector<std::string_view> bodies;
    // text[at] is a separator at the start of each turn, so the search begins one byte later. A
    // separator cannot occur inside a record, since JSON requires control characters in strings to
    // be escaped.
    for (size_t at = 0; at < text.size();) {
        size_t next = text.find(RS, at + 1);
        size_t end = next == std::string::npos ? text.size() : next;
        std::string_view body(text.data() + at + 1, end - at - 1);
        // A record ends with its newline; one without is cut short (RFC 7464).
        if (body.empty() || body.back() != '\n')
            return fail(record_name(bodies.size() + 1) + " is truncated: it does not end with a newline" +
                        (next == std::string::npos ? " (the file may be cut short)" : ""));
        bodies.push_back(body);
        at = end;
    }
    static const std::shared_ptr<compiled_schema> schema = json_schema_compile(qlog_schema());
    log_header header;
    {
        json_value v;
        std::string why;
        if (!json_parse(bodies[0], &v, &why)) return fail("record 1 is not JSON: " + why);
        if (!json_schema_check(*schema, v, &why)) return fail("record 1 breaks the schema: " + why);
        if (v.find("qlog_version") == nullptr) return fail("record 1 is not the header");
        read_header(v, &header);
        // A copy is handed over, because the workers go on reading header.
        on_header(log_header(header));
    }
    // The events, a block at a time, read on a few threads (each with its own
    // copy of the compiled schema) and handed on in order.
    const size_t workers = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
    std::vector<std::shared_ptr<compiled_schema>> schemas;
    // A check adds entries to the schema's table as it goes, so a shared one would be written by
    // several threads at once.
    for (size_t w = 0; w < workers; w++) schemas.push_back(json_schema_compile(qlog_schema()));
    // While one block is handed on, in order, the workers read the next.
    constexpr size_t block = 4096;
    // The workers write to reading while the calling thread empties ready. They are swapped only
    // after a join, when no worker holds a slot.
    std::vector<record_result> ready, reading;
    auto start_block = [&](size_t first, std::vector<record_result>* into) {
        // Past the last record count is 0: no thread starts and the block is empty.
        const size_t count = first < bodies.size() ? std::min(block, bodies.size() - first) : 0;
        into->assign(count, record_result{});
        std::vector<std::thread> threads;
        // w, first, count and into are captured by value, since the threads outlive this call. The
        // rest belongs to the enclosing function, which must join them before it returns.
        for (size_t w = 0; w < workers && w < count; w++)
            threads.emplace_back([&, w, first, count, into] {
                // With 4 workers, worker 1 takes slots 1, 5, 9 and so on. No two share a slot, so
                // no lock is needed.
                for (size_t k = w; k < count; k += workers) {
                    record_result& r = (*into)[k];
                    // Records are numbered from 1 and the header is the first, so bodies[1] is
                    // reported as record 2.
                    read_record(bodies[first + k], first + k + 1, *schemas[w], header, &r);
                    if (render && r.why.empty()) render(r.event, &r.rendered);
                }
            });
        return threads;
    };
    auto join = [](std::vector<std::thread>& threads) {
        for (std::thread& t : threads) t.join();
    };
    std::vector<std::thread> running = start_block(1, &reading);
    // With 10000 records first takes the values 1, 4097 and 8193, and the last block holds 1807
    // events.
    for (size_t first = 1; first < bodies.size(); first += block) {
        join(running);
        std::swap(ready, reading);
        running = start_block(first + block, &reading);
        for (record_result& r : ready) {
            if (!r.why.empty()) {
                // The next block is already being read. Destroying a thread that has not been
                // joined ends the program, and the workers still use this function's variables.
                join(running);
                return fail(r.why);
            }
            on_event(std::move(r.event), std::move(r.rendered));
        }
    }
    join(running);
    return true;
}

// *out is emptied first. After a failure it still holds the header and events delivered before the
// bad record.
bool parse_qlog(const std::string& text, qlog_file* out, std::string* err) {
    *out = qlog_file{};
    return scan_qlog(
        text, [out](log_header&& h) { out->header = std::move(h); },
        [out](log_event&& e) { out->events.push_back(std::move(e)); }, err);
}

bool read_text_file(const std::string& path, std::string* out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    struct stat st {};
    // A folder opens too, and its size is no size to make room for.
    if (fstat(fileno(f), &st) != 0 || S_ISDIR(st.st_mode)) {
        std::fclose(f);
        // Set after fclose, which may change errno itself.
        errno = EISDIR;
        return false;
    }
    out->clear();
    char buf[1 << 16];
    size_t n = 0;
    // The size is only a hint for the reservation. The loop reads until nothing more comes, so
    // pipes and files that grow are read too.
    if (S_ISREG(st.st_mode) && st.st_size > 0) out->reserve(static_cast<size_t>(st.st_size));
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
    // fread returns 0 at the end and on an error alike; ferror tells them apart and has to be
    // asked before the file is closed.
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

bool read_qlog(const std::string& path, qlog_file* out, std::string* err) {
    std::string text;
    if (!read_text_file(path, &text)) {
        if (err != nullptr) *err = "cannot read " + path;
        return false;
    }
    if (!parse_qlog(text, out, err)) {
        if (err != nullptr) *err = path + ": " + *err;
        return false;
    }
    return true;
}

std::string format_qlog_header(const log_header& h) {
    std::string s(1, RS);
    s += "{\"qlog_version\":\"0.3\",\"qlog_format\":\"JSON-SEQ\",\"title\":";
    json_append_string(&s, h.title);
    s += ",\"trace\":{\"vantage_point\":{\"type\":";
    json_append_string(&s, h.vantage);
    s += "},\"common_fields\":{\"time_format\":\"relative\",\"reference_time\":" + ms_text(h.reference_us) + "}";
    s += ",\"ixotcp:settings\":";
    // settings is written even when unset, as {}, because read_header dereferences it. The printed
    // texts and the summary are optional there and are left out here when absent.
    json_write(h.settings.kind == json_value::object_v ? h.settings : json_object(), &s);
    if (h.has_printed[0] || h.has_printed[1]) {
        s += ",\"ixotcp:printed\":{";
        bool first = true;
        for (int side = 0; side < 2; side++) {
            if (!h.has_printed[side]) continue;
            if (!first) s += ",";
            first = false;
            json_append_string(&s, side_name(side));
            s += ":";
            json_append_string(&s, h.printed[side]);
        }
        s += "}";
    }
    if (h.summary.kind == json_value::object_v) {
        s += ",\"ixotcp:summary\":";
        json_write(h.summary, &s);
    }
    s += "}}\n";
    return s;
}

std::string format_qlog_event(const log_event& e, int64_t reference_us) {
    std::string s(1, RS);
    // An event before the reference time gives a negative time, which ms_text can write.
    s += "{\"time\":" + ms_text(e.t_us - reference_us) + ",\"name\":";
    json_append_string(&s, "ixotcp:" + e.name);
    s += ",\"vantage_point\":\"";
    s += side_name(e.side);
    s += "\",\"data\":";
    json_write(e.data.kind == json_value::object_v ? e.data : json_object(), &s);
    // A negative start, or an end before the start, means that there is no range. Equal ends are a
    // range and are written.
    if (e.printed_from >= 0 && e.printed_to >= e.printed_from)
        s += ",\"printed\":[" + std::to_string(e.printed_from) + "," + std::to_string(e.printed_to) + "]";
    if (!e.counters.empty()) {
        s += ",\"counters\":{";
        for (size_t k = 0; k < e.counters.size(); k++) {
            if (k > 0) s += ",";
            json_append_string(&s, e.counters[k].first);
            s += ":" + std::to_string(e.counters[k].second);
        }
        s += "}";
    }
    s += "}\n";
    return s;
}

// The header and the events use the same reference_us, without which the reader could not restore
// the times.
std::string format_qlog(const qlog_file& f) {
    std::string s = format_qlog_header(f.header);
    for (const log_event& e : f.events) s += format_qlog_event(e, f.header.reference_us);
    return s;
}

std::string bytes_as_text(const std::string& bytes) {
    // json_append_string replaces what is not UTF-8; decode it back to keep one rule.
    std::string quoted;
    json_append_string(&quoted, bytes);
    json_value v;
    // No error text is asked for: json_append_string has just written this as a quoted string. A
    // byte 0xff in the input comes back as U+FFFD.
    json_parse(quoted, &v, nullptr);
    return v.text;
}

json_value datagram_data(const std::vector<uint8_t>& b) {
    static const char digits[] = "0123456789abcdef";
    json_value d = json_object();
    json_set(&d, "length", json_number(static_cast<double>(b.size())));
    std::string hex;
    hex.reserve(b.size() * 2);
    for (uint8_t c : b) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    json_set(&d, "raw", json_string(hex));
    pdu_fields f = decode_pdu_fields(b);
    if (!f.complete) return d;
    json_value p = json_object();
    json_set(&p, "source_port", json_number(f.source_port));
    json_set(&p, "dest_port", json_number(f.dest_port));
    json_set(&p, "seq", json_number(f.seq));
    json_set(&p, "ack_num", json_number(f.ack_num));
    json_set(&p, "syn", json_number(f.syn));
    json_set(&p, "ack", json_number(f.ack));
    json_set(&p, "fin", json_number(f.fin));
    json_set(&p, "payload_length", json_number(static_cast<double>(f.size)));
    json_set(&p, "payload", json_string(bytes_as_text(std::string(b.begin() + IXO_HEADER_SIZE, b.end()))));
    json_set(&p, "label", json_string(pdu_label(f)));
    json_set(&d, "pdu", std::move(p));
    return d;
}

json_value json_object() {
    json_value v;
    v.kind = json_value::object_v;
    return v;
}

json_value json_number(double n) {
    json_value v;
    v.kind = json_value::number_v;
    v.number = n;
    return v;
}

json_value json_string(const std::string& s) {
    json_value v;
    v.kind = json_value::string_v;
    v.text = s;
    return v;
}

json_value json_bool(bool b) {
    json_value v;
    v.kind = json_value::bool_v;
    v.boolean = b;
    return v;
}

// A key already there keeps its place and gets the new value; a new one goes to the end, so
// members are written in the order in which they were first set. The kind is not touched, so start
// from json_object().
void json_set(json_value* object, const std::string& key, json_value v) {
    for (auto& [k, old] : object->members)
        if (k == key) {
            old = std::move(v);
            return;
        }
    object->members.emplace_back(key, std::move(v));
}
