// The active side at level 6: the wait ends on the awaited reply, on the
// caller's thread, or one RTO after the try's send; the RTO comes from the
// round trips of PDUs sent once (Karn), doubles on each re-send up to the
// ceiling, and connect, send and close share it.
#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <thread>

#include "active_peer.h"
#include "counter_delta.h"
#include "wait_until.h"

namespace {

using packets = std::vector<std::vector<uint8_t>>;

const char RTT_TITLE[] = "mesure du temps d'aller-retour\n";
const char NO_SAMPLE[] = "Échantillon RTT (µs): aucun, le PDU a été renvoyé\n";
const char WRONG[] = "mauvais pdu reçu\n";

struct wait_record {
    uint64_t start, end;
    int received;
};
std::mutex waits_mutex;
std::vector<wait_record> waits;
void on_wait(uint64_t start, uint64_t end, int received) {
    std::lock_guard<std::mutex> g(waits_mutex);
    waits.push_back({start, end, received});
}

ixo_tcp_rtt_counters rtt_now() {
    ixo_tcp_rtt_counters c{};
    ixo_tcp_get_rtt_counters(&c);
    return c;
}

// The samples printed in the trace's blocks, in order; -1 for a block without one.
std::vector<long long> printed_samples(const std::string& text) {
    std::vector<long long> out;
    std::regex line("Échantillon RTT \\(µs\\): (aucun|[0-9]+)");
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
        out.push_back((*it)[1] == "aucun" ? -1 : std::atoll((*it)[1].str().c_str()));
    return out;
}

long long ms_between(const datagram& a, const datagram& b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b.at - a.at).count();
}

class Adaptive : public active_side {
protected:
    void SetUp() override {
        active_side::SetUp();
        version = 6;
        rto_floor = 1000;
        rto_ceiling = 1000000;
        waits.clear();
        set_wait_cycle_observer(on_wait);
    }
    void TearDown() override {
        set_wait_cycle_observer(nullptr);
        active_side::TearDown();
    }
    // A connection opened without a handshake, its estimator not started yet.
    void open() {
        open_without_handshake();
        restart_capture();
    }
    call_outcome send(const std::string& text) {
        std::string copy = text;
        return run_call([this, copy]() mutable { return ixo_tcp_send(fd, copy.data(), static_cast<int>(copy.size())); });
    }
    std::vector<wait_record> seen_waits() {
        std::lock_guard<std::mutex> g(waits_mutex);
        return waits;
    }
};

// A reply within a millisecond ends a wait whose RTO is a second; the sample it
// gives replaces the first RTO by SRTT + 4 RTTVAR = 3 R, above the floor.
TEST_F(Adaptive, WaitEndsWhenTheReplyComes) {
    open();
    timeout = 1000000;
    server->reply_after(1, ack_reply(0));
    ixo_tcp_counters before = counters_now();
    ixo_tcp_rtt_counters rtt_before = rtt_now();

    call_outcome r = send("hello");
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.result, 5);
    EXPECT_LT(r.elapsed, 500ms);
    settle();
    EXPECT_EQ(sent(), (packets{data_pdu(0, "hello")}));
    EXPECT_EQ(entry().msg_num_loc.load(), 1u);
    EXPECT_TRUE(same_counts({.datagrams_sent = 1, .datagrams_received = 1, .data_sent = 1, .acks_right = 1},
                            counters_since(before)));

    std::string text = out();
    EXPECT_EQ(text.find(TAA_START), std::string::npos);  // no waiting thread
    std::vector<long long> samples = printed_samples(text);
    ASSERT_EQ(samples.size(), 1u);
    long long r_us = samples[0];
    double half = static_cast<double>(r_us) / 2;
    EXPECT_GT(r_us, 0);
    EXPECT_LT(r_us, 500000);
    const rtt_state& st = entry().rtt;
    EXPECT_EQ(st.samples, 1u);
    EXPECT_DOUBLE_EQ(st.srtt_us, static_cast<double>(r_us));
    EXPECT_DOUBLE_EQ(st.rttvar_us, half);
    EXPECT_EQ(st.rto_us, static_cast<uint32_t>(std::max(1000LL, 3 * r_us)));
    char block[256];
    std::snprintf(block, sizeof block, "SRTT (µs): %lld\nRTTVAR (µs): %.0f\nRTO (µs): %u\n", r_us, half,
                  st.rto_us);
    EXPECT_TRUE(in_order(text, {"le bon Ack a été reçu\n", RTT_TITLE, "Échantillon RTT (µs): ", block}));

    ixo_tcp_rtt_counters now = rtt_now();
    EXPECT_EQ(now.rtt_samples - rtt_before.rtt_samples, 1u);
    EXPECT_EQ(now.rto_last_us, st.rto_us);
    EXPECT_LE(now.rto_min_us, st.rto_us);
    EXPECT_GE(now.rto_max_us, 1000000u);  // the first RTO, the timeout

    std::vector<wait_record> w = seen_waits();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].received, 1);
    EXPECT_LT(w[0].end - w[0].start, 500000u);
}

