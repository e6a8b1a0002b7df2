// Level 7 in the model: the textbook's formulas on values worked by hand, and
// the simulation of the window rules against what must come of them: the
// bandwidth-delay product's knee at no loss, every message delivered or a gap,
// level 5's exact chain at a window of one, the cost of going back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "window.h"

namespace {

struct formula_case {
    int window;
    double p, a;
    double stop_and_wait, selective_repeat, go_back_n;
};

TEST(WindowFormulas, StallingsValuesWorkedByHand) {
    const formula_case cases[] = {
        {1, 0.0, 2, 0.2, 0.2, 0.2},
        {3, 0.1, 2, 0.18, 0.54, 2.7 / 6},            // below the knee: W(1-P)/(2a+1), W(1-P)/((2a+1)(1-P+WP))
        {5, 0.1, 2, 0.18, 0.9, 0.9 / 1.4},           // at the knee W = 2a+1: 1-P, (1-P)/(1+2aP)
        {7, 0.1, 2, 0.18, 0.9, 0.9 / 1.4},
        {127, 0.01, 50, 0.99 / 101, 0.99, 0.99 / 2},  // a long fat link
        {4, 0.0, 0.5, 0.5, 1, 1},
    };
    for (const formula_case& c : cases) {
        EXPECT_NEAR(utilisation_stop_and_wait(c.p, c.a), c.stop_and_wait, 1e-12) << c.window << " " << c.p << " " << c.a;
        EXPECT_NEAR(utilisation_selective_repeat(c.window, c.p, c.a), c.selective_repeat, 1e-12) << c.window;
        EXPECT_NEAR(utilisation_go_back_n(c.window, c.p, c.a), c.go_back_n, 1e-12) << c.window;
    }
    // A window of one is stop-and-wait in both forms, and GBN never beats SR.
    for (double p : {0.0, 0.05, 0.3})
        for (double a : {0.0, 1.5, 10.0}) {
            EXPECT_NEAR(utilisation_selective_repeat(1, p, a), utilisation_stop_and_wait(p, a), 1e-12);
            EXPECT_NEAR(utilisation_go_back_n(1, p, a), utilisation_stop_and_wait(p, a), 1e-12);
            for (int w : {2, 8, 64}) EXPECT_LE(utilisation_go_back_n(w, p, a), utilisation_selective_repeat(w, p, a));
        }
}

// A link of 1000 datagrams a second (t = 1 ms) and 4 ms each way: a = 4. The
// RTO waits long enough that a full queue never makes it fire.
model_channel link_of(double data_loss, double reply_loss = 0) {
    model_channel c;
    c.data.rate = 1000;
    c.data.delay_us = c.reply.delay_us = 4000;
    c.data.loss = data_loss;
    c.reply.loss = reply_loss;
    return c;
}

window_settings settings(int window, model_window_mode mode) {
    window_settings w;
    w.window = window;
    w.mode = mode;
    w.first_rto_us = 200000;
    w.rto_floor_us = 100000;
    w.rto_ceiling_us = 400000;
    return w;
}

// With no loss a message goes once the link is free and the window has room:
// send(m) = max(send(m-1) + t, ack(m-W)), its ACK t + 2D later. The run is
// that, exactly, and within 1 % of the bound min(1, W/(1 + 2a)).
TEST(WindowSimulation, AtNoLossTheWindowFillsTheLinkUpToTheKnee) {
    const model_channel c = link_of(0);
    ASSERT_DOUBLE_EQ(window_a(c, settings(1, WINDOW_SELECTIVE_REPEAT)), 4);
    const int n = 1000;
    const double t = 1000, round_trip = t + 8000;
    for (int w = 1; w <= 18; w++) {
        std::vector<double> acked(n);
        double sent = -t;
        for (int m = 0; m < n; m++) {
            sent = std::max(sent + t, m >= w ? acked[static_cast<size_t>(m - w)] : 0.0);
            acked[static_cast<size_t>(m)] = sent + round_trip;
        }
        const double expected = n * t / acked.back();
        for (model_window_mode mode : {WINDOW_GO_BACK_N, WINDOW_SELECTIVE_REPEAT}) {
            window_result r;
            ASSERT_TRUE(model_simulate_window(c, settings(w, mode), n, 2, 1, &r));
            EXPECT_NEAR(r.utilisation.mean, expected, 1e-9) << "mode " << mode << " W " << w;
            const double bound = std::min(1.0, w / 9.0);
            EXPECT_NEAR(r.utilisation.mean, bound, 0.01 * bound) << "mode " << mode << " W " << w;
            EXPECT_EQ(r.delivered.mean, n);
            EXPECT_EQ(r.given_up.mean, 0);
            EXPECT_EQ(r.sends_per_message.mean, 1);
        }
    }
}

TEST(WindowSimulation, EveryMessageIsDeliveredOnceOrCountedAsAGap) {
    for (model_window_mode mode : {WINDOW_GO_BACK_N, WINDOW_SELECTIVE_REPEAT})
        for (int w : {1, 2, 8, 64})
            for (uint64_t seed = 1; seed <= 5; seed++) {
                const window_run r = simulate_window(link_of(0.2, 0.1), settings(w, mode), 300, seed);
                ASSERT_TRUE(r.finished) << mode << " " << w;
                EXPECT_EQ(r.delivered + r.gaps, 300) << "mode " << mode << " W " << w << " seed " << seed;
                EXPECT_GE(r.given_up, r.gaps);
                EXPECT_GT(r.given_up, 0);
                EXPECT_GT(r.sends, 300);
            }
}

// At a window of one the rules are level 5's: the exact chain's figures,
// within four standard errors, whatever the mode.
TEST(WindowSimulation, AWindowOfOneIsLevelFivesChain) {
    model_channel c = channel_of_loss(0.3, 0.2);
    model_result exact;
    ASSERT_TRUE(model_compute(5, c, 400, &exact));
    const int runs = 300;
    for (model_window_mode mode : {WINDOW_GO_BACK_N, WINDOW_SELECTIVE_REPEAT}) {
        window_result r;
        ASSERT_TRUE(model_simulate_window(c, settings(1, mode), 400, runs, 7, &r));
        const double se = std::sqrt(static_cast<double>(runs));
        EXPECT_NEAR(r.given_up.mean, exact.given_up.mean, 4 * exact.given_up.sd / se) << mode;
        EXPECT_NEAR(r.delivered.mean, exact.delivered.mean, 4 * exact.delivered.sd / se) << mode;
        EXPECT_NEAR(r.gaps.mean, exact.gaps.mean + exact.trailing.mean, 4 * exact.given_up.sd / se) << mode;
        EXPECT_NEAR(r.sends_per_message.mean * 400, exact.sends.mean, 4 * exact.sends.sd / se) << mode;
    }
    // And the two modes are one protocol there, run for run.
    for (uint64_t seed = 1; seed <= 20; seed++) {
        const window_run g = simulate_window(c, settings(1, WINDOW_GO_BACK_N), 200, seed);
        const window_run s = simulate_window(c, settings(1, WINDOW_SELECTIVE_REPEAT), 200, seed);
        EXPECT_EQ(g.sends, s.sends);
        EXPECT_EQ(g.given_up, s.given_up);
        EXPECT_EQ(g.duration_us, s.duration_us);
    }
}

// Go-back-N pays for a loss with the window, selective repeat with one
// message: about P(W - 1) more sends per message when each loss is given up.
TEST(WindowSimulation, GoingBackCostsTheWindow) {
    window_result gbn, sr;
    ASSERT_TRUE(model_simulate_window(link_of(0.05), settings(8, WINDOW_GO_BACK_N), 500, 20, 1, &gbn));
    ASSERT_TRUE(model_simulate_window(link_of(0.05), settings(8, WINDOW_SELECTIVE_REPEAT), 500, 20, 1, &sr));
    EXPECT_NEAR(gbn.sends_per_message.mean - sr.sends_per_message.mean, 0.05 * 7, 0.1);
    EXPECT_LT(sr.sends_per_message.mean, 1.05);
    EXPECT_GT(sr.utilisation.mean, gbn.utilisation.mean);
    // Where the rule refuses a loss, GBN goes back over the window; SR never does.
    const window_run g = simulate_window(link_of(0.3), settings(8, WINDOW_GO_BACK_N), 300, 3);
    EXPECT_GE(g.gone_back, 7);
    EXPECT_EQ(simulate_window(link_of(0.3), settings(8, WINDOW_SELECTIVE_REPEAT), 300, 3).gone_back, 0);
}

// A queue shorter than the window drops its tail; one that holds it does not.
TEST(WindowSimulation, AQueueShorterThanTheWindowDrops) {
    model_channel c = link_of(0);
    c.data.queue = 4;
    EXPECT_GT(simulate_window(c, settings(8, WINDOW_SELECTIVE_REPEAT), 200, 1).queue_drops, 0);
    c.data.queue = 8;
    const window_run held = simulate_window(c, settings(8, WINDOW_SELECTIVE_REPEAT), 200, 1);
    EXPECT_EQ(held.queue_drops, 0);
    EXPECT_EQ(held.delivered, 200);
}

TEST(WindowSimulation, RefusesWhatItDoesNotFollow) {
    model_channel jitter = link_of(0);
    jitter.reply.jitter_us = 10;
    model_channel all_lost = link_of(1);
    struct refused {
        const char* name;
        model_channel c;
        window_settings w;
    };
    window_settings none = settings(0, WINDOW_GO_BACK_N), too_wide = settings(1025, WINDOW_SELECTIVE_REPEAT);
    for (const refused& r : {refused{"jitter", jitter, settings(4, WINDOW_GO_BACK_N)},
                             refused{"every datagram lost", all_lost, settings(4, WINDOW_GO_BACK_N)},
                             refused{"window 0", link_of(0), none}, refused{"window 1025", link_of(0), too_wide}}) {
        EXPECT_FALSE(simulate_window(r.c, r.w, 10, 1).finished) << r.name;
        window_result out;
        EXPECT_FALSE(model_simulate_window(r.c, r.w, 10, 5, 1, &out)) << r.name;
    }
    EXPECT_FALSE(window_channel_is_followed(jitter));
    EXPECT_TRUE(window_channel_is_followed(link_of(0.5)));
}

}  // namespace
