/*
 * Encodes wire_packet records as a pcap file and runs tshark, either to read such a file back as
 * rows of cells or to capture live traffic from lo. Writing goes outwards from the payload: UDP
 * and IPv4 headers, optionally an ICMP error quoting them, then the Ethernet frame and the pcap
 * record. A live capture is a forked child whose output goes to a log file. Construct it, wait for
 * ready(), send traffic, wait_frames(), then stop(); ready() learns of progress only from the log,
 * and wait_frames() only from the capture file.
 */
#include "wire_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <sstream>

#include "ladder.h"
#include "netns.h"

namespace {

// Appends the low n bytes of v, lowest first; n may be at most 4, since a wider shift of a 32-bit
// value is undefined.
void put_le(std::string& out, uint32_t v, int n) {
    for (int i = 0; i < n; i++) out.push_back(static_cast<char>(v >> (8 * i) & 0xff));
}
void put_be(std::string& out, uint32_t v, int n) {
    for (int i = n - 1; i >= 0; i--) out.push_back(static_cast<char>(v >> (8 * i) & 0xff));
}

// The ones' complement sum used by both IPv4 and ICMP. The caller leaves the checksum field zero
// while summing and stores the result afterwards. Carries are folded back in until 16 bits remain:
// 0x12345 becomes 0x2345 + 1 = 0x2346, and its complement 0xdcb9 is returned.
uint16_t ip_checksum(const std::string& h) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        sum += static_cast<uint32_t>(static_cast<uint8_t>(h[i]) << 8 | static_cast<uint8_t>(h[i + 1]));
    if (h.size() % 2 != 0) sum += static_cast<uint32_t>(static_cast<uint8_t>(h.back()) << 8);  // padded with a zero
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum & 0xffff);
}

std::string ip_header(uint8_t protocol, uint32_t payload_len, uint32_t src, uint32_t dst) {
    std::string ip;
    put_be(ip, 0x4500, 2);
    // Total length counts the header too: 108 bytes of UDP give 128, written as 00 80. Only 16
    // bits are stored, so the sum must stay below 65536.
    put_be(ip, 20 + payload_len, 2);
    put_be(ip, 0, 4);  // id, flags, fragment
    put_be(ip, 0x4000u | protocol, 2);  // TTL 64
    put_be(ip, 0, 2);
    put_be(ip, src, 4);
    put_be(ip, dst, 4);
    uint16_t sum = ip_checksum(ip);
    ip[10] = static_cast<char>(sum >> 8);
    ip[11] = static_cast<char>(sum & 0xff);
    return ip;
}

// The packet's IPv4 header, UDP header and payload.
std::string udp_in_ip(const wire_packet& p) {
    uint32_t udp_len = 8 + static_cast<uint32_t>(p.payload.size());
    std::string out = ip_header(17, udp_len, p.src_ip, p.dst_ip);
    put_be(out, p.udp_src, 2);
    put_be(out, p.udp_dst, 2);
    put_be(out, udp_len, 2);
    put_be(out, 0, 2);  // no checksum
    out.append(p.payload.begin(), p.payload.end());
    return out;
}

// Port unreachable (type 3, code 3) from the datagram's destination back to its
// source, quoting the whole datagram.
std::string icmp_port_unreachable(const wire_packet& p) {
    std::string icmp;
    put_be(icmp, 0x0303, 2);
    put_be(icmp, 0, 2);  // checksum, below
    put_be(icmp, 0, 4);  // unused
    icmp += udp_in_ip(p);
    uint16_t sum = ip_checksum(icmp);
    icmp[2] = static_cast<char>(sum >> 8);
    icmp[3] = static_cast<char>(sum & 0xff);
    // Source and destination are swapped here, while the quoted datagram keeps its own direction.
    return ip_header(1, static_cast<uint32_t>(icmp.size()), p.dst_ip, p.src_ip) + icmp;
}

}  // namespace

void write_pcap(const std::string& path, const std::vector<wire_packet>& packets) {
    std::string out;
    // These fields make up the 24-byte file header that pcap_frames skips.
    put_le(out, 0xa1b2c3d4, 4);  // microsecond timestamps
    put_le(out, 2, 2);
    put_le(out, 4, 2);
    put_le(out, 0, 4);
    put_le(out, 0, 4);
    put_le(out, 65535, 4);
    put_le(out, 1, 4);  // Ethernet
    uint32_t t_us = 0;
    for (const wire_packet& p : packets) {
        // The first frame stays at time zero, so its own gap_us is ignored.
        if (&p != &packets.front()) t_us += p.gap_us;
        std::string frame(12, '\0');  // both MAC addresses zero, as on lo
        put_be(frame, 0x0800, 2);
        frame += p.icmp_port_unreachable ? icmp_port_unreachable(p) : udp_in_ip(p);
        // Seconds and the microseconds left over are separate fields: 2500000 is stored as 2 and
        // 500000.
        put_le(out, t_us / 1000000, 4);
        put_le(out, t_us % 1000000, 4);
        // Captured length, then original length; they are equal because no frame is cut short.
        put_le(out, static_cast<uint32_t>(frame.size()), 4);
        put_le(out, static_cast<uint32_t>(frame.size()), 4);
        out += frame;
    }
    std::ofstream(path, std::ios::binary) << out;
}

