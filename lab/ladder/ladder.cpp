#include "ladder.h"

#include "cli.h"
#include "exchange_report.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace {



bool is_data(const pdu_fields& p) { return pdu_kind(p) == IXO_KIND_DATA; }
bool is_held(const pdu_fields& p) {  // what the sender holds and may send again
    const ixo_pdu_kind k = pdu_kind(p);
    return k == IXO_KIND_DATA || k == IXO_KIND_SYN || k == IXO_KIND_FIN;
}

// Both arguments are microseconds of one clock: 1500000 past the origin gives 1.5.
double seconds(int64_t us, int64_t origin) { return static_cast<double>(us - origin) / 1e6; }

// A path that goes into a gnuplot command: absolute, and no character that could
// end the quoted string or turn it into a pipe.
bool plain_path(const std::string& p) {
    // The cast matters where char is signed: the bytes of a UTF-8 letter would be negative and
    // count as control characters.
    for (char c : p)
        if (c == '\'' || c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
    return !p.empty() && p[0] == '/';
}

// Nine significant digits keep microseconds apart in times below 1000 s, and the text goes into a
// gnuplot command as it is.
std::string fmt(double v) {
    char b[64];
    std::snprintf(b, sizeof b, "%.9g", v);
    return b;
}

// A program's messages in one line: its last line that says something (the
// cause comes last), and how many more there are.
std::string last_message(const std::string& text) {
    std::istringstream in(text);
    std::string line, last;
    size_t lines = 0;
    while (std::getline(in, line)) {
        // Blank lines and the notice about the running user say nothing of the cause, so they are
        // neither shown nor counted.
        if (line.find_first_not_of(" \t\r") == std::string::npos || line.rfind("Running as user", 0) == 0) continue;
        last = line;
        lines++;
    }
    if (lines == 0) return "no message";
    std::string shown = printable(last, 300);
    // With three lines that count, the last is shown with "(and 2 lines before it)".
    return lines == 1 ? shown : shown + " (and " + std::to_string(lines - 1) + " lines before it)";
}

// The same directory keeps the later rename within one file system, and the process id keeps two
// runs apart. For /tmp/a.svg, tag gp and process 42 the name is /tmp/.a.svg.gp.42.
std::string temp_beside(const std::string& path, const std::string& tag) {
    std::filesystem::path p(path);
    return (p.parent_path() / ("." + p.filename().string() + "." + tag + "." + std::to_string(getpid()))).string();
}

}  // namespace

std::string ladder_drawn_text(const ladder_drawn& d) {
    if (!d.cut) return std::to_string(d.datagrams) + " datagrams";
    char span[64];
    std::snprintf(span, sizeof span, "%.3f to %.3f s", d.from_s, d.to_s);
    return "the first " + std::to_string(d.datagrams) + " of " + std::to_string(d.asked) + " datagrams, " + span +
           ": --from and --to choose another window";
}

std::string ladder_files_text(const std::string& path) {
    std::filesystem::path other(path);
    // The pair is symmetric: a.png names a.svg as the other file, and a.svg names a.png.
    other.replace_extension(other.extension() == ".png" ? ".svg" : ".png");
    return path + " and " + other.string();
}

bool ladder_files_of(const std::string& path, ladder_files* out, std::string* why, const std::string& made) {
    auto fail = [why](const std::string& text) {
        if (why != nullptr) *why = text;
        return false;
    };
    std::error_code ec;
    std::filesystem::path target = std::filesystem::absolute(path, ec);
    if (path.empty() || ec) return fail("bad ladder path \"" + path + "\"");
    target = target.lexically_normal();
    const std::string ext = target.extension().string();
    if (ext != ".svg" && ext != ".png")
        return fail("a ladder is drawn as .svg or .png (the other one beside it), not " +
                    (ext.empty() ? std::string("a file without extension: ") : ext + ": ") + path);
    if (!plain_path(target.string()))
        return fail("the ladder path " + path + " holds a quote, a backslash or a control character");
    ladder_files f;
    f.svg = std::filesystem::path(target).replace_extension(".svg").string();
    f.png = std::filesystem::path(target).replace_extension(".png").string();
    for (const std::string& p : {f.svg, f.png}) {
        std::string w;
        if (!check_output_file("the ladder", p, &w, made)) return fail(w);
    }
    if (out != nullptr) *out = f;
    return true;
}

