/*
 * Builds and parses raw PDUs, exchanges them over loopback UDP, and captures what the process
 * prints on fd 1. A peer's reader thread appends arrivals to got_ under m_, the lock the test's
 * thread takes to read, count or clear them. The wake_ pipe ends that thread. The capture puts a
 * temporary file in place of fd 1 and reads it back by path.
 */
#include "udp_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

// Lowest byte first: put(out, 0x0102, 2) appends 02, then 01.
void put(std::vector<uint8_t>& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Checks no bounds: the caller ensures that at + bytes fits in the vector. The cast comes before
// the shift because a uint8_t promotes to int, where shifting a high byte by 24 could reach the
// sign bit.
uint32_t get(const std::vector<uint8_t>& in, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; i++) v |= static_cast<uint32_t>(in[at + static_cast<size_t>(i)]) << (8 * i);
    return v;
}

}  // namespace

std::vector<uint8_t> pdu_bytes(uint16_t source_port, uint16_t dest_port, uint32_t seq_num, uint32_t ack_num,
                               uint8_t syn, uint8_t ack, uint8_t fin, const std::string& payload) {
    std::vector<uint8_t> out;
    put(out, source_port, 2);
    put(out, dest_port, 2);
    put(out, seq_num, 4);
    put(out, ack_num, 4);
    out.push_back(syn);
    out.push_back(ack);
    out.push_back(fin);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

ixo_tcp_header header_of(const datagram& d) {
    // Two ports of 2 bytes, two numbers of 4 and three flags of 1 make 15; this check keeps every
    // read below in range.
    if (d.bytes.size() < 15) throw std::runtime_error("datagram shorter than a header");
    ixo_tcp_header h{};
    h.source_port = static_cast<uint16_t>(get(d.bytes, 0, 2));
    h.dest_port = static_cast<uint16_t>(get(d.bytes, 2, 2));
    h.seq_num = get(d.bytes, 4, 4);
    h.ack_num = get(d.bytes, 8, 4);
    h.syn = d.bytes[12];
    h.ack = d.bytes[13];
    h.fin = d.bytes[14];
    return h;
}

udp_peer::udp_peer(uint16_t bind_port, uint16_t to_port) : to_port_(to_port) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(bind_port);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || pipe(wake_) != 0)
        throw std::runtime_error("udp_peer: cannot bind 127.0.0.1:" + std::to_string(bind_port));
    // Started last, since run() uses both fd_ and wake_ at once.
    reader_ = std::thread([this] { run(); });
}

udp_peer::~udp_peer() {
    char c = 0;
    // run() polls without a time-out, so this byte is what lets join() return; the descriptors are
    // closed only after the reader has stopped using them.
    if (write(wake_[1], &c, 1) < 0) std::abort();
    reader_.join();
    close(fd_);
    close(wake_[0]);
    close(wake_[1]);
}

void udp_peer::run() {
    // Larger than any UDP payload, so recv never cuts a datagram.
    std::vector<uint8_t> buf(70000);
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        // Tested before the socket, so stopping wins over datagrams still queued.
        if (fds[1].revents) return;
        ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
        if (n < 0) continue;
        std::lock_guard<std::mutex> g(m_);
        got_.push_back({std::vector<uint8_t>(buf.begin(), buf.begin() + n), test_clock::now()});
    }
}

bool udp_peer::send(const std::vector<uint8_t>& bytes) {
    sockaddr_in to = loopback(to_port_);
    ssize_t n = sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    return n == static_cast<ssize_t>(bytes.size());
}

void udp_peer::send_foreign(const std::vector<uint8_t>& bytes) {
    // Never bound, so the kernel picks its source port when sending.
    int other = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = loopback(to_port_);
    sendto(other, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(other);
}

std::vector<datagram> udp_peer::received() {
    std::lock_guard<std::mutex> g(m_);
    return got_;
}

size_t udp_peer::count() {
    std::lock_guard<std::mutex> g(m_);
    return got_.size();
}

bool udp_peer::wait_for(size_t n, std::chrono::milliseconds limit) {
    auto end = test_clock::now() + limit;
    // Counts from the last clear(), and locks only inside count(), leaving the reader free to
    // append between polls.
    while (count() < n) {
        if (test_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void udp_peer::clear() {
    std::lock_guard<std::mutex> g(m_);
    got_.clear();
}

stdout_capture::stdout_capture() {
    char name[] = "/tmp/ixotcp-stdout-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) throw std::runtime_error("stdout_capture: mkstemp");
    path_ = name;
    // Text buffered before the capture must reach the old output, not the file.
    std::fflush(stdout);
    saved_ = dup(1);
    dup2(fd, 1);
    close(fd);
}

stdout_capture::~stdout_capture() {
    // Flushed while fd 1 is still the file, so captured text doesn't spill onto the restored
    // output.
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    unlink(path_.c_str());
}

std::string stdout_capture::text() {
    std::fflush(stdout);
    // A fresh open reads from the start and leaves fd 1's write position alone.
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool stdout_capture::wait_for(const std::string& needle, std::chrono::milliseconds limit) {
    auto end = test_clock::now() + limit;
    while (text().find(needle) == std::string::npos) {
        if (test_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

size_t count_of(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    // Steps past each whole match, so "aa" is found twice in "aaaa"; needle must be non-empty for
    // the search to advance.
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size())) n++;
    return n;
}
