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

#include "arrivals.h"
#include "events.h"
#include "exchange_report.h"
#include "program.h"  // run_program: tshark and gnuplot

struct ladder_arrow {
    bool from_client = true;
    double sent_s = 0;     // on the sender's line
    double arrived_s = 0;  // on the receiver's line (for a dropped one: unused)
    bool dropped = false;  // by the loss simulation: stops midway in a cross
    bool unread = false;   // sent, never read by the other side (arrival unknown)
    bool lost_on_arrival = false;  // the receiving side's channel dropped it
    std::string label;
    int sent_source = -1, arrived_source = -1;  // the events of the log it came from (layer_event::source)
    // One the send channel held back (a delay): drawn from its send, this event
    // (delayed), though it left at sent_source.
    int origin_source = -1;
};

struct ladder_span {
    double start_s = 0, end_s = 0;
    bool received = false;  // wait cycles: a PDU came
    std::string label;      // messages: what became of it
    int source = -1;        // messages: the event that stands for it (its give-up, or its start)
};

struct ladder {
    std::string title;
    std::string note;    // under the title
    std::string source;  // what it was drawn from, for messages: "the capture x.pcap"
    int64_t origin_us = 0;  // the logs' time of 0 s
    std::vector<ladder_arrow> arrows;
    std::vector<ladder_span> cycles;    // the client's wait cycles
    std::vector<ladder_span> given_up;  // the client's given-up sends
    std::vector<ladder_span> lost;      // messages the figures count lost silently (or lost)
};

// One message of the client, from its start to its outcome, and what became
// of it when the exchange's figures are known.
struct ladder_message {
    int64_t start_us = 0, end_us = 0;
    bool given_up = false;
    bool known = false;  // fate is the figures'
    message_fate fate = message_fate::delivered;
    int source = -1;  // from a log: the event of its give-up, or of its start
};
// From the client's report and its exchange's figures (null: not known).
std::vector<ladder_message> ladder_messages(const client_report& c, const exchange_stats* figures);
// From the client's event log, and the figures' fates if given (ignored when
// they are not one a message).
std::vector<ladder_message> ladder_messages(const event_log& client, const std::vector<message_fate>& fates);

// Times relative to the earliest event of either log. Each datagram one side
// sent is matched with the reception on the other side it became (see
// match_arrivals); one the send channel held back is drawn from its send to its
// arrival. Each given-up message says what became of it: as the figures say
// (delivered or not), or else whether a copy of its data reached the server;
// the messages the figures count lost silently are marked too.
ladder ladder_from_logs(const event_log& client, const event_log& server, const std::vector<ladder_message>& messages);
// The given-up sends alone, figures unknown.
ladder ladder_from_logs(const event_log& client, const event_log& server,
                        const std::vector<std::pair<int64_t, int64_t>>& given_up_spans);

// Through `tshark -X lua_script:DISSECTOR`; the sender is told by the UDP port.
bool ladder_from_capture(const std::string& capture, const std::string& dissector, ladder* out, std::string* err);

// Keeps what overlaps [from_s, to_s] (a bound below 0: open) and writes the
// two files of path (see ladder_files_of), both whole or neither. Nothing to
// draw is a failure.
// What a drawing holds: at most ladder_most datagrams (fewer where they crowd
// too much to label), the first ones of the window asked for when it holds
// more (cut), in [from_s, to_s].
constexpr size_t ladder_most = 120;
struct ladder_drawn {
    size_t datagrams = 0;  // drawn
    size_t asked = 0;      // in the window asked for
    bool cut = false;
    double from_s = 0, to_s = 0;
};
// "N datagrams", or "the first N of M datagrams, 0 to T s: --from/--to choose another window".
std::string ladder_drawn_text(const ladder_drawn& d);
// *drawn (may be null): what was drawn.
bool draw_ladder(const ladder& l, const std::string& path, double from_s, double to_s, std::string* err,
                 ladder_drawn* drawn = nullptr);

bool draw_ladder_from_logs(const event_log& client, const event_log& server,
                           const std::vector<std::pair<int64_t, int64_t>>& given_up_spans,
                           const std::string& path, double from_s, double to_s, std::string* err,
                           ladder_drawn* drawn = nullptr);

// A ladder is drawn twice: FILE as given, .svg or .png, and the other format
// beside it under the same name.
struct ladder_files {
    std::string svg, png;
};
// False with *why when path does not end in .svg or .png, holds a character
// gnuplot could misread (a quote, a backslash, a control character), or names
// files that cannot be written (`made` as for check_output_file); checked
// before the work.
bool ladder_files_of(const std::string& path, ladder_files* out, std::string* why, const std::string& made = "");
// Both files as a message names them: path as given, then the other beside it.
std::string ladder_files_text(const std::string& path);

// The ladder of a finished run, from its two event log files, the client's
// given-up and lost messages marked as its figures (may be null) count them.
bool draw_ladder_of_run(const std::string& client_events, const std::string& server_events, const client_report& c,
                        const exchange_stats* figures, const std::string& path, double from_s, double to_s,
                        std::string* err, ladder_drawn* drawn = nullptr);

// Where the drawing puts each arrow's label, in the drawing's units (x: the
// client's line at 0, the server's at 1; y: seconds), or why it leaves one out.
struct ladder_label {
    double x = 0, y = 0, half_width = 0;
    double arrow_y = 0;  // the arrow's own time at x
    bool shown = false;  // false: no room beside its arrow
};
// The labels of the arrows draw_ladder would draw for this window (bounds as
// draw_ladder's), in order; *gap: one line of text, in seconds. Empty when
// there is nothing to draw.
std::vector<ladder_label> ladder_labels(const ladder& l, double from_s, double to_s, double* gap);

// `ixolab ladder CAPTURE [--out FILE] [--from S] [--to S] [--dissector FILE]`
int ladder_main(int argc, char** argv);

#endif