namespace {

int64_t origin_of(const event_log& client, const event_log& server, const std::vector<ladder_message>& messages) {
    int64_t origin = INT64_MAX;
    for (const event_log* log : {&client, &server}) {
        for (const layer_event& e : log->datagrams) origin = std::min(origin, e.t_us);
        for (const cycle_event& c : log->cycles) origin = std::min(origin, c.start_us);
    }
    for (const ladder_message& m : messages) origin = std::min(origin, m.start_us);
    return origin == INT64_MAX ? 0 : origin;
}

// What one side's send channel did to the datagrams it put on the wire, told
// from its events in order: held back (delayed, then released just before its
// SENT) or sent twice in a row (duplicated).
struct send_channel {
    struct held_one {
        const layer_event* delayed;
        bool resend;  // a re-send of the try before it
    };
    std::vector<held_one> held;  // delayed, not released yet
    held_one released{nullptr, false};  // the one whose SENTs come next
    int releases = 0;                   // its SENTs still to come (two for a duplicate)
    std::vector<std::pair<std::vector<uint8_t>, int>> twice;

    void see(const layer_event& e, bool resend) {
        if (e.kind == IXO_EVENT_DELAYED) held.push_back({&e, resend});
        if (e.kind == IXO_EVENT_DUPLICATED) twice.emplace_back(e.bytes, 2);
        if (e.kind != IXO_EVENT_RELEASED) return;
        auto it = std::find_if(held.begin(), held.end(), [&e](const held_one& h) { return h.delayed->bytes == e.bytes; });
        released = it == held.end() ? held_one{&e, false} : *it;
        if (it != held.end()) held.erase(it);
        releases = std::any_of(twice.begin(), twice.end(), [&e](const auto& d) { return d.first == e.bytes; }) ? 2 : 1;
    }
    // A SENT: whether a channel's copy, and, if it was held back, when it was
    // sent (its delayed event; null when it was not held).
    const held_one* late(const layer_event& e, bool* copy) {
        auto dup = std::find_if(twice.begin(), twice.end(), [&e](const auto& d) { return d.first == e.bytes; });
        *copy = false;
        if (dup != twice.end() && --dup->second == 0) {
            *copy = true;
            twice.erase(dup);
        }
        if (releases <= 0 || released.delayed->bytes != e.bytes) return nullptr;
        releases--;
        return &released;
    }
};

// The arrows of the datagrams one side put out (sent or dropped), labelled.
void arrows_of_side(const event_log& from, const event_log& to, bool from_client, int64_t origin,
                    std::vector<ladder_arrow>* out, std::map<const layer_event*, size_t>* arrow_of) {
    const std::vector<long> arrival = match_arrivals(from, to, true);
    // Re-sends: equal to the last data PDU, SYN or FIN this side tried to send
    // (dropped and held tries count: the sender does not know).
    std::vector<uint8_t> tried;
    send_channel channel;
    for (size_t i = 0; i < from.datagrams.size(); i++) {
        const layer_event& e = from.datagrams[i];
        const bool try_held = e.kind == IXO_EVENT_DELAYED && is_held(decode_pdu_fields(e.bytes));
        channel.see(e, try_held && e.bytes == tried);
        if (try_held) tried = e.bytes;
        const bool queue_full = e.kind == IXO_EVENT_QUEUE_DROPPED;
        if (e.kind != IXO_EVENT_SENT && e.kind != IXO_EVENT_DROPPED && !queue_full) continue;
        pdu_fields p = decode_pdu_fields(e.bytes);
        ladder_arrow a;
        a.from_client = from_client;
        a.sent_s = seconds(e.t_us, origin);
        a.label = pdu_label(p);
        a.sent_source = e.source;
        bool copy = false;
        const send_channel::held_one* late = e.kind == IXO_EVENT_SENT ? channel.late(e, &copy) : nullptr;
        if (late != nullptr && late->delayed->kind == IXO_EVENT_DELAYED) {
            a.sent_s = seconds(late->delayed->t_us, origin);
            a.origin_source = late->delayed->source;
        }
        if (is_held(p) && late == nullptr && !copy) {
            if (e.bytes == tried) a.label += " (re-send)";
            tried = e.bytes;
        }
        if (late != nullptr) a.label += late->resend && !copy ? " (re-send) (late)" : " (late)";
        if (copy) a.label += " (copy)";
        if (e.kind == IXO_EVENT_DROPPED || queue_full) {
            a.dropped = true;
            a.label += queue_full ? " (queue full)" : " (dropped)";
            a.arrived_s = a.sent_s;
        } else if (arrival[i] >= 0) {
            const layer_event& r = to.datagrams[static_cast<size_t>(arrival[i])];
            a.arrived_s = seconds(r.t_us, origin);
            a.arrived_source = r.source;
            a.lost_on_arrival = r.kind == IXO_EVENT_ARRIVAL_DROPPED || r.kind == IXO_EVENT_ARRIVAL_QUEUE_DROPPED;
            if (r.kind == IXO_EVENT_ARRIVAL_DROPPED) a.label += " (dropped on arrival)";
            if (r.kind == IXO_EVENT_ARRIVAL_QUEUE_DROPPED) a.label += " (queue full on arrival)";
            if (r.kind == IXO_EVENT_ARRIVAL_DELAYED) a.label += " (held on arrival)";
            if (from_client) (*arrow_of)[&r] = out->size();
        } else {
            a.unread = true;
            a.arrived_s = a.sent_s;
            a.label += " (not read)";
        }
        out->push_back(a);
    }
}

// Silent losses, on the receiving side: a data PDU with the number of the
// previous one but another payload, where numbers are one bit (none once a
// number beyond one bit shows they are counted).
void mark_silent_losses(const event_log& server, const std::map<const layer_event*, size_t>& arrow_of,
                        std::vector<ladder_arrow>* arrows) {
    bool counted = false;
    const layer_event* prev = nullptr;
    for (const layer_event& e : server.datagrams) {
        if (e.kind != IXO_EVENT_RECEIVED) continue;
        pdu_fields p = decode_pdu_fields(e.bytes);
        if (!is_data(p)) continue;
        if (p.seq > 1) counted = true;
        if (!counted && prev != nullptr && decode_pdu_fields(prev->bytes).seq == p.seq &&
            !std::equal(prev->bytes.begin() + IXO_HEADER_SIZE, prev->bytes.end(), e.bytes.begin() + IXO_HEADER_SIZE,
                        e.bytes.end())) {
            auto it = arrow_of.find(&e);
            if (it != arrow_of.end()) (*arrows)[it->second].label += " (silent loss)";
        }
        prev = &e;
    }
}

// What became of a given-up message: the figures' word, or else whether a copy
// of its data sent while it lasted reached the server.
std::string given_up_label(const ladder_message& m, const std::vector<ladder_arrow>& arrows, int64_t origin) {
    if (m.known) return m.fate == message_fate::given_up_delivered ? "given up, though delivered" : "given up, not delivered";
    const double from = seconds(m.start_us, origin), to = seconds(m.end_us, origin);
    bool arrived = std::any_of(arrows.begin(), arrows.end(), [&](const ladder_arrow& a) {
        return a.from_client && a.sent_s >= from && a.sent_s <= to && a.label.rfind("DATA", 0) == 0 && !a.dropped &&
               !a.unread && !a.lost_on_arrival;
    });
    return arrived ? "given up, its data arrived" : "given up, its data never arrived";
}

}  // namespace

