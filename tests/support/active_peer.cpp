/*
 * Supplies the tests of the active side with expected PDUs, a scripted server, a time-limited way
 * to run blocking calls, and checks on printed text. The fixture starts the server, then creates
 * and binds descriptor 0, and captures standard output from that point on. While a call under test
 * runs, the server's thread watches how many datagrams have arrived and sends each scripted reply
 * when its count is reached. The test thread and that thread share the list of rules under a
 * mutex.
 */
#include "active_peer.h"

#include <cstdio>
#include <iostream>
#include <sstream>

// The first four builders give what the client sends, the three after them what the server
// answers, with the ports swapped. ALL_ONES fills whichever number a PDU does not use.
std::vector<uint8_t> syn_pdu() { return pdu_bytes(CLIENT_PROTO_PORT, SERVER_PROTO_PORT, 0, ALL_ONES, 1, 0, 0); }

std::vector<uint8_t> ack_pdu(uint32_t ack_num) {
    return pdu_bytes(CLIENT_PROTO_PORT, SERVER_PROTO_PORT, ALL_ONES, ack_num, 0, 1, 0);
}

std::vector<uint8_t> data_pdu(uint32_t seq_num, const std::string& payload) {
    return pdu_bytes(CLIENT_PROTO_PORT, SERVER_PROTO_PORT, seq_num, ALL_ONES, 0, 0, 0, payload);
}

std::vector<uint8_t> fin_pdu(uint32_t seq_num) {
    return pdu_bytes(CLIENT_PROTO_PORT, SERVER_PROTO_PORT, seq_num, ALL_ONES, 0, 0, 1);
}

std::vector<uint8_t> syn_ack_reply(uint32_t seq_num, uint32_t ack_num) {
    return pdu_bytes(SERVER_PROTO_PORT, CLIENT_PROTO_PORT, seq_num, ack_num, 1, 1, 0);
}

std::vector<uint8_t> ack_reply(uint32_t ack_num) {
    return pdu_bytes(SERVER_PROTO_PORT, CLIENT_PROTO_PORT, ALL_ONES, ack_num, 0, 1, 0);
}

std::vector<uint8_t> fin_ack_reply(uint32_t seq_num, uint32_t ack_num) {
    return pdu_bytes(SERVER_PROTO_PORT, CLIENT_PROTO_PORT, seq_num, ack_num, 0, 1, 1);
}

scripted_server::scripted_server() : peer(udp_peer::server_port(), udp_peer::client_port()) {
    // Started in the body, when all members exist, because run() uses them at once.
    th_ = std::thread([this] { run(); });
}

scripted_server::~scripted_server() {
    // The thread must be stopped and joined before the members it uses are destroyed.
    stop_.store(true);
    th_.join();
}

// nth counts all datagrams received since the server started, not since this call, so a rule whose
// count is already reached fires on the next pass.
void scripted_server::reply_after(size_t nth, std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> g(m_);
    rules_.push_back({nth, std::move(bytes), false});
}

void scripted_server::run() {
    while (!stop_.load()) {
        size_t n = peer.count();
        {
            std::lock_guard<std::mutex> g(m_);
            for (rule& r : rules_) {
                // Each rule fires once. Rules that become due in the same pass are sent in the
                // order they were added.
                if (r.done || n < r.nth) continue;
                peer.send(r.bytes);
                r.done = true;
            }
        }
        std::this_thread::sleep_for(500us);
    }
}

