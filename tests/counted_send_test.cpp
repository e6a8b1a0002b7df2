// The active side at level 5: each message carries a 32-bit number, the right
// ACK is a plain ACK of that number, and every send that ends (acknowledged or
// given up) moves the number on, mod 2^32.
#include "active_peer.h"
#include "counter_delta.h"

namespace {

using packets = std::vector<std::vector<uint8_t>>;

const char RIGHT_ACK[] = "le bon Ack a été reçu\n";
const char WRONG[] = "mauvais pdu reçu\n";
const char SYN_ACK_AGAIN[] = "PDU SYN ACK recu a nouveau (Doublon) \n";
const char AFTER_ACK_TITLE[] = "État du socket aprés la reception du ack";

class Counted : public open_side {
protected:
    void SetUp() override {
        open_side::SetUp();
        version = 5;
    }
    call_outcome send(const std::string& text) {
        std::string copy = text;
        return run_call([this, copy]() mutable { return ixo_tcp_send(fd, copy.data(), static_cast<int>(copy.size())); });
    }
};

struct reply_case {
    const char* name;
    std::vector<uint8_t> reply;
    const char* line;
    packets also_sent;  // after the data PDU
};

void PrintTo(const reply_case& c, std::ostream* os) { *os << c.name; }

class CountedOtherReply : public Counted, public ::testing::WithParamInterface<reply_case> {};

// Message 7 in flight: the reply is passed over (or answered), the ACK of 7 that
// follows ends the send.
TEST_P(CountedOtherReply, IsNotTheRightAck) {
    entry().msg_num_loc.store(7);
    server->send(GetParam().reply);
    server->send(ack_reply(7));
    ixo_tcp_counters before = counters_now();

    call_outcome r = send("hello");
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.result, 5);
    settle();
    packets expected{data_pdu(7, "hello")};
    for (const auto& b : GetParam().also_sent) expected.push_back(b);
    EXPECT_EQ(sent(), expected);
    EXPECT_EQ(entry().msg_num_loc.load(), 8u);
    EXPECT_EQ(entry().NoSeqLoc.load(), 0);  // the one-bit number is not used
    EXPECT_EQ(window(), (std::vector<int>{0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(same_counts({.datagrams_sent = expected.size(), .datagrams_received = 2, .data_sent = 1,
                             .acks_right = 1, .pdus_wrong = 1},
                            counters_since(before)));
    std::string text = out();
    EXPECT_EQ(count_of(text, GetParam().line), 1u);
    EXPECT_TRUE(in_order(text, {"pdu reçu :\n", GetParam().line, "pdu reçu :\n", RIGHT_ACK}));
}

INSTANTIATE_TEST_SUITE_P(
    Replies, CountedOtherReply,
    ::testing::Values(reply_case{"AckOfTheMessageBefore", ack_reply(6), WRONG, {}},
                      reply_case{"AckOfTheMessageAfter", ack_reply(8), WRONG, {}},
                      // What level 4 would take: the one-bit number is 0.
                      reply_case{"AckOfTheOneBitNumber", ack_reply(0), WRONG, {}},
                      reply_case{"SynAckCarryingTheNumber", syn_ack_reply(0x1F3, 7), SYN_ACK_AGAIN, {ack_pdu(0x1F3)}}),
    [](const ::testing::TestParamInfo<reply_case>& p) { return std::string(p.param.name); });

// The handshake's SYN-ACK comes once more after connect: at level 4 it would pass
// for the ACK of the first message (its ack_num is 0); here it is answered again.
TEST_F(Counted, LateSynAckIsNotTakenForTheAckOfMessageZero) {
    entry().msg_num_loc.store(9);  // connect starts the count again
    server->send(syn_ack_reply(0));
    call_outcome c = run_call([this] { return ixo_tcp_connect(fd, peer_addr); });
    ASSERT_TRUE(c.returned);
    ASSERT_EQ(c.result, 0);
    EXPECT_EQ(entry().msg_num_loc.load(), 0u);

    server->send(syn_ack_reply(0));
    server->send(ack_reply(0));
    call_outcome r = send("m0");
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.result, 2);
    settle();
    EXPECT_EQ(sent(), (packets{syn_pdu(), ack_pdu(0), data_pdu(0, "m0"), ack_pdu(0)}));
    EXPECT_EQ(entry().msg_num_loc.load(), 1u);
    EXPECT_TRUE(in_order(out(), {"creation du pdu data:\n", SYN_ACK_AGAIN, RIGHT_ACK}));
}

// A given-up message takes its number with it; a re-sent one keeps it.
TEST_F(Counted, GivingUpMovesTheNumberOnAndAResendKeepsIt) {
    set_window({0, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 0);  // 9 of 10: the first loss is accepted, the next is not
    entry().msg_num_loc.store(5);
    server->reply_after(3, ack_reply(6));
    ixo_tcp_counters before = counters_now();

    call_outcome a = send("a");
    ASSERT_TRUE(a.returned);
    EXPECT_EQ(entry().msg_num_loc.load(), 6u);
    call_outcome b = send("b");
    ASSERT_TRUE(b.returned);
    settle();
    EXPECT_EQ(sent(), (packets{data_pdu(5, "a"), data_pdu(6, "b"), data_pdu(6, "b")}));
    EXPECT_EQ(entry().msg_num_loc.load(), 7u);
    EXPECT_EQ(window(), (std::vector<int>{0, 0, 1, 1, 1, 1, 1, 1, 1, 1}));
    EXPECT_TRUE(same_counts({.datagrams_sent = 3, .datagrams_received = 1, .data_sent = 2, .data_resent = 1,
                             .acks_right = 1, .losses_accepted = 1, .losses_refused = 1},
                            counters_since(before)));
}

// The socket block shows the 32-bit numbers unsigned, before and after the wrap.
TEST_F(Counted, NumberWrapsAtTwoToTheThirtyTwo) {
    entry().msg_num_loc.store(4294967295u);
    entry().msg_num_dist.store(3000000000u);
    server->send(ack_reply(4294967295u));
    call_outcome r = send("last");
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(entry().msg_num_loc.load(), 0u);
    std::string text = out();
    const std::vector<int> window_before(10, 0);
    EXPECT_EQ(socket_block(text, "etat du socket"),
              expected_socket_block("etat du socket", 0, "ESTABLISHED", 4294967295LL, 3000000000LL, window_before));
    EXPECT_EQ(socket_block(text, AFTER_ACK_TITLE),
              expected_socket_block(AFTER_ACK_TITLE, 0, "ESTABLISHED", 0, 3000000000LL, window_before));

    server->send(ack_reply(0));
    r = send("first");
    ASSERT_TRUE(r.returned);
    settle();
    EXPECT_EQ(sent(), (packets{data_pdu(4294967295u, "last"), data_pdu(0, "first")}));
    EXPECT_EQ(entry().msg_num_loc.load(), 1u);
}

TEST_F(Counted, FinCarriesTheNumberOfTheNextMessage) {
    entry().msg_num_loc.store(0x12345678u);
    server->send(fin_ack_reply(3, 9));
    call_outcome r = run_call([this] { return ixo_tcp_close(fd); });
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.result, 0);
    settle();
    EXPECT_EQ(sent(), (packets{fin_pdu(0x12345678u), ack_pdu(3)}));
}

// Below level 5 the counted numbers are neither read nor written.
TEST_F(Counted, LevelFourLeavesTheCountedNumbersAlone) {
    version = 4;
    entry().msg_num_loc.store(123);
    entry().msg_num_dist.store(77);
    server->send(syn_ack_reply(0));
    call_outcome c = run_call([this] { return ixo_tcp_connect(fd, peer_addr); });
    ASSERT_TRUE(c.returned);
    server->send(ack_reply(0));
    call_outcome r = send("x");
    ASSERT_TRUE(r.returned);
    settle();
    EXPECT_EQ(sent(), (packets{syn_pdu(), ack_pdu(0), data_pdu(0, "x")}));
    EXPECT_EQ(entry().msg_num_loc.load(), 123u);
    EXPECT_EQ(entry().msg_num_dist.load(), 77u);
    EXPECT_EQ(entry().NoSeqLoc.load(), 1);
    EXPECT_EQ(socket_block(out(), AFTER_ACK_TITLE),
              expected_socket_block(AFTER_ACK_TITLE, 0, "ESTABLISHED", 1, 0, std::vector<int>(10, 0)));
}

}  // namespace
