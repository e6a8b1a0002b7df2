// Scenario files: one exchange written down as text, with the channel it runs
// over and what must come of it. One directive a line; a "#" that starts a word
// starts a comment, to the end of the line.
//
//   level L              protocol level 1..5 (default 4)
//   timeout US           the wait cycle in µs (default 20000)
//   messages N           send N numbered messages (default 3) ...
//   line TEXT            ... or these texts, one message each (repeatable)
//   seed S               the run's seed, from which both processes' draws come (default 1)
//   deadline S           seconds before the run is killed (default: from its size)
//   shows TEXT           one line of what the scenario shows
//   SIDE IMPAIRMENT      client or server, then an impairment line (impairment.h):
//                        it acts on what SIDE sends, or with "receive" on what it receives
//   expect FIGURE N      a figure of the exchange: delivered, given_up, silent, gaps,
//                        delivered_twice, out_of_order, corrupted, given_up_delivered, sends
//   expect SIDE NAME N   a counter of ixo_tcp_counters on that side
//
// A random setting may be given once per side and direction; messages and line
// exclude each other; gaps are counted at level 5 only.
#ifndef IXOTCP_LAB_SCENARIO_H
#define IXOTCP_LAB_SCENARIO_H

#include <string>
#include <vector>

#include "channel_options.h"
#include "exchange_report.h"

struct scenario_expectation {
    int line = 0;      // in the file, from 1
    std::string side;  // "client" or "server" for a counter; empty for a figure
    std::string name;
    long long value = 0;
    std::string text;  // as written, "expect" included
};

struct scenario {
    std::string path;
    std::string shows;
    int level = 4;
    int timeout = 20000;
    int messages = 3;
    std::vector<std::string> texts;  // "line" directives; empty: numbered messages
    unsigned seed = 1;
    int deadline_s = 0;  // 0: from its size
    lab_channel channel;
    std::vector<std::string> channel_text;  // the SIDE lines as written, for the output
    std::vector<scenario_expectation> expect;
};

// From a scenario's text; path names it in the messages. False, with
// "PATH:LINE: what is wrong" in *err, on the first bad line.
bool parse_scenario(const std::string& text, const std::string& path, scenario* out, std::string* err);
// The same from a file ("PATH: cannot read" when it cannot be read).
bool read_scenario(const std::string& path, scenario* out, std::string* err);

// The figures "expect" knows, in the order they are listed above.
const std::vector<std::string>& scenario_figures();

// What one expectation measured in a finished exchange; false when the value is
// missing (a counter the report does not have).
bool measured_value(const scenario_expectation& e, const client_report& c, const server_report& s,
                    const exchange_stats& st, long long* value);

#endif
