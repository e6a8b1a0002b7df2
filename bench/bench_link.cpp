// The protocol against its link: a bare UDP ping-pong over loopback with the
// datagrams of a level-6 message (a 115-byte data datagram, a 15-byte ACK), and
// exchanges of 100-byte messages between two processes at levels 6, 5 and 4,
// side by side in one run with the same CPU placement: this process (the
// sender) on one CPU, its peers (fresh processes, this program again in serve
// mode) on another. The bare ping-pongs and level 6 take turns, in rounds of
// a tenth of their messages, so that a slow spell of the machine falls on all
// three alike. Each message is timed from the send to its reply; the figures
// are the median, the 99th percentile and the mean.
//
//   bench_link [--count N] [--slow-count N] [--cpus A,B] [--out FILE]
//   bench_link --window [--count N] [--cpus A,B] [--out FILE]
//   bench_link --serve KIND --level L --timeout US   (the peer; started by the above)
//
// --window measures level 7 instead: messages of 1000 bytes per second at
// W = 1, 8, 64 and 256 in both modes, beside a bare UDP windowed stream (a
// sender keeping W datagrams of a data PDU's size in flight, a peer answering
// each with 15 bytes) and level 6, each connection on its own, in turns; the
// sender's CPU time per message (all its threads); and the sender's resident
// size after a window of 1024 messages of 1000 bytes, beside W = 1's.
//
// The run moves into a network namespace of its own first (root only), so the
// fixed UDP ports never meet another exchange. Both sides print the library's
// trace at debug 0 into /dev/null, as the benchmarks do: printing is part of
// the cost. --out writes the figures as CSV (variant,count,median_us,p99_us,mean_us).
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api/ixotcp_core.h"
#include "ixotcp_tools.h"
#include "netns.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int message_size = 100;                        // a message's payload
constexpr int data_datagram = IXO_HEADER_SIZE + 100;     // what a data PDU of it weighs on the wire
constexpr uint16_t bare_server_port = 23487, bare_client_port = 23488;  // beside the protocol's own
constexpr char end_of_run[] = "bench-link-end";          // the peer's sign to stop (a NUL-less text)

const char* const usage =
    "usage: bench_link [--count N] [--slow-count N] [--cpus A,B] [--out FILE]\n"
    "  --count N       messages of the bare ping-pongs and of level 6 (default 10000)\n"
    "  --slow-count N  messages of levels 4 and 5 at a 1 ms timeout (default 1000)\n"
    "  --cpus A,B      this process on CPU A, its peer on CPU B (default: the first two allowed)\n"
    "  --out FILE      the figures as CSV\n"
    "  --window        level 7's throughput, sender cost and window memory instead\n"
    "                  (--count: messages per connection, default 20000)\n";

struct figures {
    std::string name;
    size_t count = 0;
    double median_us = 0, p99_us = 0, mean_us = 0;
};

figures summarize(const std::string& name, std::vector<double> us) {
    figures f{name, us.size()};
    if (us.empty()) return f;
    std::sort(us.begin(), us.end());
    f.median_us = us[us.size() / 2];
    f.p99_us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    for (double v : us) f.mean_us += v / static_cast<double>(us.size());
    return f;
}

double us_since(clock_type::time_point t0) {
    return std::chrono::duration<double, std::micro>(clock_type::now() - t0).count();
}

bool pin(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

int bound_udp(uint16_t port) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(port);
    if (s < 0) return -1;
    int room = 4 << 20;  // as level 7's layer asks: a window of datagrams at once
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// ---- the peer ----

// The pipe that carried "ready" is closed by the sender once read: nothing more
// may go there.
void quiet_after_ready(int fd) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, fd);
}

