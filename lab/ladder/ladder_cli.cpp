// `ixolab ladder`: the ladder of a capture file (through tshark and the dissector)
// or of the two event logs of a run.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "cli.h"
#include "exchange_report.h"
#include "ladder.h"
#include "printable.h"
#include "runner.h"

#ifndef IXOTCP_DISSECTOR
// The fallback when the build defines no path. It is relative, so it resolves against the
// directory the command is run from.
#define IXOTCP_DISSECTOR "contrib/wireshark/ixotcp.lua"
#endif
#ifndef IXOTCP_DISSECTOR_INSTALLED
// Joined to the directory own_bin_dir() returns, not to the working directory.
#define IXOTCP_DISSECTOR_INSTALLED "../share/ixotcp/wireshark/ixotcp.lua"
#endif

namespace {

// An installed ixolab reads the dissector installed with it, even where the
// tree it was built from is still there; a built one, the source tree's.
std::string default_dissector() {
    // lexically_normal folds the ".." as text, without touching the disk: a bin directory of
    // /usr/local/bin gives /usr/local/share/ixotcp/wireshark/ixotcp.lua.
    const std::filesystem::path installed =
        (std::filesystem::path(own_bin_dir()) / IXOTCP_DISSECTOR_INSTALLED).lexically_normal();
    // With an error_code, exists() reports a path it cannot examine as absent instead of throwing.
    std::error_code ec;
    // When neither file exists the installed path is returned, so that is the one the later "no
    // dissector at" message names.
    if (std::filesystem::exists(installed, ec) || !std::filesystem::exists(IXOTCP_DISSECTOR, ec))
        return installed.string();
    return IXOTCP_DISSECTOR;
}

// This is a printf format taking exactly one argument, the default dissector for the %s. A literal
// percent sign added to the text must be doubled.
const char usage[] =
    "usage: ixolab ladder CAPTURE [--out FILE] [--from S] [--to S] [--dissector FILE]\n"
    "       ixolab ladder --events CLIENT_LOG SERVER_LOG [--report CLIENT_REPORT] --out FILE\n"
    "                     [--from S] [--to S]\n"
    "\n"
    "Draws the ladder diagram of an IXO-TCP exchange, FILE and the other format\n"
    "beside it, from a capture (pcap or pcapng) decoded by tshark with the project's\n"
    "dissector, or from the event logs that exchange_client and exchange_server wrote\n"
    "(--events).\n"
    "  --out FILE        the drawing to write, ending in .svg or .png (default for a\n"
    "                    capture: CAPTURE with the extension .svg)\n"
    "  --from S, --to S  only the window from S to S seconds after the first event\n"
    "  --dissector FILE  the Lua dissector (default: %s)\n"
    "  --report FILE     exchange_client's report: marks its given-up messages\n"
    "A capture shows wire times only, and never a datagram that the loss simulation\n"
    "dropped; the event logs show both.\n"
    "Exit status: 0 when the ladder was drawn, 1 when there was nothing to draw or\n"
    "a file was not what it should be, 2 on bad usage.\n";

int bad(const std::string& why) { return usage_error("ladder", why); }

// The whole text must be one number: "1.5" passes, "1.5s" leaves end at the "s" and fails, and
// empty text leaves end at its start. Writing the test as !(v >= 0) refuses NaN as well as
// negatives, and the upper limit refuses infinity. *out is untouched on failure, so a caller's
// open bound stays open.
bool seconds_value(const char* text, double* out) {
    char* end = nullptr;
    double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(v >= 0) || v > 1e9) return false;
    *out = v;
    return true;
}

// A fault in what the files hold (not in how the command was called): exit 1.
int failed(const std::string& why) {
    std::fprintf(stderr, "ixolab ladder: %s\n", why.c_str());
    return 1;
}

int drawn(const std::string& out, const ladder_drawn& d) {
    std::fprintf(stderr, "ixolab ladder: %s, wrote %s\n", ladder_drawn_text(d).c_str(), ladder_files_text(out).c_str());
    return 0;
}

