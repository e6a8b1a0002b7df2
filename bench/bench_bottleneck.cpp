// The bottleneck's accuracy: datagrams handed to the send channel all at once
// leave one transmission time apart. The spacing of their departures is read
// through the observer, as the lab reads it, at rising rates; the rate holds
// while the median spacing is within 5 % of 1/rate. Not Google Benchmark: it
// measures times it does not choose.
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api/ixotcp_channel.h"
#include "api/ixotcp_core.h"
#include "netns.h"

namespace {

const char* const usage =
    "usage: bench_bottleneck [--count N] [--out FILE.csv]\n"
    "Hands N datagrams (default 2000) at once to a send channel limited to R\n"
    "datagrams a second, for R from 2000 to 500000, and prints the median spacing\n"
    "of their departures seen by the observer, its 10th and 90th percentiles, and\n"
    "whether the median is within 5 % of 1/R. Needs a network namespace of its own.\n";

// Slot i holds the microsecond stamp of the run's i-th departure. The observer writes by index
// within size(), so measure must size the vector before the first send.
std::vector<uint64_t> departures;  // reserved before the run: no allocation in the observer
// Doubles as the publication flag: the observer stores it with release after filling the slot, and
// measure's acquire load then sees the stamps below that count.
std::atomic<size_t> departed{0};

void observe(uint64_t us, ixo_layer_event event, const char*, int) {
    if (event != IXO_EVENT_SENT) return;
    // A separate load and store, not an atomic increment: this counts right only while one thread
    // at a time reports departures.
    size_t at = departed.load(std::memory_order_relaxed);
    if (at < departures.size()) departures[at] = us;
    departed.store(at + 1, std::memory_order_release);
}

// The peer's port, bound so that the sends meet no refusal.
int bind_peer() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(IXO_SERVER_UDP_PORT);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    int big = 1 << 24;
    // The kernel may grant less than the 16 MiB asked for, so measure also empties the socket
    // while it waits.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    return fd;
}

struct row {
    uint64_t rate;
    double median_us, p10_us, p90_us;
    bool holds;
};

// Takes its own copy to sort, leaving the caller's gaps in order of departure. The index is cut
// down to a whole number: with 1999 gaps, share 0.5 reads index 999 and 0.1 reads 199 (from
// 199.8). The vector must not be empty, since size() - 1 would wrap.
double at_share(std::vector<double> v, double share) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(share * static_cast<double>(v.size() - 1))];
}

