/*
 * Records loopback frames through a packet socket and turns them into pcap files and back. The
 * capture runs in a forked child, which reports over a pipe that it is listening, then alternates
 * poll and drain until a signal sets a flag. Its frames stay in memory until then, so a capture
 * killed before it is told to stop writes nothing. Live frames and frames read from a file pass
 * through the same decoder, so both carry the same UDP fields.
 */
#include "capture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "exchange_common.h"

namespace {

// Two 6-byte addresses and a 2-byte type, which is why the type is read at offset 12.
constexpr size_t ether_bytes = 14;
constexpr uint32_t linktype_ethernet = 1;

// Most significant byte first: 08 00 gives 0x0800. Without the uint8_t cast, a char of 0x80 or
// more could sign-extend and fill the upper bits. The caller makes sure that at + n lies inside s.
uint32_t get_be(const std::string& s, size_t at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; i++) v = v << 8 | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
    return v;
}

// Starting from the last byte gives the opposite order: d4 c3 b2 a1 reads as 0xa1b2c3d4.
uint32_t get_le(const std::string& s, size_t at, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = v << 8 | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
    return v;
}

// Shifting instead of copying memory gives the same file on a host of either byte order: 2 in two
// bytes is 02 00.
void put_le(std::string& out, uint32_t v, int n) {
    for (int i = 0; i < n; i++) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

volatile sig_atomic_t stop_requested = 0;
void on_stop(int) { stop_requested = 1; }

}  // namespace

// udp turns true only after the last check, so an early return leaves the frame marked as not UDP.
void decode_frame(wire_frame* f) {
    f->udp = false;
    const std::string& b = f->bytes;
    // The Ethernet header and the shortest IPv4 header make 34 bytes; with fewer, the fixed fields
    // read below could lie past the end.
    if (b.size() < ether_bytes + 20 || get_be(b, 12, 2) != 0x0800) return;
    size_t ip = ether_bytes;
    // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, and options make it
    // longer.
    size_t ihl = (static_cast<uint8_t>(b[ip]) & 0x0f) * 4u;
    if ((static_cast<uint8_t>(b[ip]) >> 4) != 4 || ihl < 20 || static_cast<uint8_t>(b[ip + 9]) != 17) return;
    size_t total = get_be(b, ip + 2, 2);
    size_t udp = ip + ihl;
    // The IP total length bounds the datagram, since a frame may carry padding after it. This
    // check also keeps the read of the UDP header inside b.
    if (total < ihl + 8 || ip + total > b.size()) return;
    size_t udp_len = get_be(b, udp + 4, 2);
    // The UDP length includes its own 8 bytes: 12 means 4 bytes of payload. Below 8, the
    // subtraction for substr would wrap around.
    if (udp_len < 8 || udp + udp_len > ip + total) return;
    f->src_port = static_cast<uint16_t>(get_be(b, udp, 2));
    f->dst_port = static_cast<uint16_t>(get_be(b, udp + 2, 2));
    f->payload = b.substr(udp + 8, udp_len - 8);
    f->udp = true;
}

