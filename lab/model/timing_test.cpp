// Level 6's time model against its closed forms and against a direct
// simulation of the sender's rules with the adaptive timer.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "model.h"
#include "timing.h"

namespace {

TEST(TimingModel, WithoutLossEveryMessageTakesOneRoundTrip) {
    model_figure t;
    ASSERT_TRUE(model_time_adaptive(0, 500, {60, 1000, 64000}, &t));
    EXPECT_DOUBLE_EQ(t.mean, 60);
    EXPECT_EQ(t.sd, 0);
}

// With the ceiling at the base there is no doubling: every successful try costs
// R and every failed one the base, so the mean follows level 5's chain:
// N T = R (N - given up) + B (sends - N + given up).
TEST(TimingModel, WithoutBackoffTheMeanFollowsLevel5sTries) {
    const int n = 300;
    const double R = 80, B = 2000;
    for (double loss : {0.05, 0.2, 0.5}) {
        model_result m;
        ASSERT_TRUE(model_compute(5, loss, n, &m));
        model_figure t;
        ASSERT_TRUE(model_time_adaptive(loss, n, {R, B, B}, &t));
        double expected = (R * (n - m.given_up.mean) + B * (m.sends.mean - n + m.given_up.mean)) / n;
        EXPECT_NEAR(t.mean, expected, 1e-9 * expected) << "loss " << loss;
        EXPECT_GT(t.sd, 0);
    }
}

// The rules, message by message: the window of level 5, the RTO back at its base
// after a message acknowledged at its first send, doubled (up to the ceiling) by
// each re-send, untouched by a give-up.
double simulate_time(double loss, int n, const adaptive_timer& timer, std::mt19937_64& gen) {
    std::uniform_real_distribution<double> u(0, 1);
    unsigned window = 0;
    int k = 0;
    double total = 0;
    auto rto = [&](int j) { return std::fmin(timer.base_rto_us * std::ldexp(1.0, j), timer.ceiling_us); };
    for (int i = 0; i < n; i++) {
        for (int sends = 1;; sends++) {
            bool data = u(gen) >= loss, ack = u(gen) >= loss;
            if (data && ack) {
                total += timer.rtt_us;
                if (sends == 1) k = 0;
                window = ((window << 1) | 1u) & 0x3FF;
                break;
            }
            total += rto(k);
            if (__builtin_popcount(window) >= 9) {
                window = (window << 1) & 0x3FF;
                break;
            }
            if (timer.base_rto_us * std::ldexp(1.0, k) < timer.ceiling_us) k++;
        }
    }
    return total / n;
}

TEST(TimingModel, MeanAndSpreadAgreeWithASimulationOfTheRules) {
    struct point {
        double loss;
        adaptive_timer timer;
    };
    const point points[] = {{0.1, {50, 1000, 64000}}, {0.3, {50, 1000, 16000}}, {0.5, {120, 1500, 1000000}}};
    const int n = 150, runs = 3000;
    std::mt19937_64 gen(20261221);
    for (const point& p : points) {
        model_figure t;
        ASSERT_TRUE(model_time_adaptive(p.loss, n, p.timer, &t));
        double sum = 0, sum2 = 0;
        for (int r = 0; r < runs; r++) {
            double x = simulate_time(p.loss, n, p.timer, gen);
            sum += x;
            sum2 += x * x;
        }
        double mean = sum / runs, var = (sum2 - runs * mean * mean) / (runs - 1);
        double se_mean = t.sd / std::sqrt(runs);
        EXPECT_LE(std::fabs(mean - t.mean), 4 * se_mean) << "loss " << p.loss << ": simulated " << mean << ", model "
                                                          << t.mean << " (se " << se_mean << ")";
        // The sample variance's own spread, for a distribution near the normal:
        // var * sqrt(2 / (runs - 1)); the tails are heavier here, so twice that.
        double model_var = t.sd * t.sd;
        EXPECT_LE(std::fabs(var - model_var), 8 * model_var * std::sqrt(2.0 / (runs - 1)))
            << "loss " << p.loss << ": simulated variance " << var << ", model " << model_var;
    }
}

TEST(TimingModel, RefusesBadArguments) {
    model_figure t;
    EXPECT_FALSE(model_time_adaptive(1, 10, {50, 1000, 2000}, &t));   // never ends
    EXPECT_FALSE(model_time_adaptive(-0.1, 10, {50, 1000, 2000}, &t));
    EXPECT_FALSE(model_time_adaptive(0.1, -1, {50, 1000, 2000}, &t));
    EXPECT_FALSE(model_time_adaptive(0.1, 10, {50, 0, 2000}, &t));
    EXPECT_FALSE(model_time_adaptive(0.1, 10, {50, 3000, 2000}, &t));  // ceiling below the base
    EXPECT_FALSE(model_time_adaptive(0.1, 10, {50, 1000, 2000}, nullptr));
    EXPECT_TRUE(model_time_adaptive(0.1, 0, {50, 1000, 2000}, &t));
    EXPECT_EQ(t.mean, 0);
}

// Level 6's outcomes are level 5's, figure for figure.
TEST(TimingModel, Level6OutcomesAreLevel5s) {
    model_result five, six;
    ASSERT_TRUE(model_compute(5, 0.25, 400, &five));
    ASSERT_TRUE(model_outcomes_level6(0.25, 400, &six));
    EXPECT_EQ(six.level, 6);
    EXPECT_EQ(six.delivered.mean, five.delivered.mean);
    EXPECT_EQ(six.delivered.sd, five.delivered.sd);
    EXPECT_EQ(six.given_up.mean, five.given_up.mean);
    EXPECT_EQ(six.gaps.mean, five.gaps.mean);
    EXPECT_EQ(six.gaps.sd, five.gaps.sd);
    EXPECT_EQ(six.silent.mean, 0);
}

}  // namespace
