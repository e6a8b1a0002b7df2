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

double seconds(int64_t us, int64_t origin) { return static_cast<double>(us - origin) / 1e6; }

// A path that goes into a gnuplot command: absolute, and no character that could
// end the quoted string or turn it into a pipe.
bool plain_path(const std::string& p) {
    for (char c : p)
        if (c == '\'' || c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
    return !p.empty() && p[0] == '/';
}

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
        if (line.find_first_not_of(" \t\r") == std::string::npos || line.rfind("Running as user", 0) == 0) continue;
        last = line;
        lines++;
    }
    if (lines == 0) return "no message";
    std::string shown = printable(last, 300);
    return lines == 1 ? shown : shown + " (and " + std::to_string(lines - 1) + " lines before it)";
}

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

ladder ladder_from_logs(const event_log& client, const event_log& server,
                        const std::vector<std::pair<int64_t, int64_t>>& given_up_spans) {
    ladder l;
    l.title = "IXO-TCP exchange, from both processes' event logs";
    l.source = "the event logs";
    l.note = "each arrow from its send to the moment the other side read it";
    int64_t origin = INT64_MAX;
    for (const event_log* log : {&client, &server}) {
        for (const layer_event& e : log->datagrams) origin = std::min(origin, e.t_us);
        for (const cycle_event& c : log->cycles) origin = std::min(origin, c.start_us);
    }
    for (const auto& [s, e] : given_up_spans) origin = std::min(origin, s);
    if (origin == INT64_MAX) origin = 0;

    std::map<const layer_event*, size_t> arrow_of;  // the server's receptions -> the client's arrows
    for (int side = 0; side < 2; side++) {
        const event_log& from = side == 0 ? client : server;
        const event_log& to = side == 0 ? server : client;
        const std::vector<long> arrival = match_arrivals(from, to, true);
        // Re-sends: equal to the last data PDU, SYN or FIN this side tried to send
        // (dropped tries count: the sender does not know).
        std::vector<uint8_t> held;
        // The send channel's doing: a datagram it held back is released just before
        // its SENT; a duplicate is sent twice in a row.
        std::vector<uint8_t> released;
        std::vector<std::pair<std::vector<uint8_t>, int>> twice;
        for (size_t i = 0; i < from.datagrams.size(); i++) {
            const layer_event& e = from.datagrams[i];
            if (e.kind == IXO_EVENT_RELEASED) released = e.bytes;
            if (e.kind == IXO_EVENT_DUPLICATED) twice.emplace_back(e.bytes, 2);
            if (e.kind != IXO_EVENT_SENT && e.kind != IXO_EVENT_DROPPED) continue;
            pdu_fields p = decode_pdu_fields(e.bytes);
            ladder_arrow a;
            a.from_client = side == 0;
            a.sent_s = seconds(e.t_us, origin);
            a.label = pdu_label(p);
            a.sent_source = e.source;
            bool late = false, copy = false;
            if (e.kind == IXO_EVENT_SENT) {
                auto dup = std::find_if(twice.begin(), twice.end(), [&e](const auto& d) { return d.first == e.bytes; });
                const bool first_of_two = dup != twice.end() && dup->second == 2;
                if (dup != twice.end() && --dup->second == 0) {
                    copy = true;
                    twice.erase(dup);
                }
                late = !released.empty() && released == e.bytes;
                if (late && !first_of_two) released.clear();
            }
            if (is_held(p) && !late && !copy) {
                if (e.bytes == held) a.label += " (re-send)";
                held = e.bytes;
            }
            if (late) a.label += " (late)";
            if (copy) a.label += " (copy)";
            if (e.kind == IXO_EVENT_DROPPED) {
                a.dropped = true;
                a.label += " (dropped)";
                a.arrived_s = a.sent_s;
            } else if (arrival[i] >= 0) {
                const layer_event& r = to.datagrams[static_cast<size_t>(arrival[i])];
                a.arrived_s = seconds(r.t_us, origin);
                a.arrived_source = r.source;
                if (r.kind == IXO_EVENT_ARRIVAL_DROPPED) a.label += " (dropped on arrival)";
                if (r.kind == IXO_EVENT_ARRIVAL_DELAYED) a.label += " (held on arrival)";
                if (side == 0) arrow_of[&r] = l.arrows.size();
            } else {
                a.unread = true;
                a.arrived_s = a.sent_s;
                a.label += " (not read)";
            }
            l.arrows.push_back(a);
        }
    }
    // Silent losses, on the receiving side: a data PDU with the number of the
    // previous one but another payload, where numbers are one bit.
    bool counted = false;  // numbers beyond one bit: level 5
    {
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
                if (it != arrow_of.end()) l.arrows[it->second].label += " (silent loss)";
            }
            prev = &e;
        }
    }
    for (const cycle_event& c : client.cycles)
        l.cycles.push_back({seconds(c.start_us, origin), seconds(c.end_us, origin), c.received, ""});
    // A given-up message: did any copy of its data reach the server?
    const std::vector<long> to_server = match_arrivals(client, server);
    for (const auto& [s, e] : given_up_spans) {
        bool arrived = false;
        for (size_t i = 0; i < client.datagrams.size(); i++) {
            const layer_event& d = client.datagrams[i];
            arrived = arrived || (d.t_us >= s && d.t_us <= e && is_data(decode_pdu_fields(d.bytes)) && to_server[i] >= 0);
        }
        std::string label = counted ? (arrived ? "given up, delivered" : "given up, a gap")
                                    : (arrived ? "given up, its data arrived" : "given up, its data lost");
        l.given_up.push_back({seconds(s, origin), seconds(e, origin), false, label});
    }
    std::stable_sort(l.arrows.begin(), l.arrows.end(),
                     [](const ladder_arrow& a, const ladder_arrow& b) { return a.sent_s < b.sent_s; });
    return l;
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

