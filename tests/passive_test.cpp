// The passive side driven by a raw UDP peer: the process is set up in server mode,
// its socket 0 is bound to protocol port 1234, and the peer (UDP 13488) plays the
// client, whose protocol port is 4321.
#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/ixotcp_core.h"
#include "counter_delta.h"
#include "ixotcp_engine.h"
#include "ixotcp_tools.h"
#include "stderr_failures.h"
#include "udp_peer.h"
#include "wait_until.h"

using namespace std::chrono_literals;

namespace {

const uint16_t OWN = 1234;
const uint16_t PEER = 4321;
const uint32_t ONES = 4294967295u;
const std::string RULE34 = "----------------------------------\n";
const std::string REJECTED = "PDU inattendu reçu, PDU rejeté\n";
const std::string END_LINE = "!Destruction du TESA!";
const std::string WINDOW0 =
    "Buffer: --------------- \n"
    " 0 ; 0 ; 0 ; 0 ; 0 ; 0 ; 0 ; 0 ; 0 ; 0 ;\n"
    "-----------------\n";

char own_ip[] = "127.0.0.1";

std::vector<uint8_t> syn(uint32_t seq = 0) { return pdu_bytes(PEER, OWN, seq, ONES, 1, 0, 0); }
std::vector<uint8_t> ack(uint32_t ack_num = 0) { return pdu_bytes(PEER, OWN, ONES, ack_num, 0, 1, 0); }
std::vector<uint8_t> fin(uint32_t seq = 0) { return pdu_bytes(PEER, OWN, seq, ONES, 0, 0, 1); }
std::vector<uint8_t> data(uint32_t seq, const std::string& text) {
    return pdu_bytes(PEER, OWN, seq, ONES, 0, 0, 0, text);
}
std::vector<uint8_t> syn_ack_bytes(uint32_t ack_num) { return pdu_bytes(OWN, PEER, 0, ack_num, 1, 1, 0); }
std::vector<uint8_t> ack_bytes(uint32_t ack_num) { return pdu_bytes(OWN, PEER, ONES, ack_num, 0, 1, 0); }

long long ms_between(const datagram& a, const datagram& b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b.at - a.at).count();
}

std::string socket_block(const char* state, const char* own_ip_text, int own_port, const char* peer_ip_text,
                         int peer_port, long long loc, long long dist, bool window = true) {
    return RULE34 + "l'état du socket\nSocket File Descriptor: 0\nSocket Protocol State: " + state +
           "\nSocket Address IP: " + own_ip_text + "\nSocket Address Port: " + std::to_string(own_port) +
           "\nRemote Address IP: " + peer_ip_text + "\nRemote Address Port: " + std::to_string(peer_port) +
           "\nLocal Sequence Number: " + std::to_string(loc) + "\nRemote Sequence Number: " + std::to_string(dist) +
           "\n" + (window ? WINDOW0 : "") + "\n" + RULE34;
}

class Passive : public ::testing::Test {
protected:
    // Settings chosen by a test must be in place before the set-up.
    void start(int8_t level = 4, int8_t trace = 1, int period_us = 50000) {
        version = level;
        debug = trace;
        timeout = period_us;
        ASSERT_EQ(ixo_tcp_socket(SERVER), 0);
        ASSERT_EQ(ixo_tcp_bind(0, {own_ip, 10, OWN}), 0);
        ASSERT_TRUE(out.wait_for("je vais recv\n", 2s));
    }

    int period_ms() const { return timeout / 1000; }
    protocol_state state() const { return tab_sockets[0].socket.state.load(); }
    int8_t dist() const { return tab_sockets[0].NoSeqDist.load(); }

    void send(const std::vector<uint8_t>& bytes) {
        sent_++;
        peer.send(bytes);
    }
    // The reception thread prints "je vais recv" once more after each datagram it handled.
    bool wait_handled() {
        return wait_until([this] { return count_of(out.text(), "je vais recv\n") >= sent_ + 1; }, 3s);
    }
    void send_handled(const std::vector<uint8_t>& bytes) {
        send(bytes);
        ASSERT_TRUE(wait_handled());
    }
    bool wait_lines(const std::string& line, size_t n) {
        return wait_until([&] { return count_of(out.text(), line) >= n; }, 3s);
    }
    // Everything the peer got since its record was last cleared, once nothing more
    // can come: no resender is left, and a marker the process sends now from its
    // one socket has arrived, so whatever it sent before is in too (one socket,
    // one queue). The record is then cleared, the marker with it.
    std::vector<std::vector<uint8_t>> sent_before_marker() {
        EXPECT_EQ(resenders_alive(), 0);
        std::string text = "marker";
        ixo_tcp_pdu marker{{9999, 9999, 0, 0, 0, 0, 0}, {text.data(), static_cast<int>(text.size())}};
        EXPECT_EQ(IP_send(marker, {}), 6);
        const std::vector<uint8_t> bytes = pdu_bytes(9999, 9999, 0, 0, 0, 0, 0, text);
        std::vector<std::vector<uint8_t>> before;
        bool seen = wait_until(
            [&] {
                before.clear();
                for (const datagram& d : peer.received()) {
                    if (d.bytes == bytes) return true;
                    before.push_back(d.bytes);
                }
                return false;
            },
            3s);
        EXPECT_TRUE(seen) << "the marker never came";
        peer.clear();
        return before;
    }
    // Lets a few periods pass and returns how many more datagrams arrived meanwhile.
    size_t arrivals_over_periods(int periods) {
        size_t before = peer.count();
        std::this_thread::sleep_for(std::chrono::milliseconds(periods * period_ms()));
        return peer.count() - before;
    }

    // ixo_tcp_recv on socket 0 with a time limit, so that a missing message fails
    // the test instead of blocking it; the bytes after the message must stay untouched.
    std::string recv_message(int room = 5000) {
        auto area = std::make_shared<std::vector<char>>(static_cast<size_t>(room) + 1, '#');
        background_call reader([area, room] { return ixo_tcp_recv(0, area->data(), room); });
        if (!reader.wait(2s)) {
            ADD_FAILURE() << "no message to receive";
            return "<none>";
        }
        int n = reader.result();
        if (n < 0) {
            ADD_FAILURE() << "ixo_tcp_recv returned " << n;
            return "<failed>";
        }
        EXPECT_EQ((*area)[static_cast<size_t>(n)], '#');
        return std::string(area->data(), static_cast<size_t>(n));
    }

