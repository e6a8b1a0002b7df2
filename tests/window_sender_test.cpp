// Level 7's active side against a scripted peer: connect refuses a window its
// rule forbids, the SYN carries the settings, and the numbers wrap at 2^32 with
// the forward point beside them.
#include "active_peer.h"
#include "counter_delta.h"

namespace {

class WindowSender : public active_side {
protected:
    void SetUp() override {
        active_side::SetUp();
        version = 7;
        rto_floor = 20000;  // far above loopback's round trip: nothing is re-sent by chance
        window_size = 8;
        window_mode = SELECTIVE_REPEAT;
        seq_bits = 32;
        allow_unsafe_window = 0;
    }
    void TearDown() override {
        set_window_first_number(0);
        active_side::TearDown();
    }
};

struct refusal_case {
    const char* name;
    int w;
    ixo_window_mode mode;
    int k;
    const char* line;
};

void PrintTo(const refusal_case& c, std::ostream* os) { *os << c.name; }

const refusal_case refusals[] = {
    {"sr_k2_w3", 3, SELECTIVE_REPEAT, 2, "la répétition sélective demande W <= 2^(k-1)"},
    {"gbn_k2_w4", 4, GO_BACK_N, 2, "go-back-N demande W <= 2^k - 1"},
    {"w0", 0, SELECTIVE_REPEAT, 32, "la taille de fenêtre doit aller de 1 à 1024"},
    {"w1025", 1025, GO_BACK_N, 32, "la taille de fenêtre doit aller de 1 à 1024"},
    {"k0", 1, GO_BACK_N, 0, "seq_bits doit aller de 1 à 32"},
    {"k33", 1, GO_BACK_N, 33, "seq_bits doit aller de 1 à 32"},
};

class WindowRefused : public WindowSender, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(WindowRefused, ConnectSendsNothingAndSaysWhy) {
    const refusal_case& c = GetParam();
    window_size = c.w;
    window_mode = c.mode;
    seq_bits = c.k;
    ixo_tcp_counters before = counters_now();
    call_outcome r = run_call([this] { return ixo_tcp_connect(fd, peer_addr); });
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.result, -1);
    settle();
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(same_counts({.window_refused = 1}, counters_since(before)));
    EXPECT_NE(out().find(std::string("Règle de fenêtre refusée : ") + c.line + "\n"), std::string::npos) << out();
}

INSTANTIATE_TEST_SUITE_P(Rules, WindowRefused, ::testing::ValuesIn(refusals),
                         [](const ::testing::TestParamInfo<refusal_case>& i) { return std::string(i.param.name); });

// The same window passes with allow_unsafe_window, and the SYN says so in bit 25.
TEST_F(WindowSender, AnUnsafeWindowIsLetThroughAndTheSynSaysSo) {
    window_size = 3;
    seq_bits = 2;
    allow_unsafe_window = 1;
    server->reply_after(1, syn_ack_reply(0));
    call_outcome r = run_call([this] { return ixo_tcp_connect(fd, peer_addr); });
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.result, 0);
    server->reply_after(2, fin_ack_reply(0, 0));
    r = run_call([this] { return ixo_tcp_close(fd); });
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.result, 0);
    std::vector<std::vector<uint8_t>> got = sent();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], pdu_bytes(CLIENT_PROTO_PORT, SERVER_PROTO_PORT, 0, 3u | 2u << 16 | 1u << 24 | 1u << 25, 1, 0, 0));
}

// Four messages from 2^32 - 2 on, with k = 32: the wire numbers wrap to 0 and 1,
// each ACK placed against the window, and the forward point wraps with them.
TEST_F(WindowSender, TheNumbersWrapAtTwoToThe32) {
    set_window_first_number(0xFFFFFFFEu);
    window_size = 4;
    server->reply_after(1, syn_ack_reply(0));
    call_outcome r = run_call([this] { return ixo_tcp_connect(fd, peer_addr); });
    ASSERT_TRUE(r.returned);
    ASSERT_EQ(r.result, 0);
    const uint32_t wire[] = {0xFFFFFFFEu, 0xFFFFFFFFu, 0, 1};
    for (size_t i = 0; i < 4; i++) server->reply_after(3 + i, ack_reply(wire[i]));
    server->reply_after(7, fin_ack_reply(0, 2));
    ixo_tcp_counters before = counters_now();
    for (int i = 0; i < 4; i++) {
        std::string text = "m" + std::to_string(i);
        r = run_call([this, text]() mutable { return ixo_tcp_send(fd, text.data(), static_cast<int>(text.size())); });
        ASSERT_TRUE(r.returned);
        EXPECT_EQ(r.result, 2);
    }
    r = run_call([this] { return ixo_tcp_close(fd); });
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.result, 0);
    std::vector<std::vector<uint8_t>> got = sent();
    ASSERT_EQ(got.size(), 8u);  // SYN, ACK, four data, FIN, the last ACK
    for (size_t i = 0; i < 4; i++) {
        ixo_tcp_header h = header_of(datagram{got[2 + i], {}});
        EXPECT_EQ(h.seq_num, wire[i]) << "data " << i;
        // The forward point: the oldest not acknowledged when it left, 2^32 - 2 or later.
        EXPECT_LT(h.ack_num - 0xFFFFFFFEu, i + 1) << "data " << i;
    }
    EXPECT_EQ(header_of(datagram{got[6], {}}).ack_num, 2u);  // the FIN's forward point, past the wrap
    ixo_tcp_counters d = counters_since(before);
    EXPECT_EQ(d.acks_right, 4u);
    EXPECT_EQ(d.data_resent, 0u);
    EXPECT_EQ(d.pdus_wrong, 0u);
}

// At level 7 an empty message is refused: an empty data PDU is the forward PDU.
TEST_F(WindowSender, AnEmptyMessageIsRefused) {
    server->reply_after(1, syn_ack_reply(0));
    call_outcome r = run_call([this] { return ixo_tcp_connect(fd, peer_addr); });
    ASSERT_EQ(r.result, 0);
    char none[1] = {0};
    EXPECT_EQ(ixo_tcp_send(fd, none, 0), -1);
    server->reply_after(3, fin_ack_reply(0, 0));
    r = run_call([this] { return ixo_tcp_close(fd); });
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(sent().size(), 4u);  // SYN, ACK, FIN, ACK: no data
}

}  // namespace
