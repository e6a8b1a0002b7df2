// Sending data from the active side: stop-and-wait with one-bit numbers, the
// 9-of-10 rule of the outcome window, replies that are not the awaited ACK, and
// the refusals.
#include <climits>

#include "active_peer.h"

namespace {

// The texts with a newline are matched up to the end of the line, so a longer line that merely
// starts alike does not count.
const char RESEND_LINE[] = "Pas de pdu recu, envoi d'un doublon\n";
const char RIGHT_ACK[] = "le bon Ack a été reçu\n";
const char ACCEPTED[] = "Perte acceptée\n";
const char REFUSED[] = "Perte non acceptée\n";
// Kept without a newline because socket_block and expected_socket_block add their own after a
// title.
const char AFTER_ACK_TITLE[] = "État du socket aprés la reception du ack";

class Send : public open_side {
protected:
    // The lambda owns its copy of the text because run_call works on a detached thread that can
    // outlive this function when the limit runs out. It is mutable so that data() yields a
    // writable pointer. A call that has not come back leaves the result at -2, so tests assert
    // returned before they read the result.
    call_outcome send(const std::string& text) {
        std::string copy = text;
        return run_call([this, copy]() mutable { return ixo_tcp_send(fd, copy.data(), static_cast<int>(copy.size())); });
    }
};

TEST_F(Send, LevelOneSendsOnceAndDoesNotWait) {
    version = 1;
    timeout = 2000000;  // a wait would show plainly
    // The mixed window and index 3 would show any recorded outcome: a 1 written to position 4
    // would keep the values, but the index would move to 4.
    set_window({1, 0, 1, 0, 1, 0, 1, 0, 1, 0}, 3);
    // Starting at 1 shows both that the PDU takes its number from the entry and that this level
    // leaves the number unflipped.
    entry().NoSeqLoc.store(1);

    call_outcome r = send("hello");
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.result, 5);
    EXPECT_LT(r.elapsed, 1s);
    settle();
    EXPECT_EQ(sent(), (std::vector<std::vector<uint8_t>>{data_pdu(1, "hello")}));
    EXPECT_EQ(entry().socket.state.load(), ESTABLISHED);
    EXPECT_EQ(entry().NoSeqLoc.load(), 1);
    EXPECT_EQ(window(), (std::vector<int>{1, 0, 1, 0, 1, 0, 1, 0, 1, 0}));
    EXPECT_EQ(entry().buffer.last_index, 3);
    std::string text = out();
    EXPECT_EQ(count_of(text, "Packet envoye\n"), 1u);
    EXPECT_EQ(count_of(text, TAA_START), 0u);
}

