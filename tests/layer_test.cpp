/*
 * Exchanges real UDP datagrams between the ixotcp layer and a test peer, and checks the bytes on
 * the wire, the values returned and the lines printed. The fixture sets the layer up in client
 * mode, where the test thread does each receive itself, while its peer plays the server; captured
 * stdout gives the number of losses and receives. Set-up takes effect once per process, and later
 * calls in either mode return 1 and change nothing. Tests that need no set-up, a client or a
 * server therefore cannot share a process.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api/ixotcp_core.h"
#include "stderr_failures.h"
#include "udp_peer.h"
#include "wait_until.h"

using namespace std::chrono_literals;

namespace {

// Printed once for each dropped send, before IP_send returns; tests compare and count this exact
// text.
const char LOSS_LINE[] = "[IXOTCP-CORE] Perte du paquet\n";
// Printed once per receive call on a layer that is set up, whether the call gets a datagram, times
// out or skips a foreign one.
const char RECV_LINE[] = "debug : 169\n";

// True when a plain socket (no address reuse) can bind 127.0.0.1:port, i.e. nobody holds it.
bool port_free(uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // Without SO_REUSEADDR, bind fails while another socket holds the port, on this address or on
    // all of them. The socket is closed right after, so the probe itself does not keep the port.
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// The cast cuts towards zero, so 149.9 ms reads as 149; the lower time bounds in the tests leave
// room for that.
long long ms_since(test_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(test_clock::now() - t0).count();
}

// The payload points into text's own buffer, so the string must outlive the send and must not be
// resized before it. Taking a non-const reference keeps a temporary from being passed.
ixo_tcp_pdu pdu_with(std::string& text, uint32_t seq) {
    return {{4321, 1234, seq, 4294967295u, 0, 0, 0}, {text.data(), static_cast<int>(text.size())}};
}

// Threads of this process now.
size_t threads_now() {
    // Linux keeps one directory per thread under /proc/self/task. With an error code instead of
    // exceptions, an unreadable directory gives a count of 0.
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         it != std::filesystem::directory_iterator(); it.increment(ec))
        n++;
    return n;
}

// A client-mode layer, so that the test itself does every receive; the peer plays the server.
class ClientLayer : public ::testing::Test {
protected:
    // The members out and peer are built before SetUp runs, so the peer's socket exists and output
    // is being captured by the time the layer starts. A fatal failure here skips the test body.
    void SetUp() override { ASSERT_EQ(initialize_components(CLIENT), 1); }

    // Sends a marker at 0 % loss and waits for it: the socket is one queue, so
    // whatever the layer put on the wire before it has arrived too. Returns how
    // many datagrams came before it, or -1 when it never came.
    long arrivals_before_marker() {
        // The rate stays at 0 afterwards, so a test that still needs its own rate has to set it
        // again.
        set_loss_rate(0);
        std::string text = "marker";
        EXPECT_EQ(IP_send(pdu_with(text, 0xFEEDu), {}), 6);
        std::vector<uint8_t> marker = pdu_bytes(4321, 1234, 0xFEEDu, 4294967295u, 0, 0, 0, "marker");
        long at = -1;
        wait_until(
            [&] {
                // Each poll looks through everything received so far from the start and stops at
                // the first match. The index found is therefore the number of datagrams that came
                // before the marker.
                std::vector<datagram> got = peer.received();
                for (size_t i = 0; i < got.size() && at < 0; i++)
                    if (got[i].bytes == marker) at = static_cast<long>(i);
                return at >= 0;
            },
            5s);
        return at;
    }

    // Sends n numbered PDUs, letting the peer catch up now and then so that the
    // socket's receive queue never overflows; returns the losses the layer printed.
    size_t send_numbered(int n) {
        std::string text = "abc";
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(IP_send(pdu_with(text, static_cast<uint32_t>(i)), {}), 3);
            // The peer catches up after every 25 sends and after the last. At i = 24 with 10 loss
            // lines printed, it waits for 25 - 10 = 15 datagrams.
            if (i % 25 == 24 || i == n - 1) {
                size_t lost = count_of(out.text(), LOSS_LINE);
                EXPECT_TRUE(peer.wait_for(static_cast<size_t>(i + 1) - lost, 5s));
            }
        }
        return count_of(out.text(), LOSS_LINE);
    }

    stdout_capture out;
    udp_peer peer{udp_peer::server_port(), udp_peer::client_port()};
};

TEST(LayerBeforeSetUp, SendAndReceiveFailSilently) {
    stdout_capture out;
    std::string text = "abc";
    EXPECT_EQ(IP_send(pdu_with(text, 0), {}), -1);
    char room[4];
    ixo_tcp_pdu pk{{}, {room, 4}};
    EXPECT_EQ(IP_recv(&pk, nullptr, 10), -1);
    // Not even the receive line appears: the call fails before it gets that far.
    EXPECT_EQ(out.text(), "");
}

TEST_F(ClientLayer, SendPutsOneDatagramOfHeaderAndPayloadAndReturnsThePayloadSize) {
    std::string empty;
    std::string hello = "hello";
    // A null payload of size 0 is a valid send: the header goes out alone and the result is 0,
    // which is not an error. The sequence number 4294967295 uses all 32 bits.
    ixo_tcp_pdu ack{{1234, 4321, 4294967295u, 0, 0, 1, 0}, {nullptr, 0}};
    EXPECT_EQ(IP_send(ack, {}), 0);
    EXPECT_EQ(IP_send(pdu_with(hello, 1), {}), 5);
    ASSERT_TRUE(peer.wait_for(2, 2s));
    std::vector<datagram> got = peer.received();
    EXPECT_EQ(got[0].bytes, pdu_bytes(1234, 4321, 4294967295u, 0, 0, 1, 0));
    EXPECT_EQ(got[1].bytes, pdu_bytes(4321, 1234, 1, 4294967295u, 0, 0, 0, "hello"));
    EXPECT_EQ(out.text(), "");
}

TEST_F(ClientLayer, LossAtOrAboveOneHundredDropsEverySendButReportsItSent) {
    std::string text = "abc";
    // Rates above 100 act as 100, up to the largest unsigned short. Three rates of 20 sends each
    // give the 60 loss lines expected below.
    const unsigned short rates[] = {100, 101, 65535};
    for (unsigned short rate : rates) {
        set_loss_rate(rate);
        for (int i = 0; i < 20; i++) EXPECT_EQ(IP_send(pdu_with(text, 0), {}), 3) << rate;
    }
    std::string expected;
    for (int i = 0; i < 60; i++) expected += LOSS_LINE;
    EXPECT_EQ(out.text(), expected);
    // This comes last because it sets the rate to 0 to get its marker through; the marker arriving
    // first proves that none of the 60 sends reached the wire.
    EXPECT_EQ(arrivals_before_marker(), 0);
}

TEST_F(ClientLayer, LossZeroDeliversEverySendInOrder) {
    set_loss_rate(0);
    EXPECT_EQ(send_numbered(300), 0u);
    std::vector<datagram> got = peer.received();
    ASSERT_EQ(got.size(), 300u);
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(header_of(got[i]).seq_num, i);
    EXPECT_EQ(out.text(), "");
}

TEST_F(ClientLayer, LossFiftyDropsAboutHalfAndEveryDropIsPrinted) {
    set_loss_rate(50);
    const int n = 400;
    size_t lost = send_numbered(n);
    // For 400 draws at one half the mean is 200 and the standard deviation 10, so these bounds lie
    // six deviations away on either side.
    EXPECT_GT(lost, 140u);
    EXPECT_LT(lost, 260u);
    // A drop without a line would make the marker come earlier than this, and a line for a
    // datagram that was sent would make it come later.
    EXPECT_EQ(arrivals_before_marker(), n - static_cast<long>(lost));
}

TEST_F(ClientLayer, ReceiveDecodesIntoTheRoomAndReportsLocalhostWithTheHeaderPort) {
    peer.send(pdu_bytes(4321, 1234, 7, 8, 1, 1, 0, "payload"));
    char room[32];
    // The filler shows any write past the payload: the byte after the seven of "payload" must
    // still be '#'.
    std::memset(room, '#', sizeof room);
    ixo_tcp_pdu pk{{}, {room, 32}};
    ixo_tcp_sock_addr from{nullptr, 0, 0};
    EXPECT_EQ(IP_recv(&pk, &from, 2000), 7);
    EXPECT_EQ(pk.payload.size, 7);
    EXPECT_EQ(std::string(room, 8), "payload#");
    EXPECT_EQ(pk.header.source_port, 4321);
    EXPECT_EQ(pk.header.seq_num, 7u);
    EXPECT_EQ(pk.header.ack_num, 8u);
    EXPECT_EQ(pk.header.syn, 1);
    EXPECT_STREQ(from.ip_addr, "localhost");
    // Nine letters of "localhost" and the terminating zero. The port below is the header's
    // source_port, not the one of the UDP socket.
    EXPECT_EQ(from.ip_addr_size, 10);
    EXPECT_EQ(from.port, 4321);
    EXPECT_EQ(out.text(), RECV_LINE);
}

TEST_F(ClientLayer, ReceiveTimesOutAfterItsLimitAndStillPrintsItsLine) {
    char room[4];
    ixo_tcp_pdu pk{{}, {room, 4}};
    auto t0 = test_clock::now();
    EXPECT_EQ(IP_recv(&pk, nullptr, 150), -1);
    long long took = ms_since(t0);
    EXPECT_GE(took, 140);
    EXPECT_LT(took, 1000);
    EXPECT_EQ(out.text(), RECV_LINE);
}

// Whole seconds and the remaining milliseconds both count.
TEST_F(ClientLayer, ReceiveLimitAboveOneSecondKeepsItsMilliseconds) {
    char room[4];
    ixo_tcp_pdu pk{{}, {room, 4}};
    auto t0 = test_clock::now();
    EXPECT_EQ(IP_recv(&pk, nullptr, 1030), -1);
    long long took = ms_since(t0);
    // If only the whole second counted, the wait would end near 1000 ms, below this bound.
    EXPECT_GE(took, 1020);
    EXPECT_LT(took, 1900);
}

TEST_F(ClientLayer, ReceiveWithNoLimitWaitsForALateDatagram) {
    std::thread late([this] {
        std::this_thread::sleep_for(300ms);
        peer.send(pdu_bytes(1, 2, 3, 4, 0, 0, 0, "late"));
    });
    char room[8];
    ixo_tcp_pdu pk{{}, {room, 8}};
    auto t0 = test_clock::now();
    // A limit of 0 means no limit, not a poll: the call blocks until the datagram sent 300 ms
    // later arrives.
    EXPECT_EQ(IP_recv(&pk, nullptr, 0), 4);
    EXPECT_GE(ms_since(t0), 290);
    late.join();
}

TEST_F(ClientLayer, RoomZeroTakesOnlyTheHeaderAndTheRestOfThatDatagramIsLost) {
    peer.send(pdu_bytes(1, 2, 3, 4, 0, 1, 0, "abcdef"));
    peer.send(pdu_bytes(5, 6, 7, 8, 0, 0, 0, "next"));
    char room[16];
    std::memset(room, '#', sizeof room);
    ixo_tcp_pdu pk{{}, {room, 0}};
    EXPECT_EQ(IP_recv(&pk, nullptr, 2000), 0);
    EXPECT_EQ(pk.payload.size, 0);
    EXPECT_EQ(pk.header.seq_num, 3u);
    EXPECT_EQ(pk.header.ack, 1);
    EXPECT_EQ(room[0], '#');

    // payload.size is the room on entry and the bytes stored on return. The last call left 0 in
    // it, so without this line the next one would again take only the header.
    pk.payload.size = 16;
    EXPECT_EQ(IP_recv(&pk, nullptr, 2000), 4);
    EXPECT_EQ(pk.header.seq_num, 7u);
    EXPECT_EQ(std::string(room, 5), "next#");
}

TEST_F(ClientLayer, LongDatagramIsCutToTheRoomAndTheNextOneIsIntact) {
    peer.send(pdu_bytes(1, 2, 3, 4, 0, 0, 0, "0123456789"));
    peer.send(pdu_bytes(1, 2, 5, 4, 0, 0, 0, "wxyz"));
    char room[12];
    std::memset(room, '#', sizeof room);
    // The room given is 4 although the array holds 12, so that a write past the limit shows in the
    // filler. The cut-off "456789" goes with its datagram and does not lead the next receive.
    ixo_tcp_pdu pk{{}, {room, 4}};
    EXPECT_EQ(IP_recv(&pk, nullptr, 2000), 4);
    EXPECT_EQ(pk.payload.size, 4);
    EXPECT_EQ(std::string(room, 12), "0123########");

    pk.payload.size = 12;
    EXPECT_EQ(IP_recv(&pk, nullptr, 2000), 4);
    EXPECT_EQ(pk.header.seq_num, 5u);
    EXPECT_EQ(std::string(room, 4), "wxyz");
}

TEST_F(ClientLayer, DatagramShorterThanAHeaderGivesMinusOneAndTheNextIsReceived) {
    std::vector<uint8_t> full = pdu_bytes(1, 2, 3, 4, 0, 0, 0);
    // An empty datagram is a real one in UDP and ends the receive like the other short ones.
    for (size_t n : {size_t{0}, size_t{1}, size_t{14}}) {
        peer.send(std::vector<uint8_t>(full.begin(), full.begin() + static_cast<long>(n)));
        char room[8];
        std::memset(room, '#', sizeof room);
        ixo_tcp_pdu pk{{}, {room, 8}};
        EXPECT_EQ(IP_recv(&pk, nullptr, 2000), -1) << n;
        EXPECT_EQ(std::string(room, 8), "########");
    }
    peer.send(pdu_bytes(1, 2, 9, 4, 0, 0, 0, "ok"));
    char room[8];
    ixo_tcp_pdu pk{{}, {room, 8}};
    EXPECT_EQ(IP_recv(&pk, nullptr, 2000), 2);
    EXPECT_EQ(pk.header.seq_num, 9u);
    // Three short datagrams and the full one: each call printed its line.
    EXPECT_EQ(count_of(out.text(), RECV_LINE), 4u);
}

TEST_F(ClientLayer, ForeignSenderIsIgnoredSilentlyAndTheWaitGoesOn) {
    // Sent before the receive starts, so it is ahead of the good one in the queue and has to be
    // skipped within the same call; the single line printed at the end shows that.
    peer.send_foreign(pdu_bytes(6666, 1234, 1, 1, 0, 0, 0, "evil"));
    std::thread later([this] {
        std::this_thread::sleep_for(100ms);
        peer.send(pdu_bytes(4321, 1234, 2, 2, 0, 0, 0, "good"));
    });
    char room[8];
    ixo_tcp_pdu pk{{}, {room, 8}};
    EXPECT_EQ(IP_recv(&pk, nullptr, 3000), 4);
    later.join();
    EXPECT_EQ(pk.header.source_port, 4321);
    EXPECT_EQ(std::string(room, 4), "good");
    EXPECT_EQ(out.text(), RECV_LINE);
}

// A limit of 1.5 s with the foreign datagram at 1.2 s: a limit restarted by it
// would end at 2.7 s or later, so the bound of 2.4 s leaves 0.9 s for a loaded
// machine. The ignored counter shows that the datagram came within the wait.
TEST_F(ClientLayer, ForeignSenderDoesNotRestartTheTimeLimit) {
    ixo_tcp_counters before{}, after{};
    ixo_tcp_get_counters(&before);
    std::thread foreign([this] {
        std::this_thread::sleep_for(1200ms);
        peer.send_foreign(pdu_bytes(6666, 1234, 1, 1, 0, 0, 0));
    });
    char room[8];
    ixo_tcp_pdu pk{{}, {room, 8}};
    auto t0 = test_clock::now();
    EXPECT_EQ(IP_recv(&pk, nullptr, 1500), -1);
    // Taken before the join, so that time spent waiting for the thread does not count as receive
    // time.
    long long took = ms_since(t0);
    foreign.join();
    ixo_tcp_get_counters(&after);
    EXPECT_EQ(after.datagrams_ignored - before.datagrams_ignored, 1u) << "the foreign datagram came too late";
    EXPECT_GE(took, 1490);
    EXPECT_LT(took, 2400);
}

// ---- the receive until a deadline, on the caller's thread (level 6) ----

uint64_t in_ms(int ms) { return get_monotonic_usec() + static_cast<uint64_t>(ms) * 1000u; }

TEST(LayerBeforeSetUp, ReceiveUntilADeadlineFailsSilently) {
    stdout_capture out;
    ixo_tcp_pdu pk{{}, {nullptr, 0}};
    EXPECT_EQ(IP_recv_until(&pk, nullptr, in_ms(10)), -1);
    EXPECT_EQ(out.text(), "");
}

// A datagram already queued is taken at once, decoded as IP_recv decodes it; a
// room larger than the header's stack buffer holds the whole payload.
TEST_F(ClientLayer, ReceiveUntilTakesAQueuedDatagramAtOnce) {
    std::string big(200, 'b');
    peer.send(pdu_bytes(4321, 1234, 7, 8, 0, 1, 0, "payload"));
    peer.send(pdu_bytes(4321, 1234, 9, 8, 0, 1, 0, big));
    char room[256];
    std::memset(room, '#', sizeof room);
    ixo_tcp_pdu pk{{}, {room, 32}};
    ixo_tcp_sock_addr from{nullptr, 0, 0};
    auto t0 = test_clock::now();
    EXPECT_EQ(IP_recv_until(&pk, &from, in_ms(2000)), 7);
    EXPECT_LT(ms_since(t0), 500);
    EXPECT_EQ(std::string(room, 8), "payload#");
    EXPECT_EQ(pk.header.seq_num, 7u);
    EXPECT_EQ(pk.header.ack, 1);
    EXPECT_STREQ(from.ip_addr, "localhost");
    EXPECT_EQ(from.port, 4321);

    // The first receive left 7 in the size, so the room is set again, now to the whole array, to
    // fit the 200 bytes.
    pk.payload = {room, 256};
    EXPECT_EQ(IP_recv_until(&pk, nullptr, in_ms(2000)), 200);
    EXPECT_EQ(std::string(room, 200), big);
    EXPECT_EQ(room[200], '#');
    EXPECT_EQ(out.text(), std::string(RECV_LINE) + RECV_LINE);
}

TEST_F(ClientLayer, ReceiveUntilEndsAtItsDeadlineNotBeforeAndStillPrintsItsLine) {
    ixo_tcp_pdu pk{{}, {nullptr, 0}};
    uint64_t deadline = in_ms(150);
    EXPECT_EQ(IP_recv_until(&pk, nullptr, deadline), -1);
    uint64_t end = get_monotonic_usec();
    // Unlike the limits of IP_recv above, no slack is allowed below: the call must not return even
    // a microsecond early.
    EXPECT_GE(end, deadline);
    EXPECT_LT(end - deadline, 500000u);
    EXPECT_EQ(out.text(), RECV_LINE);
    // A deadline already past: nothing is taken, even a datagram sent before.
    peer.send(pdu_bytes(4321, 1234, 1, 1, 0, 1, 0));
    EXPECT_EQ(IP_recv_until(&pk, nullptr, get_monotonic_usec()), -1);
    // The datagram refused by the call with the past deadline stayed in the socket's queue, and
    // this call gets it.
    EXPECT_EQ(IP_recv_until(&pk, nullptr, in_ms(2000)), 0);
    EXPECT_EQ(pk.header.seq_num, 1u);
}

TEST_F(ClientLayer, ReceiveUntilIgnoresAForeignSenderAndKeepsItsDeadline) {
    std::thread foreign([this] {
        std::this_thread::sleep_for(100ms);
        peer.send_foreign(pdu_bytes(6666, 1234, 1, 1, 0, 0, 0));
        std::this_thread::sleep_for(100ms);
        peer.send(pdu_bytes(4321, 1234, 2, 2, 0, 1, 0));
    });
    ixo_tcp_pdu pk{{}, {nullptr, 0}};
    auto t0 = test_clock::now();
    EXPECT_EQ(IP_recv_until(&pk, nullptr, in_ms(3000)), 0);
    EXPECT_EQ(pk.header.seq_num, 2u);
    // The foreign datagram comes at about 100 ms and the good one at 200, so a return before 190
    // would mean that the wrong one ended the wait.
    EXPECT_GE(ms_since(t0), 190);

    ixo_tcp_counters before{}, after{};
    // Counters only grow, and the first foreign datagram is already in them; the difference must
    // show just the second.
    ixo_tcp_get_counters(&before);
    std::thread again([this] {
        std::this_thread::sleep_for(1000ms);
        peer.send_foreign(pdu_bytes(6666, 1234, 1, 1, 0, 0, 0));
    });
    uint64_t deadline = in_ms(1500);
    EXPECT_EQ(IP_recv_until(&pk, nullptr, deadline), -1);
    // Both values are unsigned: a return before the deadline would wrap round to a huge number and
    // fail the bound below as well.
    uint64_t late = get_monotonic_usec() - deadline;
    foreign.join();
    again.join();
    ixo_tcp_get_counters(&after);
    EXPECT_EQ(after.datagrams_ignored - before.datagrams_ignored, 1u) << "the foreign datagram came too late";
    EXPECT_LT(late, 600000u);  // a restarted wait would end a second late or more
    EXPECT_EQ(out.text(), std::string(RECV_LINE) + RECV_LINE);
}

// A reception thread started by mistake would exist as soon as the call
// returned: the process's thread count shows it without waiting for its output.
TEST(LayerSetUp, SecondSetUpInServerModeAfterClientChangesNothing) {
    stdout_capture out;
    ASSERT_EQ(initialize_components(CLIENT), 1);
    // Counted after the first set-up, so whatever threads that one made belong to the baseline.
    size_t threads = threads_now();
    EXPECT_EQ(initialize_components(SERVER), 1);
    EXPECT_EQ(initialize_components(CLIENT), 1);
    EXPECT_EQ(threads_now(), threads);
    EXPECT_TRUE(port_free(13487));  // no server socket was made
    EXPECT_EQ(out.text().find("Demarrage"), std::string::npos);
}

TEST(LayerSetUp, SecondSetUpInClientModeAfterServerChangesNothing) {
    stdout_capture out;
    ASSERT_EQ(initialize_components(SERVER), 1);
    // The reception thread prints this just before it blocks; waiting for it makes sure the thread
    // is running before the count is taken.
    EXPECT_TRUE(out.wait_for("je vais recv\n", 2s));
    size_t threads = threads_now();
    EXPECT_EQ(initialize_components(CLIENT), 1);
    EXPECT_EQ(initialize_components(SERVER), 1);
    EXPECT_EQ(threads_now(), threads);
    EXPECT_TRUE(port_free(13488));  // no client socket was bound
    EXPECT_FALSE(port_free(13487));
    // A marker datagram: the one reception thread takes it and waits again.
    udp_peer peer(udp_peer::client_port(), udp_peer::server_port());
    // Three bytes are too short for a header, but the thread still reports the receive and goes
    // round its loop.
    peer.send({1, 2, 3});
    EXPECT_TRUE(wait_until([&] { return count_of(out.text(), "je vais recv\n") >= 2; }, 2s));
    EXPECT_EQ(count_of(out.text(), "[IXOTCP-CORE] Demarrage du thread de reception reseau...\n"), 1u);
    EXPECT_EQ(count_of(out.text(), "j'ai recv\n"), 1u);
    // One line from the start and one after the marker; a second reception thread would have added
    // its own.
    EXPECT_EQ(count_of(out.text(), "je vais recv\n"), 2u);
}

TEST(LayerSetUp, SecondServerModeProcessFailsWhileTheFirstHoldsItsPort) {
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    // Text still buffered at the fork would exist in both processes and could be printed twice.
    std::fflush(stdout);
    // The fork comes before the parent's set-up, because a child made afterwards would inherit a
    // layer already set up and its calls would return 1.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A fresh process: its layer is not set up yet.
        char c;
        // The child waits here until the parent holds the port, so the order of the two set-ups
        // does not depend on scheduling.
        if (read(go[0], &c, 1) != 1) _exit(2);
        int first = initialize_components(SERVER);
        // A failed set-up does not count as done: the second call tries again and returns -1, not
        // the 1 of a repeated call.
        int again = initialize_components(SERVER);
        // _exit leaves without running the test program's exit handlers or flushing stdio copied
        // from the parent; the result travels in the exit status.
        _exit(first == -1 && again == -1 ? 0 : 1);
    }
    stdout_capture out;
    ASSERT_EQ(initialize_components(SERVER), 1);
    // Sent only after the parent's set-up has succeeded, which releases the child to try for a
    // port already taken.
    ASSERT_EQ(write(go[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // The first process still owns the port and receives on it.
    udp_peer peer(udp_peer::client_port(), udp_peer::server_port());
    EXPECT_TRUE(out.wait_for("je vais recv\n", 2s));
    // The child's failed attempts must not have disturbed the parent's socket, so its reception
    // thread still has to take this datagram.
    peer.send(pdu_bytes(4321, 999, 0, 0, 0, 0, 0));
    EXPECT_TRUE(out.wait_for("j'ai recv\n", 2s));
}

}  // namespace