std::vector<ladder_message> ladder_messages(const client_report& c, const exchange_stats* figures) {
    std::vector<ladder_message> out;
    const bool known = figures != nullptr && figures->fates.size() == c.messages.size();
    for (size_t k = 0; k < c.messages.size(); k++) {
        const sent_message& m = c.messages[k];
        ladder_message l{m.start_us, m.end_us, m.given_up != 0, known,
                         known ? figures->fates[k] : message_fate::delivered, -1};
        out.push_back(l);
    }
    return out;
}

std::vector<ladder_message> ladder_messages(const event_log& client, const std::vector<message_fate>& fates) {
    std::vector<ladder_message> out;
    const bool known = fates.size() == client.messages.size();
    size_t g = 0;
    for (size_t k = 0; k < client.messages.size(); k++) {
        const event_log::span& m = client.messages[k];
        ladder_message l{m.start_us, m.end_us, false, known, known ? fates[k] : message_fate::delivered, m.source};
        // Its give-up: the outcome that ended it.
        while (g < client.given_up.size() && client.given_up[g].start_us < m.start_us) g++;
        l.given_up = g < client.given_up.size() && client.given_up[g].start_us == m.start_us;
        if (l.given_up) l.source = client.given_up[g].source;
        out.push_back(l);
    }
    return out;
}