// The block after the ACK shows the new state and number but the window as it
// was before this send's 1 is recorded.
TEST_F(Send, RightAckFlipsTheNumberAndRecordsAOne) {
    // With last index 3 the next outcome goes to position 4, which holds a 0 here, so the recorded
    // 1 is visible in the values as well as in the index.
    set_window({0, 1, 1, 1, 0, 1, 1, 1, 1, 0}, 3);
    timeout = 200000;  // long enough to look at the socket while it waits
    server->send(ack_reply(0));

    std::string msg = "hello";
    auto start = test_clock::now();
    int result = -2;
    // run_call would block until the end, and this test must read the state during the wait. The
    // thread borrows msg and result by reference, so join has to come before result is read or
    // either goes out of scope.
    std::thread caller([&] { result = ixo_tcp_send(fd, msg.data(), 5); });
    // Well inside the cycle that follows the send.
    bool data_seen = server->peer.wait_for(1, 2s);
    // The datagram can arrive before the sender has moved on to its waiting state. 30 ms covers
    // that gap and stays far below the 200 ms cycle.
    std::this_thread::sleep_for(30ms);
    protocol_state during = entry().socket.state.load();
    caller.join();
    auto took = test_clock::now() - start;

    EXPECT_EQ(result, 5);
    EXPECT_TRUE(data_seen);
    EXPECT_EQ(during, WAITING);
    // An ACK does not shorten the cycle: the call lasts at least the full timeout.
    EXPECT_GE(took, std::chrono::microseconds(200000));
    EXPECT_EQ(sent(), (std::vector<std::vector<uint8_t>>{data_pdu(0, "hello")}));
    EXPECT_EQ(entry().socket.state.load(), ESTABLISHED);
    EXPECT_EQ(entry().NoSeqLoc.load(), 1);
    EXPECT_EQ(window(), (std::vector<int>{0, 1, 1, 1, 1, 1, 1, 1, 1, 0}));
    EXPECT_EQ(entry().buffer.last_index, 4);

    std::string text = out();
    EXPECT_EQ(count_of(text, TAA_START), 1u);
    EXPECT_TRUE(in_order(text, {"creation du pdu data:\n", "Payload Size: 5\nPayload Data: hello\n",
                                "envoi du pdu data vers l'adresse :\n", "etat du socket\n", "Packet envoye\n",
                                TAA_START, "pdu reçu :\n", RIGHT_ACK, AFTER_ACK_TITLE}));
    EXPECT_EQ(socket_block(text, "etat du socket"),
              expected_socket_block("etat du socket", 0, "ESTABLISHED", 0, 0, {0, 1, 1, 1, 0, 1, 1, 1, 1, 0}));
    EXPECT_EQ(socket_block(text, AFTER_ACK_TITLE),
              expected_socket_block(AFTER_ACK_TITLE, 0, "ESTABLISHED", 1, 0, {0, 1, 1, 1, 0, 1, 1, 1, 1, 0}));

    // The next message goes out with the other number and lands its 1 after the last.
    set_window({0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 9);
    server->send(ack_reply(1));
    call_outcome r = send("again");
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.result, 5);
    EXPECT_EQ(sent().back(), data_pdu(1, "again"));
    EXPECT_EQ(entry().NoSeqLoc.load(), 0);
    // Position 9 is the last, so the index wraps: (9 + 1) % 10 = 0.
    EXPECT_EQ(window(), (std::vector<int>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(entry().buffer.last_index, 0);
}

TEST_F(Send, LostAckMakesTheSamePduGoAgain) {
    // The reply is held until two datagrams have reached the server, so the first copy goes
    // unanswered and the second is acknowledged.
    server->reply_after(2, ack_reply(0));

    call_outcome r = send("hello");
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.result, 5);
    std::vector<datagram> got = server->received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].bytes, data_pdu(0, "hello"));
    // The copy must match byte for byte, number included, since the number is what lets a
    // stop-and-wait receiver tell a duplicate from new data.
    EXPECT_EQ(got[1].bytes, got[0].bytes);
    EXPECT_GE(got[1].at - r.start, T);
    // Both cycles run their whole length, the unanswered one and the one that brings the ACK. T is
    // cast to milliseconds because elapsed is counted in them.
    EXPECT_GE(r.elapsed, 2 * std::chrono::duration_cast<std::chrono::milliseconds>(T));
    EXPECT_EQ(entry().NoSeqLoc.load(), 1);
    // A fresh window refuses the loss; the later ACK records the 1.
    EXPECT_EQ(window(), (std::vector<int>{0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));

    std::string text = out();
    EXPECT_EQ(count_of(text, "creation du pdu data:"), 1u);  // a re-send prints no block
    EXPECT_EQ(count_of(text, ACCEPTED), 0u);
    EXPECT_TRUE(in_order(text, {"Packet envoye\n", TAA_START, REFUSED, RESEND_LINE, TAA_START, "pdu reçu :\n",
                                RIGHT_ACK}));
}

// One reply that arrives ahead of the right ACK, the line it must cause once, and the PDUs the
// layer sends back because of it.
struct other_reply {
    const char* name;
    std::vector<uint8_t> reply;
    const char* line;
    std::vector<std::vector<uint8_t>> also_sent;  // after the data PDU
};

