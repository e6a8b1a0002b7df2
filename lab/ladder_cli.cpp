// `ixolab ladder`: the ladder of a capture file, through tshark and the dissector.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ladder.h"

#ifndef IXOTCP_DISSECTOR
// A build may define its own path; this one depends on the directory the command is run from. It
// has to be a string literal to be joined into the usage text.
#define IXOTCP_DISSECTOR "contrib/wireshark/ixotcp.lua"
#endif

namespace {

const char usage[] =
    "usage: ixolab ladder CAPTURE [--out FILE] [--from S] [--to S] [--dissector FILE]\n"
    "Draws the ladder diagram of a capture (pcap or pcapng) of an IXO-TCP exchange,\n"
    "decoded by tshark with the project's dissector: FILE as SVG and a PNG beside it.\n"
    "  --out FILE        the SVG to write (default: CAPTURE with the extension .svg)\n"
    "  --from S, --to S  only the window from S to S seconds after the first datagram\n"
    "  --dissector FILE  the Lua dissector (default: " IXOTCP_DISSECTOR ")\n"
    "A capture shows wire times only, and never a datagram that the loss simulation\n"
    "dropped: `ixolab run ... --ladder FILE` draws those from the event logs.\n";

// For faults in the command line itself, which end in 2; missing files and failed drawings return
// 1 from ladder_main.
int bad(const std::string& why) {
    std::fprintf(stderr, "ixolab ladder: %s (see ixolab ladder --help)\n", why.c_str());
    return 2;
}

// The number must fill the whole text: "2.5" passes, "2.5s" and an empty text do not. NaN fails
// !(v >= 0), infinity fails the upper bound, and *out changes only on success.
bool seconds_value(const char* text, double* out) {
    char* end = nullptr;
    double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(v >= 0) || v > 1e9) return false;
    *out = v;
    return true;
}

}  // namespace

// argv[0] names the command; the options follow.
int ladder_main(int argc, char** argv) {
    std::string capture, out, dissector = IXOTCP_DISSECTOR;
    // Below 0 leaves that side of the window open, a value that seconds_value() cannot produce
    // from an argument.
    double from = -1, to = -1;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
        if (a == "--out" || a == "--from" || a == "--to" || a == "--dissector") {
            // The value is taken as it stands, even when it starts with a dash, so only the end of
            // the arguments counts as missing.
            if (i + 1 >= argc) return bad(a + " needs a value");
            const char* v = argv[++i];
            if (a == "--out") {
                out = v;
            } else if (a == "--dissector") {
                dissector = v;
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
    if (capture.empty()) return bad("no capture file");
    // One bound alone needs no comparison. With both, 3 to 3 is refused like 3 to 1.
    if (from >= 0 && to >= 0 && to <= from) return bad("--to must be after --from");
    // Only the last extension is replaced: a.b.pcap gives a.b.svg, in the capture's own directory.
    if (out.empty()) out = std::filesystem::path(capture).replace_extension(".svg").string();
    // Looked at before tshark is started, so a mistyped name gets a plain message. A directory is
    // refused as well.
    if (!std::filesystem::is_regular_file(capture)) {
        std::fprintf(stderr, "ixolab ladder: no such capture file: %s\n", capture.c_str());
        return 1;
    }
    if (!std::filesystem::is_regular_file(dissector)) {
        std::fprintf(stderr, "ixolab ladder: no dissector at %s (see --dissector)\n", dissector.c_str());
        return 1;
    }
    std::fprintf(stderr, "ixolab ladder: reading %s through tshark\n", capture.c_str());
    ladder l;
    std::string err;
    // The order matters: l is filled by the first call and drawn by the second, which is skipped
    // when the first fails. Either way err describes the failure.
    if (!ladder_from_capture(capture, dissector, &l, &err) || !draw_ladder(l, out, from, to, &err)) {
        std::fprintf(stderr, "ixolab ladder: %s\n", err.c_str());
        return 1;
    }
    std::fprintf(stderr, "ixolab ladder: %zu datagrams, wrote %s and %s\n", l.arrows.size(), out.c_str(),
                 png_beside(out).c_str());
    return 0;
}