struct placed {
    double x, y, half_width;
};

// Where a label goes: the middle of its arrow, or just above or below it when an
// earlier label takes that spot (arrows of one moment cross there).
double label_offset(std::vector<placed>& taken, double x, double y, double half_width, double gap) {
    static const int tries[] = {0, 1, -1, 2, -2, 3, -3, 4, -4};
    for (int k : tries) {
        double ly = y + k * gap;
        bool free = std::none_of(taken.begin(), taken.end(), [&](const placed& p) {
            return std::fabs(p.y - ly) < gap * 0.95 && std::fabs(p.x - x) < p.half_width + half_width;
        });
        if (free) {
            taken.push_back({x, ly, half_width});
            return ly;
        }
    }
    taken.push_back({x, y, half_width});
    return y;
}

bool overlaps(double a, double b, double from, double to) { return std::max(a, b) >= from && std::min(a, b) <= to; }

}  // namespace

bool draw_ladder(const ladder& l, const std::string& path, double from_s, double to_s, std::string* err,
                 ladder_drawn* drawn) {
    auto fail = [&](const std::string& why) {
        if (err != nullptr) *err = why;
        return false;
    };
    ladder_files files;
    std::string why;
    if (!ladder_files_of(path, &files, &why)) return fail(why);
    const std::string &svg = files.svg, &png = files.png;
    if (l.arrows.empty()) return fail("nothing to draw: " + l.source + " holds no IXO-TCP datagram");

    double last = 0;
    for (const ladder_arrow& a : l.arrows) last = std::max({last, a.sent_s, a.arrived_s});
    for (const ladder_span& s : l.cycles) last = std::max(last, s.end_s);
    for (const ladder_span& s : l.given_up) last = std::max(last, s.end_s);
    double from = from_s >= 0 ? from_s : 0, to = to_s >= 0 ? to_s : last;
    if (to <= from) {
        if (to_s >= 0 || from_s >= 0)
            return fail("nothing to draw from " + fmt(from) + " s on: the datagrams of " + l.source +
                        " lie between 0 and " + fmt(last) + " s");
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
    std::vector<const ladder_arrow*> shown = in_window(from, to);
    if (shown.empty())
        return fail("nothing to draw between " + fmt(from) + " and " + fmt(to) + " s: the datagrams of " + l.source +
                    " lie between 0 and " + fmt(last) + " s");
    ladder_drawn d;
    d.asked = shown.size();
    // Beyond this a ladder is too dense to read: it draws the start of the window.
    if (shown.size() > ladder_most) {
        to = shown[ladder_most]->sent_s - 1e-9;
        shown = in_window(from, to);
        d.cut = true;
    }
    d.datagrams = shown.size();
    d.from_s = from;
    d.to_s = to;
    if (drawn != nullptr) *drawn = d;
    const double span = to - from;
    const bool ms = span < 5;
    const double unit = ms ? 1e3 : 1;
    auto y = [&](double t) { return fmt(t * unit); };
    const int height = std::clamp(static_cast<int>(shown.size()) * 30 + 260, 560, 4000);
    const double gap = span * 20.0 / height;  // about one line of text, in seconds
    const double nudge = span * 12.0 / height;

    std::ostringstream g;
    g << "set encoding utf8\n"
      << "unset key\nunset border\nunset xtics\nset ytics nomirror out\nset grid ytics lc rgb '#eeeeee'\n"
      << "set xrange [-0.45:1.45]\n"
      << "set yrange [" << y(to + span * 0.02) << ":" << y(from - span * 0.02) << "]\n"
      << "set ylabel 'time (" << (ms ? "ms" : "s") << ")'\n"
      << "set style textbox opaque noborder\n";
    // The two time lines.
    g << "set arrow from 0," << y(from) << " to 0," << y(to) << " nohead lw 2 lc rgb 'black' back\n"
      << "set arrow from 1," << y(from) << " to 1," << y(to) << " nohead lw 2 lc rgb 'black' back\n"
      << "set label 'client' at first 0, graph 1 center offset 0,0.8 font ',12'\n"
      << "set label 'server' at first 1, graph 1 center offset 0,0.8 font ',12'\n";
    // The client's wait cycles, as a ruler beside its line.
    bool any_cycle = false;
    for (const ladder_span& c : l.cycles) {
        if (!overlaps(c.start_s, c.end_s, from, to)) continue;
        any_cycle = true;
        const char* colour = c.received ? "'#2e8b57'" : "'#e69500'";
        g << "set arrow from -0.06," << y(c.start_s) << " to -0.06," << y(c.end_s) << " nohead lw 4 lc rgb " << colour
          << "\n"
          << "set arrow from -0.09," << y(c.start_s) << " to -0.03," << y(c.start_s) << " nohead lw 1 lc rgb '#555555'\n";
    }
    std::string note = l.note;
    if (std::any_of(l.given_up.begin(), l.given_up.end(),
                    [&](const ladder_span& g_up) { return overlaps(g_up.start_s, g_up.end_s, from, to); }))
        note += "\\nin red, beside the ruler: each message the client gave up, and what became of it";
    if (any_cycle) note += "\\nruler beside the client: its wait cycles (green: a PDU came, orange: empty)";
    // The marks of the labels in sight, each explained once.
    static const char* const keys[][2] = {
        {" (re-send)", "(re-send): the same DATA, SYN or FIN again"},
        {" (dropped)", "(dropped), an x: lost by the loss simulation"},
        {" (not read)", "(not read), dashed: never read by the other side"},
        {" (silent loss)", "(silent loss): same one-bit number as the data before, taken for a duplicate"},
        {" (dup ACK)", "(dup ACK): the same ACK again"},
        {" (copy)", "(copy): the resender's repeat of a SYN-ACK or FIN-ACK"},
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
    if (d.cut)
        note += "\\nthe first " + std::to_string(ladder_most) + " of " + std::to_string(d.asked) +
                " datagrams: --from and --to choose another window";
    // Room above the plot for the title's lines, and the time lines' names under them.
    size_t title_lines = 2;
    for (size_t at = note.find("\\n"); at != std::string::npos; at = note.find("\\n", at + 2)) title_lines++;
    g << "set tmargin " << title_lines + 4 << "\n";
    g << "set title \"" << l.title << "\\n" << note << "\" offset 0,1.5\n";
    for (const ladder_span& s : l.given_up) {
        if (!overlaps(s.start_s, s.end_s, from, to)) continue;
        g << "set arrow from -0.14," << y(s.start_s) << " to -0.14," << y(s.end_s)
          << " heads size screen 0.006,90 lw 3 lc rgb '#cc0000'\n"
          << "set label '" << (s.label.empty() ? "given up" : s.label) << "' at -0.16,"
          << y((s.start_s + s.end_s) / 2) << " right tc rgb '#cc0000' font ',10'\n";
    }
    // Labels stay between the two time lines: about 0.012 of the x range per character.
    constexpr double per_char = 0.012, inner = 0.03;
    std::vector<placed> taken;
    for (const ladder_arrow* a : shown) {
        double x0 = a->from_client ? 0 : 1, x1 = a->from_client ? 1 : 0;
        double t0 = a->sent_s, t1 = a->arrived_s;
        const char* colour = a->from_client ? "'#1f4e9e'" : "'#7a2e8e'";
        const double half = static_cast<double>(a->label.size()) * per_char / 2;
        double lx = 0, base = 0;
        if (a->dropped) {
            x1 = 0.5;
            t1 = t0 + nudge;
            g << "set arrow from " << x0 << "," << y(t0) << " to " << x1 << "," << y(t1) << " nohead lw 1.5 lc rgb "
              << colour << "\n"
              << "set label '' at " << x1 << "," << y(t1) << " point pt 2 ps 2.5 lw 2 lc rgb '#cc0000' front\n";
            // Beside its own cross, on the far side of it: clear of the sender's line and its ruler.
            lx = a->from_client ? 0.54 + half : 0.46 - half;
            base = t1;
        } else {
            if (t1 - t0 < nudge * 0.5) t1 = t0 + nudge * 0.5;  // a slant, so that the head shows its way
            g << "set arrow from " << x0 << "," << y(t0) << " to " << x1 << "," << y(t1) << " head filled size screen "
              << "0.012,20 lw 1.5 lc rgb " << colour << (a->unread ? " dt 2" : "") << "\n";
            // Nearer the sender, so that a request and the reply crossing it keep apart.
            lx = x0 + (x1 - x0) * 0.3;
            base = t0 + (t1 - t0) * 0.3;
        }
        lx = std::clamp(lx, inner + half, std::max(inner + half, 1 - inner - half));
        double ly = label_offset(taken, lx, base, half, gap);
        g << "set label '" << a->label << "' at " << fmt(lx) << "," << y(ly)
          << " center boxed front font ',9' tc rgb " << colour << "\n";
    }
    g << "plot NaN notitle\n";

    std::string script = temp_beside(svg, "gp");
    std::string svg_tmp = temp_beside(svg, "svg"), png_tmp = temp_beside(svg, "png");
    {
        std::ofstream s(script);
        s << "set terminal svg size 1000," << height << " font 'DejaVu Sans,11' background rgb 'white' noenhanced\n"
          << "set output '" << svg_tmp << "'\n"
          << g.str() << "set output\n"
          << "set terminal pngcairo size 1000," << height << " font 'DejaVu Sans,10' background rgb 'white' noenhanced\n"
          << "set output '" << png_tmp << "'\n"
          << "replot\nset output\n";
        if (!s) return fail("cannot write the ladder beside " + path);
    }
    std::string errors;
    std::error_code ec;
    int status = run_program({"gnuplot", script}, nullptr, &errors);
    std::filesystem::remove(script, ec);
    auto cleanup = [&] {
        std::filesystem::remove(svg_tmp, ec);
        std::filesystem::remove(png_tmp, ec);
    };
    if (status != 0) {
        cleanup();
        return fail(status == 127 || status == -1 ? "cannot run gnuplot (Debian package gnuplot-nox)"
                                                  : "gnuplot failed: " + last_message(errors));
    }
    if (std::filesystem::file_size(svg_tmp, ec) == 0 || ec || std::filesystem::file_size(png_tmp, ec) == 0 || ec) {
        cleanup();
        return fail("gnuplot wrote nothing: " + last_message(errors));
    }
    std::filesystem::rename(png_tmp, png, ec);
    if (!ec) std::filesystem::rename(svg_tmp, svg, ec);
    if (ec) {
        cleanup();
        std::filesystem::remove(png, ec);
        return fail("cannot write " + svg + " and " + png);
    }
    return true;
}

bool draw_ladder_from_logs(const event_log& client, const event_log& server,
                           const std::vector<std::pair<int64_t, int64_t>>& given_up_spans,
                           const std::string& path, double from_s, double to_s, std::string* err,
                           ladder_drawn* drawn) {
    return draw_ladder(ladder_from_logs(client, server, given_up_spans), path, from_s, to_s, err, drawn);
}

bool draw_ladder_of_run(const std::string& client_events, const std::string& server_events, const client_report& c,
                        const std::string& path, double from_s, double to_s, std::string* err) {
    event_log cl, sv;
    std::vector<std::pair<int64_t, int64_t>> spans;
    for (const sent_message& msg : c.messages)
        if (msg.given_up) spans.emplace_back(msg.start_us, msg.end_us);
    return read_event_log(client_events, &cl, err) && read_event_log(server_events, &sv, err) &&
           draw_ladder_from_logs(cl, sv, spans, path, from_s, to_s, err);
}
