// Ladder diagrams of one exchange: the client's and the server's time lines,
// one arrow per datagram from its send to its arrival, time to scale, drawn by
// gnuplot as an SVG and a PNG beside it.
//
// Two sources: the observer's event logs of both processes (which know what the
// loss simulation dropped and when each side read a datagram), or a capture file
// read through tshark and the project's dissector (wire times only).
#ifndef IXOTCP_LAB_LADDER_H
#define IXOTCP_LAB_LADDER_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "events.h"

struct ladder_arrow {
    bool from_client = true;
    double sent_s = 0;     // on the sender's line
    double arrived_s = 0;  // on the receiver's line (for a dropped one: unused)
    bool dropped = false;  // by the loss simulation: stops midway in a cross
    bool unread = false;   // sent, never read by the other side (arrival unknown)
    std::string label;
    int sent_source = -1, arrived_source = -1;  // the events of the log it came from (layer_event::source)
};

struct ladder_span {
    double start_s = 0, end_s = 0;
    bool received = false;  // wait cycles: a PDU came
};

struct ladder {
    std::string title;
    std::string note;  // under the title
    std::vector<ladder_arrow> arrows;
    std::vector<ladder_span> cycles;    // the client's wait cycles
    std::vector<ladder_span> given_up;  // the client's given-up sends
};

// Times relative to the earliest event of either log. Each datagram one side
// sent is matched, in order, with the other side's next received datagram of the
// same header (a wait cycle reads the header alone).
ladder ladder_from_logs(const event_log& client, const event_log& server,
                        const std::vector<std::pair<int64_t, int64_t>>& given_up_spans);

// Through `tshark -X lua_script:DISSECTOR`; the sender is told by the UDP port.
bool ladder_from_capture(const std::string& capture, const std::string& dissector, ladder* out, std::string* err);

// Keeps what overlaps [from_s, to_s] (a bound below 0: open) and writes svg_path
// and the PNG beside it (same base name), both whole or neither.
bool draw_ladder(const ladder& l, const std::string& svg_path, double from_s, double to_s, std::string* err);

bool draw_ladder_from_logs(const event_log& client, const event_log& server,
                           const std::vector<std::pair<int64_t, int64_t>>& given_up_spans,
                           const std::string& svg_path, double from_s, double to_s, std::string* err);

// The PNG path beside an SVG path: "x.svg" -> "x.png", anything else + ".png".
std::string png_beside(const std::string& svg_path);

// Runs argv[0] from PATH with no shell; its standard output in *out (may be null),
// its standard error in *err_text (may be null). The exit status, or -1 when it
// could not be started or was killed.
int run_program(const std::vector<std::string>& argv, std::string* out, std::string* err_text);

// `ixolab ladder CAPTURE [--out FILE] [--from S] [--to S] [--dissector FILE]`
int ladder_main(int argc, char** argv);

#endif
