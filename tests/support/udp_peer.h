// Test helpers: a raw UDP peer standing in for the other process, and a capture
// of everything the process prints on standard output.
#ifndef IXOTCP_TESTS_UDP_PEER_H
#define IXOTCP_TESTS_UDP_PEER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>

#include "ixotcp.h"
#include "netns.h"

using test_clock = std::chrono::steady_clock;

struct datagram {
    std::vector<uint8_t> bytes;
    test_clock::time_point at;
};


// The bytes of one PDU as the layer puts it on the wire.
std::vector<uint8_t> pdu_bytes(uint16_t source_port, uint16_t dest_port, uint32_t seq_num, uint32_t ack_num,
                               uint8_t syn, uint8_t ack, uint8_t fin, const std::string& payload = "");
// The header of a received datagram (at least 15 bytes).
ixo_tcp_header header_of(const datagram& d);

// A plain UDP socket bound to 127.0.0.1:bind_port that records every datagram
// arriving, with its arrival time, and sends raw datagrams to 127.0.0.1:to_port.
class udp_peer {
public:
    udp_peer(uint16_t bind_port, uint16_t to_port);
    ~udp_peer();
    udp_peer(const udp_peer&) = delete;
    udp_peer& operator=(const udp_peer&) = delete;

    // For a layer in client mode: the peer plays the server (binds 13487).
    static uint16_t server_port() { return 13487; }
    static uint16_t client_port() { return 13488; }

    // True when the whole datagram went out.
    bool send(const std::vector<uint8_t>& bytes);
    // Sends from another UDP port, which the layer must ignore.
    void send_foreign(const std::vector<uint8_t>& bytes);

    std::vector<datagram> received();
    size_t count();
    // Waits until at least n datagrams have arrived; false on time-out.
    bool wait_for(size_t n, std::chrono::milliseconds limit);
    void clear();

private:
    void run();
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t to_port_;
    std::mutex m_;
    std::vector<datagram> got_;
    std::thread reader_;
};

// Redirects standard output (fd 1) to a file while alive; text() reads it so far.
class stdout_capture {
public:
    stdout_capture();
    ~stdout_capture();
    stdout_capture(const stdout_capture&) = delete;
    stdout_capture& operator=(const stdout_capture&) = delete;
    std::string text();
    // Waits until the captured text holds needle; false on time-out.
    bool wait_for(const std::string& needle, std::chrono::milliseconds limit);

private:
    int saved_ = -1;
    std::string path_;
};

size_t count_of(const std::string& haystack, const std::string& needle);

#endif
