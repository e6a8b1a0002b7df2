/*
 * Merges the logs of an exchange's two sides and turns a log into one HTML page with its data
 * inside. viewer_page_of hands the log's text to scan_qlog_rendered, whose callbacks fill one
 * page_data: the header first, then the events in order, and finish once the scan has accepted the
 * whole log. The JSON block built that way replaces a mark in the built-in page. Logs held in
 * memory are first formatted as text and take the same path, so they meet the same checks.
 * sweep_page stands apart: it writes its own page from texts, escaping them with xml_escape, and
 * drawn figures.
 */
#include "view.h"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstring>

#include "events.h"
#include "exchange_common.h"
#include "ladder.h"

// viewer.html, built in with the hash of its script (see CMakeLists.txt).
extern const unsigned char ixotcp_viewer_page[];
// The array is declared without a bound, so sizeof cannot give its length here; it has to come
// with it.
extern const size_t ixotcp_viewer_page_size;

namespace {

// Each line's first byte; a text that does not end with a newline ends a line all the same.
std::vector<size_t> line_starts(const std::string& t) {
    std::vector<size_t> starts;
    // An empty trace has no lines at all, rather than one empty line. Callers test for this before
    // they look a line up.
    if (t.empty()) return starts;
    starts.push_back(0);
    // Stops one short of the end, so a newline as the last byte opens no further line: "a\nb\n"
    // and "a\nb" both give 0 and 2.
    for (size_t i = 0; i + 1 < t.size(); i++)
        if (t[i] == '\n') starts.push_back(i + 1);
    return starts;
}

// Writes the lines as a JSON array of strings without their newlines. starts must be line_starts
// of the same t, as the ends are worked out from it.
void append_lines(const std::string& t, const std::vector<size_t>& starts, std::string* out) {
    out->push_back('[');
    for (size_t k = 0; k < starts.size(); k++) {
        // A line ends just before the newline in front of the next start; the last one runs to the
        // end of the text. For "a\nb\n" with starts 0 and 2 that is [0, 1) and [2, 4).
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 1 : t.size();
        // Only the last line can still hold its newline: [2, 4) becomes [2, 3). The first test
        // keeps an empty line from looking at the byte before it.
        if (end > starts[k] && t[end - 1] == '\n') end--;
        if (k > 0) out->push_back(',');
        json_append_string(out, std::string_view(t).substr(starts[k], end - starts[k]));
    }
    out->push_back(']');
}

// The lines [first, end) that hold bytes [from, to) of a trace.
std::pair<size_t, size_t> lines_of(const std::vector<size_t>& starts, int64_t from, int64_t to) {
    // The first start beyond b, less one, is the line that holds b. This needs starts to be
    // non-empty and to begin with 0, or the subtraction would go below zero.
    auto line = [&starts](int64_t b) {
        return static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), static_cast<size_t>(b)) -
                                   starts.begin()) -
               1;
    };
    // to is one past the last byte, so the last line is the one holding to - 1. With starts 0 and
    // 2, bytes [0, 2) give {0, 1}; looking up byte 2 itself would take in the next line. The range
    // must not be empty.
    return {line(from), line(to - 1) + 1};
}

std::string num(int64_t v) { return std::to_string(v); }

}  // namespace

