// Releasing a connection from the active side: the FIN with the current number,
// every FIN-ACK answered (also once CLOSED), the FIN re-sent per empty cycle,
// and the descriptor invalid afterwards.
#include "active_peer.h"

namespace {

using packets = std::vector<std::vector<uint8_t>>;

// The two refusal tests compare the whole output with this string, so its double space and final
// newline count, and a refused close may print nothing else.
const char TRACE_LINE[] = "[IXO-TCP] Appel de la fonction :  ixo_tcp_close\n";
const char RESEND_LINE[] = "ACK pas encore reçu, envoi d'un doublon du FIN\n";
const char CLOSED_TITLE[] = "État du socket aprés la fermeture de la connexion :";

class Close : public open_side {
protected:
    // The outcome carries the return value, the start and the elapsed time. Each test asserts
    // returned before it looks at result, since a call that never came back has no result to
    // check.
    call_outcome close() {
        return run_call([this] { return ixo_tcp_close(fd); });
    }
};

class CloseAtLevel : public Close, public ::testing::WithParamInterface<int> {};

// A late data ACK is passed over without a re-send; both FIN-ACKs get an ACK
// carrying their own number; the quiet cycle after them ends the call.
TEST_P(CloseAtLevel, AnswersEveryFinAckAndReleasesTheDescriptor) {
    version = static_cast<int8_t>(GetParam());
    // A window with one loss in it, so that a close that recorded its own datagrams there would
    // show as a difference in the comparison below.
    set_window({1, 0, 1, 1, 1, 1, 1, 1, 1, 1}, 2);
    entry().NoSeqDist.store(1);
    // The three replies are queued before the call and taken one per wait cycle: the ACK in the
    // first, FIN-ACK 1 in the second, FIN-ACK 3 in the third. The fourth cycle stays empty and
    // ends the call.
    server->send(ack_reply(0));
    server->send(fin_ack_reply(1, 0));
    server->send(fin_ack_reply(3, 0));

    call_outcome r = close();
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.result, 0);
    // Four cycles of T: a cycle lasts its full time even when a datagram came in.
    EXPECT_GE(r.elapsed, 4 * std::chrono::duration_cast<std::chrono::milliseconds>(T));

    std::vector<datagram> got = server->received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].bytes, fin_pdu(0));
    EXPECT_EQ(got[1].bytes, ack_pdu(1));
    EXPECT_EQ(got[2].bytes, ack_pdu(3));
    // FIN-ACK 1 belongs to the second cycle and its ACK leaves when that cycle is over, hence 2 *
    // T from the start; the ACK of FIN-ACK 3 follows one cycle later.
    EXPECT_GE(got[1].at - r.start, 2 * T);
    EXPECT_GE(got[2].at - r.start, 3 * T);

    EXPECT_EQ(entry().socket.fd, -1);
    EXPECT_EQ(entry().socket.state.load(), CLOSED);
    EXPECT_EQ(entry().NoSeqLoc.load(), 0);
    // Still the 1 stored above, although FIN-ACKs numbered 1 and 3 were answered: closing moves
    // neither sequence number.
    EXPECT_EQ(entry().NoSeqDist.load(), 1);
    EXPECT_EQ(window(), (std::vector<int>{1, 0, 1, 1, 1, 1, 1, 1, 1, 1}));

    std::string text = out();
    EXPECT_EQ(count_of(text, TAA_START), 4u);
    // The late ACK does not acknowledge the FIN, yet its cycle was not empty, so no copy of the
    // FIN is due.
    EXPECT_EQ(count_of(text, RESEND_LINE), 0u);
    EXPECT_EQ(count_of(text, "creation du pdu ACK:\n"), 2u);
    EXPECT_TRUE(in_order(text, {TRACE_LINE, "creation du pdu FIN:\nACK Flag: 0\nFIN Flag: 1\nSYN Flag: 0\n",
                                "envoi du pdu FIN vers l'adresse :\n", TAA_START, "pdu reçu :\n", TAA_START,
                                "pdu reçu :\n", "creation du pdu ACK:\n", "Acknowledgment Number: 1\n",
                                "envoi du pdu ACK vers l'adresse :\n", TAA_START, "pdu reçu :\n",
                                "creation du pdu ACK:\n", "Acknowledgment Number: 3\n", TAA_START, CLOSED_TITLE,
                                "Connexion fermée\n"}));
    // Printed before the descriptor is given up.
    EXPECT_EQ(socket_block(text, CLOSED_TITLE),
              expected_socket_block(CLOSED_TITLE, 0, "CLOSED", 0, 1,
                                    GetParam() > 2 ? std::vector<int>{1, 0, 1, 1, 1, 1, 1, 1, 1, 1}
                                                   : std::vector<int>{}));
}

// Level 1 has its own test below: nothing is acknowledged there, not even a FIN.
INSTANTIATE_TEST_SUITE_P(Levels, CloseAtLevel, ::testing::Values(2, 3, 4));