ladder ladder_from_logs(const event_log& client, const event_log& server, const std::vector<ladder_message>& messages) {
    ladder l;
    l.title = "IXO-TCP exchange, from both processes' event logs";
    l.source = "the event logs";
    l.note = "each arrow from its send to the moment the other side read it";
    const int64_t origin = origin_of(client, server, messages);
    l.origin_us = origin;
    std::map<const layer_event*, size_t> arrow_of;  // the server's receptions -> the client's arrows
    arrows_of_side(client, server, true, origin, &l.arrows, &arrow_of);
    arrows_of_side(server, client, false, origin, &l.arrows, &arrow_of);
    mark_silent_losses(server, arrow_of, &l.arrows);
    for (const cycle_event& c : client.cycles)
        l.cycles.push_back({seconds(c.start_us, origin), seconds(c.end_us, origin), c.received, ""});
    for (const ladder_message& m : messages) {
        const double from = seconds(m.start_us, origin), to = seconds(m.end_us, origin);
        if (m.given_up) l.given_up.push_back({from, to, false, given_up_label(m, l.arrows, origin), m.source});
        if (!m.known || m.given_up) continue;
        if (m.fate == message_fate::lost_silently) l.lost.push_back({from, to, false, "lost silently", m.source});
        if (m.fate == message_fate::lost_at_opening)
            l.lost.push_back({from, to, false, "lost silently (server still opening)", m.source});
        if (m.fate == message_fate::lost) l.lost.push_back({from, to, false, "lost", m.source});
    }
    std::stable_sort(l.arrows.begin(), l.arrows.end(),
                     [](const ladder_arrow& a, const ladder_arrow& b) { return a.sent_s < b.sent_s; });
    return l;
}

ladder ladder_from_logs(const event_log& client, const event_log& server,
                        const std::vector<std::pair<int64_t, int64_t>>& given_up_spans) {
    std::vector<ladder_message> messages;
    for (const auto& [s, e] : given_up_spans) messages.push_back({s, e, true, false, message_fate::given_up, -1});
    return ladder_from_logs(client, server, messages);
}

bool ladder_from_capture(const std::string& capture, const std::string& dissector, ladder* out, std::string* err) {
    const std::vector<std::string> fields = {
        "frame.time_epoch",        "udp.dstport",        "udp.length",
        "ixotcp.srcport",          "ixotcp.seq",         "ixotcp.ack",
        "ixotcp.flags.syn",        "ixotcp.flags.ack",   "ixotcp.flags.fin",
        "ixotcp.len",              "ixotcp.analysis.retransmission", "ixotcp.analysis.duplicate_ack",
        "ixotcp.analysis.resender_copy", "ixotcp.analysis.silent_loss"};
    // A datagram quoted in an ICMP error (a SYN before the server was up) is no
    // datagram of the exchange.
    std::vector<std::string> argv = {"tshark", "-n", "-r", capture, "-X", "lua_script:" + dissector,
                                     "-Y", "ixotcp && !ixotcp.quoted",
                                     "-T", "fields", "-E", "separator=|", "-E", "occurrence=f"};
    for (const std::string& f : fields) {
        argv.push_back("-e");
        argv.push_back(f);
    }
    std::string text, errors;
    int status = run_program(argv, &text, &errors);
    if (status != 0) {
        if (err != nullptr)
            *err = status == 127 || status == -1 ? "cannot run tshark (Debian package tshark)"
                                                  : "tshark failed on " + capture + ": " + last_message(errors);
        return false;
    }
    ladder l;
    l.title = "IXO-TCP exchange, from a capture";
    l.source = "the capture " + capture;
    l.note = "wire times only (each arrow drawn at its capture time); a capture cannot show what the loss "
             "simulation dropped";
    std::istringstream in(text);
    std::string line;
    double origin = -1;
    static const char* const marks[] = {" (re-send)", " (dup ACK)", " (copy)", " (silent loss)"};
    while (std::getline(in, line)) {
        std::vector<std::string> v;
        std::stringstream ls(line);
        std::string cell;
        while (std::getline(ls, cell, '|')) v.push_back(cell);
        v.resize(fields.size());
        if (v[0].empty()) continue;
        double t = std::strtod(v[0].c_str(), nullptr);
        if (origin < 0) origin = t;
        pdu_fields p;
        auto num = [](const std::string& s) { return static_cast<uint32_t>(std::strtoul(s.c_str(), nullptr, 10)); };
        p.complete = !v[3].empty() && !v[4].empty();
        if (p.complete) {
            p.source_port = static_cast<uint16_t>(num(v[3]));
            p.seq = num(v[4]);
            p.ack_num = num(v[5]);
            p.syn = static_cast<uint8_t>(num(v[6]));
            p.ack = static_cast<uint8_t>(num(v[7]));
            p.fin = static_cast<uint8_t>(num(v[8]));
            p.size = num(v[9]);
        } else {
            uint32_t udp_len = num(v[2]);
            p.size = udp_len >= 8 ? udp_len - 8 : 0;
        }
        ladder_arrow a;
        a.from_client = num(v[1]) == IXO_SERVER_UDP_PORT;
        a.sent_s = a.arrived_s = t - origin;
        a.label = pdu_label(p);
        for (size_t m = 0; m < 4; m++)
            if (!v[10 + m].empty()) a.label += marks[m];
        l.arrows.push_back(a);
    }
    *out = l;
    return true;
}