    bool accept_block_printed() {
        std::string text = out.text();
        size_t title = text.find("état du socket en attendant l'établissement de connection\n");
        return title != std::string::npos && text.find("\n\n----------------------------------\n", title) != std::string::npos;
    }

    // Returns once accept waits for a SYN (level 4) or has returned (lower levels).
    void start_accept() {
        accept_ = std::make_unique<background_call>([this] { return ixo_tcp_accept(0, &accept_addr); });
        if (version >= 4) {
            ASSERT_TRUE(wait_until([this] { return state() == ACCEPTING; }, 2s));
            // accept prints its block after it sets the state: let it finish first.
            if (debug) {
                ASSERT_TRUE(wait_until([this] { return accept_block_printed(); }, 2s));
            }
        } else
            ASSERT_TRUE(accept_->wait(2s));
    }

    // A whole handshake: afterwards the socket is ESTABLISHED, its resender gone and the peer's record empty.
    void handshake(uint32_t syn_seq = 0) {
        start_accept();
        send_handled(syn(syn_seq));
        ASSERT_TRUE(peer.wait_for(2, 2s));
        send_handled(ack());
        ASSERT_TRUE(accept_->wait(2s));
        ASSERT_EQ(accept_->result(), 0);
        ASSERT_TRUE(wait_until([] { return resenders_alive() == 0; }, 2s));
        // Only SYN-ACKs, all of them in before the record is cleared.
        uint32_t acked = static_cast<uint32_t>(static_cast<int8_t>(syn_seq & 0xFF));  // the low byte, sign-widened
        for (const auto& d : sent_before_marker()) ASSERT_EQ(d, syn_ack_bytes(acked));
    }

    stdout_capture out;
    udp_peer peer{udp_peer::client_port(), udp_peer::server_port()};
    ixo_tcp_sock_addr accept_addr{"untouched", 10, 77};  // accept neither reads nor fills it
    std::unique_ptr<background_call> accept_;
    size_t sent_ = 0;
};

// ---- handshake ----

TEST_F(Passive, SynAckGoesOutTwiceAtOnceThenOncePerTimeoutUntilTheAckWakesAccept) {
    start(4, 1, 100000);
    start_accept();
    send_handled(syn());
    EXPECT_EQ(state(), SYN_RECEIVED);
    EXPECT_STREQ(tab_sockets[0].dist_addr.ip_addr, "localhost");
    EXPECT_EQ(tab_sockets[0].dist_addr.port, PEER);

    ASSERT_TRUE(peer.wait_for(4, 3s));
    std::vector<datagram> got = peer.received();
    for (const datagram& d : got) EXPECT_EQ(d.bytes, syn_ack_bytes(0));
    EXPECT_LT(ms_between(got[0], got[1]), 50);  // the second send follows at once
    EXPECT_GE(ms_between(got[1], got[2]), 70);  // then one per 100 ms period
    EXPECT_GE(ms_between(got[2], got[3]), 70);
    // Not faster than one per period: within 350 ms of the first, at most 2 + 3.
    std::this_thread::sleep_until(got[0].at + 350ms);
    EXPECT_LE(peer.count(), 5u);
    EXPECT_FALSE(accept_->done());

    send_handled(ack());
    ASSERT_TRUE(accept_->wait(2s));
    EXPECT_EQ(accept_->result(), 0);
    EXPECT_EQ(state(), ESTABLISHED);
    ASSERT_TRUE(out.wait_for(END_LINE, 2s));
    EXPECT_TRUE(wait_until([] { return resenders_alive() == 0; }, 2s));
    for (const auto& d : sent_before_marker()) EXPECT_EQ(d, syn_ack_bytes(0));

    std::string text = out.text();
    EXPECT_EQ(count_of(text, "[IXO-TCP] Appel de la fonction: process_syn_pdu\n"), 1u);
    EXPECT_EQ(count_of(text, "début du TESA : thread d'envoi de SYN ACK'\n"), 1u);
    EXPECT_GE(count_of(text, "TESA: je renvoie le Syn ack\n"), 3u);
    EXPECT_EQ(count_of(text, "PDU ACK recu \n"), 1u);
    EXPECT_EQ(count_of(text, "Connexion établie\n"), 1u);
    EXPECT_LT(text.find("état du socket en attendant l'établissement de connection\n"), text.find("process_syn_pdu"));
    size_t after = text.find("État du socket aprés la connection :\n");
    ASSERT_NE(after, std::string::npos);
    EXPECT_EQ(text.find("Socket Protocol State: ESTABLISHED\n", after), text.find("Socket Protocol State: ", after));
    EXPECT_LT(after, text.find("Connexion établie\n"));
    EXPECT_STREQ(accept_addr.ip_addr, "untouched");
    EXPECT_EQ(accept_addr.port, 77);
    // The SYN ran through the main tests too and was reported with the socket already SYN_RECEIVED.
    EXPECT_EQ(count_of(text, REJECTED), 1u);
    EXPECT_NE(text.find("Socket Protocol State: SYN_RECEIVED\n", text.find(REJECTED)), std::string::npos);
    EXPECT_EQ(count_of(text, END_LINE), 1u);
}

