// The two programs together, as a user runs them.
#include <gtest/gtest.h>

#include "printed.h"
#include "program.h"

using namespace std::chrono_literals;

namespace {

TEST(exchange_e2e, EveryLinePrintedOnceAndInOrder) {
    const std::vector<std::string> lines = {"un\n", "deux\n", "trois\n", "quatre\n", "cinq\n"};
    std::string input;
    for (const std::string& l : lines) input += l;

    program server({IXOTCP_SERVER_BIN});
    // A client started before this line shows could lose its first SYN, and the resend would add a
    // cycle to the time measured below.
    ASSERT_TRUE(server.wait_output(ACCEPT_WAITS, 5s)) << server.output();
    program client({IXOTCP_CLIENT_BIN}, input);
    ASSERT_TRUE(client.wait_exit(40s)) << client.output();
    EXPECT_EQ(client.exit_code(), 0);
    // At least two cycles to connect, one per line, two to close.
    double took = seconds_between(client.started(), client.ended());
    // Five lines give 2 + 5 + 2 = 9 cycles of one second, so the floor is 8.95 s; the 0.05 is
    // slack for the clock readings.
    EXPECT_GE(took, static_cast<double>(2 + lines.size() + 2) - 0.05);
    EXPECT_LE(took, 30.0);
    // The client's last ACK ends the FIN-ACK resender too.
    ASSERT_TRUE(server.wait_output("!Destruction du TESA!", 3s, 2)) << server.output();
    EXPECT_TRUE(server.running());

    std::vector<std::string> want_server = {"Creation du socket IXOTCP: OK", "Bind du socket IXOTCP: OK",
                                            "Accept sur le socket IXOTCP: OK", "Appuyez sur CTRL+C pour quitter ..."};
    std::vector<std::string> want_client = {"Creation du socket IXOTCP: OK", "Connexion du socket IXOTCP: OK",
                                            "Entrez vos message a envoyer, CTRL+D pour quitter"};
    for (const std::string& l : lines) {
        // The NUL travels with the text: "un\n" is 3 characters and goes out as 4 bytes.
        std::string size = std::to_string(l.size() + 1);
        want_server.push_back("Attente d'une donnee, appel de ixo_recv ...");
        want_server.push_back("Reception d'un message de taille : " + size);
        // l keeps its own newline, so this expected text ends with one, unlike the other entries.
        want_server.push_back("Message Recu : " + l);
        want_client.push_back("Appel de ixo_send avec un message de taille : " + size);
        want_client.push_back("Appel de ixo_send valeur de retour : " + size);
    }
    // After the last line the server goes back to waiting, so it announces one receive more than
    // there are lines: 6 for 5.
    want_server.push_back("Attente d'une donnee, appel de ixo_recv ...");
    EXPECT_EQ(grell_lines(server.output()), want_server);
    EXPECT_EQ(grell_lines(client.output()), want_client);
}

}  // namespace
