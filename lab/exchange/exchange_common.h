// Shared by the exchange programs: option parsing, the clock both sides stamp
// their reports with (one clock for the whole machine, so that the two reports
// can be compared), the counters line, the event log and whole-file writes.
#ifndef IXOTCP_LAB_EXCHANGE_COMMON_H
#define IXOTCP_LAB_EXCHANGE_COMMON_H

#include <time.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/ixotcp_core.h"
#include "api/ixotcp_channel.h"
#include "events.h"
#include "impairment.h"
#include "ixotcp.h"
#include "report_counters.h"

struct exchange_options {
    int loss = 0;            // percent, both directions: each process drops its own sends
    int level = 4;           // protocol level 1..7
    int timeout = 2000;      // µs
    int rto_floor = -1;      // µs, level 6; -1: the library's
    int rto_ceiling = -1;    // µs, level 6; -1: the library's
    int window = -1;         // level 7: the window's size W; -1: the library's
    int mode = -1;           // level 7: GO_BACK_N or SELECTIVE_REPEAT; -1: the library's
    int seq_bits = -1;       // level 7: k, numbers modulo 2^k on the wire; -1: the library's
    bool unsafe_window = false;  // level 7: a window its mode's rule forbids is let through
    int debug = 0;
    int count = 100;         // client: messages to send (without --input)
    int deadline = 120;      // s: the process gives up and reports what it has
    int closing_cycles = 100;  // server: timeouts to stay CLOSING when the final ACK is lost
    long long seed = -1;     // loss draws from this seed; -1: never seeded
    std::string out;         // report file
    std::string ready;       // server: created once the socket is bound
    std::string events;      // event log file
    std::string input;       // client: the lines to send, "-" for standard input
    std::vector<std::string> impair;  // impairment lines of this process's channel, in order
};

// This process's channel: its loss rate, then its impairment lines.
inline bool channel_of(const exchange_options& o, process_channel* ch, std::string* err) {
    *ch = process_channel{};
    ch->send.loss = o.loss;
    for (const std::string& line : o.impair)
        if (!apply_impairment(line, ch, err)) return false;
    return true;
}

// The loss rate, the channel and the engine's settings, as the options give them.
// Without impairment lines no channel is set: the plain layer.
inline void apply_settings(const exchange_options& o) {
    set_loss_rate(static_cast<unsigned short>(o.loss));
    process_channel ch;
    std::string err;
    if (!o.impair.empty() && channel_of(o, &ch, &err)) {
        ixo_channel_set(IXO_CHANNEL_SEND, &ch.send);
        ixo_channel_set(IXO_CHANNEL_RECEIVE, &ch.receive);
    }
    if (o.seed >= 0) set_loss_seed(static_cast<unsigned int>(o.seed));
    version = static_cast<int8_t>(o.level);
    timeout = o.timeout;
    debug = static_cast<int8_t>(o.debug);
    if (o.rto_floor >= 0) rto_floor = o.rto_floor;
    if (o.rto_ceiling >= 0) rto_ceiling = o.rto_ceiling;
    if (o.window >= 0) window_size = o.window;
    if (o.mode >= 0) window_mode = static_cast<ixo_window_mode>(o.mode);
    if (o.seq_bits >= 0) seq_bits = o.seq_bits;
    allow_unsafe_window = o.unsafe_window ? 1 : 0;
}

inline int64_t now_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

inline bool parse_long(const char* text, long long lo, long long hi, long long* value) {
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < lo || v > hi) return false;
    *value = v;
    return true;
}

inline bool parse_int(const char* text, int lo, int hi, int* value) {
    long long v = 0;
    if (!parse_long(text, lo, hi, &v)) return false;
    *value = static_cast<int>(v);
    return true;
}