// Echoes a 15-byte reply to every datagram until the end-of-run text comes.
int serve_bare() {
    int s = bound_udp(bare_server_port);
    if (s < 0) return 1;
    sockaddr_in to = loopback(bare_client_port);
    char buf[2048], reply[IXO_HEADER_SIZE] = {};
    std::printf("ready\n");
    std::fflush(stdout);
    quiet_after_ready(1);
    for (;;) {
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n == static_cast<ssize_t>(sizeof end_of_run) && std::memcmp(buf, end_of_run, sizeof end_of_run) == 0)
            return 0;
        if (n >= 0) sendto(s, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
}

// The passive side, as exchange_server has it: accept, then read every message
// until the connection leaves ESTABLISHED and the buffer holds the end text.
int serve_protocol(int level, int timeout_us) {
    version = static_cast<int8_t>(level);
    timeout = timeout_us;
    debug = 0;
    int fd = ixo_tcp_socket(SERVER);
    ixo_tcp_sock_addr local{"127.0.0.1", 10, 1234};
    if (fd < 0 || ixo_tcp_bind(fd, local) != 0) return 1;
    std::fprintf(stderr, "ready\n");  // stdout is the trace's
    quiet_after_ready(2);
    ixo_tcp_sock_addr peer{};
    if (ixo_tcp_accept(fd, &peer) != 0) return 1;
    char buf[2048];
    for (;;) {
        int n = ixo_tcp_recv(fd, buf, sizeof buf);
        if (n == static_cast<int>(sizeof end_of_run) && std::memcmp(buf, end_of_run, sizeof end_of_run) == 0) break;
    }
    // The close's FIN-ACK answered by the client ends the resender; leave then.
    for (int i = 0; i < 2000 && ixo_tcp_state(fd) != CLOSED; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::fflush(stdout);
    _exit(0);
}

// ---- the sender ----

// This program again in serve mode on the peer's CPU, its trace into /dev/null;
// returns once it says it is ready.
pid_t start_peer(int cpu, const std::vector<std::string>& args) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        pin(cpu);
        int null = open("/dev/null", O_WRONLY);
        bool bare = args[0] == "bare";
        dup2(ready[1], bare ? 1 : 2);
        if (!bare) dup2(null, 1);
        close(ready[0]);
        std::vector<char*> argv;
        std::string self = "/proc/self/exe";
        argv.push_back(self.data());
        argv.push_back(const_cast<char*>("--serve"));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(ready[1]);
    char buf[16] = {};
    ssize_t n = read(ready[0], buf, sizeof buf - 1);
    close(ready[0]);
    if (pid < 0 || n <= 0 || std::strncmp(buf, "ready", 5) != 0) return -1;
    return pid;
}

bool end_peer(pid_t pid) {
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The bare ping-pong with its peer; with poll, the sender waits for readiness
// before each receive, as the level-6 wait does (IP_recv_until), one system
// call more.
struct bare_link {
    pid_t peer = -1;
    int s = -1;
    sockaddr_in to = loopback(bare_server_port);

    bool open(int peer_cpu) {
        peer = start_peer(peer_cpu, {"bare"});
        s = bound_udp(bare_client_port);
        return peer > 0 && s >= 0;
    }
    bool ping(bool poll_first, std::vector<double>* us) {
        char data[data_datagram] = {}, reply[64];
        auto t0 = clock_type::now();
        sendto(s, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        if (poll_first) {
            pollfd p{s, POLLIN, 0};
            timespec limit{1, 0};
            ppoll(&p, 1, &limit, nullptr);
        }
        if (recv(s, reply, sizeof reply, poll_first ? MSG_DONTWAIT : 0) < 0) return false;
        us->push_back(us_since(t0));
        return true;
    }
    bool close_link() {
        if (s >= 0) {
            sendto(s, end_of_run, sizeof end_of_run, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            ::close(s);
        }
        return end_peer(peer);
    }
};

// One connection at a level, its messages of 100 bytes each timed from the send
// to its return (level 6: the ACK's arrival).
struct protocol_link {
    pid_t peer = -1;
    int fd = -1;
    std::vector<char> msg = std::vector<char>(message_size, 'm');

    bool open(int peer_cpu, int level, int timeout_us) {
        peer = start_peer(peer_cpu, {"protocol", std::to_string(level), std::to_string(timeout_us)});
        if (peer <= 0) return false;
        version = static_cast<int8_t>(level);
        timeout = timeout_us;
        debug = 0;
        fd = ixo_tcp_socket(CLIENT);
        ixo_tcp_sock_addr server{"127.0.0.1", 10, 1234};
        return fd >= 0 && ixo_tcp_connect(fd, server) == 0;
    }
    void send(std::vector<double>* us) {
        auto t0 = clock_type::now();
        ixo_tcp_send(fd, msg.data(), message_size);
        us->push_back(us_since(t0));
    }
    // The end text, the close, and the peer's own end.
    bool close_link() {
        if (fd >= 0 && entry_open()) {
            std::string end(end_of_run, sizeof end_of_run);
            ixo_tcp_send(fd, end.data(), static_cast<int>(end.size()));
            ixo_tcp_close(fd);
        }
        return end_peer(peer);
    }
    bool entry_open() const { return ixo_tcp_state(fd) == ESTABLISHED; }
};

std::string named(const char* name, bool ok) { return std::string(name) + (ok ? "" : " (peer failed)"); }

// The bare ping-pongs and level 6 in turns: rounds of count/10 messages, the
// order turned each round.
std::vector<figures> side_by_side(int peer_cpu, int count) {
    bare_link bare;
    protocol_link six;
    std::vector<double> udp, udp_poll, level6;
    bool ok = bare.open(peer_cpu) && six.open(peer_cpu, 6, 2000);
    const int rounds = 10, per_round = std::max(1, count / rounds);
    for (int r = 0; ok && r < rounds; r++)
        for (int k = 0; ok && k < 3; k++)
            for (int i = 0; ok && i < per_round; i++) {
                switch ((r + k) % 3) {
                    case 0: ok = bare.ping(false, &udp); break;
                    case 1: ok = bare.ping(true, &udp_poll); break;
                    default: six.send(&level6); break;
                }
            }
    bool bare_ok = bare.close_link() && ok, six_ok = six.close_link() && ok;
    return {summarize(named("udp", bare_ok), udp), summarize(named("udp, poll then receive", bare_ok), udp_poll),
            summarize(named("level 6", six_ok), level6)};
}

// A whole connection at this level on its own.
figures exchange(int peer_cpu, int level, int timeout_us, int count, const char* name) {
    protocol_link link;
    std::vector<double> us;
    bool ok = link.open(peer_cpu, level, timeout_us);
    for (int i = 0; ok && i < count; i++) link.send(&us);
    ok = link.close_link() && ok;
    return summarize(named(name, ok), us);
}

// ---- level 7 ----

constexpr int window_message = 1000;

struct rate {
    std::string name;
    int window = 0;
    size_t count = 0;
    double per_second = 0, cpu_ns = 0;  // messages a second; the sender's CPU time per message
    long rss_kb = -1;                   // the sender's resident size after the run
};

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

long resident_kb() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
    std::fclose(f);
    return kb;
}

// A bare stream: w datagrams of a 1000-byte data PDU in flight, one more per reply.
rate bare_stream(int peer_cpu, int w, int count) {
    bare_link bare;
    rate r{"udp stream", w};
    if (!bare.open(peer_cpu)) return r;
    char data[IXO_HEADER_SIZE + window_message] = {}, reply[64];
    auto t0 = clock_type::now();
    double c0 = cpu_seconds();
    int sent = 0, answered = 0;
    while (answered < count) {
        while (sent < count && sent - answered < w) {
            sendto(bare.s, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&bare.to), sizeof bare.to);
            sent++;
        }
        pollfd p{bare.s, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) break;  // a datagram lost on loopback: the run ends short
        while (recv(bare.s, reply, sizeof reply, MSG_DONTWAIT) > 0) answered++;
    }
    double s = us_since(t0) * 1e-6;
    r.count = static_cast<size_t>(answered);
    r.per_second = answered / s;
    r.cpu_ns = (cpu_seconds() - c0) * 1e9 / std::max(answered, 1);
    if (!bare.close_link()) r.name += " (peer failed)";
    return r;
}

// One connection: count messages of 1000 bytes, timed from the first send to the
// end of close (every message acknowledged).
rate protocol_stream(int peer_cpu, int level, int w, ixo_window_mode mode, int count, const char* name) {
    window_size = w;
    window_mode = mode;
    seq_bits = 32;
    protocol_link link;
    rate r{name, w};
    link.msg.assign(window_message, 'w');
    bool ok = link.open(peer_cpu, level, 200000);
    auto t0 = clock_type::now();
    double c0 = cpu_seconds();
    for (int i = 0; ok && i < count; i++) ok = ixo_tcp_send(link.fd, link.msg.data(), window_message) >= 0;
    r.rss_kb = resident_kb();  // the window's slots hold their messages until the next connection
    ok = link.close_link() && ok;
    double s = us_since(t0) * 1e-6;
    r.count = ok ? static_cast<size_t>(count) : 0;
    r.per_second = count / s;
    r.cpu_ns = (cpu_seconds() - c0) * 1e9 / count;
    if (!ok) r.name += " (peer failed)";
    return r;
}

int window_figures(int peer_cpu, int count, const std::string& out) {
    // The window's memory first, while nothing else has grown the heap: the
    // resident size before the connection, then with its 1024 slots in use.
    long before_kb = resident_kb();
    rate big = protocol_stream(peer_cpu, 7, 1024, SELECTIVE_REPEAT, 4096, "level 7 sr, window of 1024");
    std::vector<rate> all;
    all.push_back(protocol_stream(peer_cpu, 6, 1, SELECTIVE_REPEAT, count / 4, "level 6"));
    for (int w : {1, 8, 64, 256}) {
        all.push_back(bare_stream(peer_cpu, w, count));
        all.push_back(protocol_stream(peer_cpu, 7, w, GO_BACK_N, count, "level 7 gbn"));
        all.push_back(protocol_stream(peer_cpu, 7, w, SELECTIVE_REPEAT, count, "level 7 sr"));
    }
    std::string csv = "variant,window,count,per_second,sender_cpu_ns,rss_kb\n";
    std::fprintf(stderr, "%-30s %6s %8s %12s %14s\n", "", "W", "messages", "msgs/s", "sender ns/msg");
    bool complete = true;
    for (const rate& r : all) {
        std::fprintf(stderr, "%-30s %6d %8zu %12.0f %14.0f\n", r.name.c_str(), r.window, r.count, r.per_second,
                     r.cpu_ns);
        char line[256];
        std::snprintf(line, sizeof line, "\"%s\",%d,%zu,%.0f,%.0f,%ld\n", r.name.c_str(), r.window, r.count,
                      r.per_second, r.cpu_ns, r.rss_kb);
        csv += line;
        complete = complete && r.count > 0 && r.name.find("failed") == std::string::npos;
    }
    for (size_t i = 1; i + 2 < all.size(); i += 3)
        if (all[i].per_second > 0)
            std::fprintf(stderr, "W=%d: gbn / udp %.2f, sr / udp %.2f (goal at W=64: at least 0.5)\n", all[i].window,
                         all[i + 1].per_second / all[i].per_second, all[i + 2].per_second / all[i].per_second);
    std::fprintf(stderr, "level 7 at W=1 / level 6, time per message: gbn %.2f, sr %.2f (goal: within noise)\n",
                 all[0].per_second / all[2].per_second, all[0].per_second / all[3].per_second);
    std::fprintf(stderr, "sender resident size: %ld kB before the connection, %ld kB with a window of 1024 messages "
                         "of 1000 bytes in use (%ld kB more)\n",
                 before_kb, big.rss_kb, big.rss_kb - before_kb);
    char line[256];
    std::snprintf(line, sizeof line, "\"%s\",%d,%zu,%.0f,%.0f,%ld\n", big.name.c_str(), big.window, big.count,
                  big.per_second, big.cpu_ns, big.rss_kb);
    csv += line;
    std::snprintf(line, sizeof line, "\"resident before the connection\",0,0,0,0,%ld\n", before_kb);
    csv += line;
    if (!out.empty()) {
        std::string tmp = out + ".tmp";
        FILE* f = std::fopen(tmp.c_str(), "w");
        bool ok = f != nullptr && std::fwrite(csv.data(), 1, csv.size(), f) == csv.size();
        ok = f != nullptr && std::fclose(f) == 0 && ok && std::rename(tmp.c_str(), out.c_str()) == 0;
        if (!ok) {
            std::remove(tmp.c_str());
            std::fprintf(stderr, "bench_link: cannot write %s\n", out.c_str());
            return 1;
        }
    }
    return complete ? 0 : 1;
}

bool parse_count(const char* text, int* out) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < 1 || v > 10000000) return false;
    *out = static_cast<int>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--serve") == 0) {
        if (std::strcmp(argv[2], "bare") == 0) return serve_bare();
        if (argc == 5 && std::strcmp(argv[2], "protocol") == 0) return serve_protocol(std::atoi(argv[3]), std::atoi(argv[4]));
        return 2;
    }
    int count = -1, slow = 1000, cpu_a = -1, cpu_b = -1;
    bool windows = false;
    std::string out;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool has_value = i + 1 < argc;
        if (a == "--help" || a == "-h") {
            std::fputs(usage, stdout);
            return 0;
        } else if (a == "--count" && has_value && parse_count(argv[i + 1], &count)) {
            i++;
        } else if (a == "--window") {
            windows = true;
        } else if (a == "--slow-count" && has_value && parse_count(argv[i + 1], &slow)) {
            i++;
        } else if (a == "--cpus" && has_value && std::sscanf(argv[i + 1], "%d,%d", &cpu_a, &cpu_b) == 2 &&
                   cpu_a >= 0 && cpu_b >= 0 && cpu_a != cpu_b) {
            i++;
        } else if (a == "--out" && has_value && argv[i + 1][0] != '\0') {
            out = argv[++i];
        } else {
            std::fprintf(stderr, "bench_link: bad argument '%s'\n%s", a.c_str(), usage);
            return 2;
        }
    }
    if (cpu_a < 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) == 0)
            for (int c = 0; c < CPU_SETSIZE && cpu_b < 0; c++)
                if (CPU_ISSET(c, &set)) (cpu_a < 0 ? cpu_a : cpu_b) = c;
        if (cpu_b < 0) {
            std::fprintf(stderr, "bench_link: needs two CPUs\n");
            return 1;
        }
    }
    std::string why;
    if (!enter_own_netns(&why)) {
        std::fprintf(stderr, "bench_link: skipped: needs root for a network namespace of its own (%s)\n", why.c_str());
        return 0;
    }
    if (!pin(cpu_a)) {
        std::fprintf(stderr, "bench_link: cannot run on CPU %d\n", cpu_a);
        return 1;
    }
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;  // the library's trace
    std::fprintf(stderr, "bench_link: sender on CPU %d, peer on CPU %d\n", cpu_a, cpu_b);
    if (windows) return window_figures(cpu_b, count > 0 ? count : 20000, out);
    if (count < 0) count = 10000;

    std::vector<figures> all = side_by_side(cpu_b, count);
    all.push_back(exchange(cpu_b, 5, 1000, slow, "level 5, timeout 1 ms"));
    all.push_back(exchange(cpu_b, 4, 1000, slow, "level 4, timeout 1 ms"));

    bool complete = true;
    std::string csv = "variant,count,median_us,p99_us,mean_us\n";
    std::fprintf(stderr, "%-26s %8s %12s %12s %12s\n", "", "messages", "median (us)", "p99 (us)", "mean (us)");
    for (const figures& f : all) {
        std::fprintf(stderr, "%-26s %8zu %12.1f %12.1f %12.1f\n", f.name.c_str(), f.count, f.median_us, f.p99_us,
                     f.mean_us);
        char line[256];
        std::snprintf(line, sizeof line, "\"%s\",%zu,%.2f,%.2f,%.2f\n", f.name.c_str(), f.count, f.median_us, f.p99_us,
                      f.mean_us);
        csv += line;
        complete = complete && f.count > 0 && f.name.find("failed") == std::string::npos;
    }
    const figures& bare = all[0];
    const figures& six = all[2];
    if (bare.median_us > 0)
        std::fprintf(stderr, "level 6 / udp: median %.2f, p99 %.2f (goal: median at most 1.5)\n",
                     six.median_us / bare.median_us, six.p99_us / bare.p99_us);
    if (!out.empty()) {
        std::string tmp = out + ".tmp";
        FILE* f = std::fopen(tmp.c_str(), "w");
        bool ok = f != nullptr && std::fwrite(csv.data(), 1, csv.size(), f) == csv.size();
        ok = f != nullptr && std::fclose(f) == 0 && ok && std::rename(tmp.c_str(), out.c_str()) == 0;
        if (!ok) {
            std::remove(tmp.c_str());
            std::fprintf(stderr, "bench_link: cannot write %s\n", out.c_str());
            return 1;
        }
    }
    return complete ? 0 : 1;
}