// GoogleTest finds this overload by argument type and prints the case's name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const other_reply& c, std::ostream* os) { *os << c.name; }

class SendOtherReply : public Send, public ::testing::WithParamInterface<other_reply> {};

// Neither reply causes a re-send: the next cycle brings the right ACK.
TEST_P(SendOtherReply, IsPassedOverWithoutResending) {
    server->send(GetParam().reply);
    server->send(ack_reply(0));

    call_outcome r = send("hello");
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.result, 5);
    settle();
    std::vector<std::vector<uint8_t>> expected{data_pdu(0, "hello")};
    for (const auto& b : GetParam().also_sent) expected.push_back(b);
    EXPECT_EQ(sent(), expected);
    EXPECT_EQ(entry().NoSeqLoc.load(), 1);
    // The 1 lands at position 1, directly after the starting index 0, so the cycle spent on the
    // other reply recorded no outcome.
    EXPECT_EQ(window(), (std::vector<int>{0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));

    std::string text = out();
    // Two cycles for two replies: each cycle consumes one, and only the second ends the call.
    EXPECT_EQ(count_of(text, TAA_START), 2u);
    EXPECT_EQ(count_of(text, RESEND_LINE), 0u);
    EXPECT_EQ(count_of(text, GetParam().line), 1u);
    EXPECT_TRUE(in_order(text, {"pdu reçu :\n", GetParam().line, "pdu reçu :\n", RIGHT_ACK}));
}

// The awaited number is 0. The first and third cases acknowledge 1, and the data PDU has no ACK
// flag at all. The SYN ACK carries 9, so it is taken for a repeat and answered with an ACK of its
// own sequence number, 0x1F3.
INSTANTIATE_TEST_SUITE_P(
    Replies, SendOtherReply,
    ::testing::Values(
        other_reply{"AckOfTheOtherNumber", ack_reply(1), "mauvais pdu reçu\n", {}},
        other_reply{"DataPdu", pdu_bytes(SERVER_PROTO_PORT, CLIENT_PROTO_PORT, 0, ALL_ONES, 0, 0, 0, "x"),
                    "mauvais pdu reçu\n", {}},
        other_reply{"FinAckOfTheOtherNumber", fin_ack_reply(0, 1), "mauvais pdu reçu\n", {}},
        other_reply{"ResentSynAck", syn_ack_reply(0x1F3, 9), "PDU SYN ACK recu a nouveau (Doublon) \n",
                    {ack_pdu(0x1F3)}}),
    [](const ::testing::TestParamInfo<other_reply>& p) { return std::string(p.param.name); });

// The acknowledgment number is checked ahead of the SYN flag: with 0 this PDU ends the send, while
// the same PDU with 9 counts as a duplicate. No ACK goes back to it here.
TEST_F(Send, SynAckCarryingTheAwaitedNumberIsTheRightAck) {
    server->send(syn_ack_reply(0x1F3, 0));

    call_outcome r = send("hello");
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.result, 5);
    settle();
    EXPECT_EQ(sent(), (std::vector<std::vector<uint8_t>>{data_pdu(0, "hello")}));
    std::string text = out();
    EXPECT_EQ(count_of(text, RIGHT_ACK), 1u);
    EXPECT_EQ(count_of(text, "Doublon"), 0u);
    EXPECT_EQ(entry().NoSeqLoc.load(), 1);
}

// A starting window with the position last written, and the window expected once the send has
// returned, whichever way the loss was judged.
struct loss_case {
    const char* name;
    std::vector<int> window;
    int last_index;
    bool accepted;
    std::vector<int> window_after;
};

void PrintTo(const loss_case& c, std::ostream* os) { *os << c.name; }

class SendLoss : public Send, public ::testing::WithParamInterface<loss_case> {};