TEST_F(Passive, SynAckCarriesTheLowByteOfTheSynSequenceWidenedWithItsSign) {
    start();
    struct seq_case {
        uint32_t syn_seq;
        int8_t dist;
        uint32_t ack_num;
    };
    const seq_case cases[] = {{0, 0, 0}, {0x101, 1, 1}, {0xFF, -1, ONES}, {0x100, 0, 0}, {0x80, -128, 0xFFFFFF80u}};
    for (const seq_case& c : cases) {
        SCOPED_TRACE(c.syn_seq);
        tab_sockets[0].NoSeqLoc.store(1);  // the handler sets it back to 0
        start_accept();  // a new accept on the same socket waits for a new handshake
        send_handled(syn(c.syn_seq));
        EXPECT_EQ(dist(), c.dist);
        EXPECT_EQ(tab_sockets[0].NoSeqLoc.load(), 0);
        ASSERT_TRUE(peer.wait_for(2, 2s));
        for (const datagram& d : peer.received()) EXPECT_EQ(d.bytes, syn_ack_bytes(c.ack_num));
        send_handled(ack());
        ASSERT_TRUE(accept_->wait(2s));
        ASSERT_TRUE(wait_until([] { return resenders_alive() == 0; }, 2s));
        for (const auto& d : sent_before_marker()) EXPECT_EQ(d, syn_ack_bytes(c.ack_num));
    }
}

TEST_F(Passive, DuplicateSynIsReportedAndChangesNothing) {
    start();
    start_accept();
    send_handled(syn(0));
    send_handled(syn(1));
    EXPECT_EQ(state(), SYN_RECEIVED);
    EXPECT_EQ(dist(), 0);
    std::string text = out.text();
    size_t dup = text.find("Doublon PDU SYN recu\n");
    ASSERT_NE(dup, std::string::npos);
    EXPECT_NE(text.find(REJECTED, dup), std::string::npos);
    EXPECT_EQ(count_of(text, REJECTED), 2u);
    EXPECT_EQ(count_of(text, "[IXO-TCP] Appel de la fonction: process_syn_pdu\n"), 1u);
    EXPECT_EQ(resenders_alive(), 1);
    ASSERT_TRUE(peer.wait_for(3, 2s));
    for (const datagram& d : peer.received()) EXPECT_EQ(d.bytes, syn_ack_bytes(0));
}

TEST_F(Passive, SynCarryingAckEstablishesAtOnce) {
    start();
    start_accept();
    send_handled(pdu_bytes(PEER, OWN, 0, ONES, 1, 1, 0));
    ASSERT_TRUE(accept_->wait(2s));
    EXPECT_EQ(state(), ESTABLISHED);
    EXPECT_TRUE(out.wait_for(END_LINE, 2s));
    std::string text = out.text();
    EXPECT_EQ(count_of(text, "PDU ACK recu \n"), 1u);
    EXPECT_EQ(count_of(text, REJECTED), 0u);
    ASSERT_TRUE(peer.wait_for(1, 2s));  // the SYN-ACK reaches the peer on its own thread
    EXPECT_EQ(peer.received()[0].bytes, syn_ack_bytes(0));
}

// At debug 0 the resender is silent but for its end line, which has no newline.
TEST_F(Passive, QuietResenderStillPrintsItsEndLineWithoutANewline) {
    start(4, 0);
    handshake();
    send_handled(pdu_bytes(PEER, 999, 0, 0, 0, 0, 0));  // anything that prints after the end line
    std::string text = out.text();
    EXPECT_EQ(count_of(text, "TESA"), 1u);
    size_t at = text.find(END_LINE);
    ASSERT_NE(at, std::string::npos);
    ASSERT_GT(text.size(), at + END_LINE.size());
    EXPECT_NE(text[at + END_LINE.size()], '\n');
}

// The engine observer runs on the reception thread inside establish, before accept
// can wake: there it feeds the FIN and the last ACK, as a loaded machine may let
// a fast peer's whole exchange run before the accepting thread is scheduled.
std::atomic<bool> closing_fed{false};

void close_before_accept_wakes(const ixo_engine_record* r) {
    if (r->event != IXO_ENGINE_STATE || r->to != ESTABLISHED || closing_fed.exchange(true)) return;
    process_received_PDU(ixo_tcp_pdu{{PEER, OWN, 0, ONES, 0, 0, 1}, {nullptr, 0}}, tab_sockets[0].dist_addr);
    process_received_PDU(ixo_tcp_pdu{{PEER, OWN, ONES, 0, 0, 1, 0}, {nullptr, 0}}, tab_sockets[0].dist_addr);
}

class PassiveClosedEarly : public Passive, public ::testing::WithParamInterface<int> {};

TEST_P(PassiveClosedEarly, AcceptReturnsForAConnectionClosedBeforeItWoke) {
    start(static_cast<int8_t>(GetParam()), 0, 50000);
    ixo_engine_set_observer(close_before_accept_wakes);
    start_accept();
    send_handled(syn());
    send_handled(ack());
    ASSERT_EQ(state(), CLOSED);
    bool returned = accept_->wait(2s);
    ixo_engine_set_observer(nullptr);
    ASSERT_TRUE(returned) << "accept still waits for a connection that came and went";
    EXPECT_EQ(accept_->result(), 0);
}

INSTANTIATE_TEST_SUITE_P(Levels, PassiveClosedEarly, ::testing::Values(4, 6));

// ---- data ----

TEST_F(Passive, DataInSequenceIsAckedAndQueuedOnceAndDuplicatesOnlyAcked) {
    start();
    handshake();
    struct step {
        uint8_t syn;
        uint16_t source;
        uint32_t seq;
        std::string text;
        int8_t dist_after;
        bool queued;
    };
    const step steps[] = {
        {0, PEER, 0, "hello", 1, true},   {0, PEER, 0, "hello", 1, false},  // the first ACK was lost
        {0, PEER, 1, "world", 0, true},   {0, PEER, 1, "world!", 0, false},
        {0, 5555, 0, "third", 1, true},   {0, PEER, 7, "seven", 1, false},  // any other number is a duplicate
        {1, PEER, 1, "as data", 0, true},  // a SYN on an open connection is handled as data
    };
    std::vector<std::string> queued;
    size_t fresh = 0, dups = 0;
    for (const step& s : steps) {
        size_t before = peer.count();
        send_handled(pdu_bytes(s.source, OWN, s.seq, ONES, s.syn, 0, 0, s.text));
        ASSERT_TRUE(peer.wait_for(before + 1, 2s));
        // The ACK goes to the connection's peer port, whoever sent the data.
        EXPECT_EQ(peer.received().back().bytes, ack_bytes(s.seq)) << s.text;
        EXPECT_EQ(dist(), s.dist_after) << s.text;
        if (s.queued) {
            queued.push_back(s.text);
            fresh++;
        } else {
            dups++;
        }
    }
    EXPECT_EQ(peer.count(), std::size(steps));
    std::string text = out.text();
    EXPECT_EQ(count_of(text, "PDU data recu \n"), fresh);
    EXPECT_EQ(count_of(text, "PDU data recu (Doublon)\n"), dups);
    EXPECT_EQ(count_of(text, "recreation du pdu ACK:\n"), dups);
    EXPECT_EQ(count_of(text, "renvoi du pdu ACK vers l'adresse :\n"), dups);
    EXPECT_EQ(count_of(text, "\ncreation du pdu ACK:\n"), fresh);

    char end_mark[] = "end";
    app_buffer_put({end_mark, 3});
    for (const std::string& q : queued) EXPECT_EQ(recv_message(), q);
    EXPECT_EQ(recv_message(), "end");
}