bool capture_open(lo_capture* c, std::string* why) {
    // SOCK_RAW keeps the Ethernet header on each frame, as the decoder and the link type in the
    // pcap header expect.
    c->fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (c->fd < 0) {
        *why = std::string("packet socket: ") + std::strerror(errno);
        return false;
    }
    sockaddr_ll a{};
    a.sll_family = AF_PACKET;
    a.sll_protocol = htons(ETH_P_ALL);
    a.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    // 16 << 20 is 16 MiB. The forced option may pass the system's limit but needs privilege; the
    // plain one is cut to that limit, and a smaller buffer is accepted.
    int on = 1, size = 16 << 20;
    // A flooding program must not make the capture lose the datagrams it is judged on.
    if (setsockopt(c->fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(c->fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // Index 0 means that lo was not found, and binding to it would listen on every interface. The
    // time stamp option makes the kernel attach the arrival time that capture_drain looks for.
    if (a.sll_ifindex == 0 || bind(c->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        setsockopt(c->fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
        *why = std::string("capturing on lo: ") + std::strerror(errno);
        capture_close(c);
        return false;
    }
    return true;
}

// Ends when recvmsg fails, normally because the queue is empty. Outgoing copies are dropped before
// the limit is tested, so they do not count towards over_limit.
void capture_drain(lo_capture* c) {
    char buf[70000];
    char control[256];
    for (;;) {
        // recvmsg overwrites the name and control lengths with what it used, so the header is set
        // up anew for each frame.
        sockaddr_ll from{};
        iovec iov{buf, sizeof buf};
        msghdr m{};
        m.msg_name = &from;
        m.msg_namelen = sizeof from;
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        ssize_t n = recvmsg(c->fd, &m, MSG_DONTWAIT);
        if (n < 0) return;
        if (from.sll_pkttype == PACKET_OUTGOING) continue;
        // Past the limit, frames are still read off the socket, which empties its queue while
        // memory stays bounded.
        if (c->frames.size() >= c->limit) {
            c->over_limit++;
            continue;
        }
        wire_frame f;
        timespec ts{};
        for (cmsghdr* h = CMSG_FIRSTHDR(&m); h != nullptr; h = CMSG_NXTHDR(&m, h))
            if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_TIMESTAMPNS) std::memcpy(&ts, CMSG_DATA(h), sizeof ts);
        // With no time stamp attached, the time of reading stands in, from the same clock.
        if (ts.tv_sec == 0) clock_gettime(CLOCK_REALTIME, &ts);
        f.t_us = static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
        f.bytes.assign(buf, static_cast<size_t>(n));
        decode_frame(&f);
        c->frames.push_back(std::move(f));
    }
}

void capture_close(lo_capture* c) {
    if (c->fd >= 0) close(c->fd);
    // The -1 keeps a second call from closing a descriptor number that has been reused.
    c->fd = -1;
}

// The parent reads the pipe to its end, so it returns only once the child has opened its socket or
// failed. What is sent after the return is therefore captured.
pid_t start_capture_process(const std::string& path, std::string* why) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        *why = std::string("pipe: ") + std::strerror(errno);
        return -1;
    }
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        *why = std::string("fork: ") + std::strerror(errno);
        close(ready[0]);
        close(ready[1]);
        return -1;
    }
    if (pid == 0) {
        close(ready[0]);
        // Ties the child to its parent: a runner that is killed leaves no capture running.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        struct sigaction sa {};
        sa.sa_handler = on_stop;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGTERM, &sa, nullptr);
        sigaction(SIGINT, &sa, nullptr);
        // The mask is inherited over fork; if the caller had SIGTERM blocked, the stop would never
        // reach the handler.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        lo_capture c;
        std::string reason;
        bool ok = capture_open(&c, &reason);
        std::string word = ok ? "ok" : reason;
        (void)!write(ready[1], word.data(), word.size());
        close(ready[1]);
        if (!ok) _exit(1);
        // A signal may land between this test and poll; the 200 ms limit makes sure that the flag
        // is still seen soon.
        while (!stop_requested) {
            pollfd p{c.fd, POLLIN, 0};
            if (poll(&p, 1, 200) > 0) capture_drain(&c);
        }
        // Takes the frames that were queued after the last poll, such as those sent just before
        // the stop.
        capture_drain(&c);
        _exit(write_pcap(path, c.frames, &reason) ? 0 : 1);
    }
    // While the parent holds a write end of its own, the read loop would never see the end of the
    // pipe.
    close(ready[1]);
    std::string word;
    char buf[256];
    for (ssize_t n; (n = read(ready[0], buf, sizeof buf)) > 0;) word.append(buf, static_cast<size_t>(n));
    close(ready[0]);
    if (word != "ok") {
        *why = word.empty() ? "the capture did not start" : word;
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

bool stop_capture_process(pid_t pid) {
    kill(pid, SIGTERM);
    int status = 0;
    // The wait lasts as long as the child's final drain and its writing of the file.
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool write_pcap(const std::string& path, const std::vector<wire_frame>& frames, std::string* why) {
    std::string out;
    // The header is 4 + 2 + 2 + 4 + 4 + 4 + 4 = 24 bytes, the offset at which read_pcap looks for
    // the first record.
    put_le(out, 0xa1b2c3d4, 4);  // microsecond time stamps
    put_le(out, 2, 2);
    put_le(out, 4, 2);
    put_le(out, 0, 4);
    put_le(out, 0, 4);
    put_le(out, 262144, 4);
    put_le(out, linktype_ethernet, 4);
    for (const wire_frame& f : frames) {
        // A t_us of 5000001 becomes 5 seconds and 1 microsecond. The captured and the original
        // length are equal because frames are kept whole.
        put_le(out, static_cast<uint32_t>(f.t_us / 1000000), 4);
        put_le(out, static_cast<uint32_t>(f.t_us % 1000000), 4);
        put_le(out, static_cast<uint32_t>(f.bytes.size()), 4);
        put_le(out, static_cast<uint32_t>(f.bytes.size()), 4);
        out += f.bytes;
    }
    if (write_file_whole(path, out)) return true;
    *why = "cannot write " + path + ": " + std::strerror(errno);
    return false;
}

// *frames is left alone until the header is accepted. On a cut record the result is false, but the
// frames before it stay in the vector.
bool read_pcap(const std::string& path, std::vector<wire_frame>* frames, std::string* why) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    const std::string s = all.str();
    // An existing but empty file does not fail here; the size check below turns it down.
    if (!in && s.empty()) {
        *why = "cannot read " + path;
        return false;
    }
    if (s.size() < 24 || get_le(s, 0, 4) != 0xa1b2c3d4 || get_le(s, 20, 4) != linktype_ethernet) {
        *why = path + " is not a pcap file of Ethernet frames with microsecond time stamps";
        return false;
    }
    frames->clear();
    // A record takes 16 bytes plus its frame: with one frame of 60 bytes, at goes from 24 to 100,
    // the size of the file, and the loop ends.
    for (size_t at = 24; at < s.size();) {
        if (at + 16 > s.size()) {
            *why = path + ": a cut record at byte " + std::to_string(at);
            return false;
        }
        size_t len = get_le(s, at + 8, 4);
        if (at + 16 + len > s.size()) {
            *why = path + ": a cut record at byte " + std::to_string(at);
            return false;
        }
        wire_frame f;
        f.t_us = static_cast<int64_t>(get_le(s, at, 4)) * 1000000 + get_le(s, at + 4, 4);
        f.bytes = s.substr(at + 16, len);
        decode_frame(&f);
        frames->push_back(std::move(f));
        at += 16 + len;
    }
    return true;
}
