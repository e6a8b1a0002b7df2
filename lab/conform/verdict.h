// The verdict of one case, from what the run left: the capture of the
// namespace's loopback, what the candidate printed, how it ended, and what the
// reference side delivered.
//
// Every case checks the rules of the candidate's side on every datagram it
// sent (header size and layout, flags per kind, sequence and acknowledgement
// numbers, payload and its NUL, re-sends one timeout apart, the 9-of-10 rule
// replayed on the window the wire shows), its printed [GRELL] lines and its
// end; then what the case itself names (cases.h). The rules on the wire are
// reported first, their consequences after. A failure says what was
// expected, what was seen, and where: the frame of the capture (numbered from
// 1, as Wireshark does) or the line of the output.
#ifndef IXOTCP_LAB_CONFORM_VERDICT_H
#define IXOTCP_LAB_CONFORM_VERDICT_H

#include <string>
#include <vector>

#include "capture.h"
#include "cases.h"

enum class outcome { passed, failed, not_run };
const char* outcome_name(outcome o);  // "passed", "failed", "could not run"

struct failure {
    std::string expected, seen, where;
};

struct case_evidence {
    std::vector<wire_frame> frames;
    std::string output;              // the candidate's standard output
    bool output_over_limit = false;  // it printed more than the runner keeps
    bool started = true;
    std::string start_error;
    bool ended = false;              // ended by itself (else killed or interrupted by the runner)
    int status = 0;                  // wait status when ended
    int64_t end_us = 0;              // CLOCK_REALTIME µs: when it ended, or was stopped
    bool overran = false;            // the case's deadline passed
    bool bound = true;               // candidate server: it bound UDP port 13487 in time
    bool reference_finished = false; // the reference side wrote its whole report
    std::string reference_problem;
    std::vector<std::string> delivered;  // candidate client: what the reference server delivered, without NULs
};

struct verdict {
    outcome result = outcome::passed;
    std::vector<failure> failures;
    std::string reason;  // not run: why; failed: the first failure in one line
};

verdict judge(const conform_case& c, const case_evidence& e, int timeout_us);

// The grader's own logic of the give-up rule: a message may be given up when
// this many of the last ten recorded sends were acknowledged.
bool grader_allows_give_up(int acks_in_window);

// One failure as a line: "expected ...; seen ... (where)".
std::string failure_text(const failure& f);
// The frame a failure names (from 1), or 0.
int failure_frame(const failure& f);
// The failures one a line, those that expect the same thing as one line with
// their count and the first and last frame they name.
std::vector<std::string> grouped_failures(const std::vector<failure>& fs);

#endif