TEST_F(Passive, DataAckBlocksShowTheAckAndTheSendersAddress) {
    start();
    handshake();
    size_t from = out.text().size();
    send_handled(data(0, "x"));
    std::string text = out.text().substr(from);
    const std::string expected_ack =
        "------------------------------------------\n"
        "creation du pdu ACK:\n"
        "ACK Flag: 1\nFIN Flag: 0\nSYN Flag: 0\n"
        "Source Port: 1234\nDestination Port: 4321\n"
        "Sequence Number: 4294967295\nAcknowledgment Number: 0\n"
        "Payload Size: 0\nPayload Data is NULL\n" +
        RULE34 + RULE34 + "envoi du pdu ACK vers l'adresse :\nIP Address: localhost\nPort: 4321\n" + RULE34;
    EXPECT_NE(text.find("PDU data recu \n" + expected_ack), std::string::npos) << text;
}

// A datagram longer than the reception thread's room keeps its first 1485 payload bytes.
TEST_F(Passive, ReceptionThreadCutsPayloadsTo1485Bytes) {
    start();
    handshake();
    const size_t sizes[] = {1484, 1485, 1486, 4000};
    uint32_t seq = 0;
    for (size_t size : sizes) {
        std::string text(size, '\0');
        for (size_t i = 0; i < size; i++) text[i] = static_cast<char>('a' + i % 23);
        send_handled(data(seq, text));
        seq ^= 1;
        size_t kept = size < 1485 ? size : 1485;
        EXPECT_EQ(recv_message(), text.substr(0, kept)) << size;
        EXPECT_NE(out.text().find("Payload Size: " + std::to_string(kept) + "\n"), std::string::npos);
    }
    EXPECT_EQ(count_of(out.text(), "PDU data recu \n"), 4u);
}

// ---- release ----

TEST_F(Passive, FinIsAnsweredWithTheCurrentNumbersUntilTheFinalAckEndsTheResender) {
    start(4, 1, 100000);
    handshake();
    send_handled(data(0, "one"));
    ASSERT_TRUE(peer.wait_for(1, 2s));
    tab_sockets[0].NoSeqLoc.store(1);  // the FIN-ACK carries whatever the connection holds now
    peer.clear();

    send_handled(fin(9));
    EXPECT_EQ(state(), CLOSING);
    ASSERT_TRUE(peer.wait_for(4, 2s));
    std::vector<datagram> got = peer.received();
    for (const datagram& d : got) EXPECT_EQ(d.bytes, pdu_bytes(OWN, PEER, 1, 1, 0, 1, 1));
    EXPECT_LT(ms_between(got[0], got[1]), 50);
    EXPECT_GE(ms_between(got[1], got[2]), 70);
    EXPECT_GE(ms_between(got[2], got[3]), 70);
    std::this_thread::sleep_until(got[0].at + 350ms);
    EXPECT_LE(peer.count(), 5u);  // 2 at once, then at 100, 200 and 300 ms at the most

    send_handled(fin(9));
    std::string text = out.text();
    EXPECT_EQ(count_of(text, "Doublon PDU FIN recu\n"), 1u);
    EXPECT_EQ(count_of(text, "[IXO-TCP] Appel de la fonction: process_fin_pdu\n"), 1u);
    EXPECT_EQ(count_of(text, "début du TESA : thread d'envoi de FIN ACK'\n"), 1u);
    EXPECT_EQ(resenders_alive(), 1);

    send_handled(ack(1));
    EXPECT_EQ(state(), CLOSED);
    EXPECT_EQ(count_of(out.text(), "PDU ACK recu \n"), 2u);  // the handshake's and this one
    ASSERT_TRUE(wait_lines(END_LINE, 2));
    EXPECT_TRUE(wait_until([] { return resenders_alive() == 0; }, 2s));
    for (const auto& d : sent_before_marker()) EXPECT_EQ(d, pdu_bytes(OWN, PEER, 1, 1, 0, 1, 1));

    // A closed socket rejects whatever comes next, a new SYN too: one connection per run.
    size_t rejected = count_of(out.text(), REJECTED);
    send_handled(data(1, "late"));
    send_handled(fin(0));
    send_handled(ack(1));
    send_handled(syn());
    EXPECT_EQ(count_of(out.text(), REJECTED), rejected + 4);
    EXPECT_EQ(count_of(out.text(), "[IXO-TCP] Appel de la fonction: process_syn_pdu\n"), 1u);  // the handshake's
    EXPECT_EQ(state(), CLOSED);
    EXPECT_TRUE(sent_before_marker().empty());
}

TEST_F(Passive, FinAckIsResentForAsLongAsNoFinalAckComes) {
    start();
    handshake();
    send_handled(fin());
    ASSERT_TRUE(peer.wait_for(2, 2s));
    // Over 10 periods: about 10 more; at least a few even on a loaded machine, never more than 11.
    size_t more = arrivals_over_periods(10);
    EXPECT_GE(more, 5u);
    EXPECT_LE(more, 11u);
    EXPECT_EQ(state(), CLOSING);
    EXPECT_EQ(peer.received().back().bytes, pdu_bytes(OWN, PEER, 0, 0, 0, 1, 1));
}

