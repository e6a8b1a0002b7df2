// Capture of a network namespace's loopback: every IPv4 packet on lo, each once,
// with the kernel's time stamp, kept as frames and written as a pcap file that
// tshark, the dissector and `ixolab ladder` read like one tshark wrote on lo.
//
// A packet on lo passes a packet socket twice, going out and coming in; only the
// coming-in copy is kept.
#ifndef IXOTCP_LAB_RUNNER_CAPTURE_H
#define IXOTCP_LAB_RUNNER_CAPTURE_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

struct wire_frame {
    int64_t t_us = 0;        // CLOCK_REALTIME µs, as pcap keeps it
    std::string bytes;       // the whole frame: Ethernet (zero addresses on lo), IPv4, ...
    // Decoded when the frame is IPv4 UDP (udp true); payload is then the datagram.
    bool udp = false;
    uint16_t src_port = 0, dst_port = 0;
    std::string payload;
};

// Fills the UDP fields of f from f.bytes.
void decode_frame(wire_frame* f);

struct lo_capture {
    int fd = -1;
    size_t limit = 200000;       // frames kept; the rest only counted
    uint64_t over_limit = 0;
    std::vector<wire_frame> frames;
};

// Opens a packet socket on this namespace's lo; false with the reason.
bool capture_open(lo_capture* c, std::string* why);
// Takes every frame queued now, without waiting.
void capture_drain(lo_capture* c);
void capture_close(lo_capture* c);

// A capture in a child process of its own, in the caller's network namespace:
// it is listening when this returns, and on SIGTERM (or SIGINT) it takes what is
// queued, writes path whole and ends (status 0, or 1 when it could not write).
// -1 with the reason when it could not start.
pid_t start_capture_process(const std::string& path, std::string* why);
// SIGTERM, then waits; true when the file was written.
bool stop_capture_process(pid_t pid);

bool write_pcap(const std::string& path, const std::vector<wire_frame>& frames, std::string* why);
bool read_pcap(const std::string& path, std::vector<wire_frame>* frames, std::string* why);

#endif