TEST_F(Adaptive, TheTraceBlockIsPrintedOnlyWithDebug) {
    open();
    debug = 0;
    server->reply_after(1, ack_reply(0));
    call_outcome r = send("hello");
    debug = 1;
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(entry().rtt.samples, 1u);
    EXPECT_EQ(out().find(RTT_TITLE), std::string::npos);
}

// The message is re-sent once before its ACK comes: the ACK may answer either
// copy, so no sample, and the doubled RTO stays. The next message, acknowledged
// at its first send, gives a sample and the RTO is computed afresh.
TEST_F(Adaptive, KarnNoSampleFromAResentMessageAndTheNextSampleResetsTheRto) {
    open();
    timeout = 100000;
    server->reply_after(2, ack_reply(0));
    ixo_tcp_rtt_counters rtt_before = rtt_now();
    call_outcome r = send("one");
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(entry().rtt.samples, 0u);
    EXPECT_EQ(entry().rtt.rto_us, 200000u);
    EXPECT_EQ(rtt_now().rtt_samples, rtt_before.rtt_samples);
    EXPECT_EQ(rtt_now().rto_max_us, 200000u);

    server->reply_after(3, ack_reply(1));
    r = send("two");
    ASSERT_TRUE(r.returned);
    EXPECT_LT(r.elapsed, 100ms);
    settle();
    EXPECT_EQ(sent(), (packets{data_pdu(0, "one"), data_pdu(0, "one"), data_pdu(1, "two")}));
    EXPECT_EQ(entry().rtt.samples, 1u);
    EXPECT_LT(entry().rtt.rto_us, 200000u);
    EXPECT_EQ(rtt_now().rtt_samples - rtt_before.rtt_samples, 1u);
    std::vector<long long> samples = printed_samples(out());
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[0], -1);
    EXPECT_GE(samples[1], 0);
    EXPECT_TRUE(in_order(out(), {NO_SAMPLE, "RTO (µs): 200000\n"}));
}

// No answer to four sends: the waits last 20, 40, 80 and 80 ms (the ceiling);
// the fifth send is acknowledged. Timers never fire early, so each gap is at
// least its RTO, but for the peer's own lateness in stamping an arrival (a
// quarter of it allowed, which still tells each doubling from the RTO before
// it); the RTO left is the ceiling, as no sample came.
TEST_F(Adaptive, EachResendDoublesTheRtoUpToTheCeiling) {
    open();
    timeout = 20000;
    rto_ceiling = 80000;
    server->reply_after(5, ack_reply(0));
    ixo_tcp_counters before = counters_now();
    call_outcome r = send("x");
    ASSERT_TRUE(r.returned);
    std::vector<datagram> got = server->received();
    ASSERT_EQ(got.size(), 5u);
    const long long rto_ms[] = {20, 40, 80, 80};
    for (size_t i = 0; i < 4; i++) EXPECT_GE(ms_between(got[i], got[i + 1]), rto_ms[i] * 3 / 4) << "gap " << i;
    EXPECT_EQ(entry().rtt.rto_us, 80000u);
    EXPECT_EQ(rtt_now().rto_max_us, 80000u);
    EXPECT_TRUE(same_counts({.datagrams_sent = 5, .datagrams_received = 1, .data_sent = 1, .data_resent = 4,
                             .acks_right = 1, .losses_refused = 4},
                            counters_since(before)));
    EXPECT_EQ(count_of(out(), "Perte non acceptée\n"), 4u);
}

// Message 7 in flight with an RTO of 200 ms; the ACK of 6 comes 150 ms after the
// data. It is passed over as at level 5 and the wait goes on to the same deadline:
// the re-send leaves about 200 ms after the first send, not 200 ms after that ACK.
TEST_F(Adaptive, AReplyThatIsNotAwaitedLeavesTheDeadlineWhereItWas) {
    open();
    timeout = 200000;
    entry().msg_num_loc.store(7);
    server->reply_after(2, ack_reply(7));
    std::thread wrong([this] {
        if (!wait_until([this] { return server->peer.count() >= 1; }, 5s)) return;
        std::this_thread::sleep_for(150ms);
        server->send(ack_reply(6));
    });
    call_outcome r = send("seven");
    wrong.join();
    ASSERT_TRUE(r.returned);
    std::vector<datagram> got = server->received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_GE(ms_between(got[0], got[1]), 150);  // the peer may stamp the first arrival late
    EXPECT_LT(ms_between(got[0], got[1]), 340);
    EXPECT_EQ(count_of(out(), WRONG), 1u);
    EXPECT_EQ(entry().msg_num_loc.load(), 8u);
    std::vector<wait_record> w = seen_waits();
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0].received, 1);  // the ACK of 6
    EXPECT_EQ(w[1].received, 0);  // on to the deadline
    EXPECT_EQ(w[2].received, 1);  // the ACK of 7, after the re-send
    EXPECT_GE(w[1].end - w[0].start, 199000u);
}