bool merge_side_logs(const std::string& client_log, const std::string& server_log, const std::string& client_trace,
                     const std::string& server_trace, const json_value& settings, const json_value& summary,
                     qlog_file* out, std::string* err) {
    // Index 0 is the client and 1 the server, here, in the two arrays below and in the header's
    // printed traces.
    qlog_file side[2];
    const std::string* logs[2] = {&client_log, &server_log};
    const std::string* traces[2] = {&client_trace, &server_trace};
    *out = qlog_file{};
    for (int s = 0; s < 2; s++) {
        if (!read_qlog(*logs[s], &side[s], err)) return false;
        // Catches two logs passed in the wrong order, before events are mixed under the wrong
        // name.
        if (side[s].header.vantage != side_name(s)) {
            *err = *logs[s] + ": the " + side[s].header.vantage + "'s log, not the " + side_name(s) + "'s";
            return false;
        }
        // The trace is kept whole and unchanged: the events give what they printed as byte
        // positions in it.
        out->header.has_printed[s] = read_text_file(*traces[s], &out->header.printed[s]);
        if (!out->header.has_printed[s]) {
            *err = "cannot read " + *traces[s];
            return false;
        }
    }
    // Neither side's header is carried over as a whole. The merged one is written anew, seen from
    // the network, with the earlier of the two reference times.
    log_header& h = out->header;
    h.title = "IXO-TCP exchange";
    h.vantage = "network";
    h.settings = settings;
    h.summary = summary;
    h.reference_us = std::min(side[0].header.reference_us, side[1].header.reference_us);
    for (qlog_file& f : side)
        for (log_event& e : f.events) out->events.push_back(std::move(e));
    // Stable, so events of the same microsecond keep the order they were added in: each side's own
    // order, and the client's before the server's.
    std::stable_sort(out->events.begin(), out->events.end(),
                     [](const log_event& a, const log_event& b) { return a.t_us < b.t_us; });
    return true;
}

namespace {

// The page's data block, written as the log is read: the header's parts first,
// each event as it comes, and what needs every event (the arrows) at the end.
struct page_data {
    // The JSON text so far. It is left with an array open between the calls, so header, event and
    // finish must run in that order.
    std::string d;
    log_header h;
    // By side; filled in header from the stored traces and only read afterwards.
    std::vector<size_t> starts[2];
    std::vector<int64_t> times;  // each event's, µs after origin
    int64_t origin = 0;
    // Each side's events gathered for the ladder, which is drawn in finish when both are complete.
    event_log client{SIDE_CLIENT, {}, {}, {}, {}}, server{SIDE_SERVER, {}, {}, {}, {}};
    int64_t message_start = -1;
    // In the order in which the counters first moved, each name once.
    std::vector<std::string> counter_names;

    void header(log_header&& header) {
        // The header is kept here because render and finish read it long after the callback; from
        // this line on h is used, as the parameter has been moved from.
        h = std::move(header);
        for (int s = 0; s < 2; s++) starts[s] = line_starts(h.printed[s]);
        d.reserve(h.printed[0].size() + h.printed[1].size() + 4096);
        d += "{\"title\":";
        std::string title = "IXO-TCP exchange";
        // Only the settings that are present add to the title: level 5, 3 messages and seed 7 give
        // "IXO-TCP exchange: level 5, 3 messages, seed 7".
        if (const json_value* level = h.settings.find("level"))
            title += ": level " + num(static_cast<int64_t>(level->number));
        // Written as JSON writes the number, so a loss with a fraction keeps it; the integer cast
        // used for the others would cut it off.
        if (const json_value* loss = h.settings.find("loss")) {
            std::string t;
            json_write(*loss, &t);
            title += ", loss " + t + " %";
        }
        if (const json_value* count = h.settings.find("count"))
            title += ", " + num(static_cast<int64_t>(count->number)) + " messages";
        if (const json_value* seed = h.settings.find("seed")) title += ", seed " + num(static_cast<int64_t>(seed->number));
        // A page's own title, given by its maker (a graded case names its candidate).
        if (const json_value* own = h.summary.find("title"); own != nullptr && own->kind == json_value::string_v)
            title = own->text;
        json_append_string(&d, title);
        d += ",\"settings\":";
        json_write(h.settings, &d);
        d += ",\"summary\":";
        json_write(h.summary, &d);
        d += ",\"traces\":{\"client\":";
        append_lines(h.printed[0], starts[0], &d);
        d += ",\"server\":";
        append_lines(h.printed[1], starts[1], &d);
        // The events' array stays open: event adds to it, and finish closes it.
        d += "},\"events\":[";
    }

