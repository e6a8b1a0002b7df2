// exchange_server: binds protocol port 1234, accepts one connection, records
// every message in the order it is delivered and ends by itself: when its
// socket is CLOSED (the client's last ACK arrived), when it has stayed CLOSING
// for --closing-cycles timeouts (that ACK may be lost), or at --deadline. At
// level 1 nothing answers a FIN, so the socket never leaves ESTABLISHED: there
// it ends once no datagram has come for --closing-cycles timeouts ("quiet").
//
//   exchange_server --out FILE [--ready FILE] [--loss P] [--level L]
//                   [--timeout US] [--debug D] [--deadline S] [--closing-cycles K]
//                   [--seed S] [--events FILE] [--rto-floor US] [--rto-ceiling US]
//                   [--impair LINE]...
//
// Standard output carries only the library's own trace. At level 7 the window
// comes from the client's SYN: the window options change nothing here.
//
// Report lines:
//   server level L loss P timeout US seed S
//   impair LINE            (one per --impair, as the client's)
//   accepted ACCEPT_RETURN_US
//   x TEXT_HEX             (one per delivered message, up to its NUL; "-": empty)
//   counters NAME=VALUE ...
//   end closed|closing|quiet|deadline
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/ixotcp_core.h"
#include "event_recorder.h"
#include "exchange_common.h"
#include "ixotcp.h"
#include "ixotcp_tools.h"

namespace {

// Put into the application buffer once the socket leaves ESTABLISHED: nothing is
// queued after it, so the receiver has taken every message when it meets it.
// It starts with a NUL and so differs from any message text.
char end_marker[] = "\0exchange-end";
const int end_marker_size = static_cast<int>(sizeof end_marker);

exchange_options opt;
std::mutex report_mutex;
std::vector<std::string> delivered;
int64_t accepted_at = -1;
bool finished = false;

bool write_report(const char* end) {
    std::lock_guard<std::mutex> g(report_mutex);
    if (finished) return false;
    finished = true;
    std::string r = "server level " + std::to_string(opt.level) + " loss " + std::to_string(opt.loss) + " timeout " +
                    std::to_string(opt.timeout) + " seed " + std::to_string(opt.seed) + "\n";
    r += impairment_report(opt);
    if (accepted_at >= 0) r += "accepted " + std::to_string(accepted_at) + "\n";
    for (const std::string& d : delivered) r += "x " + hex_text(d) + "\n";
    return finish_report(opt, r, end);
}

void receiver(int fd) {
    std::vector<char> buf(2048);
    for (;;) {
        int n = ixo_tcp_recv(fd, buf.data(), static_cast<int>(buf.size()));
        if (n < 0) return;
        if (n == end_marker_size && std::memcmp(buf.data(), end_marker, sizeof end_marker) == 0) return;
        // The level-1 dispatcher queues every PDU, a FIN's empty payload too; a
        // message always carries at least its NUL.
        if (n == 0 && opt.level == 1) continue;
        std::string text(buf.data(), strnlen(buf.data(), static_cast<size_t>(n)));
        std::lock_guard<std::mutex> g(report_mutex);
        delivered.push_back(text);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (!parse_options(argc, argv, &opt)) return 64;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    apply_settings(opt);
    start_recording(opt, SIDE_SERVER);
    start_watchdog(opt, write_report, "exchange_server");

    int fd = ixo_tcp_socket(SERVER);
    if (fd == -1) {
        const int e = errno;  // the layer's bind of the server's UDP port
        if (e == EADDRINUSE)
            std::fprintf(stderr, "exchange_server: no socket: UDP port 13487 is taken (another server or exchange "
                                 "runs in this network namespace)\n");
        else
            std::fprintf(stderr, "exchange_server: no socket: %s\n", std::strerror(e));
        return 1;
    }
    ixo_tcp_sock_addr local_addr{"127.0.0.1", 10, 1234};
    if (ixo_tcp_bind(fd, local_addr) == -1) {
        std::fprintf(stderr, "exchange_server: bind failed\n");
        return 1;
    }
    if (!opt.ready.empty()) {
        FILE* f = std::fopen(opt.ready.c_str(), "w");
        if (f == nullptr || std::fclose(f) != 0) {
            std::fprintf(stderr, "exchange_server: cannot create %s\n", opt.ready.c_str());
            return 1;
        }
    }
    ixo_tcp_sock_addr peer_addr{};
    if (ixo_tcp_accept(fd, &peer_addr) == -1) {
        std::fprintf(stderr, "exchange_server: accept failed\n");
        return 1;
    }
    {
        std::lock_guard<std::mutex> g(report_mutex);
        accepted_at = now_us();
    }
    std::thread rx(receiver, fd);

    const int64_t closing_limit = static_cast<int64_t>(opt.closing_cycles) * opt.timeout;
    int64_t closing_since = -1;
    uint64_t last_received = 0;
    int64_t quiet_since = now_us();
    const char* end = nullptr;
    while (end == nullptr) {
        protocol_state st = ixo_tcp_state(fd);
        if (opt.level == 1) {
            ixo_tcp_counters c{};
            ixo_tcp_get_counters(&c);
            int64_t now = now_us();
            if (c.datagrams_received != last_received) {
                last_received = c.datagrams_received;
                quiet_since = now;
            } else if (now - quiet_since >= closing_limit) {
                end = "quiet";
            }
        } else if (st == CLOSED) {
            end = "closed";
        } else if (st == CLOSING) {
            int64_t now = now_us();
            if (closing_since < 0) closing_since = now;
            if (now - closing_since >= closing_limit) end = "closing";
        }
        // Once a millisecond: finer polling costs the machine more than the runs
        // beside it can spare when a sweep runs many at once.
        if (end == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    app_buffer_put(ixo_tcp_payload{end_marker, end_marker_size});
    rx.join();
    bool ok = write_report(end);
    std::fflush(stdout);
    std::fprintf(stderr, "exchange_server: delivered %zu end %s\n", delivered.size(), end);
    // The reception thread and a resender may still run: leave without destructors.
    _exit(ok ? 0 : 1);
}
