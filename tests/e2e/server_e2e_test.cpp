// The server program, run for real, against a raw UDP peer that plays the client.
#include <gtest/gtest.h>

#include "printed.h"
#include "program.h"

using namespace std::chrono_literals;

namespace {

const std::string WAITING = "[GRELL] Attente d'une donnee, appel de ixo_recv ...";

struct message_step {
    uint32_t seq;
    std::string payload;
    bool duplicate;      // acknowledged again, never handed to the program
    std::string shown;   // what "Message Recu : " must show
};

TEST(server_e2e, HandshakeMessagesAndTeardownAgainstRawPeer) {
    udp_peer peer(udp_peer::client_port(), udp_peer::server_port());
    program server({IXOTCP_SERVER_BIN});
    ASSERT_TRUE(server.wait_output(ACCEPT_WAITS, 5s)) << server.output();

    // The SYN-ACK leaves twice at once, then once per timeout until the ACK.
    peer.send(client_pdu(0, UNUSED_NUM, 1, 0, 0));
    ASSERT_TRUE(peer.wait_for(3, 3s)) << server.output();
    peer.send(client_pdu(UNUSED_NUM, 0, 0, 1, 0));
    ASSERT_TRUE(server.wait_output("[GRELL] Accept sur le socket IXOTCP: OK", 3s)) << server.output();
    ASSERT_TRUE(server.wait_output(WAITING, 3s));
    std::vector<datagram> got = peer.received();
    EXPECT_LE(seconds_between(got[0].at, got[1].at), 0.5);
    EXPECT_GE(seconds_between(got[1].at, got[2].at), 0.98);
    EXPECT_LE(seconds_between(got[1].at, got[2].at), 2.5);

    // Each message goes only once the program waits again, so that its line is
    // complete before the next PDU comes in.
    const std::string nul(1, '\0');
    const std::vector<message_step> steps = {
        {0, "hello\n" + nul, false, "hello\n"},
        {0, "hello\n" + nul, true, ""},
        {1, std::string(1000, 'A'), false, std::string(1000, 'A')},  // no NUL: its 1000 bytes, no more
        {0, std::string(1500, 'B'), false, std::string(1000, 'B')},  // cut to the 1000-byte area
        {1, "", false, ""},                                          // nothing of the B's left in the area
        {0, "hi", false, "hi"},                                      // no NUL: still nothing of the B's
    };
    size_t datagrams = 3, waits = 1;
    for (const message_step& s : steps) {
        peer.send(client_pdu(s.seq, UNUSED_NUM, 0, 0, 0, s.payload));
        ASSERT_TRUE(peer.wait_for(++datagrams, 3s)) << server.output();
        if (!s.duplicate) {
            ASSERT_TRUE(server.wait_output(WAITING, 3s, ++waits)) << server.output();
        }
    }

    // The SYN-ACK resender ends at its first look after the handshake. Its line
    // has no newline and must still show at once (and survive a Ctrl+C).
    ASSERT_TRUE(server.wait_output("!Destruction du TESA!", 2500ms, 1)) << server.output();

    // Teardown as the client does it: FIN, the FIN-ACK twice at once, and the
    // ACK that ends the FIN-ACK resender, the last thing the server prints.
    peer.send(client_pdu(0, UNUSED_NUM, 0, 0, 1));
    ASSERT_TRUE(peer.wait_for(datagrams + 2, 3s)) << server.output();
    peer.send(client_pdu(UNUSED_NUM, 0, 0, 1, 0));
    ASSERT_TRUE(server.wait_output("!Destruction du TESA!", 3s, 2)) << server.output();
    EXPECT_TRUE(server.running());

    // A second client's SYN: the connection is closed and the server serves one
    // per run, so it is rejected (a reply would have gone before the line). The
    // handshake's SYN was reported once already.
    peer.send(client_pdu(0, UNUSED_NUM, 1, 0, 0));
    ASSERT_TRUE(server.wait_output("PDU inattendu reçu, PDU rejeté", 3s, 2)) << server.output();
    EXPECT_EQ(count_of(server.output(), "process_syn_pdu"), 1u);

    std::vector<std::string> want(3, describe(server_pdu(0, 0, 1, 1, 0)));
    for (const message_step& s : steps) want.push_back(describe(server_pdu(UNUSED_NUM, s.seq, 0, 1, 0)));
    // Five messages taken: the expected number has flipped from 0 to 1.
    want.insert(want.end(), 2, describe(server_pdu(0, 1, 0, 1, 1)));
    EXPECT_EQ(describe_all(peer.received()), want);

    std::vector<std::string> lines = {"Creation du socket IXOTCP: OK", "Bind du socket IXOTCP: OK",
                                      "Accept sur le socket IXOTCP: OK", "Appuyez sur CTRL+C pour quitter ..."};
    for (const message_step& s : steps) {
        if (s.duplicate) continue;
        lines.push_back(WAITING.substr(8));
        lines.push_back("Reception d'un message de taille : " + std::to_string(std::min<size_t>(s.payload.size(), 1000)));
        lines.push_back("Message Recu : " + s.shown);
    }
    lines.push_back(WAITING.substr(8));
    std::string out = server.output();
    EXPECT_EQ(grell_lines(out), lines);
    EXPECT_EQ(count_of(out, "PDU data recu (Doublon)\n"), 1u);
    EXPECT_EQ(count_of(out, "PDU inattendu reçu, PDU rejeté\n"), 2u);  // the handshake's SYN, and the late one
}

TEST(server_e2e, SecondServerExitsWithStatusOne) {
    program first({IXOTCP_SERVER_BIN});
    ASSERT_TRUE(first.wait_output("[GRELL] Creation du socket IXOTCP: OK", 5s)) << first.output();
    program second({IXOTCP_SERVER_BIN});
    ASSERT_TRUE(second.wait_exit(5s)) << second.output();
    EXPECT_EQ(second.exit_code(), 1);
    EXPECT_EQ(grell_lines(second.output()), std::vector<std::string>{"Erreur a la creation du socket IXOTCP!"});
    EXPECT_TRUE(first.running());
}

}  // namespace
