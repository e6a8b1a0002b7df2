// Opening a connection from the active side: the SYN re-sent per empty cycle,
// every SYN-ACK answered after its cycle, the return after a quiet cycle, and the
// levels that open without any exchange.
#include <climits>

#include "active_peer.h"

namespace {

// Compared with the captured output byte for byte, so accents, punctuation and the final newline
// are part of the match.
const char RESEND_LINE[] = "SYN ACK pas encore reçu, envoi d'un doublon du SYN\n";
const char OPENED_TITLE[] = "État du socket aprés l'établissement de la connection :";

// Adds the connect call and a dirtied table entry to the active-side fixture; the parameterized
// fixtures below inherit both.
class Connect : public active_side {
protected:
    // Leftovers that connect must overwrite, or (NoSeqDist) keep.
    void dirty_entry() {
        // The single 0 among the ones makes the window differ both from a cleared one and from a
        // uniform one, and index 4 differs from the reset value 0. A reset and an untouched window
        // can therefore be told apart.
        set_window({1, 1, 1, 1, 1, 0, 1, 1, 1, 1}, 4);
        entry().NoSeqLoc.store(1);
        // 5 differs from the low bytes 0, 1 and 7 that the handshake tests expect, so a value left
        // unwritten would show.
        entry().NoSeqDist.store(5);
    }
    call_outcome connect() {
        return run_call([this] { return ixo_tcp_connect(fd, peer_addr); });
    }
};

TEST_F(Connect, SynAckIsAnsweredAfterItsCycleAndConnectReturnsAfterAQuietOne) {
    dirty_entry();
    server->send(syn_ack_reply(0x100));  // queued: the first cycle takes it at once

    call_outcome r = connect();
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.result, 0);
    // One cycle takes the SYN-ACK and a second, quiet one ends the call, hence at least 2 * T. The
    // cast brings T to milliseconds before the comparison with elapsed.
    EXPECT_GE(r.elapsed, 2 * std::chrono::duration_cast<std::chrono::milliseconds>(T));

    std::vector<datagram> got = server->received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].bytes, syn_pdu());
    // The ACK carries the full 32-bit number, 256, while the entry keeps only its low byte, 0.
    // Using the stored value for the ACK would acknowledge the wrong number.
    EXPECT_EQ(got[1].bytes, ack_pdu(256));
    EXPECT_GE(got[1].at - r.start, T);  // not before the first cycle's sleep is over

    EXPECT_EQ(entry().socket.state.load(), ESTABLISHED);
    EXPECT_EQ(entry().NoSeqLoc.load(), 0);
    EXPECT_EQ(entry().NoSeqDist.load(), 0);  // low 8 bits of 0x100
    EXPECT_EQ(entry().dist_addr.port, SERVER_PROTO_PORT);
    EXPECT_EQ(window(), std::vector<int>(10, 0));
    EXPECT_EQ(entry().buffer.last_index, 0);

    std::string text = out();
    EXPECT_EQ(count_of(text, TAA_START), 2u);
    EXPECT_EQ(count_of(text, RESEND_LINE), 0u);
    // The order matters as much as the text: the first cycle starts after the SYN is sent, and the
    // second only after the ACK has gone out. 4294967295 is a 32-bit field with all bits set,
    // printed unsigned.
    EXPECT_TRUE(in_order(text, {"creation du pdu SYN:\nACK Flag: 0\nFIN Flag: 0\nSYN Flag: 1\n",
                                "Acknowledgment Number: 4294967295\n", "envoi du pdu SYN vers l'adresse :\n",
                                TAA_START, "TAA: reception effectuee, autodestruction entamee\n",
                                "pdu reçu :\nACK Flag: 1\nFIN Flag: 0\nSYN Flag: 1\n", "Sequence Number: 256\n",
                                "creation du pdu ACK:\nACK Flag: 1\nFIN Flag: 0\nSYN Flag: 0\n",
                                "Sequence Number: 4294967295\nAcknowledgment Number: 256\n",
                                "envoi du pdu ACK vers l'adresse :\n", TAA_START, OPENED_TITLE,
                                "Connexion établie\n"}));
    EXPECT_EQ(socket_block(text, OPENED_TITLE),
              expected_socket_block(OPENED_TITLE, 0, "ESTABLISHED", 0, 0, std::vector<int>(10, 0)));
}

TEST_F(Connect, SynIsResentAfterEveryEmptyCycle) {
    // The reply waits for the third datagram. Cycles 1 and 2 are empty and each re-sends the SYN,
    // cycle 3 takes the SYN-ACK, and cycle 4 is quiet. That gives 3 SYNs, 1 ACK, 2 re-send lines
    // and 4 cycle starts.
    server->reply_after(3, syn_ack_reply(1));

    call_outcome r = connect();
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.result, 0);

    std::vector<datagram> got = server->received();
    ASSERT_EQ(got.size(), 4u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(got[i].bytes, syn_pdu()) << "datagram " << i;
        // The first SYN leaves at once and each re-send waits for one more whole cycle: at least
        // 0, T and 2 * T after the start.
        EXPECT_GE(got[i].at - r.start, static_cast<int>(i) * T) << "datagram " << i;
    }
    EXPECT_EQ(got[3].bytes, ack_pdu(1));
    EXPECT_GE(got[3].at - r.start, 3 * T);
    EXPECT_GE(r.elapsed, 4 * std::chrono::duration_cast<std::chrono::milliseconds>(T));
    EXPECT_EQ(entry().NoSeqDist.load(), 1);

    std::string text = out();
    EXPECT_EQ(count_of(text, RESEND_LINE), 2u);
    EXPECT_EQ(count_of(text, "creation du pdu SYN:"), 1u);  // re-sends print no block
    EXPECT_EQ(count_of(text, TAA_START), 4u);
    EXPECT_TRUE(in_order(text, {TAA_START, RESEND_LINE, TAA_START, RESEND_LINE, TAA_START, "pdu reçu :",
                                "creation du pdu ACK:", TAA_START, "Connexion établie\n"}));
}