call_outcome run_call(const std::function<int()>& call, std::chrono::milliseconds limit) {
    // Owned jointly by the caller and the detached thread, so it stays valid if the call finishes
    // after the limit. What the callable itself refers to gets no such protection.
    struct shared {
        std::atomic<bool> done{false};
        std::atomic<int> result{-2};
        std::atomic<int64_t> end_ns{0};
    };
    auto s = std::make_shared<shared>();
    auto start = test_clock::now();
    std::thread([s, call] {
        int r = call();
        // Taken on the calling thread, so the 1 ms polling below does not lengthen the measured
        // time.
        s->end_ns.store(test_clock::now().time_since_epoch().count());
        s->result.store(r);
        // Stored last: whoever sees done as true also sees the final result and end time.
        s->done.store(true);
    }).detach();
    auto deadline = start + limit;
    while (!s->done.load() && test_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    call_outcome o{s->done.load(), s->result.load(), start, 0ms};
    if (o.returned) {
        test_clock::time_point end{test_clock::duration(s->end_ns.load())};
        o.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(end - start);
    }
    return o;
}

::testing::AssertionResult in_order(const std::string& text, const std::vector<std::string>& fragments) {
    // The search resumes behind each match, so a fragment listed twice needs two separate
    // occurrences. Other text may stand in between.
    size_t at = 0;
    for (size_t i = 0; i < fragments.size(); i++) {
        size_t found = text.find(fragments[i], at);
        if (found == std::string::npos)
            return ::testing::AssertionFailure() << "fragment " << i << " \"" << fragments[i]
                                                 << "\" not found after offset " << at;
        at = found + fragments[i].size();
    }
    return ::testing::AssertionSuccess();
}

namespace {
const std::string RULE = "----------------------------------";
}

std::string socket_block(const std::string& text, const std::string& title) {
    size_t at = text.find(RULE + "\n" + title + "\n");
    if (at == std::string::npos) return "";
    // The block ends with an empty line and a rule.
    size_t end = text.find("\n\n" + RULE + "\n", at);
    if (end == std::string::npos) return "";
    // end is at the first of the two newlines; the length adds both of them, the rule and its own
    // newline. Only the first block with this title is returned.
    return text.substr(at, end + 2 + RULE.size() + 1 - at);
}

std::string expected_socket_block(const std::string& title, int fd, const std::string& state, long long seq_loc,
                                  long long seq_dist, const std::vector<int>& window) {
    std::ostringstream b;
    b << RULE << "\n" << title << "\n"
      << "Socket File Descriptor: " << fd << "\n"
      << "Socket Protocol State: " << state << "\n"
      << "Socket Address IP: localhost\n"
      << "Socket Address Port: " << CLIENT_PROTO_PORT << "\n"
      << "Remote Address IP: localhost\n"
      << "Remote Address Port: " << SERVER_PROTO_PORT << "\n"
      << "Local Sequence Number: " << seq_loc << "\n"
      << "Remote Sequence Number: " << seq_dist << "\n";
    // An empty window leaves the buffer part out, as the layer does at levels 2 and below.
    if (!window.empty()) {
        b << "Buffer: --------------- \n";
        for (int v : window) b << " " << v << " ;";
        b << "\n-----------------\n";
    }
    b << "\n" << RULE << "\n";
    return b.str();
}

void active_side::SetUp() {
    timeout = T_US;
    server = std::make_unique<scripted_server>();
    fd = ixo_tcp_socket(CLIENT);
    // Needs a process in which no socket has been created before.
    ASSERT_EQ(fd, 0);
    ASSERT_EQ(ixo_tcp_bind(fd, ixo_tcp_sock_addr{"localhost", 10, CLIENT_PROTO_PORT}), 0);
    // Begins after the bind, so its lines stay out of the tests' text. If an assertion above
    // fails, this remains null, which TearDown checks for.
    capture = std::make_unique<stdout_capture>();
}

void active_side::TearDown() {
    if (!capture) return;
    std::string text = capture->text();
    capture.reset();
    // gtest writes its failure reports to standard output too, into the capture.
    if (HasFailure()) std::cerr << "---- captured output ----\n" << text << "---- end ----\n";
}

void active_side::open_without_handshake() {
    int8_t level = version;
    // Level 4 is lowered for the connect alone and put back afterwards, so the test's own calls
    // run at the level it chose.
    if (version > 3) version = 3;
    ASSERT_EQ(ixo_tcp_connect(fd, peer_addr), 0);
    version = level;
    ASSERT_EQ(entry().socket.state.load(), ESTABLISHED);
}

// Expects at least IXO_WINDOW values, as at() throws on fewer. last_index is the position last
// written; the next outcome goes to the one after it.
void active_side::set_window(const std::vector<int>& values, int last_index) {
    for (size_t i = 0; i < IXO_WINDOW; i++) entry().buffer.table[i] = static_cast<int8_t>(values.at(i));
    entry().buffer.last_index = static_cast<int8_t>(last_index);
}

void active_side::restart_capture() {
    // The old capture has to end first; a plain assignment would start the new one while the old
    // is still active.
    capture.reset();
    capture = std::make_unique<stdout_capture>();
}

std::vector<int> active_side::window() {
    std::vector<int> w;
    // Widened to int so that failure messages show numbers and not characters.
    for (int8_t v : entry().buffer.table) w.push_back(v);
    return w;
}

std::vector<std::vector<uint8_t>> active_side::sent() {
    std::vector<std::vector<uint8_t>> all;
    for (const datagram& d : server->received()) all.push_back(d.bytes);
    return all;
}