bool have_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string d;
    while (std::getline(dirs, d, ':'))
        if (!d.empty() && access((d + "/" + name).c_str(), X_OK) == 0) return true;
    return false;
}

std::vector<std::vector<std::string>> tshark_fields(const std::string& capture, const std::vector<std::string>& fields,
                                                    std::string* errors, const std::vector<std::string>& options) {
    std::vector<std::string> argv = {"tshark", "-n", "-r", capture, "-X", "lua_script:" IXOTCP_DISSECTOR,
                                     "-T", "fields", "-E", "separator=|", "-E", "occurrence=a", "-E", "aggregator=,"};
    argv.insert(argv.end(), options.begin(), options.end());
    for (const std::string& f : fields) {
        argv.push_back("-e");
        argv.push_back(f);
    }
    std::string out, err;
    int status = run_program(argv, &out, &err);
    // Filled on success as well, so a non-empty string does not by itself mean failure.
    if (errors != nullptr) *errors = "status " + std::to_string(status) + ": " + err;
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> row;
        size_t start = 0;
        // Splits by hand so that empty cells survive, even at the end: "a||" gives "a", "" and "".
        for (;;) {
            size_t bar = line.find('|', start);
            row.push_back(line.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
            if (bar == std::string::npos) break;
            start = bar + 1;
        }
        // Makes each row as long as fields, so callers can index any requested column even when
        // the line was short.
        row.resize(fields.size());
        rows.push_back(row);
    }
    return rows;
}

std::string scratch_dir(const std::string& name) {
    std::filesystem::path d = std::filesystem::path(IXOTCP_WIRE_SCRATCH) / name;
    // Asking twice for the same name deletes whatever the first call's user left there.
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    return d.string();
}

// Call this before constructing a live_capture, because the forked tshark inherits the namespace
// its parent is in at that moment.
bool own_network_namespace(std::string* why) { return enter_own_netns(why); }

// A file that cannot be opened reads as an empty string, which lets the polling callers start
// before tshark has created its files.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

live_capture::live_capture(const std::string& file, int seconds, int count) : file_(file), log_(file + ".log") {
    // The ports in the filter repeat TO_CLIENT and TO_SERVER as text, so a change to those
    // constants has to be made here too.
    std::vector<std::string> argv = {"tshark", "-n", "-q", "-i", "lo", "-f", "udp port 13487 or udp port 13488",
                                     "-a", "duration:" + std::to_string(seconds), "-c", std::to_string(count),
                                     "-F", "pcap", "-w", file};
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        // execvp needs a null-terminated array of writable pointers; these point into argv's
        // strings, which must stay unchanged until the call.
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only if execvp fails. _exit avoids running the parent's exit handlers or
        // flushing its copied stdio buffers in the child.
        _exit(127);
    }
    pid_ = pid;
}

bool live_capture::ready(std::string* why) {
    // A loaded machine may take seconds to start tshark; half a minute is a fault.
    for (int i = 0; i < 600; i++) {
        std::string log = read_file(log_);
        if (log.find("Capturing on") != std::string::npos) {
            // The filter is set when this is printed; a moment more for the ring.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return true;
        }
        int status = 0;
        // A failed fork leaves pid_ at -1 and ends here at once. WNOHANG returns 0 while tshark
        // runs; once it has been reaped, pid_ is cleared so that stop() cannot signal a reused
        // process id.
        if (pid_ <= 0 || waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            *why = "tshark could not capture on lo: " + log;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    *why = "tshark did not start capturing within 30 s: " + read_file(log_);
    return false;
}

bool live_capture::wait_frames(size_t n) {
    // 200 polls of 50 ms make the 10 s limit.
    for (int i = 0; i < 200; i++) {
        if (pcap_frames(file_) >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

size_t pcap_frames(const std::string& path) {
    std::string b = read_file(path);
    size_t at = 24, n = 0;
    // Each record is a 16-byte header plus its data, with the captured length at offset 8, read as
    // little-endian. A 46-byte frame moves at from 24 to 86. A record still being written is not
    // counted, and a missing or empty file gives 0.
    while (at + 16 <= b.size()) {
        uint32_t len = 0;
        for (int i = 3; i >= 0; i--) len = len << 8 | static_cast<uint8_t>(b[at + 8 + static_cast<size_t>(i)]);
        if (at + 16 + len > b.size()) break;
        at += 16 + len;
        n++;
    }
    return n;
}

// Harmless to call again, or after ready() has reaped the child. tshark gets about 5 s to finish
// its file after SIGINT; then SIGKILL ends it, and the blocking waitpid leaves no zombie.
void live_capture::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGINT);  // tshark writes out what it has and ends
    for (int i = 0; i < 100; i++) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

live_capture::~live_capture() { stop(); }
