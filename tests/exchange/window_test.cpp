// Level 7 between the exchange programs over the real layer: the window in both
// modes under loss, go-back-N's re-send of the window against selective repeat's
// one, the cumulative ACK, the forward point, the window rules and what breaking
// one does, and W = 1 against level 6.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "events.h"
#include "exchange_run.h"

namespace {

// The RTO starts at 20 ms and never goes below it unless more says otherwise:
// far above loopback's round trip, also on a loaded machine, so that only the
// scripted losses cost a re-send.
exchange_settings windowed(const std::string& mode, int w, int count, std::vector<std::string> more = {}) {
    exchange_settings s;
    s.level = 7;
    s.timeout = 20000;
    s.count = count;
    s.deadline = 40;
    s.client_options = {"--window", std::to_string(w), "--mode", mode};
    if (std::find(more.begin(), more.end(), "--rto-floor") == more.end())
        s.client_options.insert(s.client_options.end(), {"--rto-floor", "20000"});
    s.client_options.insert(s.client_options.end(), more.begin(), more.end());
    return s;
}

void keep_or_discard(const std::string& dir, bool failed) {
    if (failed) std::printf("[ files    ] %s\n", dir.c_str());
    else discard_dir(dir);
}

uint64_t counter(const counter_map& c, const char* name) {
    auto it = c.find(name);
    return it == c.end() ? ~uint64_t{0} : it->second;
}

// ---- both modes, four kinds of loss, four windows ----

struct lossy_case {
    std::string name;
    std::string mode;
    int window;
    bool data_loss, ack_loss;  // what the server, or the client, drops of what reaches it
};

void PrintTo(const lossy_case& c, std::ostream* os) { *os << c.name; }

std::vector<lossy_case> lossy_cases() {
    std::vector<lossy_case> out;
    const char* kinds[] = {"none", "data", "ack", "both"};
    for (const char* mode : {"gbn", "sr"})
        for (int w : {1, 2, 8, 64})
            for (int k = 0; k < 4; k++)
                out.push_back({std::string(mode) + "_w" + std::to_string(w) + "_" + kinds[k], mode, w, k == 1 || k == 3,
                               k == 2 || k == 3});
    return out;
}

class WindowLoss : public ::testing::TestWithParam<lossy_case> {};

// Every message is delivered once and in order, or was given up by the rule and
// counted as a gap (the check's rules); without loss every one arrives.
TEST_P(WindowLoss, EachMessageOnceInOrderOrAGap) {
    const lossy_case& c = GetParam();
    // Without loss a whole window must be answered within the RTO, also on a
    // loaded machine or under a sanitizer: there it is far above the round trip.
    const bool lossless = !c.data_loss && !c.ack_loss;
    exchange_settings s = windowed(c.mode, c.window, 60, {"--rto-floor", lossless ? "200000" : "2000"});
    s.timeout = lossless ? 200000 : 5000;
    if (c.data_loss) s.server_impair = {"receive loss 15"};
    if (c.ack_loss) s.client_impair = {"receive loss 15"};
    std::string dir = fresh_dir("window_" + c.name);
    exchange_outcome o = run_exchange_pair(dir, s);
    EXPECT_TRUE(exited_with(o.client_status, 0)) << "client: " << describe_status(o.client_status);
    EXPECT_TRUE(exited_with(o.server_status, 0)) << "server: " << describe_status(o.server_status);
    for (const std::string& v : o.violations) ADD_FAILURE() << v;
    EXPECT_EQ(o.stats.delivered_twice, 0);
    EXPECT_EQ(o.stats.lost_silently, 0);
    EXPECT_LE(counter(o.client.counters, "window_peak"), static_cast<uint64_t>(c.window));
    if (!c.data_loss && !c.ack_loss) {
        EXPECT_EQ(o.stats.delivered, s.count);
        EXPECT_EQ(o.stats.resends, 0);
    } else {
        // A cumulative ACK may cover a lost one: what was dropped shows the loss applied.
        EXPECT_GT(counter(o.client.counters, "arrivals_dropped") + counter(o.server.counters, "arrivals_dropped"), 0u);
    }
    keep_or_discard(dir, HasFailure());
}

INSTANTIATE_TEST_SUITE_P(Table, WindowLoss, ::testing::ValuesIn(lossy_cases()),
                         [](const ::testing::TestParamInfo<lossy_case>& i) { return i.param.name; });

// ---- one loss in a window of 4 ----

struct one_loss_case {
    const char* name;
    const char* mode;
    std::vector<std::string> client_impair, server_impair;
    uint64_t resent, went_back, kept, cumulative;
};

void PrintTo(const one_loss_case& c, std::ostream* os) { *os << c.name; }

// Four messages leave at once. Message 0's data lost: go-back-N's receiver drops
// the three after it and the window goes again whole; selective repeat's keeps
// them and only message 0 goes again. Go-back-N losing the ACK of 0: the ACK of 1
// covers it, and nothing goes again.
const one_loss_case one_loss_cases[] = {
    {"gbn_data_lost", "gbn", {}, {"receive drop 1 DATA"}, 4, 4, 0, 0},
    {"sr_data_lost", "sr", {}, {"receive drop 1 DATA"}, 1, 0, 3, 0},
    {"gbn_ack_lost", "gbn", {"receive drop 1 ACK"}, {}, 0, 0, 0, 1},
};

class OneLoss : public ::testing::TestWithParam<one_loss_case> {};

TEST_P(OneLoss, ResendsWhatTheModeResends) {
    const one_loss_case& c = GetParam();
    exchange_settings s = windowed(c.mode, 4, 4);
    s.client_impair = c.client_impair;
    s.server_impair = c.server_impair;
    std::string dir = fresh_dir(std::string("window_") + c.name);
    exchange_outcome o = run_exchange_pair(dir, s);
    EXPECT_TRUE(exited_with(o.client_status, 0)) << "client: " << describe_status(o.client_status);
    for (const std::string& v : o.violations) ADD_FAILURE() << v;
    EXPECT_EQ(o.stats.delivered, 4);
    EXPECT_EQ(counter(o.client.counters, "data_resent"), c.resent);
    EXPECT_EQ(counter(o.client.counters, "data_went_back"), c.went_back);
    EXPECT_EQ(counter(o.client.counters, "acks_cumulative"), c.cumulative);
    EXPECT_EQ(counter(o.client.counters, "window_peak"), 4u);
    EXPECT_EQ(counter(o.server.counters, "data_kept"), c.kept);
    keep_or_discard(dir, HasFailure());
}

INSTANTIATE_TEST_SUITE_P(Window4, OneLoss, ::testing::ValuesIn(one_loss_cases),
                         [](const ::testing::TestParamInfo<one_loss_case>& i) { return std::string(i.param.name); });

// ---- give-ups and the forward point ----

struct give_up_case {
    const char* name;
    int count;
};

void PrintTo(const give_up_case& c, std::ostream* os) { *os << c.name; }

// Selective repeat, W = 4: twelve messages acknowledged fill the outcome window
// with ones, then message 12's data is lost, so its timer gives it up; 13 to 15
// are kept and acknowledged meanwhile, so the give-up leaves nothing in flight
// after it: the forward PDU goes at once, and 13 to 15 come in order after the
// gap, counted once; messages sent later come after them.
const give_up_case give_up_cases[] = {
    {"more_messages_after", 20},
    {"nothing_after", 16},
};

class GiveUp : public ::testing::TestWithParam<give_up_case> {};

// The time of the first datagram this side's log shows sent that matches, or -1.
template <typename Match>
int64_t first_sent_us(const std::string& path, Match match) {
    event_log log;
    std::string err;
    EXPECT_TRUE(read_event_log(path, &log, &err)) << err;
    for (const layer_event& e : log.datagrams)
        if (e.kind == IXO_EVENT_SENT && e.bytes.size() >= 15 && match(e.bytes)) return e.t_us;
    return -1;
}

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

TEST_P(GiveUp, TheForwardPointDeliversWhatCameAfter) {
    const give_up_case& c = GetParam();
    exchange_settings s = windowed("sr", 4, c.count, {"--rto-floor", "20000"});
    s.server_impair = {"receive drop 13 DATA"};
    std::string dir = fresh_dir(std::string("window_give_up_") + c.name);
    s.client_options.insert(s.client_options.end(), {"--events", dir + "/client.ev"});
    s.server_options = {"--events", dir + "/server.ev"};
    exchange_outcome o = run_exchange_pair(dir, s);
    // The forward PDU (no flag, no payload), and the server's ACK echoing its
    // point, 16, which it sends once it has delivered what it held: within the
    // round trip, far below the RTO floor a re-send would wait.
    int64_t forward = first_sent_us(dir + "/client.ev", [](const std::vector<uint8_t>& b) {
        return b.size() == 15 && b[12] == 0 && b[13] == 0 && b[14] == 0;
    });
    int64_t answer = first_sent_us(dir + "/server.ev", [](const std::vector<uint8_t>& b) {
        return b[13] == 1 && b[12] == 0 && b[14] == 0 && le32(b, 4) == 16;
    });
    ASSERT_GE(forward, 0) << "no forward PDU on the wire";
    ASSERT_GE(answer, 0) << "no ACK of the forward PDU";
    EXPECT_GE(answer, forward);
    EXPECT_LT(answer - forward, 20000);
    EXPECT_TRUE(exited_with(o.client_status, 0)) << "client: " << describe_status(o.client_status);
    EXPECT_TRUE(exited_with(o.server_status, 0)) << "server: " << describe_status(o.server_status);
    for (const std::string& v : o.violations) ADD_FAILURE() << v;
    ASSERT_EQ(o.client.messages.size(), static_cast<size_t>(c.count));
    EXPECT_EQ(o.client.messages[12].given_up, 1);
    EXPECT_EQ(o.stats.given_up, 1);
    std::vector<std::string> want;
    for (int i = 0; i < c.count; i++)
        if (i != 12) want.push_back("msg " + std::string(6 - std::to_string(i).size(), '0') + std::to_string(i));
    EXPECT_EQ(o.server.delivered, want);
    EXPECT_EQ(counter(o.server.counters, "data_gaps"), 1u);
    EXPECT_EQ(counter(o.server.counters, "forward_moves"), 1u);
    EXPECT_EQ(counter(o.server.counters, "data_kept"), 3u);
    EXPECT_EQ(counter(o.client.counters, "forwards_sent"), 1u);
    keep_or_discard(dir, HasFailure());
}

INSTANTIATE_TEST_SUITE_P(SelectiveRepeat, GiveUp, ::testing::ValuesIn(give_up_cases),
                         [](const ::testing::TestParamInfo<give_up_case>& i) { return std::string(i.param.name); });

// ---- the window rules ----

struct rule_case {
    const char* name;
    const char* mode;
    int bits, window;
};

void PrintTo(const rule_case& c, std::ostream* os) { *os << c.name; }

// The largest window each rule allows, with every ACK of the first window lost:
// each message is re-sent, and each copy is known for an old one.
const rule_case rule_cases[] = {
    {"gbn_k2_w3", "gbn", 2, 3},
    {"gbn_k3_w7", "gbn", 3, 7},
    {"sr_k2_w2", "sr", 2, 2},
    {"sr_k3_w4", "sr", 3, 4},
};

class WindowRule : public ::testing::TestWithParam<rule_case> {};

TEST_P(WindowRule, TheLargestWindowSurvivesAWholeWindowOfLostAcks) {
    const rule_case& c = GetParam();
    exchange_settings s = windowed(c.mode, c.window, 3 * c.window, {"--seq-bits", std::to_string(c.bits)});
    for (int i = 1; i <= c.window; i++) s.client_impair.push_back("receive drop " + std::to_string(i) + " ACK");
    std::string dir = fresh_dir(std::string("window_rule_") + c.name);
    exchange_outcome o = run_exchange_pair(dir, s);
    EXPECT_TRUE(exited_with(o.client_status, 0)) << "client: " << describe_status(o.client_status);
    for (const std::string& v : o.violations) ADD_FAILURE() << v;
    EXPECT_EQ(o.stats.delivered, s.count);
    EXPECT_EQ(o.stats.delivered_twice, 0);
    EXPECT_GE(counter(o.server.counters, "data_duplicates"), 1u) << "the lost ACKs cost no re-send";
    keep_or_discard(dir, HasFailure());
}

INSTANTIATE_TEST_SUITE_P(Limits, WindowRule, ::testing::ValuesIn(rule_cases),
                         [](const ::testing::TestParamInfo<rule_case>& i) { return std::string(i.param.name); });

// Selective repeat at k = 2 with W = 3, one more than the rule allows. The ACK of
// message 0 is lost; its copy, wire number 0, falls in the receiver's window as
// message 4 and is delivered in its place; the real message 4, wire number 0
// again, is then below the window: acknowledged and dropped, lost silently.
TEST(WindowRuleBroken, AnUnsafeSelectiveRepeatWindowDeliversAnOldMessageAgain) {
    exchange_settings s = windowed("sr", 3, 6, {"--seq-bits", "2", "--unsafe-window"});
    s.client_impair = {"receive drop 1 ACK"};
    std::string dir = fresh_dir("window_unsafe");
    exchange_outcome o = run_exchange_pair(dir, s);
    EXPECT_TRUE(exited_with(o.client_status, 0)) << "client: " << describe_status(o.client_status);
    EXPECT_EQ(o.server.delivered, (std::vector<std::string>{"msg 000000", "msg 000001", "msg 000002", "msg 000003",
                                                            "msg 000000", "msg 000005"}));
    EXPECT_EQ(o.stats.lost_silently, 1);
    EXPECT_EQ(o.stats.given_up, 0);
    keep_or_discard(dir, HasFailure());
}

// The exchange programs refuse a window its rule forbids before any work.
TEST(WindowRuleBroken, TheClientRefusesItWithoutUnsafeWindow) {
    exchange_settings s = windowed("sr", 3, 6, {"--seq-bits", "2"});
    std::string dir = fresh_dir("window_refused");
    child_process client(client_args(s, dir + "/client.txt"), dir + "/client.log");
    int status = client.wait(std::chrono::seconds(10));
    EXPECT_TRUE(exited_with(status, 64)) << describe_status(status);
    std::ifstream log(dir + "/client.log");
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_NE(text.str().find("--window 3 breaks the rule of --mode sr at --seq-bits 2"), std::string::npos)
        << text.str();
    keep_or_discard(dir, HasFailure());
}

// ---- W = 1, k = 32 is level 6 ----

std::vector<std::vector<uint8_t>> sent_datagrams(const std::string& path) {
    event_log log;
    std::string err;
    EXPECT_TRUE(read_event_log(path, &log, &err)) << err;
    std::vector<std::vector<uint8_t>> out;
    for (const layer_event& e : log.datagrams)
        if (e.kind == IXO_EVENT_SENT) out.push_back(e.bytes);
    return out;
}

// The trace's lines, sorted: the two sides' threads interleave them differently.
// The resender's last words end no line: whatever follows them is cut off.
std::vector<std::string> sorted_lines(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string all = text.str();
    const std::string tesa = "!Destruction du TESA!";
    for (size_t at = all.find(tesa); at != std::string::npos; at = all.find(tesa, at + tesa.size() + 1))
        all.insert(at + tesa.size(), "\n");
    // The resenders end when the process does, before or after they say so.
    std::vector<std::string> lines;
    std::istringstream split(all);
    for (std::string line; std::getline(split, line);)
        if (!line.empty() && line.rfind("exchange_", 0) != 0 && line != tesa) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

struct run_files {
    std::vector<std::vector<uint8_t>> client_sent, server_sent;
    std::vector<std::string> client_trace, server_trace;
    exchange_outcome o;
};

run_files run_logged(const std::string& name, exchange_settings s) {
    std::string dir = fresh_dir(name);
    s.client_options.insert(s.client_options.end(), {"--events", dir + "/client.ev"});
    s.server_options.insert(s.server_options.end(), {"--events", dir + "/server.ev"});
    run_files r;
    r.o = run_exchange_pair(dir, s);
    r.client_sent = sent_datagrams(dir + "/client.ev");
    r.server_sent = sent_datagrams(dir + "/server.ev");
    r.client_trace = sorted_lines(dir + "/client.log");
    r.server_trace = sorted_lines(dir + "/server.log");
    keep_or_discard(dir, ::testing::Test::HasFailure());
    return r;
}

// The 4-byte ack_num of a datagram, zeroed: the one field where level 7 differs.
std::vector<uint8_t> without_ack_num(std::vector<uint8_t> d) {
    if (d.size() >= 12) std::fill(d.begin() + 8, d.begin() + 12, 0);
    return d;
}

const std::string level7_counters[] = {"window_peak",    "window_full_waits", "data_went_back", "acks_cumulative",
                                       "forwards_sent",  "window_refused",    "data_kept",      "forward_moves",
                                       "forward_refused", "data_beyond_window"};

class WindowOfOne : public ::testing::TestWithParam<const char*> {};

// On an ordered channel, level 7 with W = 1 and k = 32 sends level 6's PDUs in
// level 6's order, field for field but for the client's ack_num (the settings on
// the SYN, the forward point on data and FIN); the server's are the same bytes;
// the level-6 counters agree, and the traces hold the same lines.
TEST_P(WindowOfOne, IsLevelSixButForTheAckNum) {
    // An RTO floor far above the round trip: no reply is ever sent twice.
    exchange_settings six;
    six.level = 6;
    six.timeout = 20000;
    six.count = 12;
    six.deadline = 40;
    six.client_options = six.server_options = {"--rto-floor", "20000"};
    run_files a = run_logged("window_one_level6", six);
    exchange_settings s = windowed(GetParam(), 1, 12, {"--seq-bits", "32", "--rto-floor", "20000"});
    s.server_options = six.server_options;
    run_files b = run_logged(std::string("window_one_") + GetParam(), s);
    ASSERT_FALSE(a.client_sent.empty());
    ASSERT_EQ(a.client_sent.size(), b.client_sent.size());
    for (size_t i = 0; i < a.client_sent.size(); i++)
        EXPECT_EQ(without_ack_num(a.client_sent[i]), without_ack_num(b.client_sent[i])) << "client datagram " << i;
    EXPECT_EQ(a.server_sent, b.server_sent);
    // The SYN's ack_num: W 1, k 32, the mode's bit.
    ASSERT_GE(b.client_sent[0].size(), 12u);
    uint32_t settings = 0;
    for (int k = 0; k < 4; k++) settings |= static_cast<uint32_t>(b.client_sent[0][8 + k]) << (8 * k);
    EXPECT_EQ(settings, 1u | 32u << 16 | (std::string(GetParam()) == "sr" ? 1u << 24 : 0u));
    // Level 6's counters; the timer's figures are measured, and level 7's own are its.
    auto level6 = [](const std::string& name) {
        return name.rfind("rt", 0) != 0 && std::find(std::begin(level7_counters), std::end(level7_counters), name) ==
                                               std::end(level7_counters);
    };
    for (const auto& [name, value] : a.o.client.counters) {
        if (level6(name)) {
            EXPECT_EQ(b.o.client.counters[name], value) << "client " << name;
        }
    }
    for (const auto& [name, value] : a.o.server.counters) {
        if (level6(name)) {
            EXPECT_EQ(b.o.server.counters[name], value) << "server " << name;
        }
    }
    EXPECT_EQ(a.client_trace, b.client_trace);
    EXPECT_EQ(a.server_trace, b.server_trace);
}

INSTANTIATE_TEST_SUITE_P(Modes, WindowOfOne, ::testing::Values("gbn", "sr"));

}  // namespace
