// exchange_client: connects to exchange_server on this host, sends --count
// numbered messages ("msg 000123" with its NUL) or the lines of --input, closes,
// and writes a report: per message whether it was given up, how many sends it
// took, how long, and its text.
//
//   exchange_client --out FILE [--loss P] [--level L] [--timeout US] [--count N]
//                   [--debug D] [--deadline S] [--seed S] [--events FILE]
//                   [--input FILE|-] [--rto-floor US] [--rto-ceiling US]
//                   [--impair LINE]... [--window W] [--mode gbn|sr]
//                   [--seq-bits K] [--unsafe-window]
//
// With --input, each line goes as one message the way `client` sends it: read
// with fgets into 1000 bytes (at most 999 characters a piece), sent with its NUL.
// Standard output carries only the library's own trace.
//
// --impair takes one line of the channel's text (lab/channel/impairment.h), e.g.
// "receive drop 1 DATA"; it may be repeated.
//
// Report lines:
//   client level L loss P timeout US count N seed S
//   impair LINE            (one per --impair)
//   connect START_US END_US RESULT
//   m INDEX GIVEN_UP ACCEPTED SENDS START_US END_US RESULT TEXT_HEX
//   close START_US END_US RESULT
//   timer BASE_RTO_US      (level 6: the mean RTO the first tries met after a
//                           reply to a PDU sent once, the RTO "at its base")
//   counters NAME=VALUE ...
//   end complete|deadline
// GIVEN_UP comes from the outcome window (a 0 recorded by the send), ACCEPTED
// from the losses_accepted counter; the two must agree. At level 7 a send
// returns once the message is in the window: GIVEN_UP, ACCEPTED and SENDS then
// come from the engine's outcome of the message, and END_US is when it came. SENDS is one plus the
// data_resent counter's growth during the send. TEXT_HEX is the text without
// its NUL, "-" when empty.
//
// Exit status 64 when it cannot start (its options, its input, its socket or its
// UDP port): the runner then ends the server at once and shows the message.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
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
#include "netns.h"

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

std::mutex report_mutex;
exchange_options opt;
std::vector<std::string> texts;  // what each message carries, without its NUL
int64_t connect_start = 0, connect_end = 0, close_start = 0, close_end = 0;
int connect_result = 0, close_result = 0;
bool connected = false, closed = false, finished = false;
double base_rto_sum = 0;  // level 6: the RTOs that the first tries after a clean sample met
int base_rto_n = 0;
std::vector<message_record> records;

// Level 7: each message's outcome, told by the engine's thread.
struct window_outcome {
    bool known;
    int given_up, sends;
    int64_t at;
};
std::vector<window_outcome> outcomes;

void observe_outcomes(const ixo_engine_record* r) {
    if (r->event == IXO_ENGINE_ACKNOWLEDGED || r->event == IXO_ENGINE_LOSS_ACCEPTED) {
        std::lock_guard<std::mutex> g(report_mutex);
        if (r->number < outcomes.size())
            outcomes[r->number] = {true, r->event == IXO_ENGINE_LOSS_ACCEPTED, static_cast<int>(r->count), now_us()};
    }
    if (!opt.events.empty()) record_engine(r);
}

// Level 7: the records completed by the outcomes that came.
void complete_records() {
    for (message_record& m : records) {
        const window_outcome& o = outcomes[static_cast<size_t>(m.index)];
        if (!o.known) continue;
        m.given_up = m.accepted = o.given_up;
        m.sends = o.sends;
        m.end_us = o.at;
    }
}

// Written once, by whoever comes first: the end of the run or the deadline.
bool write_report(const char* end) {
    std::lock_guard<std::mutex> g(report_mutex);
    if (finished) return false;
    finished = true;
    std::string r;
    char line[256];
    std::snprintf(line, sizeof line, "client level %d loss %d timeout %d count %zu seed %lld\n", opt.level, opt.loss,
                  opt.timeout, texts.size(), opt.seed);
    r += line;
    r += impairment_report(opt);
    if (connected) {
        std::snprintf(line, sizeof line, "connect %" PRId64 " %" PRId64 " %d\n", connect_start, connect_end,
                      connect_result);
        r += line;
    }
    if (opt.level == 7) complete_records();
    for (const message_record& m : records) {
        std::snprintf(line, sizeof line, "m %d %d %d %d %" PRId64 " %" PRId64 " %d ", m.index, m.given_up, m.accepted,
                      m.sends, m.start_us, m.end_us, m.result);
        r += line + hex_text(texts[static_cast<size_t>(m.index)]) + "\n";
    }
    if (closed) {
        std::snprintf(line, sizeof line, "close %" PRId64 " %" PRId64 " %d\n", close_start, close_end, close_result);
        r += line;
    }
    if (base_rto_n > 0) {
        std::snprintf(line, sizeof line, "timer %.1f\n", base_rto_sum / base_rto_n);
        r += line;
    }
    return finish_report(opt, r, end);
}

// The pieces `client` would send for this input: fgets into 1000 bytes.
bool read_input(const std::string& path, std::vector<std::string>* out) {
    FILE* f = path == "-" ? stdin : std::fopen(path.c_str(), "r");
    if (f == nullptr) return false;
    char chaine[1000];
    while (std::fgets(chaine, sizeof chaine, f) != nullptr) out->emplace_back(chaine);
    bool ok = !std::ferror(f);
    if (f != stdin) std::fclose(f);
    return ok;
}