namespace {

// The first two may come in either order, and touching the edge of the window counts as
// overlapping.
bool overlaps(double a, double b, double from, double to) { return std::max(a, b) >= from && std::min(a, b) <= to; }

// Labels stay between the two time lines: about 0.012 of the x range per character.
constexpr double per_char = 0.012, inner = 0.03;

// Where an arrow's label goes: nearer the sender, so that a request and the
// reply crossing it keep apart (a long arrow's nearer still, clear of the
// arrows sent while it was on its way), at the arrow's own time there; a
// dropped one's beside its cross, on the far side of it (clear of the sender's
// line and its ruler).
ladder_label label_spot(const ladder_arrow& a, double nudge) {
    ladder_label s;
    s.half_width = static_cast<double>(a.label.size()) * per_char / 2;
    const double x0 = a.from_client ? 0 : 1, x1 = a.from_client ? 1 : 0;
    const double lo = inner + s.half_width, hi = std::max(lo, 1 - inner - s.half_width);
    if (a.dropped) {
        s.x = std::clamp(a.from_client ? 0.54 + s.half_width : 0.46 - s.half_width, lo, hi);
        s.arrow_y = a.sent_s + nudge;
        return s;
    }
    const double t1 = std::max(a.arrived_s, a.sent_s + nudge * 0.5);
    const double along = t1 - a.sent_s > nudge * 8 ? 0.1 : 0.3;
    s.x = std::clamp(x0 + (x1 - x0) * along, lo, hi);
    s.arrow_y = a.sent_s + (t1 - a.sent_s) * std::fabs(s.x - x0);
    return s;
}

// A label whose place on its arrow is taken goes a line above or below it;
// with no room there it is left out, never drawn on another or away from its arrow.
struct label_room {
    std::vector<ladder_label> taken;
    double gap;
    bool put(ladder_label* l) {
        for (int k : {0, -1, 1}) {
            const double y = l->arrow_y + k * gap;
            const bool free = std::none_of(taken.begin(), taken.end(), [&](const ladder_label& p) {
                return std::fabs(p.y - y) < gap * 0.95 && std::fabs(p.x - l->x) < p.half_width + l->half_width;
            });
            if (!free) continue;
            l->y = y;
            l->shown = true;
            taken.push_back(*l);
            return true;
        }
        return false;
    }
};

// The drawing's height in pixels that gives labels room beside their arrows:
// a line of text (20 px) a datagram at least, and where arrows crowd, a line
// for every two of them (a request's label and its reply's lie apart, nearer
// each sender), but for the tightest tenth: one moment's burst leaves a few
// labels out rather than stretch the whole drawing.
constexpr double ladder_tallest = 8000;
double height_for(const std::vector<const ladder_arrow*>& shown, double span) {
    std::vector<double> pairs;
    for (size_t k = 0; k + 2 < shown.size(); k++) pairs.push_back(shown[k + 2]->sent_s - shown[k]->sent_s);
    double crowd = span;
    if (!pairs.empty()) {
        std::nth_element(pairs.begin(), pairs.begin() + static_cast<long>(pairs.size() / 10), pairs.end());
        crowd = pairs[pairs.size() / 10];
    }
    // At most 80 px a datagram: a few arrows at one moment in a short run
    // leave their labels out rather than stretch it.
    const double n = static_cast<double>(shown.size());
    return std::clamp(span * 20.0 / std::max(crowd, span / 1e5) + 260, n * 30 + 260, n * 80 + 260);
}

// The window drawn: what overlaps [from_s, to_s], cut to its first ladder_most
// datagrams, and to fewer where they crowd too much for the tallest drawing.
bool choose_window(const ladder& l, double from_s, double to_s, std::vector<const ladder_arrow*>* shown,
                   ladder_drawn* d, std::string* why) {
    double last = 0;
    for (const ladder_arrow& a : l.arrows) last = std::max({last, a.sent_s, a.arrived_s});
    for (const std::vector<ladder_span>* spans : {&l.cycles, &l.given_up, &l.lost})
        for (const ladder_span& s : *spans) last = std::max(last, s.end_s);
    double from = from_s >= 0 ? from_s : 0, to = to_s >= 0 ? to_s : last;
    if (to <= from) {
        *why = "nothing to draw from " + fmt(from) + " s on: the datagrams of " + l.source + " lie between 0 and " +
               fmt(last) + " s";
        if (to_s >= 0 || from_s >= 0) return false;
        to = from + 1e-3;
    }
    auto in_window = [&](double lo, double hi) {
        std::vector<const ladder_arrow*> v;
        for (const ladder_arrow& a : l.arrows) {
            double end = a.dropped || a.unread ? a.sent_s : a.arrived_s;
            if (overlaps(a.sent_s, end, lo, hi)) v.push_back(&a);
        }
        return v;
    };
    *shown = in_window(from, to);
    if (shown->empty()) {
        *why = "nothing to draw between " + fmt(from) + " and " + fmt(to) + " s: the datagrams of " + l.source +
               " lie between 0 and " + fmt(last) + " s";
        return false;
    }
    d->asked = shown->size();
    // Beyond this a ladder is too dense to read: it draws the start of the window.
    size_t most = ladder_most;
    while (shown->size() > most || (height_for(*shown, to - from) > ladder_tallest && shown->size() > 20)) {
        most = std::min(most, shown->size() * 4 / 5);
        if ((*shown)[most]->sent_s <= from) break;
        to = (*shown)[most]->sent_s - 1e-9;
        *shown = in_window(from, to);
        d->cut = true;
    }
    d->datagrams = shown->size();
    d->from_s = from;
    d->to_s = to;
    return true;
}

// The drawing's scale: its height in pixels, and y(t) in the axis' unit.
struct ladder_frame {
    double from, to, span, unit, gap, nudge;
    int height;
    bool ms;
    std::string y(double t) const { return fmt(t * unit); }
};

ladder_frame frame_of(const ladder_drawn& d, const std::vector<const ladder_arrow*>& shown) {
    ladder_frame f;
    f.from = d.from_s;
    f.to = d.to_s;
    f.span = f.to - f.from;
    f.ms = f.span < 5;
    f.unit = f.ms ? 1e3 : 1;
    f.height = static_cast<int>(std::clamp(height_for(shown, f.span), 560.0, ladder_tallest));
    f.gap = f.span * 20.0 / f.height;  // about one line of text, in seconds
    f.nudge = f.span * 12.0 / f.height;
    return f;
}

void draw_time_lines(const ladder_frame& f, std::ostringstream& g) {
    g << "set encoding utf8\n"
      << "unset key\nunset border\nunset xtics\nset ytics nomirror out\nset grid ytics lc rgb '#eeeeee'\n"
      << "set xrange [-0.45:1.45]\n"
      << "set yrange [" << f.y(f.to + f.span * 0.02) << ":" << f.y(f.from - f.span * 0.02) << "]\n"
      << "set ylabel 'time (" << (f.ms ? "ms" : "s") << ")'\n"
      << "set style textbox opaque noborder\n"
      << "set arrow from 0," << f.y(f.from) << " to 0," << f.y(f.to) << " nohead lw 2 lc rgb 'black' back\n"
      << "set arrow from 1," << f.y(f.from) << " to 1," << f.y(f.to) << " nohead lw 2 lc rgb 'black' back\n"
      << "set label 'client' at first 0, graph 1 center offset 0,0.8 font ',12'\n"
      << "set label 'server' at first 1, graph 1 center offset 0,0.8 font ',12'\n";
}

// The client's wait cycles, as a ruler beside its line; false when none is in sight.
bool draw_cycles(const ladder& l, const ladder_frame& f, std::ostringstream& g) {
    bool any = false;
    for (const ladder_span& c : l.cycles) {
        if (!overlaps(c.start_s, c.end_s, f.from, f.to)) continue;
        any = true;
        const char* colour = c.received ? "'#2e8b57'" : "'#e69500'";
        g << "set arrow from -0.06," << f.y(c.start_s) << " to -0.06," << f.y(c.end_s) << " nohead lw 4 lc rgb "
          << colour << "\n"
          << "set arrow from -0.09," << f.y(c.start_s) << " to -0.03," << f.y(c.start_s)
          << " nohead lw 1 lc rgb '#555555'\n";
    }
    return any;
}

// The given-up and lost messages, in red beside the ruler, their labels where
// they do not lie on each other; true when one is in sight.
bool draw_messages(const ladder& l, const ladder_frame& f, std::ostringstream& g) {
    label_room room{{}, f.gap};
    bool any = false;
    for (const std::vector<ladder_span>* spans : {&l.given_up, &l.lost})
        for (const ladder_span& s : *spans) {
            if (!overlaps(s.start_s, s.end_s, f.from, f.to)) continue;
            any = true;
            const bool given_up = spans == &l.given_up;
            g << "set arrow from -0.14," << f.y(s.start_s) << " to -0.14," << f.y(s.end_s)
              << " heads size screen 0.006,90 lw 3 lc rgb '#cc0000'" << (given_up ? "" : " dt 2") << "\n";
            ladder_label at;
            at.half_width = static_cast<double>(s.label.size()) * per_char / 2;
            at.x = -0.16 - at.half_width;
            at.arrow_y = (s.start_s + s.end_s) / 2;
            if (room.put(&at))
                g << "set label '" << s.label << "' at -0.16," << f.y(at.y) << " right tc rgb '#cc0000' font ',10'\n";
        }
    return any;
}

// The title's note: the source, the marks in sight each explained once, the cut.
std::string title_note(const ladder& l, const std::vector<const ladder_arrow*>& shown, const ladder_drawn& d,
                       bool any_message, bool any_cycle, size_t left_out) {
    std::string note = l.note;
    if (any_message) note += "\\nin red, beside the ruler: each message the client gave up or lost, and what became of it";
    if (any_cycle) note += "\\nruler beside the client: its wait cycles (green: a PDU came, orange: empty)";
    static const char* const keys[][2] = {
        {" (re-send)", "(re-send): the same DATA, SYN or FIN again"},
        {" (dropped)", "(dropped), an x: lost by the loss simulation"},
        {" (queue full)", "(queue full), an x: dropped by the bottleneck's full queue"},
        {" (not read)", "(not read), dashed: never read by the other side"},
        {" (silent loss)", "(silent loss): same one-bit number as the data before, taken for a duplicate"},
        {" (dup ACK)", "(dup ACK): the same ACK again"},
        {" (copy)", "(copy): the resender's repeat of a SYN-ACK or FIN-ACK"},
        {" (late)", "(late): held back on its way, drawn from its send"},
    };
    std::string line;
    for (const auto& [mark, text] : keys) {
        bool used = std::any_of(shown.begin(), shown.end(),
                                [mark = mark](const ladder_arrow* a) { return a->label.find(mark) != std::string::npos; });
        if (!used) continue;
        if (!line.empty() && line.size() + std::strlen(text) > 110) {
            note += "\\n" + line;
            line.clear();
        }
        line += (line.empty() ? "" : "; ") + std::string(text);
    }
    if (!line.empty()) note += "\\n" + line;
    if (left_out > 0)
        note += "\\n" + std::to_string(left_out) + " labels left out where arrows crowd: --from and --to zoom in";
    if (d.cut)
        note += "\\nthe first " + std::to_string(d.datagrams) + " of " + std::to_string(d.asked) +
                " datagrams: --from and --to choose another window";
    return note;
}

std::vector<ladder_label> place_labels(const std::vector<const ladder_arrow*>& shown, double gap, double nudge) {
    label_room room{{}, gap};
    std::vector<ladder_label> out;
    for (const ladder_arrow* a : shown) {
        ladder_label l = label_spot(*a, nudge);
        room.put(&l);
        out.push_back(l);
    }
    return out;
}

// The arrows and their labels; how many labels had no room.
size_t draw_arrows(const std::vector<const ladder_arrow*>& shown, const ladder_frame& f, std::ostringstream& g) {
    const std::vector<ladder_label> labels = place_labels(shown, f.gap, f.nudge);
    size_t left_out = 0;
    for (size_t k = 0; k < shown.size(); k++) {
        const ladder_arrow& a = *shown[k];
        const double x0 = a.from_client ? 0 : 1;
        double x1 = a.from_client ? 1 : 0, t1 = a.arrived_s;
        const char* colour = a.from_client ? "'#1f4e9e'" : "'#7a2e8e'";
        if (a.dropped) {
            x1 = 0.5;
            t1 = a.sent_s + f.nudge;
            g << "set arrow from " << x0 << "," << f.y(a.sent_s) << " to " << x1 << "," << f.y(t1)
              << " nohead lw 1.5 lc rgb " << colour << "\n"
              << "set label '' at " << x1 << "," << f.y(t1) << " point pt 2 ps 2.5 lw 2 lc rgb '#cc0000' front\n";
        } else {
            t1 = std::max(t1, a.sent_s + f.nudge * 0.5);  // a slant, so that the head shows its way
            g << "set arrow from " << x0 << "," << f.y(a.sent_s) << " to " << x1 << "," << f.y(t1)
              << " head filled size screen 0.012,20 lw 1.5 lc rgb " << colour << (a.unread ? " dt 2" : "") << "\n";
        }
        const ladder_label& l = labels[k];
        if (!l.shown) {
            left_out++;
            continue;
        }
        g << "set label '" << a.label << "' at " << fmt(l.x) << "," << f.y(l.y)
          << " center boxed front font ',9' tc rgb " << colour << "\n";
    }
    return left_out;
}

// gnuplot draws the script into both files, written whole or not at all.
bool run_gnuplot(const std::string& commands, int height, const ladder_files& files, const std::string& path,
                 std::string* why) {
    const std::string script = temp_beside(files.svg, "gp");
    const std::string svg_tmp = temp_beside(files.svg, "svg"), png_tmp = temp_beside(files.svg, "png");
    {
        std::ofstream s(script);
        s << "set terminal svg size 1000," << height << " font 'DejaVu Sans,11' background rgb 'white' noenhanced\n"
          << "set output '" << svg_tmp << "'\n"
          << commands << "set output\n"
          << "set terminal pngcairo size 1000," << height << " font 'DejaVu Sans,10' background rgb 'white' noenhanced\n"
          << "set output '" << png_tmp << "'\n"
          << "replot\nset output\n";
        if (!s) {
            *why = "cannot write the ladder beside " + path;
            return false;
        }
    }
    std::string errors;
    std::error_code ec;
    int status = run_program({"gnuplot", script}, nullptr, &errors);
    std::filesystem::remove(script, ec);
    auto fail = [&](const std::string& text) {
        std::filesystem::remove(svg_tmp, ec);
        std::filesystem::remove(png_tmp, ec);
        *why = text;
        return false;
    };
    if (status != 0)
        return fail(status == 127 || status == -1 ? "cannot run gnuplot (Debian package gnuplot-nox)"
                                                  : "gnuplot failed: " + last_message(errors));
    if (std::filesystem::file_size(svg_tmp, ec) == 0 || ec || std::filesystem::file_size(png_tmp, ec) == 0 || ec)
        return fail("gnuplot wrote nothing: " + last_message(errors));
    std::filesystem::rename(png_tmp, files.png, ec);
    if (!ec) std::filesystem::rename(svg_tmp, files.svg, ec);
    if (ec) {
        std::filesystem::remove(files.png, ec);
        return fail("cannot write " + files.svg + " and " + files.png);
    }
    return true;
}

}  // namespace

