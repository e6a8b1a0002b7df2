// Live captures on lo, in a network namespace of the test's own: the real client
// and server, and a lossy exchange of the lab, decoded by the dissector.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "events.h"
#include "exchange_run.h"
#include "program.h"
#include "wire_support.h"

using namespace std::chrono_literals;

namespace {

using kind_counts = std::map<std::string, size_t>;  // "client SYN", "server ACK", ...

std::string side_of(const std::string& udp_dstport) {
    return udp_dstport == std::to_string(TO_SERVER) ? "client" : "server";
}

class live : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_program("tshark")) GTEST_SKIP() << "tshark is not installed (Debian package tshark)";
        std::string why;
        if (!own_network_namespace(&why)) GTEST_SKIP() << "no live capture here: " << why;
    }

    // Starts tshark on lo into dir_/name.pcap. With tshark installed and a
    // namespace of our own, a tshark that fails or never starts capturing is a
    // fault of this machine's set-up that the test must show, not hide.
    void start_capture(const std::string& name, int count) {
        dir_ = scratch_dir(name);
        file_ = dir_ + "/" + name + ".pcap";
        capture_ = std::make_unique<live_capture>(file_, 60, count);
        std::string why;
        ASSERT_TRUE(capture_->ready(&why)) << why;
    }

    std::string dir_, file_;
    std::unique_ptr<live_capture> capture_;
};

// What each program's trace says it put on the wire, by kind. The trace prints a
// block for each PDU built and a line for each copy sent again; the layer prints
// "Perte du paquet" for each one it dropped (none at the programs' default rate).
kind_counts sent_by_trace(const std::string& client, const std::string& server) {
    return {
        {"client SYN", count_of(client, "creation du pdu SYN:") +
                           count_of(client, "SYN ACK pas encore reçu, envoi d'un doublon du SYN")},
        {"client ACK", count_of(client, "creation du pdu ACK:")},
        {"client DATA",
         count_of(client, "creation du pdu data:") + count_of(client, "Pas de pdu recu, envoi d'un doublon")},
        {"client FIN", count_of(client, "creation du pdu FIN:") +
                           count_of(client, "ACK pas encore reçu, envoi d'un doublon du FIN")},
        {"server SYN-ACK",
         count_of(server, "Construction du Pdu SYN ACK") + count_of(server, "renvoi du pdu syn ack")},
        {"server FIN-ACK",
         count_of(server, "Construction du Pdu FIN ACK") + count_of(server, "renvoi du pdu fin ack")},
        // "recreation du pdu ACK:" (the ACK of a duplicate) holds this title too.
        {"server ACK", count_of(server, "creation du pdu ACK:")},
    };
}

TEST_F(live, TheRealProgramsEveryDatagramDecodedAndCountedByKind) {
    ASSERT_NO_FATAL_FAILURE(start_capture("live_programs", 500));

    program server({IXOTCP_SERVER_BIN});
    ASSERT_TRUE(server.wait_output(ACCEPT_WAITS, 5s)) << server.output();
    program client({IXOTCP_CLIENT_BIN}, "un\ndeux\n");
    ASSERT_TRUE(client.wait_exit(30s)) << client.output();
    EXPECT_EQ(client.exit_code(), 0);
    // Both resenders end once the client's last ACK is in: nothing more is sent.
    ASSERT_TRUE(server.wait_output("!Destruction du TESA!", 3s, 2)) << server.output();
    const std::string client_trace = client.output(), server_trace = server.output();
    ASSERT_EQ(count_of(client_trace + server_trace, "Perte du paquet"), 0u);
    kind_counts want = sent_by_trace(client_trace, server_trace);
    size_t total = 0;
    for (const auto& [k, n] : want) total += n;
    EXPECT_TRUE(capture_->wait_frames(total)) << pcap_frames(file_) << " frames of " << total;
    capture_->stop();

    std::string errors;
    auto rows = tshark_fields(file_, {"udp.dstport", "ixotcp.kind", "_ws.col.Info", "_ws.malformed",
                                     "_ws.expert.severity", "_ws.expert.message"},
                              &errors);
    ASSERT_FALSE(rows.empty()) << errors;
    kind_counts seen;
    std::vector<std::string> data_info;
    for (const auto& r : rows) {
        SCOPED_TRACE(r[2]);
        EXPECT_NE(r[1], "") << "not decoded";
        EXPECT_NE(r[1], "?");
        EXPECT_EQ(r[3], "") << "malformed";
        EXPECT_EQ(r[5].find("Lua"), std::string::npos) << r[5];
        EXPECT_EQ(r[5].find("Flag mix"), std::string::npos);
        seen[side_of(r[0]) + " " + r[1]]++;
        if (r[1] == "DATA") data_info.push_back(r[2]);
    }
    for (auto it = want.begin(); it != want.end();) it = it->second == 0 ? want.erase(it) : std::next(it);
    EXPECT_EQ(seen, want) << "client trace:\n" << client_trace << "\nserver trace:\n" << server_trace;
    // At least the handshake, both messages and the release.
    EXPECT_GE(want["client SYN"], 1u);
    EXPECT_GE(want["server FIN-ACK"], 1u);
    EXPECT_EQ(data_info, (std::vector<std::string>{"DATA seq=0 len=4 \"un\"", "DATA seq=1 len=6 \"deux\""}));
}

