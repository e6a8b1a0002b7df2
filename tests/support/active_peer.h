// A scripted stand-in for the server, for tests of the active side run in one
// client-mode process: it records what the process sends and answers by rules
// set before the call, and the fixture opens the layer and captures the trace.
#ifndef IXOTCP_TESTS_ACTIVE_PEER_H
#define IXOTCP_TESTS_ACTIVE_PEER_H

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ixotcp_engine.h"
#include "udp_peer.h"

using namespace std::chrono_literals;

constexpr uint16_t SERVER_PROTO_PORT = 1234;  // the peer's protocol port
constexpr uint16_t CLIENT_PROTO_PORT = 4321;  // the socket under test is bound to it
constexpr uint32_t ALL_ONES = 4294967295u;
// The waiting thread's first line: one per wait cycle while debug is on.
constexpr char TAA_START[] = "début du TAA: thread d'attente de ACK'\n";

// What the process should send.
std::vector<uint8_t> syn_pdu();
std::vector<uint8_t> ack_pdu(uint32_t ack_num);
std::vector<uint8_t> data_pdu(uint32_t seq_num, const std::string& payload);
std::vector<uint8_t> fin_pdu(uint32_t seq_num);
// What the peer answers with.
std::vector<uint8_t> syn_ack_reply(uint32_t seq_num, uint32_t ack_num = 0);
std::vector<uint8_t> ack_reply(uint32_t ack_num);
std::vector<uint8_t> fin_ack_reply(uint32_t seq_num, uint32_t ack_num);

// Binds UDP 13487 and sends to 13488, as a server-mode process would.
class scripted_server {
public:
    scripted_server();
    ~scripted_server();
    scripted_server(const scripted_server&) = delete;
    scripted_server& operator=(const scripted_server&) = delete;

    // Once the nth datagram (counted from 1) has arrived, sends bytes at once.
    void reply_after(size_t nth, std::vector<uint8_t> bytes);
    void send(const std::vector<uint8_t>& bytes) { peer.send(bytes); }
    std::vector<datagram> received() { return peer.received(); }

    udp_peer peer;

private:
    struct rule {
        size_t nth;
        std::vector<uint8_t> bytes;
        bool done;
    };
    void run();
    std::mutex m_;
    std::vector<rule> rules_;
    std::atomic<bool> stop_{false};
    std::thread th_;
};

// A blocking call run on a detached thread, so that a call that never returns
// fails its test instead of hanging the process.
struct call_outcome {
    bool returned;
    int result;
    test_clock::time_point start;
    std::chrono::milliseconds elapsed;
};
call_outcome run_call(const std::function<int()>& call, std::chrono::milliseconds limit = 20s);

// Each fragment found after the previous one.
::testing::AssertionResult in_order(const std::string& text, const std::vector<std::string>& fragments);

// The text of the socket block with this title, as printed, or "" when absent.
std::string socket_block(const std::string& text, const std::string& title);
// The block one expects for the socket under test (bound to CLIENT_PROTO_PORT,
// peer "localhost":SERVER_PROTO_PORT); an empty window is one not shown (level 2 or less).
std::string expected_socket_block(const std::string& title, int fd, const std::string& state, long long seq_loc,
                                  long long seq_dist, const std::vector<int>& window);

// A client-mode process with one socket bound to CLIENT_PROTO_PORT, a short
// timeout, the peer in place and standard output captured.
class active_side : public ::testing::Test {
protected:
    static constexpr int T_US = 50000;
    static constexpr auto T = std::chrono::microseconds(T_US);

    void SetUp() override;
    void TearDown() override;

    enhanced_socket& entry() { return tab_sockets[fd]; }
    std::string out() { return capture->text(); }
    // Opens the connection without a handshake (as level 3 does), at the current level.
    void open_without_handshake();
    // Drops what was printed so far.
    void restart_capture();
    void set_window(const std::vector<int>& values, int last_index);
    std::vector<int> window();
    // The bytes of every datagram the process has sent so far, in order.
    std::vector<std::vector<uint8_t>> sent();
    // Waits long enough that a datagram sent late would have arrived.
    void settle() { std::this_thread::sleep_for(3 * T); }

    std::unique_ptr<scripted_server> server;
    std::unique_ptr<stdout_capture> capture;
    int fd = -1;
    ixo_tcp_sock_addr peer_addr{"localhost", 10, SERVER_PROTO_PORT};
};

// A connection already open (without a handshake), with nothing printed yet.
class open_side : public active_side {
protected:
    void SetUp() override {
        active_side::SetUp();
        if (HasFatalFailure()) return;
        open_without_handshake();
        restart_capture();
    }
};

#endif
