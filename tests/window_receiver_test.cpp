// Level 7's passive side over the fuzzer's fake layer, which keeps every send and
// every queued payload: the SYN's settings, the selective-repeat receiver's
// window, and forward points, given straight to the dispatcher.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/ixotcp_core.h"
#include "engine/window.h"
#include "fake_core.h"
#include "ixotcp_engine.h"

namespace {

constexpr uint16_t OWN = 1234, PEER = 4321;
const char peer_ip[] = "127.0.0.1";

ixo_tcp_counters now() {
    ixo_tcp_counters c{};
    ixo_tcp_get_counters(&c);
    return c;
}

class WindowReceiver : public ::testing::Test {
protected:
    void SetUp() override {
        version = 7;
        debug = 0;
        timeout = 1000000;  // no resender wakes during a test
        enhanced_socket& e = tab_sockets[0];
        e.socket.fd = 0;
        e.socket.addr = ixo_tcp_sock_addr{peer_ip, 10, OWN};
        e.dist_addr = ixo_tcp_sock_addr{peer_ip, 10, PEER};
        e.socket.state.store(ACCEPTING);
        e.msg_num_dist.store(0);
        socket_desc.store(1);
        fake_take_sends();
        fake_take_queued();
    }
    void pdu(uint32_t seq, uint32_t ack_num, uint8_t syn, uint8_t ack, uint8_t fin, std::string payload = "") {
        ixo_tcp_pdu p{{PEER, OWN, seq, ack_num, syn, ack, fin}, {payload.data(), static_cast<int>(payload.size())}};
        process_received_PDU(p, ixo_tcp_sock_addr{peer_ip, 10, PEER});
    }
    // A SYN with these settings, then the handshake's ACK.
    void open(window_settings s) {
        pdu(0, encode_window_settings(s), 1, 0, 0);
        pdu(IXO_UNUSED_NUM, 0, 0, 1, 0);
        fake_take_sends();
    }
    // The ack_num of each ACK sent since the last call.
    std::vector<uint32_t> acks() {
        std::vector<uint32_t> out;
        for (const captured_send& c : fake_take_sends())
            if (c.header.ack == 1) out.push_back(c.header.ack_num);
        return out;
    }
    std::vector<std::string> delivered() {
        std::vector<std::string> out;
        for (const auto& q : fake_take_queued()) out.emplace_back(q.begin(), q.end());
        return out;
    }
};

struct syn_case {
    const char* name;
    uint32_t settings;
    bool answered;
};

void PrintTo(const syn_case& c, std::ostream* os) { *os << c.name; }

const syn_case syn_cases[] = {
    {"sr_k3_w4", 4u | 3u << 16 | 1u << 24, true},
    {"sr_k2_w3_unsafe", 3u | 2u << 16 | 1u << 24 | 1u << 25, true},
    {"sr_k2_w3", 3u | 2u << 16 | 1u << 24, false},
    {"gbn_k2_w4", 4u | 2u << 16, false},
    {"w0", 0u | 32u << 16, false},
    {"w1025", 1025u | 32u << 16, false},
    {"k0", 1u, false},
    {"k33", 1u | 33u << 16, false},
    {"bit_26", 1u | 32u << 16 | 1u << 26, false},
};

class WindowSyn : public WindowReceiver, public ::testing::WithParamInterface<syn_case> {};

// Settings out of range, or breaking their rule without bit 25, get no SYN-ACK.
TEST_P(WindowSyn, OnlyUsableSettingsAreAnswered) {
    const syn_case& c = GetParam();
    ixo_tcp_counters before = now();
    pdu(0, c.settings, 1, 0, 0);
    std::vector<captured_send> sent = fake_take_sends();
    EXPECT_EQ(sent.size(), c.answered ? 1u : 0u);
    EXPECT_EQ(tab_sockets[0].socket.state.load(), c.answered ? SYN_RECEIVED : ACCEPTING);
    EXPECT_EQ(now().window_refused - before.window_refused, c.answered ? 0u : 1u);
    tab_sockets[0].socket.state.store(ESTABLISHED);  // ends the SYN-ACK's resender
}

INSTANTIATE_TEST_SUITE_P(Settings, WindowSyn, ::testing::ValuesIn(syn_cases),
                         [](const ::testing::TestParamInfo<syn_case>& i) { return std::string(i.param.name); });

// Selective repeat, W = 4, k = 4: kept in the window with its own ACK, delivered
// as the base fills; below the window acknowledged again; beyond it dropped.
TEST_F(WindowReceiver, SelectiveRepeatKeepsWhatFallsInItsWindow) {
    open({4, SELECTIVE_REPEAT, 4, 0});
    ixo_tcp_counters before = now();
    pdu(1, 0, 0, 0, 0, "one");
    pdu(2, 0, 0, 0, 0, "two");
    EXPECT_EQ(acks(), (std::vector<uint32_t>{1, 2}));
    EXPECT_TRUE(delivered().empty());
    pdu(0, 0, 0, 0, 0, "zero");
    EXPECT_EQ(acks(), (std::vector<uint32_t>{0}));
    EXPECT_EQ(delivered(), (std::vector<std::string>{"zero", "one", "two"}));
    pdu(15, 0, 0, 0, 0, "old");  // 3 expected: 15 is the one before 0, below the window
    EXPECT_EQ(acks(), (std::vector<uint32_t>{15}));
    pdu(9, 0, 0, 0, 0, "far");  // 3 to 6 is the window: 9 is beyond it
    EXPECT_TRUE(acks().empty());
    EXPECT_TRUE(delivered().empty());
    ixo_tcp_counters d = now();
    EXPECT_EQ(d.data_kept - before.data_kept, 2u);
    EXPECT_EQ(d.data_delivered - before.data_delivered, 3u);
    EXPECT_EQ(d.data_duplicates - before.data_duplicates, 1u);
    EXPECT_EQ(d.data_beyond_window - before.data_beyond_window, 1u);
    tab_sockets[0].socket.state.store(CLOSED);
}

// A forward point moves the receiver, counts what it skips as gaps, delivers what
// was kept below it, and is answered when it comes alone; one half the number
// space ahead is neither ahead nor behind: counted, and nothing moves.
TEST_F(WindowReceiver, TheForwardPointMovesTheReceiverOrIsCountedWhenHalfASpaceAway) {
    open({4, SELECTIVE_REPEAT, 32, 0});
    ixo_tcp_counters before = now();
    pdu(2, 0, 0, 0, 0, "two");  // kept; 0 and 1 are missing
    acks();
    pdu(3, 3, 0, 0, 0, "");  // a forward PDU: the sender gave 0 and 1 up
    EXPECT_EQ(delivered(), (std::vector<std::string>{"two"}));
    std::vector<captured_send> s = fake_take_sends();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].header.seq_num, 3u);   // echoes the point
    EXPECT_EQ(s[0].header.ack_num, 2u);   // the highest in order
    EXPECT_EQ(tab_sockets[0].msg_num_dist.load(), 3u);
    pdu(3, 3u + 0x80000000u, 0, 0, 0, "");
    EXPECT_EQ(tab_sockets[0].msg_num_dist.load(), 3u);
    ixo_tcp_counters d = now();
    EXPECT_EQ(d.data_gaps - before.data_gaps, 2u);
    EXPECT_EQ(d.forward_moves - before.forward_moves, 1u);
    EXPECT_EQ(d.forward_refused - before.forward_refused, 1u);
    tab_sockets[0].socket.state.store(CLOSED);
}

}  // namespace