// A level-4 exchange of the lab at 30 % loss: what the capture holds is exactly
// what each observer says reached the wire, copy for copy, and the dissector's
// re-send marks fall on the copies whose held PDU was already on the wire.
TEST_F(live, ALossyExchangeAgreesWithTheObserversRecord) {
    ASSERT_NO_FATAL_FAILURE(start_capture("live_lossy", 5000));
    const std::string& dir = dir_;

    exchange_settings s;
    s.loss = 30;
    s.timeout = 20000;
    s.count = 12;
    s.deadline = 40;
    std::vector<std::string> sa = server_args(s, dir + "/server.txt", dir + "/ready");
    sa.insert(sa.end(), {"--seed", "11", "--events", dir + "/server.ev"});
    std::vector<std::string> ca = client_args(s, dir + "/client.txt");
    ca.insert(ca.end(), {"--seed", "12", "--events", dir + "/client.ev"});
    child_process server(sa, dir + "/server.log");
    ASSERT_TRUE(wait_for_file(dir + "/ready", 5s));
    child_process client(ca, dir + "/client.log");
    int client_status = client.wait(45s), server_status = server.wait(45s);
    ASSERT_TRUE(exited_with(client_status, 0)) << describe_status(client_status);
    ASSERT_TRUE(exited_with(server_status, 0)) << describe_status(server_status);
    event_log logs[2];
    std::string err;
    ASSERT_TRUE(read_event_log(dir + "/client.ev", &logs[0], &err)) << err;
    ASSERT_TRUE(read_event_log(dir + "/server.ev", &logs[1], &err)) << err;
    size_t on_wire = 0;
    for (const event_log& l : logs)
        for (const layer_event& e : l.datagrams) on_wire += e.kind == IXO_EVENT_SENT;
    EXPECT_TRUE(capture_->wait_frames(on_wire)) << pcap_frames(file_) << " frames of " << on_wire;
    capture_->stop();

    std::string errors;
    auto rows = tshark_fields(file_, {"udp.dstport", "udp.payload", "ixotcp.kind", "ixotcp.analysis.retransmission",
                                     "_ws.malformed"},
                              &errors);
    ASSERT_FALSE(rows.empty()) << errors;
    std::vector<std::string> wire[2], marks[2];
    for (const auto& r : rows) {
        EXPECT_EQ(r[4], "");
        int side = side_of(r[0]) == "client" ? 0 : 1;
        std::string hex;
        for (char ch : r[1])
            if (ch != ':') hex.push_back(ch);
        wire[side].push_back(hex);
        marks[side].push_back(r[3].empty() ? "-" : "re-send");
    }

    size_t dropped = 0, resends = 0;
    for (int side = 0; side < 2; side++) {
        SCOPED_TRACE(side == 0 ? "client" : "server");
        std::vector<std::string> sent, want_marks;
        std::string held;  // the last data PDU, SYN or FIN on the wire
        for (const layer_event& e : logs[side].datagrams) {
            if (e.kind == IXO_EVENT_DROPPED) dropped++;
            if (e.kind != IXO_EVENT_SENT) continue;
            std::string hex = hex_encode(e.bytes.data(), e.bytes.size());
            sent.push_back(hex);
            bool is_held = e.bytes.size() >= 15 && e.bytes[13] == 0;
            bool again = is_held && hex == held;
            if (is_held) held = hex;
            want_marks.push_back(again ? "re-send" : "-");
            resends += again;
        }
        EXPECT_EQ(wire[side], sent);
        EXPECT_EQ(marks[side], want_marks);
    }
    // The seeds give losses, and copies that reach the wire.
    EXPECT_GT(dropped, 0u);
    EXPECT_GT(resends, 0u);
}

}  // namespace