// Fills out only on success; false means the channel refused the rate or the departures did not
// all come in time.
bool measure(uint64_t rate, int count, int peer, row* out) {
    ixo_channel ch{};
    ch.rate_unit = IXO_RATE_DATAGRAMS;
    ch.rate = rate;
    if (ixo_channel_set(IXO_CHANNEL_SEND, &ch) != 0) return false;
    // The reset comes before the first send, because departures may be reported while the loop
    // below is still handing datagrams over.
    departures.assign(static_cast<size_t>(count), 0);
    departed.store(0);
    char payload[11] = "msg 000000";
    for (int i = 0; i < count; i++) {
        ixo_tcp_pdu pdu{{0, 1234, static_cast<uint32_t>(i), 0, 0, 0, 0}, {payload, sizeof payload}};
        IP_send(pdu, {});
    }
    // Five seconds of slack over the run's nominal length in whole seconds: 2000 datagrams get 6 s
    // at 2000/s and 5 s at 500000/s.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5 + count / static_cast<int>(rate));
    char drain[64];
    while (departed.load(std::memory_order_acquire) < static_cast<size_t>(count)) {
        while (recv(peer, drain, sizeof drain, MSG_DONTWAIT) > 0) {
        }
        if (std::chrono::steady_clock::now() > limit) return false;
        // The coarse sleep delays only the noticing of the end; the spacing comes from the
        // observer's stamps.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    while (recv(peer, drain, sizeof drain, MSG_DONTWAIT) > 0) {
    }
    std::vector<double> gaps;
    for (size_t i = 1; i < departures.size(); i++) gaps.push_back(static_cast<double>(departures[i] - departures[i - 1]));
    // At 2000/s this is 500 us, so medians from 475 to 525 hold. At 500000/s it is 2 us, and as
    // stamps are whole microseconds only a median of exactly 2 holds.
    const double want = 1e6 / static_cast<double>(rate);
    *out = {rate, at_share(gaps, 0.5), at_share(gaps, 0.1), at_share(gaps, 0.9), false};
    out->holds = std::fabs(out->median_us - want) <= 0.05 * want;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int count = 2000;
    std::string csv_path;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(usage, stdout);
            return 0;
        } else if (a == "--count" && i + 1 < argc && std::atoi(argv[i + 1]) >= 10) {
            count = std::atoi(argv[++i]);
        } else if (a == "--out" && i + 1 < argc && argv[i + 1][0] != '\0') {
            csv_path = argv[++i];
        } else {
            std::fprintf(stderr, "bench_bottleneck: bad argument '%s'\n%s", a.c_str(), usage);
            return 2;
        }
    }
    std::string why;
    // Must precede every socket, since a socket stays in the network namespace it was created in.
    if (!enter_own_netns(&why)) {
        std::fprintf(stderr, "bench_bottleneck: skipped: needs a network namespace of its own (%s)\n", why.c_str());
        return 0;
    }
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;  // the library's trace
    const int peer = bind_peer();
    if (peer < 0 || initialize_components(CLIENT) != 1) {
        std::fprintf(stderr, "bench_bottleneck: cannot open the layer or its peer\n");
        return 1;
    }
    // Without the observer departed would stay at 0 and each run would end at its time limit.
    ixo_layer_set_observer(observe);
    const uint64_t rates[] = {2000, 5000, 10000, 20000, 30000, 50000, 100000, 200000, 500000};
    std::string csv = "rate_per_s,median_us,p10_us,p90_us,within_5_percent\n";
    uint64_t holds_up_to = 0;
    bool broken = false;
    std::fprintf(stderr, "%12s %12s %12s %12s %12s %s\n", "rate (/s)", "1/rate (us)", "median (us)", "p10 (us)",
                 "p90 (us)", "median within 5 %");
    for (uint64_t rate : rates) {
        row r{};
        if (!measure(rate, count, peer, &r)) {
            std::fprintf(stderr, "bench_bottleneck: the run at %llu/s did not end\n", static_cast<unsigned long long>(rate));
            return 1;
        }
        std::fprintf(stderr, "%12llu %12.2f %12.2f %12.2f %12.2f %s\n", static_cast<unsigned long long>(rate),
                     1e6 / static_cast<double>(rate), r.median_us, r.p10_us, r.p90_us, r.holds ? "yes" : "no");
        char line[160];
        std::snprintf(line, sizeof line, "%llu,%.2f,%.2f,%.2f,%d\n", static_cast<unsigned long long>(rate), r.median_us,
                      r.p10_us, r.p90_us, r.holds ? 1 : 0);
        csv += line;
        // Stops at the first failure: if 2000 and 5000 hold, 10000 fails and 20000 holds, the
        // result stays 5000. It is 0 when the lowest rate fails.
        if (r.holds && !broken) holds_up_to = rate;
        broken = broken || !r.holds;
    }
    std::fprintf(stderr, "bench_bottleneck: the spacing holds within 5 %% up to %llu datagrams a second\n",
                 static_cast<unsigned long long>(holds_up_to));
    if (!csv_path.empty()) {
        // Written beside the target and renamed into place, so a failed write leaves an earlier
        // CSV as it was.
        const std::string tmp = csv_path + ".part";
        FILE* f = std::fopen(tmp.c_str(), "w");
        if (f == nullptr || std::fputs(csv.c_str(), f) < 0 || std::fclose(f) != 0 ||
            std::rename(tmp.c_str(), csv_path.c_str()) != 0) {
            std::remove(tmp.c_str());
            std::fprintf(stderr, "bench_bottleneck: cannot write %s\n", csv_path.c_str());
            return 1;
        }
    }
    return 0;
}
