// The reply wait cycle of the active side: one waiting thread, one whole sleep,
// at most one datagram taken, cut to its header.
#include <malloc.h>

#include <thread>

#include "active_peer.h"

namespace {

class WaitCycle : public active_side {
protected:
    arg_thread rec{};

    void SetUp() override {
        active_side::SetUp();
        rec = arg_thread{};
        rec.socket = -1;
    }

    // One cycle, timed by the caller's clock.
    int timed_cycle(std::chrono::microseconds* took) {
        auto start = test_clock::now();
        int got = wait_cycle(&rec);
        *took = std::chrono::duration_cast<std::chrono::microseconds>(test_clock::now() - start);
        return got;
    }
};

TEST_F(WaitCycle, EarlyReplyIsTakenButTheSleepRunsItsWholeLength) {
    timeout = 200000;  // room for the late reply under load
    std::thread late([this] {
        std::this_thread::sleep_for(5ms);
        server->send(syn_ack_reply(7, 3));
    });
    std::chrono::microseconds took{};
    int got = timed_cycle(&took);
    late.join();
    EXPECT_EQ(got, 1);
    EXPECT_EQ(rec.recpt, 0);
    EXPECT_GE(took, std::chrono::microseconds(200000));
    EXPECT_LT(took, 3s);
    EXPECT_EQ(rec.pdu_r.header.seq_num, 7u);
    EXPECT_EQ(rec.pdu_r.header.ack_num, 3u);
    EXPECT_EQ(rec.pdu_r.header.syn, 1);
    EXPECT_EQ(rec.pdu_r.header.ack, 1);
    EXPECT_EQ(rec.pdu_r.header.source_port, SERVER_PROTO_PORT);
    EXPECT_TRUE(in_order(out(), {"début du TAA: thread d'attente de ACK'\n", "debug : 169\n",
                                 "TAA: reception effectuee, autodestruction entamee\n"}));
}

struct quiet_case {
    int8_t debug;
    const char* printed;
};

void PrintTo(const quiet_case& c, std::ostream* os) { *os << "debug " << static_cast<int>(c.debug); }

class WaitCycleNothing : public WaitCycle, public ::testing::WithParamInterface<quiet_case> {};

// The thread is cancelled inside its receive: its second line and the layer's
// "debug" line never come.
TEST_P(WaitCycleNothing, ReportsNothingAfterTheWholeTimeout) {
    debug = GetParam().debug;
    std::chrono::microseconds took{};
    int got = timed_cycle(&took);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(rec.recpt, -1);
    EXPECT_GE(took, T);
    EXPECT_LT(took, 3s);
    EXPECT_EQ(out(), GetParam().printed);
}

INSTANTIATE_TEST_SUITE_P(Debug, WaitCycleNothing,
                         ::testing::Values(quiet_case{1, "début du TAA: thread d'attente de ACK'\n"},
                                           quiet_case{0, ""}),
                         [](const ::testing::TestParamInfo<quiet_case>& p) {
                             return std::string(p.param.debug ? "DebugOn" : "DebugOff");
                         });

TEST_F(WaitCycle, QueuedDatagramsAreTakenOnePerCycleInArrivalOrder) {
    server->send(ack_reply(0));
    server->send(fin_ack_reply(5, 6));
    std::this_thread::sleep_for(5ms);  // both queued before the first cycle starts

    std::chrono::microseconds took{};
    ASSERT_EQ(timed_cycle(&took), 1);
    EXPECT_GE(took, T);
    EXPECT_EQ(rec.pdu_r.header.ack, 1);
    EXPECT_EQ(rec.pdu_r.header.fin, 0);
    EXPECT_EQ(rec.pdu_r.header.ack_num, 0u);

    ASSERT_EQ(timed_cycle(&took), 1);
    EXPECT_GE(took, T);
    EXPECT_EQ(rec.pdu_r.header.fin, 1);
    EXPECT_EQ(rec.pdu_r.header.seq_num, 5u);
    EXPECT_EQ(rec.pdu_r.header.ack_num, 6u);

    EXPECT_EQ(timed_cycle(&took), 0);
    EXPECT_EQ(count_of(out(), "TAA: reception effectuee, autodestruction entamee\n"), 2u);
}

TEST_F(WaitCycle, LongDatagramIsCutToItsHeader) {
    std::string payload(25, 'x');
    server->send(pdu_bytes(SERVER_PROTO_PORT, CLIENT_PROTO_PORT, 0x01020304u, 0xA0B0C0D0u, 0, 1, 1, payload));
    std::this_thread::sleep_for(5ms);

    ASSERT_EQ(wait_cycle(&rec), 1);
    EXPECT_EQ(rec.recpt, 0);
    EXPECT_EQ(rec.pdu_r.payload.size, 0);
    EXPECT_EQ(rec.pdu_r.payload.data, nullptr);
    EXPECT_EQ(rec.pdu_r.header.source_port, SERVER_PROTO_PORT);
    EXPECT_EQ(rec.pdu_r.header.dest_port, CLIENT_PROTO_PORT);
    EXPECT_EQ(rec.pdu_r.header.seq_num, 0x01020304u);
    EXPECT_EQ(rec.pdu_r.header.ack_num, 0xA0B0C0D0u);
    EXPECT_EQ(rec.pdu_r.header.ack, 1);
    EXPECT_EQ(rec.pdu_r.header.fin, 1);
    // The 25 payload bytes are gone with it, not left for the next cycle.
    EXPECT_EQ(wait_cycle(&rec), 0);
}

// Cancelled receives must neither abort the process (the unwinding passes every
// frame of the waiting thread) nor leave the receive buffer behind, and no
// waiting thread may outlive its cycle to steal the next datagram.
TEST_F(WaitCycle, CancelledReceivesLeakNothingAndLeaveNoReader) {
    timeout = 10000;
    for (int i = 0; i < 20; i++) ASSERT_EQ(wait_cycle(&rec), 0);  // warm-up: stacks and unwinder
    size_t before = mallinfo2().uordblks;
    const int cycles = 200;
    for (int i = 0; i < cycles; i++) ASSERT_EQ(wait_cycle(&rec), 0);
    size_t after = mallinfo2().uordblks;
    // A lost 15-byte receive buffer per cycle would be at least 32 bytes each.
    EXPECT_LT(after > before ? after - before : 0, static_cast<size_t>(cycles) * 32 / 4);
    EXPECT_EQ(count_of(out(), "TAA: reception effectuee"), 0u);

    timeout = T_US;
    server->send(ack_reply(1));
    std::this_thread::sleep_for(5ms);
    ASSERT_EQ(wait_cycle(&rec), 1);
    EXPECT_EQ(rec.pdu_r.header.ack_num, 1u);
}

}  // namespace