// ---- rejected PDUs ----

TEST_F(Passive, UnexpectedAckOnAnOpenConnectionIsRejectedWithTheSocketBlock) {
    start();
    handshake();
    size_t from = out.text().size();
    send_handled(ack(0));
    std::string text = out.text().substr(from);
    EXPECT_NE(text.find(REJECTED + socket_block("ESTABLISHED", "127.0.0.1", OWN, "localhost", PEER, 0, 0) +
                        "je vais recv\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(state(), ESTABLISHED);
    EXPECT_TRUE(sent_before_marker().empty());
}

TEST_F(Passive, PdusThatFitNoBranchAreRejectedAndChangeNothing) {
    start();
    struct case_t {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    // Bound but not accepting: even a SYN is rejected and nothing is sent.
    const case_t waiting[] = {{"syn", syn()}, {"ack", ack()}, {"fin", fin()}, {"data", data(0, "d")}};
    for (const case_t& c : waiting) send_handled(c.bytes);
    EXPECT_EQ(count_of(out.text(), REJECTED), 4u);
    EXPECT_EQ(count_of(out.text(), "Socket Protocol State: WAITING\n"), 5u);  // bind's block and 4 rejections
    EXPECT_EQ(state(), WAITING);
    EXPECT_TRUE(sent_before_marker().empty());

    // Handshake half done: data and FIN are rejected, only SYN-ACKs go out.
    start_accept();
    send_handled(syn());
    const case_t half_open[] = {{"data", data(0, "d")}, {"fin", fin()}};
    for (const case_t& c : half_open) send_handled(c.bytes);
    EXPECT_EQ(count_of(out.text(), REJECTED), 4u + 1u + 2u);  // the SYN itself is reported too
    EXPECT_EQ(state(), SYN_RECEIVED);
    for (const datagram& d : peer.received()) EXPECT_EQ(d.bytes, syn_ack_bytes(0));
    send_handled(ack());
    ASSERT_TRUE(accept_->wait(2s));
    ASSERT_TRUE(wait_until([] { return resenders_alive() == 0; }, 2s));

    // Releasing: SYN and data are rejected, only FIN-ACKs go out, nothing is queued.
    send_handled(fin());
    peer.clear();
    const case_t closing[] = {{"syn", syn()}, {"data", data(0, "d")}, {"data", data(1, "d")}};
    for (const case_t& c : closing) send_handled(c.bytes);
    EXPECT_EQ(count_of(out.text(), REJECTED), 7u + 3u);
    EXPECT_EQ(state(), CLOSING);
    EXPECT_EQ(count_of(out.text(), "PDU data recu"), 0u);
    for (const datagram& d : peer.received()) EXPECT_EQ(d.bytes, pdu_bytes(OWN, PEER, 0, 0, 0, 1, 1));
}

TEST_F(Passive, PduForAnUnknownPortIsRejectedWithABlankEntry) {
    start();
    size_t from = out.text().size();
    send_handled(pdu_bytes(PEER, 999, 5, 6, 1, 0, 0, "zz"));
    std::string text = out.text().substr(from);
    const std::string expected =
        "debug : 169\nj'ai recv\n"
        "------------------------------------------\n"
        "pdu reçu\n"
        "ACK Flag: 0\nFIN Flag: 0\nSYN Flag: 1\n"
        "Source Port: 4321\nDestination Port: 999\n"
        "Sequence Number: 5\nAcknowledgment Number: 6\n"
        "Payload Size: 2\nPayload Data: zz\n" +
        RULE34 + "socket non trouvé\n" + REJECTED + socket_block("IDLE", "", 0, "", 0, 0, 0) + "je vais recv\n";
    EXPECT_EQ(text, expected);
    EXPECT_EQ(state(), WAITING);
    EXPECT_EQ(tab_sockets[0].socket.addr.port, OWN);
    EXPECT_EQ(tab_sockets[0].dist_addr.port, 0);
    EXPECT_TRUE(sent_before_marker().empty());
}

TEST_F(Passive, PduForAnUnknownPortAtDebugZeroPrintsOnlyTheRejection) {
    start(4, 0);
    size_t from = out.text().size();
    send_handled(pdu_bytes(PEER, 999, 5, 6, 0, 0, 0, "zz"));
    EXPECT_EQ(out.text().substr(from), "debug : 169\nj'ai recv\n" + REJECTED + "je vais recv\n");
}

TEST_F(Passive, TwoSocketsOnOnePortTheLowerDescriptorGetsThePdu) {
    start();
    ASSERT_EQ(ixo_tcp_socket(SERVER), 1);
    ASSERT_EQ(ixo_tcp_bind(1, {own_ip, 10, OWN}), 0);
    background_call accept_on_1([] { return ixo_tcp_accept(1, nullptr); });
    ASSERT_TRUE(wait_until([] { return tab_sockets[1].socket.state.load() == ACCEPTING; }, 2s));
    send_handled(syn());
    EXPECT_EQ(state(), WAITING);  // socket 0 got it and rejected it
    EXPECT_EQ(tab_sockets[1].socket.state.load(), ACCEPTING);
    EXPECT_EQ(count_of(out.text(), REJECTED), 1u);
    EXPECT_TRUE(sent_before_marker().empty());
}

// ---- protocol levels ----

TEST_F(Passive, LevelOneQueuesEveryPayloadAndNeverReplies) {
    start(1);
    start_accept();
    ASSERT_TRUE(accept_->wait(2s));  // no handshake below level 4
    EXPECT_EQ(accept_->result(), 0);
    EXPECT_EQ(state(), ESTABLISHED);
    struct case_t {
        std::vector<uint8_t> bytes;
        std::string delivered;
    };
    const case_t cases[] = {
        {syn(), ""},        {data(5, "abc"), "abc"}, {ack(), ""},       {fin(), ""},
        {data(0, "abc"), "abc"}, {data(0, "abc"), "abc"},  // no duplicate test either
        {pdu_bytes(PEER, 999, 0, 0, 0, 0, 0, "lost?"), "lost?"},  // nor a socket lookup that matters
    };
    for (const case_t& c : cases) send_handled(c.bytes);
    for (const case_t& c : cases) EXPECT_EQ(recv_message(), c.delivered);
    EXPECT_EQ(state(), ESTABLISHED);
    EXPECT_EQ(dist(), 0);
    std::string text = out.text();
    EXPECT_EQ(count_of(text, "socket non trouvé\n"), 1u);
    EXPECT_EQ(count_of(text, REJECTED), 0u);
    EXPECT_EQ(count_of(text, "PDU data recu"), 0u);
    EXPECT_EQ(count_of(text, "process_"), 0u);
    EXPECT_TRUE(sent_before_marker().empty());
}

TEST_F(Passive, LevelsTwoAndThreeAcceptAtOnceThenAcknowledgeData) {
    start(2);
    for (int8_t level : {int8_t{2}, int8_t{3}}) {
        SCOPED_TRACE(int(level));
        version = level;
        tab_sockets[0].NoSeqDist.store(1);  // accept sets both to 0
        tab_sockets[0].NoSeqLoc.store(1);
        peer.clear();
        size_t from = out.text().size();
        start_accept();
        ASSERT_TRUE(accept_->wait(2s));
        EXPECT_EQ(state(), ESTABLISHED);
        EXPECT_EQ(dist(), 0);
        EXPECT_EQ(tab_sockets[0].NoSeqLoc.load(), 0);
        EXPECT_EQ(peer.count(), 0u);
        std::string accept_text = out.text().substr(from);
        EXPECT_EQ(count_of(accept_text, "Connexion établie\n"), 1u);
        EXPECT_EQ(count_of(accept_text, "Buffer: "), level > 2 ? 2u : 0u);

        // No handshake took place, so the ACK's destination port is still 0.
        send_handled(data(0, "d"));
        ASSERT_TRUE(peer.wait_for(1, 2s));
        EXPECT_EQ(peer.received()[0].bytes, pdu_bytes(OWN, 0, ONES, 0, 0, 1, 0));
        EXPECT_EQ(recv_message(), "d");
    }
}

// A SYN the client re-sent before the handshake's ACK reached the server, come
// late: levels 2 to 4 take it for data as they always did (syn is not looked at
// on an open connection); the counted levels reject it, so that it cannot become
// an empty message 0 and make the real message 0 a duplicate.
class LateSyn : public Passive, public ::testing::WithParamInterface<int> {};

TEST_P(LateSyn, IsDataUpToLevel4AndRejectedAtTheCountedLevels) {
    const int level = GetParam();
    const bool as_data = level <= 4;
    start(static_cast<int8_t>(level));
    if (level >= 4) {
        handshake();
    } else {
        start_accept();
    }
    ASSERT_EQ(state(), ESTABLISHED);
    size_t from = out.text().size();
    ixo_tcp_counters before = counters_now();
    send_handled(syn(0));
    ixo_tcp_counters d = counters_since(before);
    std::string text = out.text().substr(from);
    std::vector<std::vector<uint8_t>> sent = sent_before_marker();
    EXPECT_EQ(state(), ESTABLISHED);
    if (as_data) {
        EXPECT_TRUE(same_counts({.datagrams_sent = 1, .datagrams_received = 1, .data_delivered = 1}, d));
        EXPECT_EQ(count_of(text, "PDU data recu \n"), 1u) << text;
        // Its ACK; below level 4 no handshake gave the connection its peer's port.
        const std::vector<uint8_t> acked = level == 4 ? ack_bytes(0) : pdu_bytes(OWN, 0, ONES, 0, 0, 1, 0);
        EXPECT_EQ(sent, std::vector<std::vector<uint8_t>>{acked});
        EXPECT_EQ(recv_message(), "");
        return;
    }
    EXPECT_TRUE(same_counts({.datagrams_received = 1, .pdus_rejected = 1}, d));
    EXPECT_EQ(count_of(text, REJECTED), 1u) << text;
    EXPECT_EQ(count_of(text, "PDU data recu"), 0u) << text;
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(tab_sockets[0].msg_num_dist.load(), 0u);

    // The real message 0 is then delivered, not taken for a duplicate.
    before = counters_now();
    send_handled(data(0, "first"));
    EXPECT_TRUE(same_counts({.datagrams_sent = 1, .datagrams_received = 1, .data_delivered = 1}, counters_since(before)));
    EXPECT_EQ(recv_message(), "first");
}

INSTANTIATE_TEST_SUITE_P(Levels, LateSyn, ::testing::Values(2, 3, 4, 5, 6),
                         [](const ::testing::TestParamInfo<int>& i) { return "Level" + std::to_string(i.param); });

// ---- the reception thread ----

TEST_F(Passive, ReceptionThreadReportsAShortDatagramAndGoesOn) {
    start();
    size_t from = out.text().size();
    send_handled(std::vector<uint8_t>{1, 2, 3});
    EXPECT_EQ(out.text().substr(from), "debug : 169\nj'ai recv\nError in recv\nje vais recv\n");
    start_accept();
    send_handled(syn());
    EXPECT_EQ(state(), SYN_RECEIVED);
}

TEST_F(Passive, ForeignSenderCannotOpenAConnection) {
    start();
    start_accept();
    size_t from = out.text().size();
    peer.send_foreign(syn(7));
    peer.send_foreign(ack(0));
    // A short datagram from the peer marks the end: the foreign ones were in the
    // queue before it, so they were read (and passed over) before it was handled.
    send_handled(std::vector<uint8_t>{1, 2, 3});
    EXPECT_EQ(out.text().substr(from), "debug : 169\nj'ai recv\nError in recv\nje vais recv\n");
    EXPECT_EQ(state(), ACCEPTING);
    send_handled(syn());
    EXPECT_EQ(state(), SYN_RECEIVED);
    // Every reply answers the peer's own SYN, none the foreign one's (number 7).
    ASSERT_TRUE(peer.wait_for(1, 2s));
    for (const datagram& d : peer.received()) EXPECT_EQ(d.bytes, syn_ack_bytes(0));
}

// ---- counters ----

TEST_F(Passive, EachDataEventMovesItsCounterAndTheDatagramsItImplies) {
    start();
    handshake();
    struct event_case {
        const char* name;
        std::vector<uint8_t> bytes;
        size_t replies;
        ixo_tcp_counters expected;
    };
    const event_case cases[] = {
        {"in order", data(0, "a"), 1, {.datagrams_sent = 1, .datagrams_received = 1, .data_delivered = 1}},
        {"duplicate", data(0, "a"), 1, {.datagrams_sent = 1, .datagrams_received = 1, .data_duplicates = 1}},
        {"unexpected ack", ack(0), 0, {.datagrams_received = 1, .pdus_rejected = 1}},
        {"short", {1, 2, 3}, 0, {.datagrams_short = 1}},
    };
    for (const event_case& c : cases) {
        SCOPED_TRACE(c.name);
        peer.clear();
        ixo_tcp_counters before = counters_now();
        send_handled(c.bytes);
        EXPECT_TRUE(peer.wait_for(c.replies, 2s));
        EXPECT_TRUE(same_counts(c.expected, counters_since(before)));
    }
}

// Every SYN-ACK or FIN-ACK after the first is a resender's; the SYN itself also
// runs through to a rejection, as the trace shows.
TEST_F(Passive, RepliesResentCountEveryReplyButTheFirst) {
    start(4, 1, 20000);
    struct reply_case {
        const char* name;
        std::vector<uint8_t> opening;
        uint64_t rejected;
    };
    const reply_case cases[] = {{"syn-ack", syn(), 1}, {"fin-ack", fin(), 0}};
    for (const reply_case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.opening == syn()) start_accept();
        peer.clear();
        ixo_tcp_counters before = counters_now();
        send_handled(c.opening);
        ASSERT_TRUE(peer.wait_for(4, 2s));
        send_handled(ack());
        ASSERT_TRUE(wait_until([] { return resenders_alive() == 0; }, 2s));
        ixo_tcp_counters d = counters_since(before);
        ASSERT_TRUE(peer.wait_for(d.datagrams_sent, 2s));
        EXPECT_EQ(peer.count(), d.datagrams_sent);
        EXPECT_TRUE(same_counts({.datagrams_sent = d.datagrams_sent,
                                 .datagrams_received = 2,
                                 .pdus_rejected = c.rejected,
                                 .replies_resent = d.datagrams_sent - 1},
                                d));
    }
}

// ---- level 5: counted message numbers ----

std::string gap_line(uint32_t n) {
    return "Trou dans la séquence : " + std::to_string(n) + " message(s) abandonné(s) par l'émetteur\n";
}

class CountedPassive : public Passive {
protected:
    struct step {
        uint32_t seq;
        std::string text;
        bool fresh;
        uint32_t gap;
        uint32_t expected_after;
    };
    // Each data PDU is acknowledged with its own number; only fresh ones are
    // queued, move the expected number and add their gap.
    void run_steps(const std::vector<step>& steps) {
        std::vector<std::string> queued;
        for (const step& s : steps) {
            SCOPED_TRACE(s.seq);
            peer.clear();
            ixo_tcp_counters before = counters_now();
            size_t from = out.text().size();
            send_handled(data(s.seq, s.text));
            ASSERT_TRUE(peer.wait_for(1, 2s));
            EXPECT_EQ(peer.received()[0].bytes, ack_bytes(s.seq));
            EXPECT_EQ(tab_sockets[0].msg_num_dist.load(), s.expected_after);
            EXPECT_EQ(dist(), 0);  // the one-bit number is not used
            ixo_tcp_counters expected{.datagrams_sent = 1, .datagrams_received = 1};
            (s.fresh ? expected.data_delivered : expected.data_duplicates) = 1;
            expected.data_gaps = s.gap;
            EXPECT_TRUE(same_counts(expected, counters_since(before)));
            std::string text = out.text().substr(from);
            EXPECT_EQ(count_of(text, s.fresh ? "PDU data recu \n" : "PDU data recu (Doublon)\n"), 1u);
            EXPECT_EQ(count_of(text, "Trou dans la séquence"), s.gap > 0 ? 1u : 0u);
            if (s.gap > 0) {
                EXPECT_NE(text.find("PDU data recu \n" + gap_line(s.gap)), std::string::npos) << text;
            }
            if (s.fresh) queued.push_back(s.text);
        }
        for (const std::string& q : queued) EXPECT_EQ(recv_message(), q);
    }
};

TEST_F(CountedPassive, DataIsJudgedByHowFarAheadOfTheExpectedNumberItIs) {
    start(5);
    tab_sockets[0].msg_num_loc.store(40);  // the handshake starts both counts again
    tab_sockets[0].msg_num_dist.store(50);
    handshake();
    EXPECT_EQ(tab_sockets[0].msg_num_loc.load(), 0u);
    EXPECT_EQ(tab_sockets[0].msg_num_dist.load(), 0u);
    run_steps({
        {0, "a", true, 0, 1},
        {0, "a", false, 0, 1},  // its ACK was lost
        {1, "b", true, 0, 2},
        {4, "e", true, 2, 5},  // 2 and 3 were given up
        {2, "c", false, 0, 5},  // behind: taken for a duplicate
        {5u + 0x80000000u, "far", false, 0, 5},  // 2^31 ahead is behind
        {5u + 0x7FFFFFFFu, "edge", true, 0x7FFFFFFFu, 5u + 0x80000000u},  // the most a gap can be
    });
}

TEST_F(CountedPassive, ExpectedNumberWrapsAtTwoToTheThirtyTwo) {
    start(5);
    handshake();
    tab_sockets[0].msg_num_dist.store(4294967294u);
    run_steps({
        {4294967294u, "x", true, 0, 4294967295u},
        {1, "z", true, 2, 2},  // 4294967295 and 0 never came
        {4294967295u, "y", false, 0, 2},
        {0, "w", false, 0, 2},
        {2, "v", true, 0, 3},
    });
}

TEST_F(CountedPassive, GapLineIsPrintedAtDebugZeroToo) {
    start(5, 0);
    handshake();
    size_t from = out.text().size();
    send_handled(data(3, "d"));
    EXPECT_EQ(out.text().substr(from), "debug : 169\nj'ai recv\nPDU data recu \n" + gap_line(3) + RULE34 +
                                           "je vais recv\n");
}

// The SYN-ACK is level 4's; the FIN-ACK carries the counted numbers, 32 bits each.
TEST_F(CountedPassive, FinAckCarriesTheCountedNumbers) {
    start(5);
    start_accept();
    send_handled(syn(0x105));
    ASSERT_TRUE(peer.wait_for(1, 2s));
    EXPECT_EQ(peer.received()[0].bytes, syn_ack_bytes(5));
    send_handled(ack());
    ASSERT_TRUE(accept_->wait(2s));
    ASSERT_TRUE(wait_until([] { return resenders_alive() == 0; }, 2s));
    tab_sockets[0].msg_num_dist.store(0xA0000000u);
    size_t before = peer.count();
    send_handled(data(0xA0000000u, "one"));
    ASSERT_TRUE(peer.wait_for(before + 1, 2s));  // its ACK, which must not be taken for the FIN-ACK
    tab_sockets[0].msg_num_loc.store(0x01020304u);
    peer.clear();
    send_handled(fin(0xA0000001u));
    ASSERT_TRUE(peer.wait_for(1, 2s));
    EXPECT_EQ(peer.received()[0].bytes, pdu_bytes(OWN, PEER, 0x01020304u, 0xA0000001u, 0, 1, 1));
}

TEST_F(CountedPassive, SocketBlockShowsTheCountedNumbersUnsigned) {
    start(5);
    handshake();
    tab_sockets[0].msg_num_loc.store(4000000000u);
    tab_sockets[0].msg_num_dist.store(3000000001u);
    size_t from = out.text().size();
    send_handled(ack(0));
    EXPECT_NE(out.text().substr(from).find(
                  REJECTED + socket_block("ESTABLISHED", "127.0.0.1", OWN, "localhost", PEER, 4000000000LL,
                                          3000000001LL)),
              std::string::npos)
        << out.text().substr(from);
}

// ---- level 6: the passive side's own round trip ----

// The SYN-ACK leaves once and is re-sent only when a period has passed; the ACK
// that answers it gives the passive side a sample, SYN-ACK to ACK, and the FIN-ACK
// resender then re-sends after that RTO, doubled each time up to the ceiling,
// not every timeout.
TEST_F(Passive, Level6HandshakeGivesTheResendersTheMeasuredRto) {
    rto_floor = 50000;
    rto_ceiling = 200000;
    start(6, 1, 1000000);
    start_accept();
    send_handled(syn());
    ASSERT_TRUE(peer.wait_for(1, 2s));
    send_handled(ack());
    ASSERT_TRUE(accept_->wait(2s));
    ASSERT_TRUE(wait_until([] { return resenders_alive() == 0; }, 2s));
    EXPECT_EQ(peer.count(), 1u);  // no second SYN-ACK at once
    const enhanced_socket& e = tab_sockets[0];
    EXPECT_EQ(e.rtt.samples, 1u);
    EXPECT_GT(e.rtt.srtt_us, 0);
    EXPECT_LT(e.rtt.srtt_us, 16000);  // 3 R below the floor, unless the machine stalled
    EXPECT_EQ(e.reply_rto_us.load(), 50000u);
    std::string text = out.text();
    size_t acked = text.find("PDU ACK recu \n");
    size_t block = text.find("mesure du temps d'aller-retour\n", acked);
    ASSERT_NE(block, std::string::npos);
    EXPECT_NE(text.find("RTO (µs): 50000\n", block), std::string::npos);

    peer.clear();
    send_handled(fin(0));
    ASSERT_TRUE(peer.wait_for(5, 3s));
    std::vector<datagram> got = peer.received();
    const long long period_ms[] = {50, 100, 200, 200};
    // A quarter allowed for the peer's lateness in stamping an arrival: still
    // enough to tell each doubling from the period before it.
    for (size_t i = 0; i < 4; i++) EXPECT_GE(ms_between(got[i], got[i + 1]), period_ms[i] * 3 / 4) << "gap " << i;
    EXPECT_LT(ms_between(got[0], got[4]), 1000);  // the timeout would be a second a gap
    send_handled(ack(0));
    EXPECT_TRUE(wait_until([] { return resenders_alive() == 0; }, 2s));
}

// A SYN-ACK sent twice gives no sample: the resenders keep the timeout.
TEST_F(Passive, Level6SynAckSentAgainLeavesTheTimeout) {
    start(6, 1, 40000);
    start_accept();
    ixo_tcp_rtt_counters before{};
    ixo_tcp_get_rtt_counters(&before);
    send_handled(syn());
    ASSERT_TRUE(peer.wait_for(2, 2s));
    std::vector<datagram> got = peer.received();
    EXPECT_GE(ms_between(got[0], got[1]), 30);  // a period, not at once; a quarter for the peer's stamps
    send_handled(ack());
    ASSERT_TRUE(accept_->wait(2s));
    ASSERT_TRUE(wait_until([] { return resenders_alive() == 0; }, 2s));
    EXPECT_EQ(tab_sockets[0].rtt.samples, 0u);
    EXPECT_EQ(tab_sockets[0].reply_rto_us.load(), 0u);
    ixo_tcp_rtt_counters after{};
    ixo_tcp_get_rtt_counters(&after);
    EXPECT_EQ(after.rtt_samples, before.rtt_samples);
    EXPECT_NE(out.text().find("Échantillon RTT (µs): aucun, le PDU a été renvoyé\n"), std::string::npos);

    peer.clear();
    send_handled(fin(0));
    ASSERT_TRUE(peer.wait_for(4, 3s));
    got = peer.received();
    for (size_t i = 0; i < 3; i++) EXPECT_GE(ms_between(got[i], got[i + 1]), 30) << "gap " << i;
    EXPECT_LT(ms_between(got[0], got[3]), 200);  // doubling would take 40 + 80 + 160
    send_handled(ack(0));
    EXPECT_TRUE(wait_until([] { return resenders_alive() == 0; }, 2s));
}


}  // namespace
