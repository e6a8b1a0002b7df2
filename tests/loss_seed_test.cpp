// Loss draws: unseeded they are the C library's rand() sequence, seeded they
// depend on the seed alone. Each case is a process of its own, so no case sees
// another's draws or seed.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/ixotcp_core.h"
#include "stderr_failures.h"
#include "udp_peer.h"

namespace {

uint64_t dropped_so_far() {
    ixo_tcp_counters c{};
    ixo_tcp_get_counters(&c);
    return c.datagrams_dropped;
}

class LossDraws : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(initialize_components(CLIENT), 1); }

    // Which of n sends the layer dropped, in order.
    std::vector<bool> pattern(int n) {
        std::string text = "x";
        ixo_tcp_pdu pdu{{4321, 1234, 0, 4294967295u, 0, 0, 0}, {text.data(), 1}};
        std::vector<bool> lost;
        for (int i = 0; i < n; i++) {
            uint64_t before = dropped_so_far();
            EXPECT_EQ(IP_send(pdu, {}), 1);
            lost.push_back(dropped_so_far() != before);
        }
        return lost;
    }

    stdout_capture out;  // one loss line per drop
    udp_peer peer{udp_peer::server_port(), udp_peer::client_port()};
};

// The next n values of this process's rand() (or, restarted, the first n of a
// process that never seeded it, which the C library defines as seed 1), drawn in a
// copy of the process so that its own sequence is untouched.
std::vector<int> rand_values(int n, bool restarted) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    pid_t child = fork();
    if (child == 0) {
        if (restarted) std::srand(1);
        for (int i = 0; i < n; i++) {
            int v = std::rand();
            if (write(fds[1], &v, sizeof v) != sizeof v) _exit(1);
        }
        _exit(0);
    }
    close(fds[1]);
    std::vector<int> values;
    int v = 0;
    while (read(fds[0], &v, sizeof v) == sizeof v) values.push_back(v);
    close(fds[0]);
    waitpid(child, nullptr, 0);
    return values;
}

// A datagram is lost when its draw is at most the rate's threshold, the rate's
// share of 2147483647 rounded half away from zero. Worked out by hand, so that a
// change of the rule shows (a rate of 0 never drops, whatever the draw).
struct threshold_case {
    unsigned short rate;
    int threshold;
};
const threshold_case thresholds[] = {
    {1, 21474836},     // 21474836.47
    {30, 644245094},   // 644245094.1
    {50, 1073741824},  // 1073741823.5: the half goes up
    {99, 2126008811},  // 2126008810.53
};

// Set-up seeds nothing: the draws are rand()'s from its very first value, as in
// every process that never seeds, one per send whatever the rate.
TEST_F(LossDraws, UnseededProcessDrawsTheDefaultRandSequence) {
    const int n = 400;
    const threshold_case rates[] = {{0, -1}, thresholds[1], thresholds[2]};
    std::vector<int> draws = rand_values(3 * n, true);
    ASSERT_EQ(draws.size(), static_cast<size_t>(3 * n));
    for (size_t k = 0; k < 3; k++) {
        SCOPED_TRACE(rates[k].rate);
        set_loss_rate(rates[k].rate);
        std::vector<bool> expected;
        for (size_t i = k * n; i < (k + 1) * n; i++) expected.push_back(draws[i] <= rates[k].threshold);
        EXPECT_EQ(pattern(n), expected);
    }
}

// Makes the next rand() of this process return `draw`. With an 8-byte state the
// GNU C library's rand() is the congruence x' = (1103515245 x + 12345) mod 2^31,
// so the state that gives `draw` is one step back: (draw - 12345) times the
// inverse of the multiplier. False when this C library draws otherwise.
bool next_rand_is(int draw) {
    static char state[8];
    const uint32_t a = 1103515245u, mask = 0x7fffffffu;
    uint32_t inverse = a;  // Newton's iteration: each step doubles the bits that are right
    for (int i = 0; i < 5; i++) inverse *= 2u - a * inverse;
    uint32_t x = ((static_cast<uint32_t>(draw) - 12345u) * inverse) & mask;
    if (x == 0) return false;  // a seed of 0 is taken as 1
    initstate(x, state, sizeof state);
    return rand_values(1, false) == std::vector<int>{draw};
}

// A draw equal to the threshold is lost; one above it is not.
TEST_F(LossDraws, DrawsJustEitherSideOfTheThreshold) {
    for (const threshold_case& c : thresholds) {
        SCOPED_TRACE(c.rate);
        set_loss_rate(c.rate);
        for (int draw : {c.threshold - 1, c.threshold, c.threshold + 1}) {
            if (!next_rand_is(draw)) GTEST_SKIP() << "this C library's rand() cannot be steered to a draw";
            EXPECT_EQ(pattern(1), std::vector<bool>{draw <= c.threshold}) << "draw " << draw;
        }
    }
    // The ends: at 0 % not even a draw of 0 is lost; at 100 % the largest draw is.
    set_loss_rate(0);
    ASSERT_TRUE(next_rand_is(0));
    EXPECT_EQ(pattern(1), std::vector<bool>{false});
    set_loss_rate(100);
    ASSERT_TRUE(next_rand_is(2147483647));
    EXPECT_EQ(pattern(1), std::vector<bool>{true});
}

TEST_F(LossDraws, SameSeedGivesTheSameDropsAndOtherSeedsOtherDrops) {
    set_loss_rate(50);
    const int n = 300;
    set_loss_seed(7);
    std::vector<bool> first = pattern(n);
    set_loss_seed(7);
    EXPECT_EQ(pattern(n), first);
    set_loss_seed(0);
    std::vector<bool> zero = pattern(n);
    set_loss_seed(1);
    std::vector<bool> one = pattern(n);
    EXPECT_NE(zero, one);
    EXPECT_NE(zero, first);
    EXPECT_NE(one, first);
    set_loss_seed(0);
    EXPECT_EQ(pattern(n), zero);
}

// Seeded draws leave rand() alone and do not restart from it.
TEST_F(LossDraws, SeededDrawsDoNotTouchRand) {
    std::vector<int> before = rand_values(5, false);
    set_loss_seed(3);
    set_loss_rate(50);
    pattern(50);
    EXPECT_EQ(rand_values(5, false), before);
}

struct share_case {
    unsigned short rate;
    unsigned int seed;
};

void PrintTo(const share_case& c, std::ostream* os) { *os << c.rate << " % from seed " << c.seed; }

class SeededShare : public LossDraws, public ::testing::WithParamInterface<share_case> {};

// Over 2000 draws the share lost sits within 5 standard errors of the rate: the
// seeded generator covers the same range as rand().
TEST_P(SeededShare, IsNearTheRate) {
    set_loss_seed(GetParam().seed);
    set_loss_rate(GetParam().rate);
    const int n = 2000;
    std::vector<bool> lost = pattern(n);
    double p = GetParam().rate / 100.0;
    double share = 0;
    for (bool l : lost) share += l ? 1.0 / n : 0.0;
    EXPECT_NEAR(share, p, 5 * std::sqrt(p * (1 - p) / n));
    EXPECT_EQ(count_of(out.text(), "[IXOTCP-CORE] Perte du paquet\n"), static_cast<size_t>(std::lround(share * n)));
}

INSTANTIATE_TEST_SUITE_P(Rates, SeededShare,
                         ::testing::Values(share_case{10, 0}, share_case{50, 1}, share_case{90, 12345}),
                         [](const ::testing::TestParamInfo<share_case>& p) {
                             return "Loss" + std::to_string(p.param.rate) + "Seed" + std::to_string(p.param.seed);
                         });

}  // namespace