// Whether another socket of this network namespace holds the client's UDP port.
// The layer lets that pass (it then sends from a port the server never answers,
// and the SYN is re-sent until the deadline), so the lab looks first.
ixo_tcp_socket_view view_of(int fd) {
    ixo_tcp_socket_view v{};
    ixo_tcp_view(fd, &v);
    return v;
}

bool client_port_taken() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in a = loopback(IXO_CLIENT_UDP_PORT);
    const bool taken = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
    close(s);
    return taken;
}

// What the channel still holds on its way out (the last ACK, late or waiting
// for the bottleneck's link) would reach the server on a real link: it is no
// loss because this process ends. Bounded, since a held datagram that no later
// one releases stays forever.
void drain_channel() {
    ixo_channel ch{};
    ixo_channel_get(IXO_CHANNEL_SEND, &ch);
    int64_t longest = static_cast<int64_t>(ch.delay_us) + ch.jitter_us;
    for (int i = 0; i < ch.steps; i++)
        if (ch.step[i].action == IXO_STEP_DELAY) longest += ch.step[i].amount;
    if (ch.rate_unit != IXO_RATE_NONE) longest += 1000000;
    const int64_t until = now_us() + longest + 100000;
    while (ixo_channel_pending() > 0 && now_us() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

namespace {

// The messages: the input file's lines, else "msg NNNNNN" count times.
bool load_texts() {
    if (!opt.input.empty()) {
        if (read_input(opt.input, &texts)) return true;
        std::fprintf(stderr, "exchange_client: cannot read %s\n", opt.input.c_str());
        return false;
    }
    for (int i = 0; i < opt.count; i++) {
        char text[32];
        std::snprintf(text, sizeof text, "msg %06d", i);
        texts.emplace_back(text);
    }
    return true;
}

// The socket, connected (the report is written and the process ends when the
// connection fails); -1 when there is no socket.
int open_and_connect() {
    int fd = ixo_tcp_socket(CLIENT);
    if (fd == -1) {
        std::fprintf(stderr, "exchange_client: no socket: %s\n", std::strerror(errno));
        return -1;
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
        std::fflush(stdout);
        _exit(1);
    }
    return fd;
}

void send_all(int fd) {
    std::vector<char> buf;
    ixo_tcp_counters before{}, after{};
    ixo_tcp_get_counters(&after);
    bool clean = after.syn_resent == 0;  // the last reply was to a PDU sent once
    for (size_t i = 0; i < texts.size(); i++) {
        buf.assign(texts[i].begin(), texts[i].end());
        buf.push_back('\0');
        message_record m{static_cast<int>(i), 0, 0, 0, 0, 0, 0};
        if (!opt.events.empty()) record_message(static_cast<int>(i), texts[i], static_cast<int>(buf.size()));
        if (opt.level == 6 && clean) {
            std::lock_guard<std::mutex> g(report_mutex);
            base_rto_sum += view_of(fd).rto_us;
            base_rto_n++;
        }
        ixo_tcp_get_counters(&before);
        m.start_us = now_us();
        m.result = ixo_tcp_send(fd, buf.data(), static_cast<int>(buf.size()));
        m.end_us = now_us();
        ixo_tcp_get_counters(&after);
        if (opt.level == 7) {
            // Decided later, on the engine's thread: see complete_records.
            m.sends = 1;
            std::lock_guard<std::mutex> g(report_mutex);
            records.push_back(m);
            continue;
        }
        const circularBuffer w = view_of(fd).window;
        m.given_up = opt.level >= 3 && m.result != -1 && w.table[w.last_index] == 0;
        m.accepted = static_cast<int>(after.losses_accepted - before.losses_accepted);
        m.sends = static_cast<int>(1 + after.data_resent - before.data_resent);
        clean = m.sends == 1 && !m.given_up;
        std::lock_guard<std::mutex> g(report_mutex);
        records.push_back(m);
    }
}

// Closes, writes the report and ends the process.
[[noreturn]] void close_and_report(int fd) {
    int64_t t0 = now_us();
    int r = ixo_tcp_close(fd);
    {
        std::lock_guard<std::mutex> g(report_mutex);
        close_start = t0;
        close_end = now_us();
        close_result = r;
        closed = true;
    }
    bool ok = write_report("complete");
    std::fflush(stdout);
    drain_channel();
    long given_up = 0, sends = 0;
    for (const message_record& m : records) {
        given_up += m.given_up;
        sends += m.sends;
    }
    std::fprintf(stderr, "exchange_client: sent %zu given_up %ld sends %ld close %d\n", records.size(), given_up,
                 sends, r);
    // The library's threads may still run: leave without running destructors.
    _exit(ok && r == 0 ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (!parse_options(argc, argv, &opt)) return 64;
    if (!load_texts()) return 64;
    if (client_port_taken()) {
        std::fprintf(stderr, "exchange_client: no socket: UDP port 13488 is taken (another client or exchange runs in "
                             "this network namespace)\n");
        return 64;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    apply_settings(opt);
    start_recording(opt, SIDE_CLIENT);
    if (opt.level == 7) {
        outcomes.assign(texts.size(), window_outcome{});
        ixo_engine_set_observer(observe_outcomes);
    }
    start_watchdog(opt, write_report, "exchange_client", end_wait_cycles);
    int fd = open_and_connect();
    if (fd == -1) return 64;
    send_all(fd);
    close_and_report(fd);
}
