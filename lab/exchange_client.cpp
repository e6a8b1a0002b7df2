// exchange_client: connects to exchange_server on this host, sends --count
// numbered messages ("msg 000123" with its NUL), closes, and writes a report:
// per message whether it was given up, how many sends it took and how long.
//
//   exchange_client --out FILE [--loss P] [--level L] [--timeout US] [--count N]
//                   [--debug D] [--deadline S]
//
// Report lines:
//   client level L loss P timeout US count N
//   connect START_US END_US RESULT
//   m INDEX GIVEN_UP ACCEPTED SENDS START_US END_US RESULT
//   close START_US END_US RESULT
//   end complete|deadline
// GIVEN_UP comes from the outcome window (a 0 recorded by the send), ACCEPTED
// from the "Perte acceptée" lines the send printed; the two must agree.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/ixotcp_core.h"
#include "exchange_common.h"
#include "ixotcp.h"
#include "ixotcp_engine.h"

namespace {

struct message_record {
    int index;
    int given_up;
    int accepted;
    int sends;
    int64_t start_us;
    int64_t end_us;
    int result;
};

// The library tells of a re-send or an accepted loss only by a line on standard
// output, so fd 1 goes through a pipe: a reader thread counts those lines and
// forwards everything to where standard output went.
struct trace_tap {
    int forward_fd = -1;
    int read_fd = -1;
    std::mutex m;
    std::condition_variable cv;
    long resends = 0;
    long accepted = 0;
    long mark = -1;
    bool eof = false;
};

trace_tap tap;

void count_line(const std::string& line) {
    static const std::string resend = "Pas de pdu recu, envoi d'un doublon";
    static const std::string accepted = "Perte acceptée";
    static const std::string mark = "#exchange-mark ";
    std::lock_guard<std::mutex> g(tap.m);
    if (line.find(resend) != std::string::npos) tap.resends++;
    if (line.find(accepted) != std::string::npos) tap.accepted++;
    size_t at = line.find(mark);
    if (at != std::string::npos) {
        tap.mark = std::strtol(line.c_str() + at + mark.size(), nullptr, 10);
        tap.cv.notify_all();
    }
}

void tap_reader() {
    std::vector<char> buf(65536);
    std::string partial;
    for (;;) {
        ssize_t n = read(tap.read_fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t off = 0; off < n;) {
            ssize_t w = write(tap.forward_fd, buf.data() + off, static_cast<size_t>(n - off));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;  // the trace is lost, the counting goes on
            off += w;
        }
        partial.append(buf.data(), static_cast<size_t>(n));
        size_t start = 0;
        for (size_t nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n', start)) {
            count_line(partial.substr(start, nl - start));
            start = nl + 1;
        }
        partial.erase(0, start);
    }
    std::lock_guard<std::mutex> g(tap.m);
    tap.eof = true;
    tap.cv.notify_all();
}

bool start_tap() {
    int p[2];
    tap.forward_fd = dup(1);
    if (tap.forward_fd < 0 || pipe(p) != 0 || dup2(p[1], 1) < 0) return false;
    close(p[1]);
    tap.read_fd = p[0];
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::thread(tap_reader).detach();
    return true;
}

// Everything printed before this call has been counted once it returns.
void sync_tap(long mark, long* resends, long* accepted) {
    std::printf("#exchange-mark %ld\n", mark);
    std::fflush(stdout);
    std::unique_lock<std::mutex> g(tap.m);
    tap.cv.wait(g, [&] { return tap.mark >= mark || tap.eof; });
    *resends = tap.resends;
    *accepted = tap.accepted;
}

std::mutex report_mutex;
exchange_options opt;
int64_t connect_start = 0, connect_end = 0, close_start = 0, close_end = 0;
int connect_result = 0, close_result = 0;
bool connected = false, closed = false, finished = false;
std::vector<message_record> records;

// Written once, by whoever comes first: the end of the run or the deadline.
bool write_report(const char* end) {
    std::lock_guard<std::mutex> g(report_mutex);
    if (finished) return false;
    finished = true;
    FILE* f = std::fopen(opt.out.c_str(), "w");
    if (f == nullptr) return false;
    std::fprintf(f, "client level %d loss %d timeout %d count %d\n", opt.level, opt.loss, opt.timeout, opt.count);
    if (connected)
        std::fprintf(f, "connect %lld %lld %d\n", static_cast<long long>(connect_start),
                     static_cast<long long>(connect_end), connect_result);
    for (const message_record& r : records)
        std::fprintf(f, "m %d %d %d %d %lld %lld %d\n", r.index, r.given_up, r.accepted, r.sends,
                     static_cast<long long>(r.start_us), static_cast<long long>(r.end_us), r.result);
    if (closed)
        std::fprintf(f, "close %lld %lld %d\n", static_cast<long long>(close_start),
                     static_cast<long long>(close_end), close_result);
    std::fprintf(f, "end %s\n", end);
    bool ok = std::fclose(f) == 0;
    return ok;
}

void watchdog() {
    std::this_thread::sleep_for(std::chrono::seconds(opt.deadline));
    if (write_report("deadline")) {
        std::fprintf(stderr, "exchange_client: deadline of %d s reached\n", opt.deadline);
        _exit(3);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (!parse_options(argc, argv, &opt)) return 64;
    if (!start_tap()) {
        std::perror("exchange_client: trace pipe");
        return 1;
    }
    apply_settings(opt);
    std::thread(watchdog).detach();

    int fd = ixo_tcp_socket(CLIENT);
    if (fd == -1) {
        std::fprintf(stderr, "exchange_client: no socket\n");
        return 1;
    }
    ixo_tcp_sock_addr server_addr{"127.0.0.1", 10, 1234};
    int64_t t0 = now_us();
    int r = ixo_tcp_connect(fd, server_addr);
    {
        std::lock_guard<std::mutex> g(report_mutex);
        connect_start = t0;
        connect_end = now_us();
        connect_result = r;
        connected = true;
    }
    if (r == -1) {
        write_report("complete");
        return 1;
    }

    long resends_before = 0, accepted_before = 0;
    sync_tap(0, &resends_before, &accepted_before);
    for (int i = 0; i < opt.count; i++) {
        char text[32];
        int size = std::snprintf(text, sizeof text, "msg %06d", i) + 1;  // with its NUL
        message_record m{i, 0, 0, 0, now_us(), 0, 0};
        m.result = ixo_tcp_send(fd, text, size);
        m.end_us = now_us();
        const circularBuffer& w = tab_sockets[fd].buffer;
        m.given_up = opt.level >= 3 && m.result != -1 && w.table[w.last_index] == 0;
        long resends = 0, accepted = 0;
        sync_tap(i + 1, &resends, &accepted);
        m.sends = static_cast<int>(1 + resends - resends_before);
        m.accepted = static_cast<int>(accepted - accepted_before);
        resends_before = resends;
        accepted_before = accepted;
        std::lock_guard<std::mutex> g(report_mutex);
        records.push_back(m);
    }

    t0 = now_us();
    r = ixo_tcp_close(fd);
    {
        std::lock_guard<std::mutex> g(report_mutex);
        close_start = t0;
        close_end = now_us();
        close_result = r;
        closed = true;
    }
    if (!write_report("complete")) return 1;

    long given_up = 0, sends = 0;
    for (const message_record& m : records) {
        given_up += m.given_up;
        sends += m.sends;
    }
    std::printf("#exchange-client sent %d given_up %ld sends %ld close %d\n", opt.count, given_up, sends, r);
    std::fflush(stdout);
    // Closing the pipe lets the reader forward the rest of the trace; the
    // library's threads may still run, so leave without running destructors.
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) dup2(null_fd, 1);
    {
        std::unique_lock<std::mutex> g(tap.m);
        tap.cv.wait_for(g, std::chrono::seconds(2), [] { return tap.eof; });
    }
    _exit(r == 0 ? 0 : 1);
}
