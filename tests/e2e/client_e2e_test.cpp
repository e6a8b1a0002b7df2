// The client program, run for real, against a raw UDP peer that plays the server.
#include <gtest/gtest.h>

#include <csignal>

#include "printed.h"
#include "program.h"

using namespace std::chrono_literals;

namespace {

// Answers like a loss-free server, each reply sent as soon as the client's PDU
// is in: so every wait cycle of the client gets its reply early and still lasts
// a whole timeout. Returns once the FIN-ACK is acknowledged, or when the client
// stays silent for `quiet`.
void serve(udp_peer& peer, std::chrono::milliseconds quiet = 4s) {
    size_t n = 0;
    uint32_t expected_seq = 0;
    bool fin_answered = false;
    while (peer.wait_for(n + 1, quiet)) {
        datagram d = peer.received()[n++];
        if (d.bytes.size() < 15) continue;
        ixo_tcp_header h = header_of(d);
        if (h.syn == 1) {
            peer.send(server_pdu(0, h.seq_num, 1, 1, 0));
        } else if (h.fin == 1) {
            peer.send(server_pdu(0, expected_seq, 0, 1, 1));
            fin_answered = true;
        } else if (h.ack == 1) {
            if (fin_answered) return;
        } else {
            peer.send(server_pdu(UNUSED_NUM, h.seq_num, 0, 1, 0));
            if (h.seq_num == expected_seq) expected_seq ^= 1u;
        }
    }
}

struct client_case {
    const char* name;
    std::string input;
    std::vector<std::string> messages;  // each as it must go on the wire, NUL included
};

std::string with_nul(const std::string& s) { return s + std::string(1, '\0'); }

std::string letters(size_t from, size_t to) {
    std::string s;
    for (size_t i = from; i < to; i++) s += static_cast<char>('a' + i % 26);
    return s;
}

std::vector<client_case> client_cases() {
    std::string line_with_nul = std::string("x\0yz\n", 5);
    return {
        {"empty_input", "", {}},
        {"lines",
         "abc\n" "\n" + line_with_nul + letters(0, 2100) + "\n" + "end",
         {
             with_nul("abc\n"),                  // 5 bytes
             with_nul("\n"),                     // an empty line is still a message
             with_nul("x"),                      // up to the NUL, the rest of the line dropped
             with_nul(letters(0, 999)),          // a long line goes 999 characters at a time
             with_nul(letters(999, 1998)),
             with_nul(letters(1998, 2100) + "\n"),
             with_nul("end"),                    // the last line needs no newline
         }},
    };
}

void PrintTo(const client_case& c, std::ostream* os) { *os << c.name; }

class client_run : public ::testing::TestWithParam<client_case> {};

TEST_P(client_run, SendsEachLineAsOneMessageOneTimeoutPerExchange) {
    const client_case& c = GetParam();
    udp_peer peer(udp_peer::server_port(), udp_peer::client_port());
    program client({IXOTCP_CLIENT_BIN}, c.input);
    serve(peer);
    ASSERT_TRUE(client.wait_exit(5s)) << client.output();
    EXPECT_TRUE(client.exited_normally());
    EXPECT_EQ(client.exit_code(), 0);

    // The exact datagrams, in order: handshake, one data PDU per message with
    // alternating sequence numbers, teardown.
    std::vector<std::vector<uint8_t>> want = {client_pdu(0, UNUSED_NUM, 1, 0, 0), client_pdu(UNUSED_NUM, 0, 0, 1, 0)};
    for (size_t i = 0; i < c.messages.size(); i++)
        want.push_back(client_pdu(static_cast<uint32_t>(i % 2), UNUSED_NUM, 0, 0, 0, c.messages[i]));
    want.push_back(client_pdu(static_cast<uint32_t>(c.messages.size() % 2), UNUSED_NUM, 0, 0, 1));
    want.push_back(client_pdu(UNUSED_NUM, 0, 0, 1, 0));
    std::vector<datagram> got = peer.received();
    std::vector<std::string> want_text;
    for (const auto& w : want) want_text.push_back(describe(w));
    ASSERT_EQ(describe_all(got), want_text);

    // Every step is one wait cycle of one timeout, however early the reply came:
    // SYN -> ACK (SYN-ACK received), ACK -> first data (the empty cycle that ends
    // connect), data -> data, last data -> FIN, FIN -> ACK, ACK -> exit.
    for (size_t i = 1; i < got.size(); i++) {
        double gap = seconds_between(got[i - 1].at, got[i].at);
        EXPECT_GE(gap, 0.98) << "before datagram " << i;
        EXPECT_LE(gap, 2.5) << "before datagram " << i;
    }
    double last = seconds_between(got.back().at, client.ended());
    EXPECT_GE(last, 0.98);
    EXPECT_LE(last, 2.5);

    std::vector<std::string> lines = {"Creation du socket IXOTCP: OK", "Connexion du socket IXOTCP: OK",
                                      "Entrez vos message a envoyer, CTRL+D pour quitter"};
    for (const std::string& m : c.messages) {
        lines.push_back("Appel de ixo_send avec un message de taille : " + std::to_string(m.size()));
        lines.push_back("Appel de ixo_send valeur de retour : " + std::to_string(m.size()));
    }
    EXPECT_EQ(grell_lines(client.output()), lines);
}

INSTANTIATE_TEST_SUITE_P(e2e, client_run, ::testing::ValuesIn(client_cases()),
                         [](const ::testing::TestParamInfo<client_case>& i) { return std::string(i.param.name); });

TEST(client_e2e, NoServerAnsweringSynResentOncePerSecond) {
    udp_peer peer(udp_peer::server_port(), udp_peer::client_port());
    program client({IXOTCP_CLIENT_BIN}, "never sent\n");
    ASSERT_TRUE(peer.wait_for(4, 5s)) << client.output();
    EXPECT_TRUE(client.running());  // connect never gives up
    client.send_signal(SIGKILL);
    ASSERT_TRUE(client.wait_exit(2s));

    std::vector<datagram> got = peer.received();
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(describe(got[i].bytes), describe(client_pdu(0, UNUSED_NUM, 1, 0, 0))) << "datagram " << i;
        if (i == 0) continue;
        double gap = seconds_between(got[i - 1].at, got[i].at);
        EXPECT_GE(gap, 0.98) << "before SYN " << i;
        EXPECT_LE(gap, 2.5) << "before SYN " << i;
    }
    std::string out = client.output();
    EXPECT_GE(count_of(out, "SYN ACK pas encore reçu, envoi d'un doublon du SYN\n"), 3u);
    EXPECT_EQ(grell_lines(out), std::vector<std::string>{"Creation du socket IXOTCP: OK"});
}

}  // namespace
