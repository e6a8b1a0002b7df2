// Each event of a side's log names the bytes of that side's trace it printed:
// the rule on small tables of marks, then real short runs through ixolab (each
// in a network namespace of its own), whose events must cover the lines the
// engine prints for them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "program.h"
#include "qlog.h"
#include "scratch_dir.h"
#include "trace_ranges.h"

namespace {

// ---- the rule, on marks ----

struct ranges_case {
    const char* name;
    std::vector<trace_mark> marks;
    int64_t start, end;
    std::vector<trace_range> want;
};

void PrintTo(const ranges_case& c, std::ostream* os) { *os << c.name; }

constexpr int B = REACH_BEFORE, A = REACH_AFTER, BOTH = REACH_BOTH;

const ranges_case ranges_cases[] = {
    // DATA sent, WAITING, the ACK arrives, the cycle that took it (its start has
    // no place in the trace) ends, ESTABLISHED, the outcome.
    {"client_reply_read_after_its_cycle",
     {{10, BOTH, -1}, {20, B, -1}, {25, A, -1}, {-1, B, -1}, {30, B, 2}, {50, B, -1}, {60, B, -1}},
     0,
     70,
     {{0, 20}, {10, 25}, {25, 50}, {-1, -1}, {25, 30}, {30, 50}, {50, 60}}},
    // DATA arrives, its ACK goes, it is delivered, the next DATA arrives.
    {"server_arrival_ack_delivery",
     {{100, A, -1}, {140, BOTH, -1}, {150, BOTH, -1}, {170, A, -1}},
     90,
     200,
     {{100, 140}, {100, 150}, {140, 170}, {170, 200}}},
    // A state change that only looks back, then an arrival that only looks ahead:
    // what lies between is the state change's.
    {"between_a_look_back_and_a_look_ahead",
     {{5, B, -1}, {9, A, -1}, {12, B, -1}},
     0,
     12,
     {{0, 9}, {9, 12}, {9, 12}}},
    {"trace_not_a_file", {{-1, B, -1}, {-1, A, -1}}, -1, -1, {{-1, -1}, {-1, -1}}},
};

class TraceRanges : public ::testing::TestWithParam<ranges_case> {};

TEST_P(TraceRanges, EachEventTakesItsLines) {
    const ranges_case& c = GetParam();
    std::vector<trace_range> got = trace_ranges(c.marks, c.start, c.end);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t k = 0; k < got.size(); k++) {
        EXPECT_EQ(got[k].from, c.want[k].from) << "mark " << k;
        EXPECT_EQ(got[k].to, c.want[k].to) << "mark " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Marks, TraceRanges, ::testing::ValuesIn(ranges_cases),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- real runs ----

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct side_log {
    qlog_file log;
    std::string trace;
    std::string printed(const log_event& e) const {
        if (e.printed_from < 0 || e.printed_to > static_cast<int64_t>(trace.size())) return "";
        return trace.substr(static_cast<size_t>(e.printed_from), static_cast<size_t>(e.printed_to - e.printed_from));
    }
};

struct traced_run {
    side_log sides[2];  // client, server
};

// One traced run (both sides at debug 1) kept in dir; false with why.
bool run_traced(const std::vector<std::string>& args, const std::string& dir, traced_run* out, std::string* why) {
    std::vector<std::string> argv = {IXOLAB, "run", "--trace", "--keep", dir};
    argv.insert(argv.end(), args.begin(), args.end());
    program p(argv);
    if (!p.wait_exit(std::chrono::seconds(120))) {
        *why = "ixolab did not end in time: " + p.output();
        return false;
    }
    if (p.exit_code() != 0) {
        *why = "ixolab ended with " + std::to_string(p.exit_code()) + ": " + p.output();
        return false;
    }
    for (int s = 0; s < 2; s++) {
        const std::string base = dir + (s == SIDE_CLIENT ? "/client" : "/server");
        if (!read_qlog(base + ".ev", &out->sides[s].log, why)) return false;
        out->sides[s].trace = read_file(base + ".trace");
    }
    return true;
}

const char* label(const log_event& e) {
    const json_value* pdu = e.data.find("pdu");
    const json_value* l = pdu != nullptr ? pdu->find("label") : nullptr;
    return l != nullptr && l->kind == json_value::string_v ? l->text.c_str() : "";
}

const char* text_of(const log_event& e, const char* key) {
    const json_value* v = e.data.find(key);
    return v != nullptr && v->kind == json_value::string_v ? v->text.c_str() : "";
}

// The first event of the side named name whose pdu label starts with kind
// (any, for ""), or null.
const log_event* first(const side_log& s, const std::string& name, const std::string& kind = "") {
    for (const log_event& e : s.log.events)
        if (e.name == name && std::string(label(e)).rfind(kind, 0) == 0) return &e;
    return nullptr;
}

// Every byte of the trace from the first event's range to the last one's lies in
// some event's range.
std::string uncovered(const side_log& s) {
    std::vector<std::pair<int64_t, int64_t>> r;
    for (const log_event& e : s.log.events)
        if (e.printed_from >= 0) r.emplace_back(e.printed_from, e.printed_to);
    if (r.empty()) return "no event has a range";
    std::sort(r.begin(), r.end());
    int64_t reach = r.front().second;
    for (const auto& [from, to] : r) {
        if (from > reach) return "bytes " + std::to_string(reach) + ".." + std::to_string(from) + ": \"" +
                                 s.trace.substr(static_cast<size_t>(reach), static_cast<size_t>(from - reach)) + "\"";
        reach = std::max(reach, to);
    }
    return "";
}

#define NEED_NETNS()                                                                                      \
    if (!own_netns_possible()) GTEST_SKIP() << "no network namespace of its own here (needs root or user " \
                                               "namespaces): ixolab would take the host's UDP ports"

TEST(EventLog, EachDatagramCoversWhatItsSidePrintedForIt) {
    NEED_NETNS();
    traced_run run;
    std::string why;
    // A timeout with room, so that no reply comes late on a loaded machine.
    ASSERT_TRUE(run_traced({"--count", "3", "--timeout", "100000"}, scratch_dir("event-log-short"), &run, &why)) << why;
    const side_log& client = run.sides[SIDE_CLIENT];
    const side_log& server = run.sides[SIDE_SERVER];

    const log_event* sent = first(client, "datagram_sent", "DATA");
    ASSERT_NE(sent, nullptr);
    EXPECT_NE(client.printed(*sent).find("creation du pdu data:"), std::string::npos) << client.printed(*sent);
    EXPECT_NE(client.printed(*sent).find("Packet envoye"), std::string::npos) << client.printed(*sent);

    const log_event* arrived = first(server, "datagram_received", "DATA");
    ASSERT_NE(arrived, nullptr);
    for (const char* line : {"pdu reçu", "PDU data recu"})
        EXPECT_NE(server.printed(*arrived).find(line), std::string::npos) << line << " in " << server.printed(*arrived);

    // Read once the wait cycle that took it has ended.
    const log_event* ack = first(client, "datagram_received", "ACK");
    ASSERT_NE(ack, nullptr);
    EXPECT_NE(client.printed(*ack).find("le bon Ack a été reçu"), std::string::npos) << client.printed(*ack);

    for (const side_log* s : {&client, &server}) EXPECT_EQ(uncovered(*s), "") << s->log.header.vantage;
}

TEST(EventLog, OutcomesAndGapsCoverTheirLines) {
    NEED_NETNS();
    traced_run run;
    std::string why;
    // Level 5 at 30 % loss, as the viewer's tests run it: losses accepted and refused, and gaps.
    ASSERT_TRUE(run_traced({"--level", "5", "--loss", "30", "--seed", "4", "--count", "40", "--timeout", "20000"},
                           scratch_dir("event-log-losses"), &run, &why))
        << why;
    const side_log& client = run.sides[SIDE_CLIENT];
    const side_log& server = run.sides[SIDE_SERVER];
    int accepted = 0, refused = 0, gaps = 0;
    for (const log_event& e : client.log.events) {
        if (e.name != "message_outcome") continue;
        const std::string outcome = text_of(e, "outcome");
        const char* line = outcome == "loss_accepted" ? "Perte acceptée\n"
                           : outcome == "loss_refused" ? "Perte non acceptée\n"
                                                        : nullptr;
        if (line == nullptr) continue;
        (outcome == "loss_accepted" ? accepted : refused)++;
        EXPECT_NE(client.printed(e).find(line), std::string::npos) << outcome << ": " << client.printed(e);
    }
    for (const log_event& e : server.log.events)
        if (e.name == "data_gap") {
            gaps++;
            EXPECT_NE(server.printed(e).find("Trou dans la séquence : "), std::string::npos) << server.printed(e);
        }
    EXPECT_GT(accepted, 0);
    EXPECT_GT(refused, 0);
    EXPECT_GT(gaps, 0);
    // A dropped datagram's line comes after the layer's event.
    const log_event* dropped = first(client, "datagram_dropped");
    ASSERT_NE(dropped, nullptr);
    EXPECT_NE(client.printed(*dropped).find("[IXOTCP-CORE] Perte du paquet"), std::string::npos)
        << client.printed(*dropped);
    for (const side_log* s : {&client, &server}) EXPECT_EQ(uncovered(*s), "") << s->log.header.vantage;
}

}  // namespace