// Replies that are not SYN-ACKs are shown and passed over (they do not count as
// empty cycles, so the SYN is not re-sent); each later SYN-ACK gets its own ACK.
TEST_F(Connect, EverySynAckIsAnsweredAndOthersAreIgnored) {
    server->send(ack_reply(0));                                                    // ack 1, syn 0
    // A SYN flag of 2 is nonzero but not 1. A check for a merely nonzero flag would take this for
    // a SYN-ACK and send a fourth ACK.
    server->send(pdu_bytes(SERVER_PROTO_PORT, CLIENT_PROTO_PORT, 9, 9, 2, 1, 0));  // syn 2
    server->send(syn_ack_reply(0x100));
    server->send(syn_ack_reply(0x205));
    server->send(syn_ack_reply(0x107));

    call_outcome r = connect();
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.result, 0);

    std::vector<datagram> got = server->received();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].bytes, syn_pdu());
    EXPECT_EQ(got[1].bytes, ack_pdu(0x100));
    EXPECT_EQ(got[2].bytes, ack_pdu(0x205));
    EXPECT_EQ(got[3].bytes, ack_pdu(0x107));
    // Each cycle takes one reply, and the first two replies get no answer. ACK 1 thus follows the
    // third cycle (3 * T), ACK 2 the fourth and ACK 3 the fifth.
    for (size_t i = 1; i < 4; i++) EXPECT_GE(got[i].at - r.start, static_cast<int>(i + 2) * T) << "ACK " << i;
    // 0x107 & 0xFF is 7. Keeping the value from 0x205 would leave 5, the same as the leftover.
    EXPECT_EQ(entry().NoSeqDist.load(), 7);  // from the last one

    std::string text = out();
    EXPECT_EQ(count_of(text, "pdu reçu :\n"), 5u);
    EXPECT_EQ(count_of(text, "creation du pdu ACK:\n"), 3u);
    EXPECT_EQ(count_of(text, RESEND_LINE), 0u);
    // Five cycles each take one reply and a sixth, quiet one lets connect return.
    EXPECT_EQ(count_of(text, TAA_START), 6u);
    EXPECT_EQ(count_of(text, "Connexion établie\n"), 1u);
}

class ConnectBelowHandshake : public Connect, public ::testing::WithParamInterface<int> {};

TEST_P(ConnectBelowHandshake, OpensAtOnceWithoutAnyPdu) {
    version = static_cast<int8_t>(GetParam());
    dirty_entry();
    // Taken after the entry is dirtied and before connect, so it holds the leftovers that levels 1
    // and 2 must keep.
    std::vector<int> before = window();

    call_outcome r = connect();
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.result, 0);
    settle();
    EXPECT_TRUE(sent().empty());

    EXPECT_EQ(entry().socket.state.load(), ESTABLISHED);
    EXPECT_EQ(entry().NoSeqLoc.load(), 0);
    // No SYN-ACK arrives at these levels, so there is no peer number to store and the leftover 5
    // stays.
    EXPECT_EQ(entry().NoSeqDist.load(), 5);
    EXPECT_EQ(entry().dist_addr.port, SERVER_PROTO_PORT);
    // Level 3 clears the window and its index though it exchanges no PDU; levels 1 and 2 leave
    // both as they were.
    bool resets = GetParam() == 3;
    EXPECT_EQ(window(), resets ? std::vector<int>(10, 0) : before);
    EXPECT_EQ(entry().buffer.last_index, resets ? 0 : 4);

    std::string text = out();
    EXPECT_EQ(count_of(text, TAA_START), 0u);
    EXPECT_EQ(count_of(text, "Connexion établie"), 0u);
    // The block is printed even without a handshake. For levels 1 and 2 the expected window is
    // passed empty, although the entry still holds ten values.
    EXPECT_EQ(socket_block(text, OPENED_TITLE),
              expected_socket_block(OPENED_TITLE, 0, "ESTABLISHED", 0, 5,
                                    resets ? std::vector<int>(10, 0) : std::vector<int>{}));
}

INSTANTIATE_TEST_SUITE_P(Levels, ConnectBelowHandshake, ::testing::Values(1, 2, 3));

class ConnectOutsideTable : public Connect, public ::testing::WithParamInterface<int> {};

TEST_P(ConnectOutsideTable, IsRefusedAndSendsNothing) {
    // Calls the function directly because the fixture's connect() passes its own fd, not the
    // parameter.
    call_outcome r = run_call([this] { return ixo_tcp_connect(GetParam(), peer_addr); });
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.result, -1);
    settle();
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(out(), "");
    // The refusal must also leave the fixture's own entry alone, still WAITING.
    EXPECT_EQ(entry().socket.state.load(), WAITING);
}

// -1 is the nearest value below zero and 1024 must already be refused. The two extremes catch a
// range check that does arithmetic first, since INT_MAX + 1 overflows.
INSTANTIATE_TEST_SUITE_P(Descriptors, ConnectOutsideTable, ::testing::Values(-1, 1024, INT_MIN, INT_MAX));

}  // namespace
