// A client-mode and a server-mode process (the exchange programs) over the real
// layer, with and without loss: what arrives is a subsequence of what was sent,
// nothing is lost that the rules do not excuse, and both ends finish by themselves.
#include <gtest/gtest.h>

#include <string>

#include "exchange_run.h"

namespace {

struct exchange_case {
    const char* name;
    exchange_settings s;
};

std::ostream& operator<<(std::ostream& os, const exchange_case& c) { return os << c.name; }

exchange_outcome run_pair(const std::string& dir, const exchange_settings& s) { return run_exchange_pair(dir, s); }

class Exchange : public ::testing::TestWithParam<exchange_case> {};

TEST_P(Exchange, DeliversASubsequenceAndBothEndsFinish) {
    const exchange_case& c = GetParam();
    std::string dir = fresh_dir(c.name);
    exchange_outcome o = run_pair(dir, c.s);
    EXPECT_TRUE(exited_with(o.client_status, 0)) << "client: " << describe_status(o.client_status);
    EXPECT_TRUE(exited_with(o.server_status, 0)) << "server: " << describe_status(o.server_status);
    for (const std::string& v : o.violations) ADD_FAILURE() << v;
    if (c.s.loss > 0) {
        // The loss really was applied: some PDUs needed sending again or were given up.
        EXPECT_GT(o.stats.resends + o.stats.given_up, 0);
    }
    if (c.s.level < 3) {
        EXPECT_EQ(o.stats.delivered, c.s.count) << "nothing may be given up below level 3";
    }
    if (c.s.loss == 0) {
        // Without loss the rules excuse nothing: a give-up could only come from a
        // reply later than a whole wait cycle, which the row's timeout rules out.
        EXPECT_EQ(o.stats.delivered, c.s.count) << "every message must arrive without loss";
        EXPECT_EQ(o.stats.given_up, 0) << "nothing may be given up without loss";
    }
    std::printf("[ figures  ] delivered %d/%d given_up %d lost_silently %d lost_at_opening %d resends/msg %.3f\n",
                o.stats.delivered, o.stats.sent, o.stats.given_up, o.stats.lost_silently, o.stats.lost_at_opening,
                o.stats.resends_per_message);
    if (HasFailure()) std::printf("[ files    ] %s\n", dir.c_str());
    else discard_dir(dir);
}

//                             loss level timeout count debug
const exchange_case cases[] = {
    {"level4_loss0", {0, 4, 50000, 150, 0, 50}},         // a 50 ms cycle: no reply is that late
    {"level4_loss10", {10, 4, 3000, 150, 0, 50}},
    {"level4_loss30", {30, 4, 3000, 150, 0, 50}},
    {"level4_loss30_traced", {30, 4, 3000, 100, 1, 50}},  // the diagnostic blocks printed by every thread
    {"level3_loss30", {30, 3, 3000, 150, 0, 50}},        // no handshake: both ends open at once
    {"level2_loss30", {30, 2, 3000, 100, 0, 50}},        // plain stop-and-wait: nothing given up
};

INSTANTIATE_TEST_SUITE_P(Pairs, Exchange, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<exchange_case>& i) { return std::string(i.param.name); });

// The exchange programs take the channel as impairment lines, on either side and
// in either direction, and the check counts what an unordered channel does.
struct channel_pair_case {
    const char* name;
    exchange_settings s;
    int delivered, twice, silent, server_duplicates;
};

std::ostream& operator<<(std::ostream& os, const channel_pair_case& c) { return os << c.name; }

class ChannelPair : public ::testing::TestWithParam<channel_pair_case> {};

