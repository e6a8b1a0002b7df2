/*
 * Checks the calls that create, bind and read sockets, the diagnostic blocks and the internal
 * helpers, by comparing return values, table entries and the exact text printed. The tests work on
 * the layer's globals directly: tab_sockets, socket_desc, version and debug. Several expect
 * descriptor 0 from their first ixo_tcp_socket call, and nothing here puts a changed global back,
 * so each test needs a process of its own. A test usually keeps one capture open for the
 * preparation and wraps the call under test in printed() to get its text alone.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <functional>
#include <string>

#include "api/ixotcp_core.h"
#include "ixotcp_engine.h"
#include "stderr_failures.h"
#include "udp_peer.h"
#include "wait_until.h"

using namespace std::chrono_literals;

namespace {

const std::string RULE34 = "----------------------------------\n";
// Opens a PDU block only; that block closes with the shorter rule, which the socket and address
// blocks use at both ends.
const std::string RULE42 = "------------------------------------------\n";

// The line a public call prints first, even when it then refuses its arguments or debug is 0.
std::string trace(const char* name) { return std::string("[IXO-TCP] Appel de la fonction: ") + name + "\n"; }

// The capture lasts just as long as f, and its text is copied out before the capture ends. Callers
// compare the text whole, so a background thread must have finished its start-up lines before this
// runs.
std::string printed(const std::function<void()>& f) {
    stdout_capture out;
    f();
    return out.text();
}

// These arrays live as long as the process, which matters because a bound entry keeps the pointer
// it is given. Both texts take 10 bytes with their terminating NUL, hence the size 10 used with
// them.
char host[] = "localhost";
char loop_ip[] = "127.0.0.1";

// A plain UDP socket on 127.0.0.1:port without address reuse, so the layer cannot bind it.
int hold_port(uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // On success the caller owns the descriptor and must close it to free the port; when the port
    // is already taken, the result is -1 and nothing stays open.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(Settings, StartAtTheirDefaults) {
    // One second, as the timeout is in microseconds.
    EXPECT_EQ(timeout, 1000000);
    EXPECT_EQ(version, 4);
    EXPECT_EQ(debug, 1);
    EXPECT_EQ(socket_desc.load(), 0);
}

TEST(SocketCall, PrintsTheTraceAndTheBlockOfAFreshIdleEntry) {
    // -2 is not a result the tests expect from any call, so a variable that was never assigned
    // cannot pass for 0 or -1.
    int d = -2;
    std::string text = printed([&] { d = ixo_tcp_socket(CLIENT); });
    EXPECT_EQ(d, 0);
    EXPECT_EQ(text, trace("ixo_tcp_socket") + RULE34 +
                        "état du socket\n"
                        "Socket File Descriptor: 0\n"
                        "Socket Protocol State: IDLE\n"
                        "Socket Address IP: \n"
                        "Socket Address Port: 0\n"
                        "Remote Address IP: \n"
                        "Remote Address Port: 0\n"
                        "Local Sequence Number: 0\n"
                        "Remote Sequence Number: 0\n"
                        "Buffer: --------------- \n"
                        " 0 ; 0 ; 0 ; 0 ; 0 ; 0 ; 0 ; 0 ; 0 ; 0 ;\n"
                        "-----------------\n"
                        "\n" +
                        RULE34);
}

TEST(SocketCall, DescriptorsComeInOrderUntilTheTableIsFull) {
    // Silences the socket blocks, so the captured text of the many calls stays small; the trace
    // lines counted at the end are printed regardless.
    debug = 0;
    stdout_capture out;
    for (int i = 0; i < IXO_MAX_SOCKETS; i++) {
        ASSERT_EQ(ixo_tcp_socket(CLIENT), i);
        ASSERT_EQ(tab_sockets[i].socket.fd, i);
        ASSERT_EQ(tab_sockets[i].socket.state.load(), IDLE);
    }
    // A full table refuses both modes and leaves socket_desc where it is. The refused calls still
    // print their trace, which is why the count below adds 2.
    EXPECT_EQ(ixo_tcp_socket(CLIENT), -1);
    EXPECT_EQ(ixo_tcp_socket(SERVER), -1);
    EXPECT_EQ(socket_desc.load(), IXO_MAX_SOCKETS);
    EXPECT_EQ(count_of(out.text(), trace("ixo_tcp_socket")), static_cast<size_t>(IXO_MAX_SOCKETS + 2));
}

TEST(SocketCall, FailedSetUpConsumesItsDescriptorAndTheNextCallSetsUpAfresh) {
    // Occupies the port the server set-up needs, so that set-up fails.
    int held = hold_port(13487);
    ASSERT_GE(held, 0);
    stdout_capture out;
    EXPECT_EQ(ixo_tcp_socket(SERVER), -1);
    EXPECT_NE(out.text().find("Problème initialize_components\n"), std::string::npos);
    EXPECT_EQ(socket_desc.load(), 1);
    EXPECT_EQ(tab_sockets[0].socket.fd, 0);
    EXPECT_EQ(tab_sockets[0].socket.state.load(), IDLE);
    // The failed call has used up descriptor 0: the entry stays idle but passes as valid, and the
    // counter does not go back.
    EXPECT_EQ(valid_socket(0), 1);

    // Frees the port, after which the next call repeats the whole set-up instead of remembering
    // the failure. It gets descriptor 1, since 0 is spent.
    close(held);
    EXPECT_EQ(ixo_tcp_socket(SERVER), 1);
    // The receive thread prints this in its own time, possibly after the call has returned, so the
    // test waits for it.
    EXPECT_TRUE(out.wait_for("[IXOTCP-CORE] Demarrage du thread de reception reseau...\n", 2s));
    EXPECT_EQ(count_of(out.text(), "Problème initialize_components\n"), 1u);
}

TEST(BindCall, FirstBindTakesTheAddressAndASecondOneFails) {
    stdout_capture quiet;
    ASSERT_EQ(ixo_tcp_socket(CLIENT), 0);
    int r = -2;
    std::string text = printed([&] { r = ixo_tcp_bind(0, {host, 10, 1234}); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(tab_sockets[0].socket.state.load(), WAITING);
    EXPECT_EQ(text, trace("ixo_tcp_bind") + RULE34 +
                        "\n"
                        "Socket File Descriptor: 0\n"
                        "Socket Protocol State: WAITING\n"
                        "Socket Address IP: localhost\n"
                        "Socket Address Port: 1234\n"
                        "Remote Address IP: \n"
                        "Remote Address Port: 0\n"
                        "Local Sequence Number: 0\n"
                        "Remote Sequence Number: 0\n"
                        "Buffer: --------------- \n"
                        " 0 ; 0 ; 0 ; 0 ; 0 ; 0 ; 0 ; 0 ; 0 ; 0 ;\n"
                        "-----------------\n"
                        "\n" +
                        RULE34 + "Socket bound\n");

    // The state is already WAITING, so a second bind fails even with another address. It prints no
    // block and no "Socket bound", and the first address stays.
    text = printed([&] { r = ixo_tcp_bind(0, {loop_ip, 10, 99}); });
    EXPECT_EQ(r, -1);
    EXPECT_EQ(text, trace("ixo_tcp_bind"));
    EXPECT_EQ(tab_sockets[0].socket.addr.port, 1234);
    // This compares pointers: the entry refers to the caller's text and holds no copy, so that
    // text must outlive the binding.
    EXPECT_EQ(tab_sockets[0].socket.addr.ip_addr, host);
    EXPECT_EQ(tab_sockets[0].socket.state.load(), WAITING);
}

// Each call refuses the descriptor after its trace line and prints nothing else.
TEST(DescriptorTest, InvalidDescriptorsAreRefusedByBindRecvAndAccept) {
    stdout_capture quiet;
    ASSERT_EQ(ixo_tcp_socket(SERVER), 0);
    ASSERT_EQ(ixo_tcp_socket(SERVER), 1);
    ASSERT_EQ(ixo_tcp_socket(SERVER), 2);
    // The line comes from the background work started by the server set-up. Waiting for it keeps
    // it out of the exact comparisons in the loop.
    ASSERT_TRUE(quiet.wait_for("je vais recv\n", 2s));
    tab_sockets[1].socket.fd = -1;  // as ixo_tcp_close leaves a released descriptor
    char area[8];
    struct call {
        const char* name;
        std::function<int(int)> run;
    };
    const call calls[] = {
        {"ixo_tcp_bind", [](int d) { return ixo_tcp_bind(d, {host, 10, 1234}); }},
        {"ixo_tcp_recv", [&area](int d) { return ixo_tcp_recv(d, area, 8); }},
        {"ixo_tcp_accept", [](int d) { return ixo_tcp_accept(d, nullptr); }},
    };
    // Beyond the extremes: 1 has been released, 3 is the first entry not yet handed out,
    // IXO_MAX_SOCKETS - 1 is the last entry of the table and IXO_MAX_SOCKETS the first index past
    // it.
    const int bad[] = {-1, INT_MIN, 1, 3, IXO_MAX_SOCKETS - 1, IXO_MAX_SOCKETS, INT_MAX};
    for (const call& c : calls) {
        for (int d : bad) {
            // Starts at 0 so that the expected -1 can only come from the call.
            int r = 0;
            std::string text = printed([&] { r = c.run(d); });
            EXPECT_EQ(r, -1) << c.name << " " << d;
            EXPECT_EQ(text, trace(c.name)) << c.name << " " << d;
        }
    }
    // A bind that got through would have left WAITING here.
    EXPECT_EQ(tab_sockets[2].socket.state.load(), IDLE);
    EXPECT_EQ(tab_sockets[1].socket.state.load(), IDLE);
    EXPECT_EQ(socket_desc.load(), 3);
}

TEST(RecvCall, DeliversOneQueuedMessagePerCallCutToTheRoom) {
    stdout_capture quiet;
    ASSERT_EQ(ixo_tcp_socket(SERVER), 0);
    ASSERT_TRUE(quiet.wait_for("je vais recv\n", 2s));
    char first[] = "0123456789abcdefghijklmno";
    char second[] = "next";
    // Puts the messages straight into the queue that ixo_tcp_recv reads, so no datagram is needed.
    app_buffer_put({first, 25});
    app_buffer_put({second, 4});
    char area[16];
    int r = 0;
    // A negative size fails without taking a message: the next call still delivers the first one.
    std::string text = printed([&] { r = call_within([&] { return ixo_tcp_recv(0, area, -1); }); });
    EXPECT_EQ(r, -1);
    EXPECT_EQ(text, trace("ixo_tcp_recv") + "procède au app_buffer_get\n");

    // Room for 10 of the 25 bytes: the call returns 10 and the other 15 are dropped, as the
    // following call already yields "next".
    text = printed([&] { r = ixo_tcp_recv(0, area, 10); });
    EXPECT_EQ(r, 10);
    EXPECT_EQ(std::string(area, 10), "0123456789");
    EXPECT_EQ(text, trace("ixo_tcp_recv") + "procède au app_buffer_get\npayload récupéré\n");
    EXPECT_EQ(ixo_tcp_recv(0, area, 16), 4);
    EXPECT_EQ(std::string(area, 4), "next");
}

TEST(RecvCall, OutsideServerModeFailsAtOnceAfterItsLine) {
    stdout_capture quiet;
    ASSERT_EQ(ixo_tcp_socket(CLIENT), 0);
    char area[8];
    int r = 0;
    // Nothing is queued and a client has no receiver to fill the queue, so waiting would never
    // end. The call has to return -1 at once.
    std::string text = printed([&] { r = call_within([&] { return ixo_tcp_recv(0, area, 8); }); });
    EXPECT_EQ(r, -1);
    EXPECT_EQ(text, trace("ixo_tcp_recv") + "procède au app_buffer_get\n");
}

// ---- diagnostic blocks ----

TEST(PduBlock, ShowsFlagsInAckFinSynOrderAndAllOnesUnsigned) {
    ixo_tcp_pdu ack{};
    // After the two numbers the arguments run SYN, ACK, FIN, while the block prints ACK, FIN, SYN.
    // The unused number must show as 4294967295 and not as -1.
    set_ixo_tcp_pdu(&ack, 1234, 4321, IXO_UNUSED_NUM, 7, 0, 1, 0, nullptr, 0);
    EXPECT_EQ(printed([&] { display_ixo_tcp_pdu(ack, "creation du pdu ACK:"); }),
              RULE42 +
                  "creation du pdu ACK:\n"
                  "ACK Flag: 1\n"
                  "FIN Flag: 0\n"
                  "SYN Flag: 0\n"
                  "Source Port: 1234\n"
                  "Destination Port: 4321\n"
                  "Sequence Number: 4294967295\n"
                  "Acknowledgment Number: 7\n"
                  "Payload Size: 0\n"
                  "Payload Data is NULL\n" +
                  RULE34);
}

TEST(PduBlock, ShowsThePayloadUpToItsSizeOrFirstNul) {
    // The NUL at index 3 ends the printed text before the X, although the size is given as 5. The
    // payload's own newline and the one the block adds make the empty line before the closing
    // rule.
    char text[] = {'h', 'i', '\n', '\0', 'X'};
    ixo_tcp_pdu data{};
    set_ixo_tcp_pdu(&data, 65535, 0, 1, 4294967295u, 1, 0, 1, text, 5);
    EXPECT_EQ(printed([&] { display_ixo_tcp_pdu(data, "Construction du Pdu SYN ACK : \n"); }),
              RULE42 +
                  "Construction du Pdu SYN ACK : \n"
                  "\n"
                  "ACK Flag: 0\n"
                  "FIN Flag: 1\n"
                  "SYN Flag: 1\n"
                  "Source Port: 65535\n"
                  "Destination Port: 0\n"
                  "Sequence Number: 1\n"
                  "Acknowledgment Number: 4294967295\n"
                  "Payload Size: 5\n"
                  "Payload Data: hi\n"
                  "\n" +
                  RULE34);
    // With size 1 only the h is shown: the size also bounds the text, so a payload needs no
    // terminating NUL.
    set_ixo_tcp_pdu(&data, 1, 2, 3, 4, 0, 0, 0, text, 1);
    std::string one = printed([&] { display_ixo_tcp_pdu(data, "t"); });
    EXPECT_NE(one.find("Payload Size: 1\nPayload Data: h\n"), std::string::npos) << one;
}

// Fills an entry by hand with values that differ from a fresh one, so a field left out or swapped
// shows in the block. The remote number -1 must print signed, unlike the numbers of a PDU.
void fill_entry(enhanced_socket& e) {
    e.socket.fd = 3;
    e.socket.state.store(ESTABLISHED);
    e.socket.addr = {host, 10, 1234};
    e.dist_addr = {loop_ip, 4, 4321};  // only the first 4 bytes of the text are shown
    e.NoSeqLoc.store(1);
    e.NoSeqDist.store(-1);
    e.buffer = circularBuffer{{1, 0, 1, 1, 0, 0, 1, 1, 1, 0}, 4};
}

TEST(SocketBlock, ShowsTheWindowOnlyAboveLevelTwo) {
    const std::string head = RULE34 +
                             "l'état du socket\n"
                             "Socket File Descriptor: 3\n"
                             "Socket Protocol State: ESTABLISHED\n"
                             "Socket Address IP: localhost\n"
                             "Socket Address Port: 1234\n"
                             "Remote Address IP: 127.\n"
                             "Remote Address Port: 4321\n"
                             "Local Sequence Number: 1\n"
                             "Remote Sequence Number: -1\n";
    const std::string window =
        "Buffer: --------------- \n"
        " 1 ; 0 ; 1 ; 1 ; 0 ; 0 ; 1 ; 1 ; 1 ; 0 ;\n"
        "-----------------\n";
    const std::string tail = "\n" + RULE34;
    enhanced_socket& e = tab_sockets[5];
    fill_entry(e);
    struct level_case {
        int8_t level;
        bool window;
    };
    // The window appears from level 3 upward. The values around the limit, 2 and 3, fix the edge;
    // -1 and 100 show that levels outside the usual range follow the same comparison.
    const level_case cases[] = {{-1, false}, {1, false}, {2, false}, {3, true}, {4, true}, {100, true}};
    for (const level_case& c : cases) {
        version = c.level;
        // The level is cast to int in the message because an int8_t would be streamed as a
        // character.
        EXPECT_EQ(printed([&] { display_enhanced_socket(e, "l'état du socket"); }),
                  head + (c.window ? window : "") + tail)
            << int(c.level);
    }
}

TEST(SocketBlock, NamesEveryState) {
    enhanced_socket& e = tab_sockets[0];
    // Indexed by the enum value, so the names must follow the declaration order from IDLE to
    // WAITING. A new state needs an entry here and a new loop bound.
    const char* names[] = {"IDLE", "CLOSED", "SYN_SENT", "SYN_RECEIVED", "ESTABLISHED", "CLOSING", "ACCEPTING", "WAITING"};
    for (int s = IDLE; s <= WAITING; s++) {
        e.socket.state.store(static_cast<protocol_state>(s));
        std::string text = printed([&] { display_enhanced_socket(e, "x"); });
        EXPECT_NE(text.find(std::string("Socket Protocol State: ") + names[s] + "\n"), std::string::npos) << s;
    }
}

TEST(AddressBlock, ShowsTitleTextAndPort) {
    EXPECT_EQ(printed([] { display_ixo_tcp_sock_addr({host, 10, 4321}, "envoi du pdu ACK vers l'adresse :"); }),
              RULE34 +
                  "envoi du pdu ACK vers l'adresse :\n"
                  "IP Address: localhost\n"
                  "Port: 4321\n" +
                  RULE34);
    // A null text with size 0 prints as an empty address.
    EXPECT_EQ(printed([] { display_ixo_tcp_sock_addr({nullptr, 0, 0}, "a l'adresse"); }),
              RULE34 + "a l'adresse\nIP Address: \nPort: 0\n" + RULE34);
}

TEST(Blocks, DebugZeroSilencesAllButTheAddressBlocksFirstRule) {
    debug = 0;
    ixo_tcp_pdu pdu{};
    set_ixo_tcp_pdu(&pdu, 1, 2, 3, 4, 1, 1, 1, host, 10);
    fill_entry(tab_sockets[1]);
    EXPECT_EQ(printed([&] { display_ixo_tcp_pdu(pdu, "pdu reçu"); }), "");
    EXPECT_EQ(printed([] { display_enhanced_socket(tab_sockets[1], "l'état du socket"); }), "");
    // The opening rule of the address block is printed outside the debug check, so it remains
    // alone when the rest is silenced.
    EXPECT_EQ(printed([] { display_ixo_tcp_sock_addr({host, 10, 4321}, "a l'adresse"); }), RULE34);
    // The call-trace lines and the plain lines stay.
    stdout_capture quiet;
    ASSERT_EQ(ixo_tcp_socket(CLIENT), 0);
    EXPECT_EQ(printed([] { ixo_tcp_bind(0, {host, 10, 1234}); }), trace("ixo_tcp_bind") + "Socket bound\n");
}

// ---- internal routines ----

TEST(InternalRoutines, SetPduFillsEveryField) {
    ixo_tcp_pdu p{};
    char data[] = "abc";
    // Seven different numbers expose any swapped argument. The flags are stored as given and not
    // reduced to 1.
    set_ixo_tcp_pdu(&p, 1, 2, 3, 4, 5, 6, 7, data, 3);
    EXPECT_EQ(p.header.source_port, 1);
    EXPECT_EQ(p.header.dest_port, 2);
    EXPECT_EQ(p.header.seq_num, 3u);
    EXPECT_EQ(p.header.ack_num, 4u);
    EXPECT_EQ(p.header.syn, 5);
    EXPECT_EQ(p.header.ack, 6);
    EXPECT_EQ(p.header.fin, 7);
    // The PDU points at the caller's bytes without copying them, so the buffer must live as long
    // as the PDU is used.
    EXPECT_EQ(p.payload.data, data);
    EXPECT_EQ(p.payload.size, 3);
}

TEST(InternalRoutines, BoundSocketIsFalseOnlyForIdleClosedAndClosing) {
    for (int s = IDLE; s <= WAITING; s++) {
        tab_sockets[0].socket.state.store(static_cast<protocol_state>(s));
        int expected = s == IDLE || s == CLOSED || s == CLOSING ? 0 : 1;
        EXPECT_EQ(bound_socket(0), expected) << s;
    }
}

TEST(InternalRoutines, SameAddrComparesPortSizeAndTextBytes) {
    char other_host[] = "localhosT";
    ixo_tcp_sock_addr a{host, 10, 1};
    struct addr_case {
        ixo_tcp_sock_addr b;
        int same;
    };
    // The literal "localhost" lies at another address than host, so a match shows that the bytes
    // are compared, not the pointers. The later cases each spoil one thing: port, size, the last
    // letter, the whole text.
    const addr_case cases[] = {
        {{host, 10, 1}, 1},
        {{"localhost", 10, 1}, 1},
        {{host, 10, 2}, 0},
        {{host, 9, 1}, 0},
        {{other_host, 10, 1}, 0},
        {{loop_ip, 10, 1}, 0},
    };
    for (const addr_case& c : cases) EXPECT_EQ(same_addr(&a, &c.b), c.same) << c.b.ip_addr << " " << c.b.port;
    // With size 4 only "loca" is compared, and the differing last letter at index 8 plays no part.
    ixo_tcp_sock_addr short_a{host, 4, 1};
    ixo_tcp_sock_addr short_b{other_host, 4, 1};  // differs only past the compared bytes
    EXPECT_EQ(same_addr(&short_a, &short_b), 1);
}

TEST(InternalRoutines, ErrorPrintsTheMessageWithItsLineAndExitsOne) {
    // The statement runs in a child process, as error ends the process that calls it. The anchored
    // pattern also requires that nothing else is printed.
    EXPECT_EXIT(
        {
            dup2(2, 1);  // the message goes to standard output; let the death test see it
            error("erreur lock mutex", 42);
        },
        ::testing::ExitedWithCode(1), "^erreur lock mutex at line 42\n$");
}

}  // namespace
