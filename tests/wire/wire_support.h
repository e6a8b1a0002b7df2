// Helpers for the dissector's and the ladder's tests: pcap files made from known
// datagrams, tshark runs through the project's dissector, and a network namespace
// of the test's own for live captures.
#ifndef IXOTCP_TESTS_WIRE_SUPPORT_H
#define IXOTCP_TESTS_WIRE_SUPPORT_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

constexpr uint16_t TO_SERVER = 13487;  // UDP port of the server-mode process
constexpr uint16_t TO_CLIENT = 13488;

struct wire_packet {
    uint16_t udp_src = TO_CLIENT, udp_dst = TO_SERVER;
    std::vector<uint8_t> payload;  // the UDP payload: one IXO-TCP datagram
    uint32_t src_ip = 0x7f000001, dst_ip = 0x7f000001;
    // Instead of the datagram, the ICMP "port unreachable" that its destination
    // sends back when nothing listens there, quoting it whole.
    bool icmp_port_unreachable = false;
    uint32_t gap_us = 1000;  // after the frame before it
};

// Ethernet/IPv4/UDP frames, one per packet, each its gap_us (1 ms) after the one before.
void write_pcap(const std::string& path, const std::vector<wire_packet>& packets);

bool have_program(const std::string& name);

// tshark -r FILE with the dissector, -T fields: one row per frame, one cell per field.
std::vector<std::vector<std::string>> tshark_fields(const std::string& capture, const std::vector<std::string>& fields,
                                                    std::string* errors = nullptr,
                                                    const std::vector<std::string>& options = {});

// A fresh directory under the build tree for this test.
std::string scratch_dir(const std::string& name);

// Moves this process into a network namespace of its own with lo up; false with
// the reason when that is not allowed.
bool own_network_namespace(std::string* why);

std::string read_file(const std::string& path);
// Whole frames in a pcap file so far.
size_t pcap_frames(const std::string& path);

// tshark capturing IXO-TCP's two UDP ports on lo into a file, bounded in time
// and count; stopped (and reaped) by stop() or when the object goes.
class live_capture {
public:
    live_capture(const std::string& file, int seconds, int count);
    ~live_capture();
    live_capture(const live_capture&) = delete;
    live_capture& operator=(const live_capture&) = delete;
    // False when tshark ended or did not start capturing within 30 s; *why tells.
    bool ready(std::string* why);
    // The kernel hands captured packets over in blocks, late: waits until the
    // file holds n frames (false after 10 s), before stop() ends the capture.
    bool wait_frames(size_t n);
    void stop();

private:
    int pid_ = -1;
    std::string file_, log_;
};

#endif
