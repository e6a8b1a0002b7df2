// Level 6's retransmission timer: the round-trip estimator and its limits.
//
// connect / send / close (active.cpp) and the handshake's last ACK (passive.cpp)
//   -> rtt_start (first RTO = timeout) -> rtt_sample per reply to a PDU sent once
//   -> rtt_backoff per re-send; every RTO it gives is clamped to the limits.
// Nothing here touches a socket, a clock or a thread.
#include <algorithm>
#include <cmath>

#include "engine/shared.h"

int rto_floor = 1000;
int rto_ceiling = 1000000;

namespace {

constexpr double ALPHA = 1.0 / 8;  // gain of the smoothed round trip
constexpr double BETA = 1.0 / 4;   // gain of its deviation
constexpr double K = 4;            // deviations added to the smoothed round trip

uint32_t clamp_rto(double rto_us, const rtt_limits& lim) {
    double floor = std::max<double>(lim.floor_us, 1);  // a timer of 0 would never wait
    double ceiling = std::max<double>(lim.ceiling_us, floor);
    return static_cast<uint32_t>(std::ceil(std::clamp(rto_us, floor, ceiling)));
}

}  // namespace

rtt_limits rtt_settings() {
    auto positive = [](int v) { return static_cast<uint32_t>(std::max(v, 1)); };
    return rtt_limits{positive(rto_floor), positive(rto_ceiling), 1};
}

rtt_state rtt_start(uint32_t first_rto_us, const rtt_limits& lim) {
    return rtt_state{0, 0, clamp_rto(first_rto_us, lim), 0};
}

rtt_state rtt_sample(const rtt_state& s, uint32_t r_us, const rtt_limits& lim) {
    rtt_state n = s;
    double r = r_us;
    if (s.samples == 0) {
        n.srtt_us = r;
        n.rttvar_us = r / 2;
    } else {
        // The deviation first, from the smoothed value before this sample.
        n.rttvar_us = (1 - BETA) * s.rttvar_us + BETA * std::fabs(s.srtt_us - r);
        n.srtt_us = (1 - ALPHA) * s.srtt_us + ALPHA * r;
    }
    n.rto_us = clamp_rto(n.srtt_us + std::max<double>(lim.granularity_us, K * n.rttvar_us), lim);
    n.samples = s.samples + 1;
    return n;
}

rtt_state rtt_backoff(const rtt_state& s, const rtt_limits& lim) {
    rtt_state n = s;
    n.rto_us = clamp_rto(2.0 * s.rto_us, lim);
    return n;
}