std::vector<ladder_label> ladder_labels(const ladder& l, double from_s, double to_s, double* gap) {
    std::vector<const ladder_arrow*> shown;
    ladder_drawn d;
    std::string why;
    if (l.arrows.empty() || !choose_window(l, from_s, to_s, &shown, &d, &why)) return {};
    const ladder_frame f = frame_of(d, shown);
    if (gap != nullptr) *gap = f.gap;
    return place_labels(shown, f.gap, f.nudge);
}

bool draw_ladder(const ladder& l, const std::string& path, double from_s, double to_s, std::string* err,
                 ladder_drawn* drawn) {
    std::string why;
    auto fail = [&]() {
        if (err != nullptr) *err = why;
        return false;
    };
    ladder_files files;
    if (!ladder_files_of(path, &files, &why)) return fail();
    if (l.arrows.empty()) {
        why = "nothing to draw: " + l.source + " holds no IXO-TCP datagram";
        return fail();
    }
    std::vector<const ladder_arrow*> shown;
    ladder_drawn d;
    if (!choose_window(l, from_s, to_s, &shown, &d, &why)) return fail();
    if (drawn != nullptr) *drawn = d;
    const ladder_frame f = frame_of(d, shown);
    std::ostringstream g, body;
    draw_time_lines(f, g);
    const bool any_cycle = draw_cycles(l, f, body);
    const bool any_message = draw_messages(l, f, body);
    const size_t left_out = draw_arrows(shown, f, body);
    const std::string note = title_note(l, shown, d, any_message, any_cycle, left_out);
    // Room above the plot for the title's lines, and the time lines' names under them.
    size_t title_lines = 2;
    for (size_t at = note.find("\\n"); at != std::string::npos; at = note.find("\\n", at + 2)) title_lines++;
    g << "set tmargin " << title_lines + 4 << "\n"
      << "set title \"" << l.title << "\\n" << note << "\" offset 0,1.5\n"
      << body.str() << "plot NaN notitle\n";
    if (!run_gnuplot(g.str(), f.height, files, path, &why)) return fail();
    return true;
}

bool draw_ladder_from_logs(const event_log& client, const event_log& server,
                           const std::vector<std::pair<int64_t, int64_t>>& given_up_spans,
                           const std::string& path, double from_s, double to_s, std::string* err,
                           ladder_drawn* drawn) {
    return draw_ladder(ladder_from_logs(client, server, given_up_spans), path, from_s, to_s, err, drawn);
}

bool draw_ladder_of_run(const std::string& client_events, const std::string& server_events, const client_report& c,
                        const exchange_stats* figures, const std::string& path, double from_s, double to_s,
                        std::string* err, ladder_drawn* drawn) {
    event_log cl, sv;
    return read_event_log(client_events, &cl, err) && read_event_log(server_events, &sv, err) &&
           draw_ladder(ladder_from_logs(cl, sv, ladder_messages(c, figures)), path, from_s, to_s, err, drawn);
}