namespace {

// Level 7 between the exchange programs, captured, read back through the
// dissector: the settings on the SYN, the forward point on the data, and the
// window's analysis marks where the scripted losses put them. Only a loss on
// the way out keeps a datagram off the wire, so the losses are the senders'.
class live_window : public live {
protected:
    std::vector<std::vector<std::string>> run(const std::string& name, exchange_settings s) {
        start_capture(name, 5000);
        if (HasFatalFailure()) return {};
        child_process server(server_args(s, dir_ + "/server.txt", dir_ + "/ready"), dir_ + "/server.log");
        EXPECT_TRUE(wait_for_file(dir_ + "/ready", 5s));
        child_process client(client_args(s, dir_ + "/client.txt"), dir_ + "/client.log");
        int cs = client.wait(45s), ss = server.wait(45s);
        EXPECT_TRUE(exited_with(cs, 0)) << describe_status(cs);
        EXPECT_TRUE(exited_with(ss, 0)) << describe_status(ss);
        exchange_outcome o = check_reports(dir_, cs, ss);
        for (const std::string& v : o.violations) ADD_FAILURE() << v;
        size_t on_wire = static_cast<size_t>(o.client.counters["datagrams_sent"] - o.client.counters["datagrams_dropped"] +
                                             o.server.counters["datagrams_sent"] - o.server.counters["datagrams_dropped"]);
        EXPECT_TRUE(capture_->wait_frames(on_wire)) << pcap_frames(file_) << " frames of " << on_wire;
        capture_->stop();
        std::string errors;
        auto rows = tshark_fields(file_, {"ixotcp.kind", "ixotcp.window", "ixotcp.window.mode", "ixotcp.forward",
                                          "ixotcp.forward_pdu", "ixotcp.analysis.go_back", "ixotcp.analysis.sr_resend",
                                          "ixotcp.analysis.cumulative", "ixotcp.analysis.beyond_window",
                                          "ixotcp.analysis.forward_skip", "_ws.malformed"},
                                  &errors);
        EXPECT_FALSE(rows.empty()) << errors;
        for (const auto& r : rows) EXPECT_EQ(r[10], "");
        return rows;
    }
    static exchange_settings windowed(const char* mode, int count) {
        exchange_settings s;
        s.level = 7;
        s.timeout = 20000;
        s.count = count;
        s.deadline = 40;
        s.client_options = {"--window", "4", "--mode", mode, "--rto-floor", "20000"};
        return s;
    }
    static size_t marked(const std::vector<std::vector<std::string>>& rows, size_t column) {
        size_t n = 0;
        for (const auto& r : rows) n += !r[column].empty();
        return n;
    }
};

// Go-back-N: message 0 never reaches the wire, so 1 to 3 come beyond the
// receiver's window and go again with 0; a lost ACK later is covered by the next.
TEST_F(live_window, GoBackNMarksTheWindowSentAgainAndTheCumulativeAck) {
    exchange_settings s = windowed("gbn", 8);
    s.client_impair = {"drop 1 DATA"};
    s.server_impair = {"drop 5 ACK"};
    auto rows = run("live_window_gbn", s);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0][0], "SYN");
    EXPECT_EQ(rows[0][1], "4");
    EXPECT_EQ(rows[0][2], "go-back-N");
    EXPECT_EQ(marked(rows, 8), 3u);  // 1, 2 and 3 beyond the window
    EXPECT_EQ(marked(rows, 5), 3u);  // and sent again with 0
    EXPECT_EQ(marked(rows, 6), 0u);
    EXPECT_EQ(marked(rows, 7), 1u);
    for (const auto& r : rows) {
        if (r[0] == "DATA") {
            EXPECT_FALSE(r[3].empty());  // every data PDU carries its forward point
        }
    }
}

// Selective repeat: the first ACK never reaches the wire and message 0 goes
// again alone; message 12, lost once the outcome window is full of ones, is
// given up once 13 to 15 are acknowledged, and the forward PDU tells the
// receiver, skipping the one number it never had.
TEST_F(live_window, SelectiveRepeatMarksTheOneSentAgainAndTheForwardPoint) {
    exchange_settings s = windowed("sr", 16);
    s.server_impair = {"drop 1 ACK"};
    s.client_impair = {"drop 14 DATA"};  // the 14th on the way out: 0's copy came first
    auto rows = run("live_window_sr", s);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0][2], "selective repeat");
    EXPECT_EQ(marked(rows, 6), 1u);
    EXPECT_EQ(marked(rows, 5), 0u);
    size_t forwards = 0;
    for (const auto& r : rows)
        if (r[4] == "True" || r[4] == "1") {
            forwards++;
            EXPECT_EQ(r[9], "1");   // 12 never came; 13 to 15 were kept
            EXPECT_EQ(r[3], "16");  // past them: nothing is in flight
        }
    EXPECT_EQ(forwards, 1u);
}

}  // namespace