    // An event's part of the block after its time: on the reading threads, from
    // the header's parts only.
    void render(const log_event& e, std::string* out) const {
        std::string& r = *out;
        // Starts with a comma because it continues the object that event opens with the time. The
        // time cannot be written here, as it counts from the first event, which a reading thread
        // does not know.
        r += ",\"s\":\"";
        r += side_name(e.side);
        r += "\",\"n\":";
        json_append_string(&r, e.name);
        r += ",\"d\":";
        json_write(e.data, &r);
        const std::vector<size_t>& st = starts[e.side];
        // An event that printed nothing, or whose range goes beyond its trace, gets no "p" at all.
        // The tests also meet what lines_of asks for: a range that is not empty and a trace with
        // lines.
        if (e.printed_to > e.printed_from && !st.empty() &&
            static_cast<size_t>(e.printed_to) <= h.printed[e.side].size()) {
            auto [first, end] = lines_of(st, e.printed_from, e.printed_to);
            // First line and one past the last, counted from 0 in the side's own list under
            // "traces".
            r += ",\"p\":[" + num(static_cast<int64_t>(first)) + "," + num(static_cast<int64_t>(end)) + "]";
        }
        // Left out when no counter moved, which keeps the block short.
        if (!e.counters.empty()) {
            r += ",\"c\":{";
            for (size_t k = 0; k < e.counters.size(); k++) {
                if (k > 0) r += ",";
                json_append_string(&r, e.counters[k].first);
                r += ":" + num(static_cast<int64_t>(e.counters[k].second));
            }
            r += "}";
        }
        r += "}";
    }

    // In order: what needs the events before it.
    void event(log_event&& e, std::string&& rendered) {
        // The event's position in the log. It goes into the event logs as the source, and the
        // arrows, cycles and spans later use it to point back at the event and into times.
        const int i = static_cast<int>(times.size());
        // The first event sets the zero: if it is at 5000 and the next at 5300, the page gets 0
        // and 300.
        if (i == 0) origin = e.t_us;
        times.push_back(e.t_us - origin);
        add_to_event_logs(e, i, &client, &server, &message_start);
        for (const auto& [name, value] : e.counters)
            if (std::find(counter_names.begin(), counter_names.end(), name) == counter_names.end())
                counter_names.push_back(name);
        if (i > 0) d += ",";
        d += "{\"t\":" + num(e.t_us - origin);
        d += rendered;
    }

    // The figures' fates of the messages, when the log carries them.
    std::vector<message_fate> fates() const {
        std::vector<message_fate> out;
        const json_value* f = h.summary.find("fates");
        // A log without fates is no error; the ladder's messages are then made from an empty list.
        if (f == nullptr) return out;
        for (const json_value& v : f->items) {
            message_fate m;
            // One fate that cannot be read drops them all. Leaving out just that one would shift
            // the later fates by a place, and they are listed by position.
            if (!message_fate_of(v.text, &m)) return {};
            out.push_back(m);
        }
        return out;
    }

    void spans(const char* name, const ladder& l, const std::vector<ladder_span>& v) {
        // Closes the array before it and leaves its own open, so each call relies on the one
        // before and the last array is closed by the text that follows.
        d += std::string("],\"") + name + "\":[";
        for (size_t k = 0; k < v.size(); k++) {
            if (k > 0) d += ",";
            // Seconds from the ladder's origin become microseconds from the page's. A start of
            // 0.25 s with l.origin_us 1000 and origin 400 gives 250000 + 1000 - 400 = 250600.
            // Rounding, not truncating, keeps a product just under a whole number from losing a
            // microsecond.
            d += "[" + num(std::llround(v[k].start_s * 1e6) + l.origin_us - origin) + "," +
                 num(std::llround(v[k].end_s * 1e6) + l.origin_us - origin) + "," + num(v[k].source) + ",";
            json_append_string(&d, v[k].label);
            d += "]";
        }
    }

