// How long model_compute takes, per level, at a few loss rates and with
// bursts both ways; and model_simulate, where the channel has no closed chain.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "model.h"
#include "window.h"

namespace {

void usage(FILE* to) {
    std::fprintf(to,
                 "usage: model_bench [--count N] [--repeat R]\n"
                 "  Times model_compute at levels 2 to 5 and loss 0.05, 0.2, 0.5, 0.9, then at\n"
                 "  levels 4 and 5 with bursts both ways (N messages, default 10000; median of\n"
                 "  R calls, default 21), and model_simulate of 200 runs of 1000 messages with\n"
                 "  a delayed, jittered reply (median of 3 calls); then level 7's simulation of\n"
                 "  200 runs of 1000 messages at W = 64, both modes, 1 %% and 10 %% loss, on a\n"
                 "  link of 2000 datagrams a second and 2 ms each way (median of 3 calls).\n");
}

// Succeeds only when the whole text is one decimal number from low to 100000000; "12x" and an
// empty text are refused, and *out then keeps its old value. The upper bound makes the cast to int
// safe and also catches a number too large for strtol, which returns the largest long.
bool read_int(const char* text, int low, int* out) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < low || v > 100000000) return false;
    *out = static_cast<int>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int count = 10000, repeat = 21;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help") {
            usage(stdout);
            return 0;
        }
        int* target = a == "--count" ? &count : a == "--repeat" ? &repeat : nullptr;
        // The order of these tests matters: i moves on to the value only once one is known to
        // exist. The message below still names the option, copied into a beforehand. A count of 0
        // is allowed, but repeat starts at 1 because timed needs a sample.
        if (target == nullptr || i + 1 >= argc || !read_int(argv[++i], a == "--count" ? 0 : 1, target)) {
            std::fprintf(stderr, "model_bench: bad option or value: %s\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }
    // Gives the median and the longest of the calls, in milliseconds. times must be at least 1, or
    // the indexing below reads an empty vector; 21 calls give the sorted element 10, 3 calls
    // element 1.
    auto timed = [](int times, auto call) {
        std::vector<double> ms;
        for (int k = 0; k < times; k++) {
            auto t0 = std::chrono::steady_clock::now();
            call();
            auto t1 = std::chrono::steady_clock::now();
            ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        }
        std::sort(ms.begin(), ms.end());
        return std::pair{ms[ms.size() / 2], ms.back()};
    };
    model_result r;
    std::printf("level loss   median_ms  max_ms\n");
    for (int level = 2; level <= 5; level++)
        for (double loss : {0.05, 0.2, 0.5, 0.9}) {
            auto [median, most] = timed(repeat, [&] { model_compute(level, loss, count, &r); });
            std::printf("%5d %4.2f %11.3f %7.3f\n", level, loss, median, most);
        }
    model_channel bursts;
    // The bad state loses everything but is left with probability 0.25, so a burst lasts 4
    // datagrams on average and every message can end.
    bursts.data = bursts.reply = burst_direction(0.05, 0.25, 0, 1);
    for (int level : {4, 5}) {
        auto [median, most] = timed(repeat, [&] { model_compute(level, bursts, count, &r); });
        std::printf("%5d bursts both ways %11.3f %7.3f\n", level, median, most);
    }
    model_channel late = channel_of_loss(0.1);
    // With the jitter below, a reply is due 500 to 2500 µs after it is sent, so some miss the 2000
    // µs cycle.
    late.reply.delay_us = 1500;
    late.reply.jitter_us = 1000;
    for (int level : {4, 5}) {
        // The seed is fixed at 1, so all three calls simulate the same runs.
        auto [median, most] = timed(3, [&] { model_simulate(level, late, 1000, 2000, 200, 1, &r); });
        std::printf("%5d simulated, 200 runs %9.3f %7.3f\n", level, median, most);
    }
    window_result w;
    for (model_window_mode mode : {WINDOW_GO_BACK_N, WINDOW_SELECTIVE_REPEAT})
        for (double loss : {0.01, 0.1}) {
            model_channel link = channel_of_loss(loss, 0);
            // One datagram leaves every 500 µs, so a full window of 64 takes 32 ms, well over the
            // 4 ms of delay both ways; the queue has no limit and drops nothing.
            link.data.rate = 2000;
            link.data.delay_us = link.reply.delay_us = 2000;
            window_settings s;
            s.window = 64;
            s.mode = mode;
            s.first_rto_us = 20000;
            s.rto_ceiling_us = 40000;
            auto [median, most] = timed(3, [&] { model_simulate_window(link, s, 1000, 200, 1, &w); });
            std::printf("    7 %s W=64 %4.2f, 200 runs %9.3f %7.3f\n", mode == WINDOW_GO_BACK_N ? "GBN" : "SR ", loss,
                        median, most);
        }
    return 0;
}