// Message 7 is given up (a window of ones); its ACK comes late, while 8 waits:
// it ends nothing, and 8 ends on its own ACK, as sent once, with a sample.
TEST_F(Adaptive, ALateAckIsNeverTakenForTheNextMessages) {
    open();
    timeout = 30000;
    set_window({1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 9);
    entry().msg_num_loc.store(7);
    server->reply_after(2, ack_reply(7));
    server->reply_after(2, ack_reply(8));
    call_outcome r = send("seven");
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(entry().msg_num_loc.load(), 8u);
    EXPECT_EQ(window()[0], 0);  // given up
    ixo_tcp_counters before = counters_now();
    r = send("eight");
    ASSERT_TRUE(r.returned);
    settle();
    EXPECT_EQ(sent(), (packets{data_pdu(7, "seven"), data_pdu(8, "eight")}));
    EXPECT_EQ(entry().msg_num_loc.load(), 9u);
    EXPECT_EQ(window()[1], 1);
    EXPECT_TRUE(same_counts({.datagrams_sent = 1, .datagrams_received = 2, .data_sent = 1, .acks_right = 1,
                             .pdus_wrong = 1},
                            counters_since(before)));
    EXPECT_TRUE(in_order(out(), {"Perte acceptée\n", WRONG, "le bon Ack a été reçu\n", RTT_TITLE}));
    EXPECT_EQ(entry().rtt.samples, 1u);
}

// Connect and close end on their awaited reply with no quiet cycle after it,
// each giving a sample; a re-sent SYN gives none.
TEST_F(Adaptive, ConnectAndCloseEndOnTheirReplyAndShareTheTimer) {
    timeout = 1000000;
    server->reply_after(1, syn_ack_reply(0x55));
    call_outcome c = run_call([this] { return ixo_tcp_connect(fd, peer_addr); });
    ASSERT_TRUE(c.returned);
    EXPECT_EQ(c.result, 0);
    EXPECT_LT(c.elapsed, 500ms);
    EXPECT_EQ(entry().socket.state.load(), ESTABLISHED);
    EXPECT_EQ(entry().rtt.samples, 1u);
    uint32_t after_connect = entry().rtt.rto_us;
    EXPECT_LT(after_connect, 1000000u);

    server->reply_after(3, fin_ack_reply(0, 0));
    c = run_call([this] { return ixo_tcp_close(fd); });
    ASSERT_TRUE(c.returned);
    EXPECT_EQ(c.result, 0);
    EXPECT_LT(c.elapsed, 500ms);
    settle();
    EXPECT_EQ(sent(), (packets{syn_pdu(), ack_pdu(0x55), fin_pdu(0), ack_pdu(0)}));
    EXPECT_EQ(entry().socket.fd, -1);
    EXPECT_EQ(entry().rtt.samples, 2u);
    EXPECT_EQ(printed_samples(out()).size(), 2u);
    EXPECT_TRUE(in_order(out(), {RTT_TITLE, "Connexion établie\n", RTT_TITLE, "Connexion fermée\n"}));
    EXPECT_EQ(seen_waits().size(), 2u);
}

TEST_F(Adaptive, ASynSentAgainGivesNoSample) {
    timeout = 50000;
    server->reply_after(2, syn_ack_reply(0x55));
    ixo_tcp_counters before = counters_now();
    call_outcome c = run_call([this] { return ixo_tcp_connect(fd, peer_addr); });
    ASSERT_TRUE(c.returned);
    EXPECT_EQ(c.result, 0);
    settle();
    EXPECT_EQ(sent(), (packets{syn_pdu(), syn_pdu(), ack_pdu(0x55)}));
    EXPECT_EQ(counters_since(before).syn_resent, 1u);
    EXPECT_EQ(entry().rtt.samples, 0u);
    EXPECT_EQ(entry().rtt.rto_us, 100000u);
    EXPECT_TRUE(in_order(out(), {NO_SAMPLE, "RTO (µs): 100000\n", "Connexion établie\n"}));
}

// Connect starts the estimator again: first RTO = timeout, within the limits.
TEST_F(Adaptive, ConnectStartsFromTheTimeoutClamped) {
    timeout = 5000000;
    rto_ceiling = 300000;
    server->reply_after(2, syn_ack_reply(1));  // the first SYN waits the whole first RTO
    entry().rtt = rtt_state{10, 5, 20, 4};
    call_outcome c = run_call([this] { return ixo_tcp_connect(fd, peer_addr); });
    ASSERT_TRUE(c.returned);
    std::vector<datagram> got = server->received();
    ASSERT_GE(got.size(), 2u);
    EXPECT_GE(ms_between(got[0], got[1]), 225);  // a quarter for the peer's lateness in stamping
    EXPECT_EQ(entry().rtt.samples, 0u);
    EXPECT_EQ(entry().rtt.rto_us, 300000u);  // doubled, held at the ceiling
}

}  // namespace