TEST_P(ChannelPair, DeliversWhatTheScriptMakesSure) {
    const channel_pair_case& c = GetParam();
    std::string dir = fresh_dir(c.name);
    exchange_outcome o = run_pair(dir, c.s);
    EXPECT_TRUE(exited_with(o.client_status, 0)) << "client: " << describe_status(o.client_status);
    EXPECT_TRUE(exited_with(o.server_status, 0)) << "server: " << describe_status(o.server_status);
    for (const std::string& v : o.violations) ADD_FAILURE() << v;
    EXPECT_EQ(o.stats.delivered, c.delivered);
    EXPECT_EQ(o.stats.delivered_twice, c.twice);
    EXPECT_EQ(o.stats.lost_silently, c.silent);
    EXPECT_EQ(o.server.counters["data_duplicates"], static_cast<uint64_t>(c.server_duplicates));
    EXPECT_EQ(o.client.impairments, c.s.client_impair);
    if (HasFailure()) std::printf("[ files    ] %s\n", dir.c_str());
    else discard_dir(dir);
}

// Message 0 held past its re-send: at level 4 it comes again after message 1 and
// is taken for new, and message 2 is lost silently; level 5 delivers each once.
// The server's receive channel dropping the first data costs one re-send.
exchange_settings scripted(int level, std::vector<std::string> client, std::vector<std::string> server) {
    exchange_settings s{0, level, 20000, 5, 0, 30};
    s.client_impair = std::move(client);
    s.server_impair = std::move(server);
    return s;
}

const channel_pair_case channel_pairs[] = {
    {"held_data_level4", scripted(4, {"hold 1 DATA 2"}, {}), 4, 1, 1, 1},
    {"held_data_level5", scripted(5, {"hold 1 DATA 2"}, {}), 5, 0, 0, 1},
    {"server_drops_what_it_receives", scripted(4, {}, {"receive drop 1 DATA"}), 5, 0, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Scripted, ChannelPair, ::testing::ValuesIn(channel_pairs),
                         [](const ::testing::TestParamInfo<channel_pair_case>& i) { return std::string(i.param.name); });

// At level 6 the client's close returns as soon as it has sent its last ACK;
// a channel that delays that ACK must still let it go before the client ends,
// or the server waits out its closing cycles as if it were lost.
TEST(ChannelPairEnd, TheClientsLastDelayedAckReachesTheServer) {
    exchange_settings s = scripted(6, {"delay 50000"}, {});
    s.timeout = 200000;
    s.count = 2;
    std::string dir = fresh_dir("last_ack_delayed");
    exchange_outcome o = run_pair(dir, s);
    EXPECT_TRUE(exited_with(o.client_status, 0)) << "client: " << describe_status(o.client_status);
    EXPECT_TRUE(exited_with(o.server_status, 0)) << "server: " << describe_status(o.server_status);
    for (const std::string& v : o.violations) ADD_FAILURE() << v;
    EXPECT_EQ(o.server.end, "closed") << "the last ACK was lost with the client";
    if (HasFailure()) std::printf("[ files    ] %s\n", dir.c_str());
    else discard_dir(dir);
}

// A client whose deadline comes in the middle of its exchange: at a long wait
// cycle the waiting thread has its ACK long before the cycle ends, so the
// deadline nearly always finds one that has finished and is not joined yet.
// The client ends it before it leaves (a leak under ThreadSanitizer, which then
// exits 66), writes its report and exits 3; it must not hang on the way out.
TEST(ExchangeDeadline, TheClientLeavesNoWaitingThreadBehind) {
    exchange_settings s;
    s.level = 2;
    s.timeout = 300000;
    s.count = 1000;
    s.deadline = 2;
    std::string dir = fresh_dir("client_deadline");
    exchange_outcome o = run_pair(dir, s);
    EXPECT_TRUE(exited_with(o.client_status, 3)) << "client: " << describe_status(o.client_status);
    EXPECT_EQ(o.client.end, "deadline");
    EXPECT_GT(o.client.messages.size(), 0u) << "the deadline came before the exchange";
    if (HasFailure()) std::printf("[ files    ] %s\n", dir.c_str());
    else discard_dir(dir);
}

}  // namespace