    // Runs once, after the last event: matching a datagram sent with its arrival needs both sides
    // complete, and times must hold every index used below.
    void finish() {
        const std::vector<ladder_message> messages = ladder_messages(client, fates());
        ladder l = ladder_from_logs(client, server, messages);
        d += "],\"arrows\":[";
        bool first = true;
        for (const ladder_arrow& a : l.arrows) {
            // Without a sending event there is no time to start from and nothing to point at, so
            // the arrow is left out.
            if (a.sent_source < 0) continue;
            if (!first) d += ",";
            // A flag instead of the index, since a skipped first arrow would otherwise leave a
            // comma at the head of the array.
            first = false;
            // The arrow starts at its origin event where one is known, otherwise at the sending
            // itself. "e" names the sending event in both cases.
            const int from = a.origin_source >= 0 ? a.origin_source : a.sent_source;
            int64_t t0 = times[static_cast<size_t>(from)];
            // An arrow that never arrived ends at its own start time; its negative "r" tells it
            // from one that arrived at once.
            int64_t t1 = a.arrived_source >= 0 ? times[static_cast<size_t>(a.arrived_source)] : t0;
            d += "{\"e\":" + num(a.sent_source) + ",\"r\":" + num(a.arrived_source) + ",\"o\":" +
                 num(a.origin_source) + ",\"from\":\"" + (a.from_client ? "client" : "server") +
                 "\",\"t0\":" + num(t0) + ",\"t1\":" + num(t1) + ",\"label\":";
            json_append_string(&d, a.label);
            d += std::string(",\"dropped\":") + (a.dropped ? "true" : "false") +
                 ",\"unread\":" + (a.unread ? "true" : "false") + "}";
        }
        d += "],\"cycles\":[";
        for (size_t k = 0; k < client.cycles.size(); k++) {
            const cycle_event& c = client.cycles[k];
            if (k > 0) d += ",";
            // Cycle times are still the log's, so the origin is taken off here; those in times
            // already count from it.
            d += "[" + num(c.start_us - origin) + "," + num(c.end_us - origin) + "," + (c.received ? "1" : "0") + "," +
                 num(c.source) + "]";
        }
        // The ladder's marks of the messages, each with its event to select.
        spans("given_up", l, l.given_up);
        spans("lost", l, l.lost);
        d += "],\"counter_names\":[";
        for (size_t k = 0; k < counter_names.size(); k++) {
            if (k > 0) d += ",";
            json_append_string(&d, counter_names[k]);
        }
        d += "]}";
    }
};

}  // namespace

bool viewer_page_of(const std::string& log_text, std::string* page, size_t* events, std::string* err) {
    page_data p;
    p.d.reserve(log_text.size() + (1 << 16));  // the block is about as long as the log: no growing
    // Events are rendered on several threads, through a const method that reads the stored header
    // only. event then takes them in log order, and it alone changes the growing state.
    bool ok = scan_qlog_rendered(
        log_text, [&p](log_header&& h) { p.header(std::move(h)); },
        [&p](log_event&& e, std::string&& rendered) { p.event(std::move(e), std::move(rendered)); },
        [&p](const log_event& e, std::string* out) { p.render(e, out); }, err);
    // Returns before *page is touched, so a refused log leaves the caller's text as it was.
    if (!ok) return false;
    p.finish();
    if (events != nullptr) *events = p.times.size();
    // Every string went through json_append_string, so the block holds no '<':
    // nothing in it can end the <script> element it sits in.
    const std::string_view tmpl(reinterpret_cast<const char*>(ixotcp_viewer_page), ixotcp_viewer_page_size);
    // viewer.html has to hold this mark; the page is the text before it, the data block and the
    // text after it.
    const std::string_view mark = "__IXOTCP_DATA__";
    size_t at = tmpl.find(mark);
    page->clear();
    page->reserve(tmpl.size() + p.d.size());
    page->append(tmpl.substr(0, at));
    page->append(p.d);
    page->append(tmpl.substr(at + mark.size()));
    return true;
}