int from_logs(const std::string& client_log, const std::string& server_log, const std::string& report,
              const std::string& out, double from, double to) {
    event_log client, server;
    std::string err;
    std::vector<std::pair<int64_t, int64_t>> given_up;
    // The pairs hold pointers, so each pass fills the client or server declared above. The first
    // log that cannot be read ends the command.
    for (const auto& [path, log] : {std::pair{&client_log, &client}, std::pair{&server_log, &server}})
        if (!read_event_log(*path, log, &err))
            return failed(printable(err, 240) + " (is it an event log? exchange_client and exchange_server write "
                                                "them with --events; a capture is read without --events)");
    // Two logs of one side have no opposite line to match arrivals against. This has to come
    // before the swap below, which assumes one log of each side.
    if (client.side == server.side)
        return failed("both logs are the " + std::string(side_name(client.side)) + "'s (" + client_log + ", " +
                      server_log + "): give the client's, then the server's");
    // Only the parsed logs change places. client_log and server_log keep the order of the command
    // line, so past this point they no longer tell which side a log belongs to.
    if (client.side == SIDE_SERVER) {  // each log says who wrote it
        std::fprintf(stderr, "ixolab ladder: %s is the server's log and %s the client's: drawn the right way round\n",
                     client_log.c_str(), server_log.c_str());
        std::swap(client, server);
    }
    // The client log's own spans are the default. This must follow the swap, or they would be
    // taken from the server's log.
    for (const event_log::span& g : client.given_up) given_up.emplace_back(g.start_us, g.end_us);
    if (!report.empty()) {
        client_report r;
        if (!read_client_report(report, &r, &err)) return failed(printable(err, 200));
        // The report replaces the log's spans rather than adding to them, otherwise a message in
        // both would be marked twice. A report with no given-up message therefore leaves none
        // marked.
        given_up.clear();
        for (const sent_message& m : r.messages)
            if (m.given_up) given_up.emplace_back(m.start_us, m.end_us);
    }
    ladder_drawn n;
    if (!draw_ladder_from_logs(client, server, given_up, out, from, to, &err, &n)) return failed(err);
    return drawn(out, n);
}

}  // namespace

// argv[0] names the command; the options follow.
int ladder_main(int argc, char** argv) {
    std::string capture, out, dissector = default_dissector(), client_log, server_log, report;
    // Below 0 means an open bound. seconds_value refuses negatives, so a value from the command
    // line cannot be mistaken for it.
    double from = -1, to = -1;
    bool dissector_given = false;
    // Options and the capture may come in any order, and a repeated option keeps its last value.
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::printf(usage, printable(default_dissector()).c_str());
            return 0;
        }
        if (a == "--events") {
            // Both names must follow: with --events at index 1, argc must be at least 4. They are
            // taken as they stand, even if they begin with a dash.
            if (i + 2 >= argc) return bad("--events needs the client's and the server's event logs");
            client_log = argv[++i];
            server_log = argv[++i];
        } else if (a == "--out" || a == "--from" || a == "--to" || a == "--dissector" || a == "--report") {
            if (i + 1 >= argc) return bad(a + " needs a value");
            const char* v = argv[++i];
            if (a == "--out") {
                out = v;
            } else if (a == "--dissector") {
                dissector = v;
                dissector_given = true;
            } else if (a == "--report") {
                report = v;
            } else if (!seconds_value(v, a == "--from" ? &from : &to)) {
                return bad(a + " takes a number of seconds, not '" + v + "'");
            }
        } else if (!a.empty() && a[0] == '-') {
            return bad("unknown option " + a);
        } else if (capture.empty()) {
            capture = a;
        } else {
            return bad("one capture file only");
        }
    }
    // Compared only when both bounds were given. Equal ones are refused too: --from 2 --to 2 is
    // bad usage.
    if (from >= 0 && to >= 0 && to <= from) return bad("--to must be after --from");
    std::string why;
    if (!client_log.empty()) {
        if (!capture.empty()) return bad("a capture or --events, not both");
        if (out.empty()) return bad("--events needs --out");
        // Comparing addresses, not contents, tells which option to blame. The report is optional,
        // so an empty path is skipped.
        for (const std::string* path : {&client_log, &server_log, &report})
            if (!path->empty() && !check_input_file(path == &report ? "--report" : "--events", *path, false, &why))
                return bad(why);
        // The output name is checked before either log is read, so a bad one costs no work. Only
        // the verdict is wanted here, hence the null.
        if (!ladder_files_of(out, nullptr, &why)) return bad(why);
        return from_logs(client_log, server_log, report, out, from, to);
    }
    if (!report.empty()) return bad("--report goes with --events");
    if (capture.empty()) return bad("no capture file");
    if (!check_input_file("the capture", capture, false, &why)) return bad(why);
    // Only the last extension is replaced: runs/x.pcapng becomes runs/x.svg, with the PNG beside
    // it.
    if (out.empty()) out = std::filesystem::path(capture).replace_extension(".svg").string();
    if (!ladder_files_of(out, nullptr, &why)) return bad(why);
    // A dissector named by the user and found wanting is bad usage, exit 2. A missing default
    // falls through to the next test and exits 1, as the command itself was well formed.
    if (dissector_given && !check_input_file("--dissector", dissector, false, &why)) return bad(why);
    if (!std::filesystem::is_regular_file(dissector))
        return failed("no dissector at " + printable(dissector) + " (give one with --dissector)");
    std::fprintf(stderr, "ixolab ladder: reading %s through tshark\n", printable(capture).c_str());
    ladder l;
    std::string err;
    ladder_drawn n;
    // Drawing is tried only once the capture has been read, so err holds the message of whichever
    // step failed.
    if (!ladder_from_capture(capture, dissector, &l, &err) || !draw_ladder(l, out, from, to, &err, &n))
        return failed(err);
    return drawn(out, n);
}
