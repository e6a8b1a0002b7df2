// The conformance cases: each one small definition of what it shows, the
// scenario the reference side plays, and what to check beyond the rules that
// every case checks (verdict.h).
//
// A case tests one side of a candidate: a candidate client against this
// project's server side (exchange_server), or a candidate server against this
// project's client side (exchange_client). The reference impairs what it sends
// and what it receives, by the channel's directives, so a candidate's datagrams
// can be lost too. Times in a directive may be written in timeouts: {T}, {T/2},
// {3T/2}, {2T} stand for the run's timeout in µs.
#ifndef IXOTCP_LAB_CONFORM_CASES_H
#define IXOTCP_LAB_CONFORM_CASES_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

enum class tested_side { client, server };
const char* side_name(tested_side s);

// A datagram the runner sends to a candidate server before the reference
// client starts: from the server's peer port, or from a stranger's.
struct hostile_datagram {
    uint16_t from_udp_port = 13488;
    std::string bytes;
};

// A line the definition fixes, and how often the candidate must print it
// (-1: at least once).
struct trace_line {
    std::string text;
    int count = -1;
};

struct conform_case {
    std::string name{};
    tested_side side = tested_side::client;
    std::string shows{};                    // one line: what passing shows
    std::vector<std::string> scenario{};    // the reference side's directives
    std::string input{};                    // the client's input: the candidate's stdin, or the reference's lines
    std::vector<hostile_datagram> hostile{};
    // A candidate client: sends of each message (1-based) where not 1, the
    // messages it gives up, and its SYN and FIN sends.
    std::map<int, int> sends{};
    std::vector<int> given_up{};
    int syn_sends = 1, fin_sends = 1;
    std::vector<int> lost{};                // messages the reference never receives
    std::vector<trace_line> trace{};
    int cycles = 30;                      // the case's deadline, in timeouts (plus a margin)
};

const std::vector<conform_case>& all_cases();
const conform_case* find_case(const std::string& name);

// The pieces a client sends for this input, each with its NUL: lines read into
// 1000 bytes, so at most 999 characters a piece, the newline kept.
std::vector<std::string> client_pieces(const std::string& input);

// The directive with {T}, {T/2}, {3T/2} and {2T} replaced for this timeout.
std::string scenario_line(const std::string& directive, int timeout_us);
// The directive as an impairment line of the reference side's own channel (its
// side's word taken off); false when it names the side the case tests.
bool reference_impairment(const conform_case& c, const std::string& directive, int timeout_us,
                          std::string* impairment);

#endif