std::string viewer_page(const qlog_file& f) {
    std::string page, err;
    // The reason for a refusal is dropped here and "" is all the caller sees; viewer_page_of gives
    // the message.
    if (!viewer_page_of(format_qlog(f), &page, nullptr, &err)) return "";
    return page;
}

namespace {

// gnuplot's SVG without its XML prolog and doctype, to sit inside the page.
std::string inline_svg(const std::string& svg) {
    size_t at = svg.find("<svg");
    // A text without an svg element gives nothing, so its figure shows the caption alone.
    return at == std::string::npos ? "" : svg.substr(at);
}

}  // namespace

std::string xml_escape(const std::string& s) {
    std::string out;
    // Unsigned, so that the bytes of UTF-8 letters count as 0x80 and up. As negative values they
    // would pass for control characters and turn into "?".
    for (unsigned char c : s) {
        switch (c) {
        // Done byte by byte in one pass, so the & of an entity just written is not escaped again:
        // "a<b" gives "a&lt;b".
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default:
            // XML 1.0 allows no control characters but tab, newline and return.
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') out += "?";
            else out += static_cast<char>(c);
        }
    }
    return out;
}

std::string sweep_page(const std::string& title, const std::vector<std::pair<std::string, std::string>>& figures,
                       const std::vector<std::string>& head, const std::vector<sweep_page_row>& rows) {
    // The policy lets nothing be loaded and no script run; inline style is allowed because the
    // style element and the figures' own styles need it. The drawings are part of the document, so
    // they show although images are barred.
    std::string p =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
        "img-src 'none'; base-uri 'none'; form-action 'none'\">\n<title>" +
        xml_escape(title) +
        "</title>\n<style>\nbody { font: 13px/1.35 system-ui, sans-serif; margin: 14px; color: #222; }\n"
        ".figures { display: flex; flex-wrap: wrap; gap: 12px; }\n.figures figure { margin: 0; }\n"
        ".figures svg { width: 620px; height: auto; }\n"
        "table { border-collapse: collapse; margin-top: 12px; }\n"
        "td, th { border-bottom: 1px solid #eee; padding: 1px 10px 1px 0; text-align: right; }\n"
        "th { color: #555; }\n</style>\n</head>\n<body>\n<h1>" +
        xml_escape(title) + "</h1>\n<div class=\"figures\">\n";
    // The caption is escaped but the drawing goes in as markup, so svg must come from the plotting
    // program and not from free text.
    for (const auto& [name, svg] : figures)
        p += "<figure><figcaption>" + xml_escape(name) + "</figcaption>\n" + inline_svg(svg) + "\n</figure>\n";
    p += "</div>\n<table id=\"points\">\n<tr>";
    for (const std::string& h : head) p += "<th>" + xml_escape(h) + "</th>";
    // An empty heading over the links, so the header row is as wide as the rows below.
    p += "<th></th></tr>\n";
    for (const sweep_page_row& r : rows) {
        p += "<tr>";
        for (const std::string& c : r.cells) p += "<td>" + xml_escape(c) + "</td>";
        // A row without a link still gets its last cell, which keeps the columns in line.
        p += "<td>" + (r.link.empty() ? std::string() : "<a href=\"" + xml_escape(r.link) + "\">page</a>") + "</td></tr>\n";
    }
    return p + "</table>\n</body>\n</html>\n";
}

bool write_viewer_page(const qlog_file& f, const std::string& path, std::string* err) {
    std::string page;
    // The page is built in full before the path is touched, so a refused log changes no file, and
    // *err is the reader's own message.
    if (!viewer_page_of(format_qlog(f), &page, nullptr, err)) return false;
    if (write_file_whole(path, page)) return true;
    *err = "cannot write " + path + ": " + std::strerror(errno);
    return false;
}
