// Shared by the exchange programs: option parsing and the clock both sides
// stamp their reports with (one clock for the whole machine, so that the two
// reports can be compared).
#ifndef IXOTCP_TOOLS_EXCHANGE_COMMON_H
#define IXOTCP_TOOLS_EXCHANGE_COMMON_H

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/ixotcp_core.h"
#include "ixotcp.h"

struct exchange_options {
    int loss = 0;            // percent, both directions: each process drops its own sends
    int level = 4;           // protocol level 1..4
    int timeout = 2000;      // µs
    int debug = 0;
    int count = 100;         // client: messages to send
    int deadline = 120;      // s: the process gives up and reports what it has
    int closing_cycles = 100;  // server: timeouts to stay CLOSING when the final ACK is lost
    std::string out;         // report file
    std::string ready;       // server: created once the socket is bound
};

// The loss rate and the engine's settings, as the options give them.
inline void apply_settings(const exchange_options& o) {
    set_loss_rate(static_cast<unsigned short>(o.loss));
    version = static_cast<int8_t>(o.level);
    timeout = o.timeout;
    debug = static_cast<int8_t>(o.debug);
}

inline int64_t now_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

inline bool parse_int(const char* text, int* value) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < -1000000000L || v > 1000000000L) return false;
    *value = static_cast<int>(v);
    return true;
}

// --name value pairs; false (after a message) on anything unknown or malformed.
inline bool parse_options(int argc, char** argv, exchange_options* o) {
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc) {
            std::fprintf(stderr, "missing value after %s\n", argv[i]);
            return false;
        }
        const char* name = argv[i];
        const char* value = argv[i + 1];
        bool ok = true;
        if (!std::strcmp(name, "--loss")) ok = parse_int(value, &o->loss) && o->loss >= 0 && o->loss <= 100;
        else if (!std::strcmp(name, "--level")) ok = parse_int(value, &o->level) && o->level >= 1 && o->level <= 4;
        else if (!std::strcmp(name, "--timeout")) ok = parse_int(value, &o->timeout) && o->timeout > 0;
        else if (!std::strcmp(name, "--debug")) ok = parse_int(value, &o->debug);
        else if (!std::strcmp(name, "--count")) ok = parse_int(value, &o->count) && o->count >= 0 && o->count <= 999999;
        else if (!std::strcmp(name, "--deadline")) ok = parse_int(value, &o->deadline) && o->deadline > 0;
        else if (!std::strcmp(name, "--closing-cycles")) ok = parse_int(value, &o->closing_cycles) && o->closing_cycles > 0;
        else if (!std::strcmp(name, "--out")) o->out = value;
        else if (!std::strcmp(name, "--ready")) o->ready = value;
        else ok = false;
        if (!ok) {
            std::fprintf(stderr, "bad option %s %s\n", name, value);
            return false;
        }
    }
    if (o->out.empty()) {
        std::fprintf(stderr, "--out FILE is required\n");
        return false;
    }
    return true;
}

#endif