// One loss against a given window: accepted (one send, the 0 recorded, number kept)
// or refused (the PDU goes again and its ACK records the 1).
TEST_P(SendLoss, FollowsTheNineOfTenRule) {
    const loss_case& c = GetParam();
    set_window(c.window, c.last_index);
    // An accepted loss sends one datagram, so this rule never fires. If the loss is refused, the
    // second copy triggers it and the call can end.
    server->reply_after(2, ack_reply(0));

    call_outcome r = send("hello");
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.result, 5);
    settle();
    std::string text = out();
    EXPECT_EQ(entry().socket.state.load(), ESTABLISHED);
    EXPECT_EQ(window(), c.window_after);
    // One outcome per message in both branches: a refused loss writes nothing itself, and only the
    // ACK that follows moves the index.
    EXPECT_EQ(entry().buffer.last_index, (c.last_index + 1) % 10);
    if (c.accepted) {
        EXPECT_EQ(sent(), (std::vector<std::vector<uint8_t>>{data_pdu(0, "hello")}));
        EXPECT_EQ(entry().NoSeqLoc.load(), 0);
        EXPECT_EQ(count_of(text, ACCEPTED), 1u);
        EXPECT_EQ(count_of(text, REFUSED), 0u);
        EXPECT_EQ(count_of(text, RESEND_LINE), 0u);
    } else {
        EXPECT_EQ(sent(), (std::vector<std::vector<uint8_t>>{data_pdu(0, "hello"), data_pdu(0, "hello")}));
        EXPECT_EQ(entry().NoSeqLoc.load(), 1);
        EXPECT_EQ(count_of(text, ACCEPTED), 0u);
        EXPECT_TRUE(in_order(text, {REFUSED, RESEND_LINE, RIGHT_ACK}));
    }
}

