// Reading the reports of exchange_client and exchange_server, and checking
// what one exchange delivered against what was sent.
#ifndef IXOTCP_TOOLS_EXCHANGE_REPORT_H
#define IXOTCP_TOOLS_EXCHANGE_REPORT_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "printable.h"

struct sent_message {
    int index = 0;
    int given_up = 0;  // the send recorded a 0 in the outcome window
    int accepted = 0;  // losses the send accepted (by the counter; by the trace in older reports)
    int sends = 0;     // the first send and every re-send
    int64_t start_us = 0;
    int64_t end_us = 0;
    int result = 0;
    bool has_text = false;  // false: the numbered text "msg INDEX" of reports without texts
    std::string text;       // what the message carried, without its NUL
};

// The text a message carried: its own, or the numbered one.
std::string message_text(const sent_message& m);

// A report's "counters name=value ..." line; empty when it had none.
using counter_map = std::map<std::string, uint64_t>;

struct client_report {
    int level = 0, loss = 0, timeout = 0, count = 0;
    std::vector<std::string> impairments;  // the lines of its channel ("impair LINE")
    long long seed = -1;
    bool connected = false, closed = false;
    int connect_result = 0, close_result = 0;
    int64_t connect_start = 0, connect_end = 0, close_start = 0, close_end = 0;
    std::vector<sent_message> messages;
    double base_rto_us = 0;  // level 6: the RTO at its base, as the first tries met it; 0: none
    counter_map counters;
    std::string end;
};

struct server_report {
    int level = 0;
    std::vector<std::string> impairments;
    int64_t accepted_us = -1;
    std::vector<std::string> delivered;  // each text up to its NUL
    counter_map counters;
    std::string end;
};

// Level 7's window rule: W <= 2^k - 1 in go-back-N ("gbn"), W <= 2^(k-1) in
// selective repeat (any other mode, the library's default), k 1..32. Empty
// when w keeps it, else the rule it breaks ("W <= 2^(k-1)").
std::string window_rule_broken(long long w, const std::string& mode, int k);

// False, with the reason in *err, when the file is missing or malformed.
bool read_client_report(const std::string& path, client_report* r, std::string* err);
bool read_server_report(const std::string& path, server_report* r, std::string* err);

// What became of one message, as the figures count it (lost at opening is
// among the figures' "lost silently"; lost breaks a rule).
enum class message_fate : uint8_t { delivered, given_up, given_up_delivered, lost_silently, lost_at_opening, lost };
// Its name in a log: "delivered", "given_up", ...; and back (false: no such name).
const char* message_fate_name(message_fate f);
bool message_fate_of(const std::string& name, message_fate* out);

struct exchange_stats {
    int sent = 0;
    int delivered = 0;
    int given_up = 0;
    int given_up_delivered = 0;  // given up, though delivered
    int lost_silently = 0;       // not given up, not delivered: right after a given-up one
    int lost_at_opening = 0;     // not given up, not delivered, sent while the server was still opening
    int gaps = 0;                // level 5: the server's data_gaps counter
    int given_up_trailing = 0;   // level 5: given up after the last delivered message (unseen by the server)
    int delivered_twice = 0;     // messages delivered more than once
    int out_of_order = 0;        // messages delivered after a later one
    int corrupted = 0;           // deliveries that no message carried
    int resends = 0;             // data PDUs sent again, over all messages
    double resends_per_message = 0;
    double us_per_message = 0;
    std::vector<message_fate> fates;  // each message's, in the order sent
};

// Level 6's round trip as the sender sees it: the mean time of the sends that
// were acknowledged at their first try (µs); 0 when there was none.
double first_try_us(const client_report& c);

// Every rule one exchange must keep; an empty result means it kept them all.
//  - both ends finished: every message sent (no -1), close 0, the server ended
//    CLOSED or CLOSING;
//  - the delivered messages are a subsequence of the sent ones: each one of
//    ours, none twice, order kept;
//  - the delivered messages are matched to the sent ones by their text, each
//    to the first unmatched one after the last match (equal texts may swap);
//  - a message is given up only at level 3 and above, and exactly when its
//    send accepted a loss;
//  - levels 2 to 4: every message that was not given up is delivered, unless it
//    directly follows a given-up one (the server may take it for a duplicate of
//    it), or it was sent while the server had not yet finished opening the
//    connection (a late SYN-ACK can then pass for its ACK; so can the one after it);
//  - level 5: every message that was not given up is delivered, with no excuse,
//    and the server's gaps count every undelivered message before the last
//    delivered one: delivered + gaps = sent - given up after the last delivered;
//  - level 1 acknowledges nothing: an undelivered message is lost silently.
// Under a channel (the reports' impairment lines) that does not keep the order
// and timing of a lossy link, some of these are the protocol's limits, not
// faults; they become figures only:
//  - late (delay, jitter, reordering, a delay or hold step) or duplicating: at
//    levels 2 to 4, where a one-bit number cannot tell a late copy from a new
//    message, delivered twice, out of order and lost silently are figures.
//    Level 5's counted numbers need no order: its rules all stay;
//  - corrupting, at any level: a flipped bit may land anywhere in the header or
//    the payload, so only "both ends finished" stays a rule; corrupted,
//    delivered twice, out of order and lost silently are figures.
// With rules, the name of each broken rule, one for each text returned.
std::vector<std::string> check_exchange(const client_report& c, const server_report& s, exchange_stats* stats,
                                        std::vector<std::string>* rules = nullptr);

// The rules of the check by the names a scenario's "expect broken RULE" uses,
// each with what breaks it; the last one ("exit-status") is the runner's.
struct exchange_rule {
    const char* name;
    const char* what;
};
const std::vector<exchange_rule>& exchange_rules();

#endif