// At level 1 the peer never answers a FIN: close sends it once and returns, without a wait cycle.
TEST_F(Close, AtLevelOneSendsItsFinOnceAndReturns) {
    version = 1;
    timeout = 2000000;  // a wait cycle would show plainly
    // A number other than the initial 0 shows that the FIN takes its number from the entry.
    entry().NoSeqLoc.store(1);
    call_outcome r = close();
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.result, 0);
    // The bound lies well under the timeout set above, so even a single wait would break it.
    EXPECT_LT(r.elapsed, std::chrono::seconds(1));
    // Let late datagrams arrive before sent() is read, or a second FIN could go unnoticed.
    settle();
    EXPECT_EQ(sent(), (packets{fin_pdu(1)}));
    EXPECT_EQ(entry().socket.fd, -1);
    EXPECT_EQ(entry().socket.state.load(), CLOSED);

    std::string text = out();
    EXPECT_EQ(count_of(text, TAA_START), 0u);
    EXPECT_EQ(count_of(text, RESEND_LINE), 0u);
    EXPECT_TRUE(in_order(text, {TRACE_LINE, "creation du pdu FIN:\n", "envoi du pdu FIN vers l'adresse :\n",
                                CLOSED_TITLE, "Connexion fermée\n"}));
    EXPECT_EQ(socket_block(text, CLOSED_TITLE), expected_socket_block(CLOSED_TITLE, 0, "CLOSED", 1, 0, {}));
}

TEST_F(Close, FinIsResentAfterAnEmptyCycle) {
    // The reply is held back until the peer has two datagrams. The first cycle is thus empty and
    // brings the copy of the FIN, which releases the FIN-ACK into the second cycle; its ACK can
    // leave no earlier than 2 * T.
    server->reply_after(2, fin_ack_reply(0, 0));

    call_outcome r = close();
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.result, 0);
    std::vector<datagram> got = server->received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].bytes, fin_pdu(0));
    EXPECT_EQ(got[1].bytes, fin_pdu(0));
    EXPECT_EQ(got[2].bytes, ack_pdu(0));
    EXPECT_GE(got[1].at - r.start, T);
    EXPECT_GE(got[2].at - r.start, 2 * T);
    EXPECT_EQ(entry().socket.fd, -1);

    std::string text = out();
    EXPECT_EQ(count_of(text, RESEND_LINE), 1u);
    EXPECT_EQ(count_of(text, "creation du pdu FIN:"), 1u);  // a re-send prints no block
    EXPECT_TRUE(in_order(text, {TAA_START, RESEND_LINE, TAA_START, "pdu reçu :\n", "creation du pdu ACK:\n",
                                TAA_START, "Connexion fermée\n"}));
}

// The parameter is the number of messages sent and acknowledged before the close.
class CloseAfterSends : public Close, public ::testing::WithParamInterface<int> {};

TEST_P(CloseAfterSends, FinCarriesTheCurrentNumber) {
    int acked = GetParam();
    for (int i = 0; i < acked; i++) {
        // Queued before the send that waits for it. The expected number alternates 0, 1, 0, since
        // each acknowledged message flips it.
        server->send(ack_reply(static_cast<uint32_t>(i % 2)));
        std::string m = "m";
        call_outcome s = run_call([&] { return ixo_tcp_send(fd, m.data(), 1); });
        ASSERT_TRUE(s.returned);
        ASSERT_EQ(s.result, 1);
    }
    server->send(fin_ack_reply(0, 0));
    call_outcome r = close();
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.result, 0);
    packets got = sent();
    // One datagram per message, then the FIN and the ACK of the FIN-ACK. With 3 messages that
    // makes 5, and the FIN at index 3 carries 3 % 2 = 1.
    ASSERT_EQ(got.size(), static_cast<size_t>(acked) + 2);
    EXPECT_EQ(got[static_cast<size_t>(acked)], fin_pdu(static_cast<uint32_t>(acked % 2)));
}

INSTANTIATE_TEST_SUITE_P(AckedSends, CloseAfterSends, ::testing::Values(0, 1, 2, 3));

TEST_F(Close, SecondCloseIsRefused) {
    server->send(fin_ack_reply(0, 0));
    call_outcome first = close();
    ASSERT_TRUE(first.returned);
    ASSERT_EQ(first.result, 0);
    // The count must be final before the second call; otherwise a datagram still on its way from
    // the first would look like one sent by the second. The restarted capture likewise leaves only
    // the second call's output in out().
    settle();
    size_t before = sent().size();
    restart_capture();

    call_outcome second = close();
    ASSERT_TRUE(second.returned);
    EXPECT_EQ(second.result, -1);
    settle();
    EXPECT_EQ(out(), TRACE_LINE);
    EXPECT_EQ(sent().size(), before);
    EXPECT_EQ(entry().socket.state.load(), CLOSED);
}

// Built on active_side and not on Close, because these descriptors must not have an open
// connection; the test therefore calls ixo_tcp_close itself with its own target.
class CloseNotOpen : public active_side, public ::testing::WithParamInterface<int> {};

// 0: bound but never connected; 1: created only; 7: never handed out; -1.
TEST_P(CloseNotOpen, IsRefusedAfterItsTraceLine) {
    int target = GetParam();
    if (target == 1) {
        // The fixture already holds descriptor 0, so the next one handed out has to be 1 for the
        // parameter to name it.
        ASSERT_EQ(ixo_tcp_socket(CLIENT), 1);
    }
    restart_capture();
    // -1 has no entry in the table, so it must not be used as an index; IDLE only fills the
    // variable and is not compared later.
    protocol_state state = target >= 0 ? tab_sockets[target].socket.state.load() : IDLE;

    call_outcome r = run_call([&] { return ixo_tcp_close(target); });
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.result, -1);
    settle();
    EXPECT_EQ(out(), TRACE_LINE);
    EXPECT_TRUE(sent().empty());
    if (target >= 0) {
        EXPECT_EQ(tab_sockets[target].socket.state.load(), state);
    }
}

INSTANTIATE_TEST_SUITE_P(Descriptors, CloseNotOpen, ::testing::Values(0, 1, 7, -1));

}  // namespace