// The ones are counted before the loss is recorded. OneZero has nine and is accepted, although its
// new 0 at position 7 leaves eight. TwoZeros has eight and is refused, although position 0, next
// to be written, already holds a 0. The two cases with index 9 also check the wrap to position 0.
INSTANTIATE_TEST_SUITE_P(
    Windows, SendLoss,
    ::testing::Values(loss_case{"TenZeros", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, false, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
                      loss_case{"TwoZeros", {0, 1, 1, 1, 1, 1, 0, 1, 1, 1}, 9, false, {1, 1, 1, 1, 1, 1, 0, 1, 1, 1}},
                      loss_case{"OneZero", {1, 1, 1, 1, 1, 0, 1, 1, 1, 1}, 6, true, {1, 1, 1, 1, 1, 0, 1, 0, 1, 1}},
                      loss_case{"TenOnes", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 9, true, {0, 1, 1, 1, 1, 1, 1, 1, 1, 1}}),
    [](const ::testing::TestParamInfo<loss_case>& p) { return std::string(p.param.name); });

// The window starts as ten zeros with index 0, so nine ACKs fill positions 1 to 9 and leave one 0
// at position 0. Nine ones are just enough for the next loss to be accepted.
TEST_F(Send, NineAcksSinceConnectingThenALossIsAcceptedAtPositionZero) {
    for (int i = 0; i < 9; i++) {
        // Numbers alternate from 0, so send i awaits i % 2. The ninth send (i = 8) uses 0 and
        // leaves the number at 1.
        server->send(ack_reply(static_cast<uint32_t>(i % 2)));
        call_outcome r = send("m" + std::to_string(i));
        ASSERT_TRUE(r.returned) << "send " << i;
        ASSERT_EQ(r.result, 2) << "send " << i;
    }
    EXPECT_EQ(window(), (std::vector<int>{0, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(entry().NoSeqLoc.load(), 1);

    // No reply is scripted for this message, so its only cycle runs out.
    call_outcome r = send("lost");
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.result, 4);  // what the last send of the PDU returned
    settle();
    std::vector<std::vector<uint8_t>> got = sent();
    ASSERT_EQ(got.size(), 10u);
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(got[static_cast<size_t>(i)], data_pdu(static_cast<uint32_t>(i % 2), "m" + std::to_string(i)));
    EXPECT_EQ(got[9], data_pdu(1, "lost"));
    EXPECT_EQ(window(), (std::vector<int>{0, 1, 1, 1, 1, 1, 1, 1, 1, 1}));  // its 0 at position 0
    // Position 0 already held a 0, so the values look unchanged. The index going from 9 to 0 is
    // what proves that the loss was recorded.
    EXPECT_EQ(entry().buffer.last_index, 0);
    EXPECT_EQ(entry().NoSeqLoc.load(), 1);
    EXPECT_EQ(entry().socket.state.load(), ESTABLISHED);
    std::string text = out();
    EXPECT_EQ(count_of(text, ACCEPTED), 1u);
    EXPECT_EQ(count_of(text, REFUSED), 0u);
}

TEST_F(Send, TwoLossesOnAWindowOfOnesAreAcceptedAndAThirdIsNot) {
    set_window({1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 0);
    // The datagrams are a, b, c and c again. Waiting for the fourth leaves the first three
    // unanswered.
    server->reply_after(4, ack_reply(0));

    for (const char* m : {"a", "b"}) {
        call_outcome r = send(m);
        ASSERT_TRUE(r.returned) << m;
        EXPECT_EQ(r.result, 1) << m;
    }
    EXPECT_EQ(window(), (std::vector<int>{1, 0, 0, 1, 1, 1, 1, 1, 1, 1}));
    call_outcome r = send("c");
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.result, 1);
    settle();
    // Accepted losses keep the number, so all go out as 0.
    EXPECT_EQ(sent(), (std::vector<std::vector<uint8_t>>{data_pdu(0, "a"), data_pdu(0, "b"), data_pdu(0, "c"),
                                                           data_pdu(0, "c")}));
    // The losses of a and b put zeros at positions 1 and 2, leaving eight ones, so the loss of c
    // is refused. Its later ACK writes a 1 over the 1 at position 3, which only the index shows.
    EXPECT_EQ(window(), (std::vector<int>{1, 0, 0, 1, 1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(entry().buffer.last_index, 3);
    std::string text = out();
    EXPECT_EQ(count_of(text, ACCEPTED), 2u);
    EXPECT_EQ(count_of(text, REFUSED), 1u);
    EXPECT_TRUE(in_order(text, {ACCEPTED, ACCEPTED, REFUSED, RESEND_LINE, RIGHT_ACK}));
}

TEST_F(Send, LargestPayloadFitsOneDatagram) {
    server->send(ack_reply(0));
    // 65492 payload bytes plus the 15-byte header make 65507, the most a UDP datagram can carry
    // over IPv4 (65535 - 20 - 8).
    call_outcome r = send(std::string(65492, 'z'));
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.result, 65492);
    ASSERT_TRUE(server->peer.wait_for(1, 2s));
    EXPECT_EQ(sent().at(0).size(), 65507u);
}

TEST_F(Send, EmptyMessageIsAHeaderOnly) {
    server->send(ack_reply(0));
    call_outcome r = send("");
    ASSERT_TRUE(r.returned);
    // The result counts payload bytes without the header, so 0 is a success here; refusals give
    // -1.
    EXPECT_EQ(r.result, 0);
    settle();
    EXPECT_EQ(sent(), (std::vector<std::vector<uint8_t>>{data_pdu(0, "")}));
}

enum class not_open { bound_only, created_only, never_handed_out, closed };

// Serves both the failure messages and the test names, so each text must be unique and free of
// spaces, as GoogleTest demands of parameter names.
const char* name_of(not_open n) {
    switch (n) {
        case not_open::bound_only: return "BoundOnly";
        case not_open::created_only: return "CreatedOnly";
        case not_open::never_handed_out: return "NeverHandedOut";
        case not_open::closed: return "Closed";
    }
    return "";
}

void PrintTo(not_open n, std::ostream* os) { *os << name_of(n); }

class SendNotOpen : public Send, public ::testing::WithParamInterface<not_open> {};

TEST_P(SendNotOpen, IsRefusedWithItsLineAndNothingSent) {
    int target = fd;
    switch (GetParam()) {
        case not_open::bound_only:
            // Stores the state that a bind leaves behind, undoing the connect for this check
            // alone.
            entry().socket.state.store(WAITING);
            break;
        case not_open::created_only:
            // The fixture already holds descriptor 0, so this call yields 1, an entry that is
            // never bound.
            target = ixo_tcp_socket(CLIENT);
            ASSERT_EQ(target, 1);
            break;
        case not_open::never_handed_out:
            // Inside the table, yet no call has returned it.
            target = 500;
            break;
        case not_open::closed: {
            server->send(fin_ack_reply(0, 0));
            call_outcome c = run_call([this] { return ixo_tcp_close(fd); });
            ASSERT_TRUE(c.returned);
            ASSERT_EQ(c.result, 0);
            ASSERT_EQ(entry().socket.state.load(), CLOSED);
            // Lets the PDUs of the close arrive first, so that they are counted in before and not
            // taken for output of the refused send.
            settle();
            break;
        }
    }
    const enhanced_socket& e = tab_sockets[target];
    protocol_state state = e.socket.state.load();
    int8_t seq = e.NoSeqLoc.load();
    size_t before = sent().size();
    // Drops what the preparation printed, because the output is compared whole with the single
    // refusal line.
    restart_capture();

    std::string msg = "hello";
    call_outcome r = run_call([&] { return ixo_tcp_send(target, msg.data(), 5); });
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.result, -1);
    settle();
    EXPECT_EQ(sent().size(), before);
    EXPECT_EQ(out(), "le client n\u2019est pas connect\u00e9 \n");
    EXPECT_EQ(e.socket.state.load(), state);
    EXPECT_EQ(e.NoSeqLoc.load(), seq);
}

INSTANTIATE_TEST_SUITE_P(States, SendNotOpen,
                         ::testing::Values(not_open::bound_only, not_open::created_only, not_open::never_handed_out,
                                           not_open::closed),
                         [](const ::testing::TestParamInfo<not_open>& p) { return std::string(name_of(p.param)); });

struct bad_call {
    const char* name;
    int socket;
    int size;
};

void PrintTo(const bad_call& c, std::ostream* os) { *os << c.name; }

class SendBadArguments : public Send, public ::testing::WithParamInterface<bad_call> {};

// Refused before anything is looked at: no line, no PDU, no change.
TEST_P(SendBadArguments, AreRefusedSilently) {
    std::string msg(70000, 'q');  // room even for a size wrongly let through
    call_outcome r = run_call([&] { return ixo_tcp_send(GetParam().socket, msg.data(), GetParam().size); });
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.result, -1);
    settle();
    EXPECT_TRUE(sent().empty());
    // Even the "not connected" line is absent, which separates these refusals from those of a
    // socket that is not open.
    EXPECT_EQ(out(), "");
    EXPECT_EQ(entry().socket.state.load(), ESTABLISHED);
    EXPECT_EQ(entry().NoSeqLoc.load(), 0);
    EXPECT_EQ(window(), std::vector<int>(10, 0));
}

// Each case has one fault: bad descriptors come with a valid size of 5, bad sizes with the open
// descriptor 0. 65493 is one byte over the limit, as 65493 + 15 = 65508.
INSTANTIATE_TEST_SUITE_P(Arguments, SendBadArguments,
                         ::testing::Values(bad_call{"NegativeDescriptor", -1, 5}, bad_call{"Descriptor1024", 1024, 5},
                                           bad_call{"DescriptorIntMax", INT_MAX, 5},
                                           bad_call{"NegativeSize", 0, -1}, bad_call{"SizeIntMin", 0, INT_MIN},
                                           bad_call{"SizeOneTooLarge", 0, 65493}),
                         [](const ::testing::TestParamInfo<bad_call>& p) { return std::string(p.param.name); });

}  // namespace
