// The event counters of the layer and of the active side: each event driven by
// the peer moves its own counter by one and the others only as it implies (its
// datagrams sent and received). The passive side's are in passive_test.cpp.
#include <cstring>

#include "active_peer.h"
#include "api/ixotcp_core.h"
#include "counter_delta.h"
#include "stderr_failures.h"

namespace {

// One event and the change it must cause. Counters left out of the designated initializer are
// zero, so each case also states which counters must stay still.
struct layer_case {
    const char* name;
    // A plain function pointer: the lambdas in the table convert to it only as long as they
    // capture nothing, so whatever they use must come in through peer.
    void (*drive)(udp_peer& peer);
    ixo_tcp_counters expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const layer_case& c, std::ostream* os) { *os << c.name; }

class LayerCounters : public ::testing::TestWithParam<layer_case> {
protected:
    void SetUp() override { ASSERT_EQ(initialize_components(CLIENT), 1); }
    stdout_capture out;
    udp_peer peer{udp_peer::server_port(), udp_peer::client_port()};
};

void send_one(unsigned short loss) {
    // Set on every call, so a rate left by an earlier case has no effect. The cases use only 0 and
    // 100, which makes the outcome certain instead of random.
    set_loss_rate(loss);
    char text[] = "abc";
    // The result is the payload length, 3, without the header. It is the same at a loss of 100:
    // the caller is not told of the drop, and only datagrams_dropped shows it.
    EXPECT_EQ(IP_send({{4321, 1234, 0, ALL_ONES, 0, 0, 0}, {text, 3}}, {}), 3);
}

// One receive, which must bring the datagram the peer sent from its own port.
void receive_one(bool whole) {
    char room[16];
    ixo_tcp_pdu pk{{}, {room, 16}};
    // 2 is the length of "ok", and -1 is the result for a datagram too short to hold a header. The
    // foreign "no" is also 2 bytes long, so the counters, not this result, show which one was
    // passed over.
    EXPECT_EQ(IP_recv(&pk, nullptr, 2000), whole ? 2 : -1);
}

TEST_P(LayerCounters, MoveByTheEventAlone) {
    // The counters are compared as differences, so what earlier tests or the set-up counted does
    // not matter.
    ixo_tcp_counters before = counters_now();
    GetParam().drive(peer);
    EXPECT_TRUE(same_counts(GetParam().expected, counters_since(before)));
}

INSTANTIATE_TEST_SUITE_P(
    Events, LayerCounters,
    ::testing::Values(
        layer_case{"Sent", [](udp_peer&) { send_one(0); }, {.datagrams_sent = 1}},
        layer_case{"DroppedStillCountsAsSent", [](udp_peer&) { send_one(100); },
                   {.datagrams_sent = 1, .datagrams_dropped = 1}},
        layer_case{"Received",
                   [](udp_peer& p) {
                       p.send(pdu_bytes(1234, 4321, 0, 0, 0, 1, 0, "ok"));
                       receive_one(true);
                   },
                   {.datagrams_received = 1}},
        layer_case{"IgnoredFromAForeignPort",
                   [](udp_peer& p) {
                       p.send_foreign(pdu_bytes(1234, 4321, 0, 0, 0, 1, 0, "no"));
                       // The two datagrams come from different ports. If "ok" arrived first, the
                       // single receive would return before meeting the foreign one, and
                       // datagrams_ignored would stay 0.
                       std::this_thread::sleep_for(20ms);  // so that it comes first
                       p.send(pdu_bytes(1234, 4321, 0, 0, 0, 1, 0, "ok"));
                       receive_one(true);
                   },
                   {.datagrams_received = 1, .datagrams_ignored = 1}},
        layer_case{"ShorterThanAHeader",
                   [](udp_peer& p) {
                       // Three bytes cannot hold a header. The datagram counts as short and not as
                       // received, so the two counters do not overlap.
                       p.send({1, 2, 3});
                       receive_one(false);
                   },
                   {.datagrams_short = 1}}),
    [](const ::testing::TestParamInfo<layer_case>& p) { return std::string(p.param.name); });

enum class call { send, connect, close };

// One call at one level, with the replies and window that lead it to a single event. As in
// layer_case, a counter not named in expected must not move.
struct active_case {
    const char* name;
    int8_t level;
    // Arranges the peer's replies and the window before the call.
    void (*arrange)(scripted_server& server, enhanced_socket& e);
    call what;
    ixo_tcp_counters expected;
};

void PrintTo(const active_case& c, std::ostream* os) { *os << c.name; }

// The connection is already open when a case starts, so send and close need no handshake whose
// datagrams would be counted too.
class ActiveCounters : public open_side, public ::testing::WithParamInterface<active_case> {};

// memset writes the byte 1, which gives each element the value 1 only while the elements are one
// byte wide. With such a window the next loss is accepted at level 4; the fixture's untouched
// window refuses it.
void window_of_ones(enhanced_socket& e) { std::memset(e.buffer.table, 1, sizeof e.buffer.table); }

TEST_P(ActiveCounters, MoveByTheEventAlone) {
    const active_case& c = GetParam();
    version = c.level;
    // Replies must be queued before the call, so that its first cycle finds them and no re-send
    // adds to the counts.
    c.arrange(*server, entry());
    ixo_tcp_counters before = counters_now();
    char text[] = "hello";
    call_outcome r = run_call([&]() -> int {
        switch (c.what) {
            case call::send: return ixo_tcp_send(fd, text, 5);
            case call::connect: return ixo_tcp_connect(fd, peer_addr);
            case call::close: return ixo_tcp_close(fd);
        }
        // Reached only if what matches no enumerator; being negative, it fails the check on the
        // result below.
        return -3;
    });
    ASSERT_TRUE(r.returned);
    EXPECT_GE(r.result, 0);
    EXPECT_TRUE(same_counts(c.expected, counters_since(before)));
}

// data_sent counts messages and data_resent their repeats. With reply_after(2), a message goes out
// twice: datagrams_sent 2, data_sent 1, data_resent 1. SynResent reaches 3 datagrams with the SYN,
// its re-send and the final ACK, and FinResent does the same with the FIN.
INSTANTIATE_TEST_SUITE_P(
    Events, ActiveCounters,
    ::testing::Values(
        active_case{"DataAcked", 4, [](scripted_server& s, enhanced_socket&) { s.send(ack_reply(0)); }, call::send,
                    {.datagrams_sent = 1, .datagrams_received = 1, .data_sent = 1, .acks_right = 1}},
        active_case{"DataResentAfterARefusedLoss", 4,
                    [](scripted_server& s, enhanced_socket&) { s.reply_after(2, ack_reply(0)); }, call::send,
                    {.datagrams_sent = 2, .datagrams_received = 1, .data_sent = 1, .data_resent = 1,
                     .acks_right = 1, .losses_refused = 1}},
        // Below level 3 nothing is given up, so a re-send is no refused loss.
        active_case{"DataResentAtLevelTwo", 2,
                    [](scripted_server& s, enhanced_socket&) { s.reply_after(2, ack_reply(0)); }, call::send,
                    {.datagrams_sent = 2, .datagrams_received = 1, .data_sent = 1, .data_resent = 1,
                     .acks_right = 1}},
        active_case{"LossAccepted", 4, [](scripted_server&, enhanced_socket& e) { window_of_ones(e); }, call::send,
                    {.datagrams_sent = 1, .data_sent = 1, .losses_accepted = 1}},
        active_case{"DataDroppedThenAccepted", 4,
                    [](scripted_server&, enhanced_socket& e) {
                        // Both settings are needed. At a loss of 100 the data does not reach the
                        // server, so no ACK can come; the window of ones lets the first loss be
                        // accepted, and the send ends after one datagram.
                        window_of_ones(e);
                        set_loss_rate(100);
                    },
                    call::send, {.datagrams_sent = 1, .datagrams_dropped = 1, .data_sent = 1, .losses_accepted = 1}},
        active_case{"AckOfTheOtherNumberIsWrong", 4,
                    [](scripted_server& s, enhanced_socket&) {
                        // Message 0 is in flight, so an ACK of 1 is wrong and the ACK of 0 ends
                        // the send. The wrong PDU does not count as an empty cycle, so data_resent
                        // stays 0.
                        s.send(ack_reply(1));
                        s.send(ack_reply(0));
                    },
                    call::send,
                    {.datagrams_sent = 1, .datagrams_received = 2, .data_sent = 1, .acks_right = 1, .pdus_wrong = 1}},
        active_case{"ResentSynAckIsWrongAndAnswered", 4,
                    [](scripted_server& s, enhanced_socket&) {
                        // The acknowledgment number 9 keeps this SYN-ACK from matching message 0
                        // at level 4. It is answered with an ACK, so two datagrams leave: the data
                        // and that answer.
                        s.send(syn_ack_reply(0x1F3, 9));
                        s.send(ack_reply(0));
                    },
                    call::send,
                    {.datagrams_sent = 2, .datagrams_received = 2, .data_sent = 1, .acks_right = 1, .pdus_wrong = 1}},
        active_case{"DataAtLevelOne", 1, [](scripted_server&, enhanced_socket&) {}, call::send,
                    {.datagrams_sent = 1, .data_sent = 1}},
        active_case{"SynResent", 4, [](scripted_server& s, enhanced_socket&) { s.reply_after(2, syn_ack_reply(0)); },
                    call::connect, {.datagrams_sent = 3, .datagrams_received = 1, .syn_resent = 1}},
        active_case{"AnythingButASynAckIsWrongInConnect", 4,
                    [](scripted_server& s, enhanced_socket&) {
                        // The plain ACK is passed over without a re-send or an answer. Only the
                        // SYN and the ACK of the SYN-ACK leave, hence datagrams_sent 2.
                        s.send(ack_reply(0));
                        s.send(syn_ack_reply(0));
                    },
                    call::connect, {.datagrams_sent = 2, .datagrams_received = 2, .pdus_wrong = 1}},
        active_case{"FinResent", 4,
                    [](scripted_server& s, enhanced_socket&) { s.reply_after(2, fin_ack_reply(0, 0)); }, call::close,
                    {.datagrams_sent = 3, .datagrams_received = 1, .fin_resent = 1}},
        active_case{"AnythingButAFinAckIsWrongInClose", 4,
                    [](scripted_server& s, enhanced_socket&) {
                        // Close mirrors connect: the plain ACK counts as wrong, then the FIN-ACK
                        // is answered. The FIN and that answer are the two datagrams sent.
                        s.send(ack_reply(0));
                        s.send(fin_ack_reply(0, 0));
                    },
                    call::close, {.datagrams_sent = 2, .datagrams_received = 2, .pdus_wrong = 1}},
        active_case{"FinAtLevelOne", 1, [](scripted_server&, enhanced_socket&) {}, call::close,
                    {.datagrams_sent = 1}}),
    [](const ::testing::TestParamInfo<active_case>& p) { return std::string(p.param.name); });

}  // namespace