// --name value pairs, and the flag --unsafe-window; false (after a message) on
// anything unknown or malformed.
inline bool parse_options(int argc, char** argv, exchange_options* o) {
    for (int i = 1; i < argc; i += 2) {
        if (!std::strcmp(argv[i], "--unsafe-window")) {
            o->unsafe_window = true;
            i--;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "missing value after %s\n", argv[i]);
            return false;
        }
        const char* name = argv[i];
        const char* value = argv[i + 1];
        bool ok = true;
        if (!std::strcmp(name, "--loss")) ok = parse_int(value, 0, 100, &o->loss);
        else if (!std::strcmp(name, "--level")) ok = parse_int(value, 1, 7, &o->level);
        else if (!std::strcmp(name, "--window")) ok = parse_int(value, 1, 1024, &o->window);
        else if (!std::strcmp(name, "--seq-bits")) ok = parse_int(value, 1, 32, &o->seq_bits);
        else if (!std::strcmp(name, "--mode")) {
            ok = !std::strcmp(value, "gbn") || !std::strcmp(value, "sr");
            o->mode = !std::strcmp(value, "gbn") ? GO_BACK_N : SELECTIVE_REPEAT;
        }
        else if (!std::strcmp(name, "--rto-floor")) ok = parse_int(value, 1, 1000000000, &o->rto_floor);
        else if (!std::strcmp(name, "--rto-ceiling")) ok = parse_int(value, 1, 1000000000, &o->rto_ceiling);
        else if (!std::strcmp(name, "--timeout")) ok = parse_int(value, 1, 1000000000, &o->timeout);
        else if (!std::strcmp(name, "--debug")) ok = parse_int(value, -128, 127, &o->debug);
        else if (!std::strcmp(name, "--count")) ok = parse_int(value, 0, 999999, &o->count);
        else if (!std::strcmp(name, "--deadline")) ok = parse_int(value, 1, 1000000, &o->deadline);
        else if (!std::strcmp(name, "--closing-cycles")) ok = parse_int(value, 1, 1000000000, &o->closing_cycles);
        else if (!std::strcmp(name, "--seed")) ok = parse_long(value, 0, 4294967295LL, &o->seed);
        else if (!std::strcmp(name, "--out")) o->out = value;
        else if (!std::strcmp(name, "--ready")) o->ready = value;
        else if (!std::strcmp(name, "--events")) o->events = value;
        else if (!std::strcmp(name, "--input")) o->input = value;
        else if (!std::strcmp(name, "--impair")) o->impair.emplace_back(value);
        else ok = false;
        if (!ok) {
            std::fprintf(stderr, "bad option %s %s\n", name, value);
            return false;
        }
    }
    process_channel ch;
    std::string err;
    if (!channel_of(*o, &ch, &err)) {
        std::fprintf(stderr, "bad --impair: %s\n", err.c_str());
        return false;
    }
    if (o->out.empty()) {
        std::fprintf(stderr, "--out FILE is required\n");
        return false;
    }
    bool window_given = o->window >= 0 || o->mode >= 0 || o->seq_bits >= 0 || o->unsafe_window;
    if (window_given && o->level != 7) {
        std::fprintf(stderr, "--window, --mode, --seq-bits and --unsafe-window set level 7's window; give --level 7\n");
        return false;
    }
    // The window rules, as connect applies them, caught before the work.
    long long w = o->window >= 0 ? o->window : window_size;
    int k = o->seq_bits >= 0 ? o->seq_bits : seq_bits;
    bool gbn = (o->mode >= 0 ? o->mode : window_mode) == GO_BACK_N;
    long long limit = gbn ? (1LL << k) - 1 : 1LL << (k - 1);
    if (o->level == 7 && !o->unsafe_window && w > limit) {
        std::fprintf(stderr, "--window %lld breaks the rule of --mode %s at --seq-bits %d (W <= %s); "
                             "--unsafe-window lets it through\n", w, gbn ? "gbn" : "sr", k, gbn ? "2^k - 1" : "2^(k-1)");
        return false;
    }
    return true;
}

// Every counter with its name and value, in the struct's order.
using counter_list = std::array<std::pair<const char*, uint64_t>, std::size(report_counters)>;
inline counter_list counter_fields(const ixo_tcp_counters& c) {
    counter_list l{};
    for (size_t i = 0; i < l.size(); i++) l[i] = {report_counters[i].name, c.*report_counters[i].field};
    return l;
}

// "counters name=value ..." with every field, in the struct's order, then the
// level-6 timer's figures as they are now (ixo_tcp_get_rtt_counters).
inline std::string format_counters(const ixo_tcp_counters& c) {
    std::string line = "counters";
    for (const auto& [name, value] : counter_fields(c)) line += " " + std::string(name) + "=" + std::to_string(value);
    ixo_tcp_rtt_counters t{};
    ixo_tcp_get_rtt_counters(&t);
    const std::pair<const char*, uint64_t> timer[] = {
        {"rtt_samples", t.rtt_samples}, {"rto_last_us", t.rto_last_us},
        {"rto_min_us", t.rto_min_us},   {"rto_max_us", t.rto_max_us},
    };
    for (const auto& [name, value] : timer) line += " " + std::string(name) + "=" + std::to_string(value);
    return line + "\n";
}

inline std::string hex_text(const std::string& text) {
    return hex_encode(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// The whole text to path, or nothing: a temporary file beside it, then a rename.
inline bool write_file_whole(const std::string& path, const std::string& text) {
    std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr) return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = std::fclose(f) == 0 && ok;
    if (ok) ok = std::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) std::remove(tmp.c_str());
    return ok;
}

// "impair LINE", one a line, for the report: the check reads what the channel did.
inline std::string impairment_report(const exchange_options& o) {
    std::string text;
    for (const std::string& line : o.impair) text += "impair " + line + "\n";
    return text;
}

// At the deadline the report is written with what the run has, and the program
// ends with status 3; unless the run wrote it first. before_exit, when given,
// ends the threads the program's own would leave joinable (the engine's
// waiting thread) first. The watchdog itself is detached: it must outlive a run
// that ends first, which then leaves without it.
inline void start_watchdog(const exchange_options& o, bool (*write_report)(const char* end), const char* program,
                           int (*before_exit)() = nullptr) {
    std::thread([deadline = o.deadline, write_report, program, before_exit] {
        std::this_thread::sleep_for(std::chrono::seconds(deadline));
        if (write_report("deadline")) {
            std::fflush(stdout);
            std::fprintf(stderr, "%s: deadline of %d s reached\n", program, deadline);
            if (before_exit != nullptr) before_exit();
            _exit(3);
        }
    }).detach();
}

#endif
