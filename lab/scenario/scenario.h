// Scenario files: one exchange written down as text, with the channel it runs
// over and what must come of it. One directive a line; a "#" that starts a word
// starts a comment, to the end of the line.
//
//   level L              protocol level 1..7 (default 4)
//   timeout US           the wait cycle in µs (default 20000)
//   rto-floor US         levels 6 and 7: the RTO's limits (default the library's
//   rto-ceiling US       floor, and twice the timeout, as ixolab run's)
//   window W             level 7: messages in flight, 1..1024 (default the library's)
//   mode gbn|sr          level 7: go-back-N or selective repeat (default the library's)
//   seq-bits K           level 7: numbers modulo 2^K on the wire, 1..32
//   unsafe-window        level 7: a window its mode's rule forbids is let through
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
//   expect broken RULE [N]  a rule of the exchange check (exchange_rules) broken,
//                        N times when N is given; every other rule must hold
//
// A random setting may be given once per side and direction; messages and line
// exclude each other; gaps are counted at level 5 and above; the window's
// settings are level 7's, and a window its mode's rule forbids needs unsafe-window. A file must expect
// something, and expect one thing once; at most 1 MiB is read.
#ifndef IXOTCP_LAB_SCENARIO_H
#define IXOTCP_LAB_SCENARIO_H

#include <string>
#include <vector>

#include "channel_options.h"
#include "exchange_report.h"

struct scenario_expectation {
    int line = 0;        // in the file, from 1
    bool broken = false; // a rule of the check broken: name is the rule
    std::string side;    // "client" or "server" for a counter; empty for a figure or a rule
    std::string name;
    long long value = 0; // -1: a rule broken any number of times but 0
    std::string text;    // as written, "expect" included
};

struct scenario {
    std::string path;
    std::string shows;
    int level = 4;
    int timeout = 20000;
    int rto_floor = -1;    // µs, levels 6 and 7; -1: the library's
    int rto_ceiling = -1;  // µs, levels 6 and 7; -1: twice the timeout
    int window = -1;       // level 7: W; -1: the library's
    std::string mode;      // level 7: "gbn" or "sr"; empty: the library's
    int seq_bits = -1;     // level 7: k; -1: the library's
    bool unsafe_window = false;
    int messages = 3;
    std::vector<std::string> texts;  // "line" directives; empty: numbered messages
    unsigned seed = 1;
    int deadline_s = 0;  // 0: from its size
    lab_channel channel;
    std::vector<std::string> channel_text;  // the SIDE lines as written, for the output
    std::vector<scenario_expectation> expect;
};

// The largest scenario file read.
constexpr long long scenario_max_bytes = 1 << 20;

// From a scenario's text; path names it in the messages. False, with
// "PATH:LINE: what is wrong" in *err, on the first bad line. A leading UTF-8
// byte-order mark is skipped; the words of the file are shown escaped.
bool parse_scenario(const std::string& text, const std::string& path, scenario* out, std::string* err);
// The same from a file ("PATH: cannot read" when it cannot be read; one over
// scenario_max_bytes is refused with its size, unread).
bool read_scenario(const std::string& path, scenario* out, std::string* err);

// The figures "expect" knows, in the order they are listed above.
const std::vector<std::string>& scenario_figures();

// What one expectation measured in a finished exchange; false when the value is
// missing (a counter the report does not have). For a rule, rules are the names
// of the rules broken (exchange_result::rules) and the value how many times it
// was; without them a rule is missing.
bool measured_value(const scenario_expectation& e, const client_report& c, const server_report& s,
                    const exchange_stats& st, const std::vector<std::string>& rules, long long* value);
bool measured_value(const scenario_expectation& e, const client_report& c, const server_report& s,
                    const exchange_stats& st, long long* value);
// Whether the value measured is what e expects.
bool expectation_holds(const scenario_expectation& e, long long measured);

#endif
