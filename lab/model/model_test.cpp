// The model against its closed forms, against cases worked by hand, and
// against a direct simulation of the rules over many seeded runs.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "model.h"

namespace {

model_result compute(int level, double p, int count) {
    model_result r;
    EXPECT_TRUE(model_compute(level, p, count, &r)) << "level " << level << " p " << p << " count " << count;
    return r;
}

void expect_figure(const model_figure& f, double mean, double sd, const char* what) {
    EXPECT_NEAR(f.mean, mean, 1e-9 * (1 + std::fabs(mean))) << what;
    EXPECT_NEAR(f.sd, sd, 1e-7 * (1 + sd)) << what;
}

TEST(ModelTest, RefusesBadArguments) {
    struct bad { int level; double p; int count; };
    for (bad b : {bad{1, 0.1, 10}, bad{6, 0.1, 10}, bad{4, -0.01, 10}, bad{4, 1.01, 10}, bad{4, NAN, 10},
                  bad{4, 0.1, -1}, bad{2, 1.0, 1}, bad{4, 1.0, 5}}) {
        model_result r;
        EXPECT_FALSE(model_compute(b.level, b.p, b.count, &r)) << b.level << " " << b.p << " " << b.count;
        EXPECT_FALSE(simulate_rules(b.level, b.p, b.count, 1).finished);
    }
    EXPECT_FALSE(model_compute(4, 0.1, 10, nullptr));
    model_result r;
    ASSERT_TRUE(model_compute(5, 1.0, 0, &r));  // nothing sent: finite
    EXPECT_EQ(r.sends.mean, 0);
    EXPECT_EQ(r.level, 5);
}

TEST(ModelTest, NoLossDeliversEverythingInOneSendEach) {
    for (int level = 2; level <= 5; level++) {
        model_result r = compute(level, 0, 2000);
        expect_figure(r.delivered, 2000, 0, "delivered");
        expect_figure(r.sends, 2000, 0, "sends");
        expect_figure(r.cycles, 2000, 0, "cycles");
        expect_figure(r.given_up, 0, 0, "given up");
        expect_figure(r.silent, 0, 0, "silent");
        expect_figure(r.gaps, 0, 0, "gaps");
    }
}

// Level 2: every message sent until acknowledged, tries geometric with success q^2.
TEST(ModelTest, LevelTwoIsGeometric) {
    for (double p : {0.05, 0.3, 0.6, 0.95}) {
        const double s = (1 - p) * (1 - p);
        const int n = 3000;
        model_result r = compute(2, p, n);
        expect_figure(r.sends, n / s, std::sqrt(n * (1 - s)) / s, "sends");
        expect_figure(r.delivered, n, 0, "delivered");
        expect_figure(r.given_up, 0, 0, "given up");
        expect_figure(r.given_up_delivered, 0, 0, "given up, delivered");
        expect_figure(r.silent, 0, 0, "silent");
    }
}

// The first nine messages after connect meet a window with at least two reset
// 0s, so they are re-sent until acknowledged, as at level 2.
TEST(ModelTest, FirstNineMessagesAreNeverGivenUp) {
    const double p = 0.4, s = 0.36;
    for (int level = 3; level <= 5; level++) {
        model_result r = compute(level, p, 9);
        expect_figure(r.given_up, 0, 0, "given up");
        expect_figure(r.delivered, 9, 0, "delivered");
        expect_figure(r.sends, 9 / s, std::sqrt(9 * (1 - s)) / s, "sends");
    }
}

// The tenth message may be given up (window 0 1 1 1 1 1 1 1 1 1, sum 9), and so
// may the eleventh, whatever the tenth did (sum 10 or 9).
TEST(ModelTest, TenthAndEleventhMessagesByHand) {
    const double p = 0.3, q = 0.7, fail = 1 - q * q;
    for (int level : {3, 4}) {
        model_result ten = compute(level, p, 10);
        expect_figure(ten.given_up, fail, std::sqrt(fail * (1 - fail)), "given up of 10");
        expect_figure(ten.given_up_delivered, q * p, std::sqrt(q * p * (1 - q * p)), "given up, delivered of 10");
        expect_figure(ten.delivered, 9 + q, std::sqrt(q * (1 - q)), "delivered of 10");
        expect_figure(ten.silent, 0, 0, "silent of 10");
        expect_figure(ten.sends, 9 / (q * q) + 1, std::sqrt(9 * fail) / (q * q), "sends of 10");

        // The eleventh is lost silently when the tenth was given up after its
        // data arrived and the eleventh's first try succeeds.
        model_result eleven = compute(level, p, 11);
        const double silent = q * p * q * q;
        expect_figure(eleven.silent, silent, std::sqrt(silent * (1 - silent)), "silent of 11");
        EXPECT_NEAR(eleven.given_up.mean, 2 * fail, 1e-12);
        EXPECT_NEAR(eleven.given_up_delivered.mean, q * p + (1 - q * p) * q * p, 1e-12);
    }
    // Level 5: a gap needs the tenth given up without data and the eleventh delivered.
    model_result five = compute(5, p, 11);
    expect_figure(five.gaps, p * q, std::sqrt(p * q * (1 - p * q)), "gaps of 11");
    EXPECT_NEAR(five.trailing.mean, p + p * p, 1e-12);  // the eleventh undelivered, and the tenth too
    EXPECT_NEAR(five.given_up_delivered.mean, 2 * q * p, 1e-12);
    EXPECT_NEAR(five.delivered.mean, 9 + 2 * q, 1e-12);
    expect_figure(five.silent, 0, 0, "silent of 11 at level 5");
}

// What each figure must add up to, from rewards the chain gives separately.
TEST(ModelTest, FiguresAddUp) {
    for (double p : {0.02, 0.2, 0.5, 0.8}) {
        const int n = 1500;
        model_result three = compute(3, p, n), four = compute(4, p, n), five = compute(5, p, n);
        for (const model_result* r : {&three, &four}) {
            EXPECT_NEAR(r->delivered.mean, n - r->given_up.mean + r->given_up_delivered.mean - r->silent.mean, 1e-6);
            expect_figure(r->gaps, 0, 0, "gaps below level 5");
        }
        // Levels 3 and 4 differ only in the handshake.
        expect_figure(four.delivered, three.delivered.mean, three.delivered.sd, "level 3 = level 4");
        expect_figure(four.sends, three.sends.mean, three.sends.sd, "level 3 = level 4");
        // Level 5: every message is delivered, or given up without data and
        // then either revealed as a gap or trailing at the end.
        expect_figure(five.silent, 0, 0, "silent at level 5");
        EXPECT_NEAR(five.delivered.mean + five.gaps.mean + five.trailing.mean, n, 1e-6);
        EXPECT_NEAR(five.given_up.mean - five.given_up_delivered.mean, five.gaps.mean + five.trailing.mean, 1e-6);
        // The same window decides both levels: the same sends and give-ups.
        expect_figure(five.given_up, four.given_up.mean, four.given_up.sd, "given up, level 4 = 5");
        expect_figure(five.sends, four.sends.mean, four.sends.sd, "sends, level 4 = 5");
        EXPECT_GT(five.delivered.mean, four.delivered.mean);
    }
}

// Many seeded runs of the rules themselves: each figure's sample mean within
// 4 standard errors of the model's mean, its sample variance within 4 standard
// errors of the model's variance.
struct sample {
    std::vector<double> x;
    void check(const model_figure& f, const std::string& what) const {
        const double n = static_cast<double>(x.size());
        double mean = 0;
        for (double v : x) mean += v;
        mean /= n;
        double m2 = 0, m4 = 0;
        for (double v : x) {
            const double d = (v - mean) * (v - mean);
            m2 += d;
            m4 += d * d;
        }
        const double var = m2 / (n - 1);
        m4 /= n;
        if (f.sd == 0) {  // a figure that cannot vary must come out exactly
            EXPECT_EQ(var, 0) << what;
            EXPECT_NEAR(mean, f.mean, 1e-9) << what;
            return;
        }
        EXPECT_NEAR(mean, f.mean, 4 * f.sd / std::sqrt(n)) << what;
        const double var_se = std::sqrt(std::max(m4 - var * var, 0.0) / n);
        EXPECT_NEAR(var, f.sd * f.sd, 4 * var_se + 1e-12) << what << ": sd " << std::sqrt(var) << " vs " << f.sd;
    }
};

TEST(ModelTest, AgreesWithTheRulesSimulated) {
    const int runs = 1000, n = 300;
    struct point { int level; double p; };
    for (point pt : {point{3, 0.05}, point{3, 0.5}, point{4, 0.05}, point{4, 0.2}, point{4, 0.5}, point{5, 0.05},
                     point{5, 0.2}, point{5, 0.5}, point{2, 0.3}}) {
        const std::string at = "level " + std::to_string(pt.level) + " p " + std::to_string(pt.p) + ": ";
        sample delivered, given_up, gud, silent, sends, cycles, gaps, trailing;
        for (int k = 0; k < runs; k++) {
            rules_run r = simulate_rules(pt.level, pt.p, n, 1000 * static_cast<uint64_t>(pt.level) + static_cast<uint64_t>(k));
            ASSERT_TRUE(r.finished);
            if (pt.level == 5) {
                ASSERT_EQ(r.delivered + r.gaps + r.trailing, n) << at << "seed " << k;
                ASSERT_EQ(r.silent, 0) << at;
            }
            delivered.x.push_back(r.delivered);
            given_up.x.push_back(r.given_up);
            gud.x.push_back(r.given_up_delivered);
            silent.x.push_back(r.silent);
            sends.x.push_back(r.sends);
            cycles.x.push_back(r.cycles);
            gaps.x.push_back(r.gaps);
            trailing.x.push_back(r.trailing);
        }
        model_result m = compute(pt.level, pt.p, n);
        delivered.check(m.delivered, at + "delivered");
        given_up.check(m.given_up, at + "given up");
        gud.check(m.given_up_delivered, at + "given up, delivered");
        silent.check(m.silent, at + "silent");
        sends.check(m.sends, at + "sends");
        cycles.check(m.cycles, at + "cycles");
        gaps.check(m.gaps, at + "gaps");
        trailing.check(m.trailing, at + "trailing");
    }
}

TEST(ModelTest, SimulationIsSeeded) {
    rules_run a = simulate_rules(4, 0.3, 500, 7), b = simulate_rules(4, 0.3, 500, 7), c = simulate_rules(4, 0.3, 500, 8);
    EXPECT_EQ(a.sends, b.sends);
    EXPECT_EQ(a.delivered, b.delivered);
    EXPECT_NE(a.sends, c.sends);
}

}  // namespace

// ---- the channel: per-direction loss, bursts, and the simulation in time ----

namespace {

model_result compute(int level, const model_channel& c, int count) {
    model_result r;
    EXPECT_TRUE(model_compute(level, c, count, &r)) << "level " << level << " count " << count;
    return r;
}

std::vector<const model_figure*> figures_of(const model_result& r) {
    return {&r.delivered, &r.given_up, &r.given_up_delivered, &r.silent, &r.sends, &r.cycles, &r.gaps, &r.trailing};
}

// Every figure of many simulated runs against the model's, as `sample` checks one.
void check_runs(const std::vector<rules_run>& runs, const model_result& m, const std::string& at) {
    struct figure_of {
        const char* name;
        int rules_run::*field;
        const model_figure* model;
    };
    for (const figure_of& f : {figure_of{"delivered", &rules_run::delivered, &m.delivered},
                               figure_of{"given up", &rules_run::given_up, &m.given_up},
                               figure_of{"given up, delivered", &rules_run::given_up_delivered, &m.given_up_delivered},
                               figure_of{"silent", &rules_run::silent, &m.silent},
                               figure_of{"sends", &rules_run::sends, &m.sends},
                               figure_of{"gaps", &rules_run::gaps, &m.gaps},
                               figure_of{"trailing", &rules_run::trailing, &m.trailing}}) {
        sample s;
        for (const rules_run& r : runs) s.x.push_back(r.*f.field);
        s.check(*f.model, at + f.name);
    }
}

void expect_same(const model_result& a, const model_result& b, const std::string& what) {
    const auto fa = figures_of(a), fb = figures_of(b);
    for (size_t k = 0; k < fa.size(); k++) {
        EXPECT_NEAR(fa[k]->mean, fb[k]->mean, 1e-8 * (1 + std::fabs(fb[k]->mean))) << what << ", figure " << k;
        EXPECT_NEAR(fa[k]->sd, fb[k]->sd, 1e-6 * (1 + fb[k]->sd)) << what << ", figure " << k;
    }
}

}  // namespace

TEST(ChannelModelTest, RefusesBadChannels) {
    model_result r;
    model_channel c;
    c.reply.loss = 1.2;
    EXPECT_FALSE(model_compute(4, c, 10, &r));
    c = model_channel{};
    c.data = burst_direction(0.1, -0.1, 0, 1);
    EXPECT_FALSE(model_compute(4, c, 10, &r));
    c.data = burst_direction(0.1, 0.5, 0, NAN);
    EXPECT_FALSE(model_compute(4, c, 10, &r));
    // A bad state that loses everything and is never left: re-sent for ever.
    c.data = burst_direction(0.1, 0, 0, 1);
    EXPECT_FALSE(model_compute(2, c, 10, &r));
    EXPECT_FALSE(simulate_exchange(2, c, 10, 2000, 1).finished);
    // ... but never entered, it does no harm.
    c.data = burst_direction(0, 0, 0.1, 1);
    EXPECT_TRUE(model_compute(2, c, 10, &r));
    // The exact chain has no delay; the simulation refuses a negative one.
    c = model_channel{};
    c.reply.delay_us = 100;
    EXPECT_FALSE(model_compute(4, c, 10, &r));
    c.reply.delay_us = -1;
    EXPECT_FALSE(simulate_exchange(4, c, 10, 2000, 1).finished);
    EXPECT_FALSE(simulate_exchange(4, model_channel{}, 10, 0, 1).finished);
}

// Per direction: a try succeeds with q = (1 - p_data)(1 - p_reply).
TEST(ChannelModelTest, PerDirectionClosedForms) {
    struct rates { double data, reply; };
    for (rates p : {rates{0.3, 0}, rates{0, 0.3}, rates{0.1, 0.4}, rates{0.45, 0.05}}) {
        const std::string at = "p_data " + std::to_string(p.data) + " p_reply " + std::to_string(p.reply);
        const double q = (1 - p.data) * (1 - p.reply), arrived = (1 - p.data) * p.reply;
        const int n = 2000;
        model_result two = compute(2, channel_of_loss(p.data, p.reply), n);
        expect_figure(two.sends, n / q, std::sqrt(n * (1 - q)) / q, (at + ": level 2 sends").c_str());
        // The tenth message by hand, and the eleventh lost silently when the
        // tenth's data arrived without its ACK and the eleventh's first try succeeds.
        model_result ten = compute(4, channel_of_loss(p.data, p.reply), 10);
        expect_figure(ten.given_up, 1 - q, std::sqrt(q * (1 - q)), (at + ": given up of 10").c_str());
        expect_figure(ten.given_up_delivered, arrived, std::sqrt(arrived * (1 - arrived)), (at + ": gud").c_str());
        model_result eleven = compute(4, channel_of_loss(p.data, p.reply), 11);
        EXPECT_NEAR(eleven.silent.mean, arrived * q, 1e-12) << at;
        model_result five = compute(5, channel_of_loss(p.data, p.reply), 11);
        EXPECT_NEAR(five.gaps.mean, p.data * (1 - p.data), 1e-12) << at;  // the tenth's data lost, the eleventh's not
        // No reply lost: a try that fails lost its data, so nothing is given up
        // after arriving, and nothing is lost silently.
        if (p.reply == 0)
            for (int level = 3; level <= 5; level++) {
                model_result r = compute(level, channel_of_loss(p.data, 0), n);
                expect_figure(r.silent, 0, 0, (at + ": silent").c_str());
                expect_figure(r.given_up_delivered, 0, 0, (at + ": given up, delivered").c_str());
            }
    }
    // Equal rates are the model of one loss rate.
    for (int level = 2; level <= 5; level++)
        expect_same(compute(level, channel_of_loss(0.2, 0.2), 800), compute(level, 0.2, 800), "equal rates");
}

// Bursts that carry no memory are independent loss: equal loss in both
// states, or a next state that does not depend on this one (p_gb + p_bg = 1).
TEST(ChannelModelTest, MemorylessBurstsAreIndependentLoss) {
    for (int level = 2; level <= 5; level++) {
        model_channel equal;
        equal.data = burst_direction(0.05, 0.3, 0.25, 0.25);
        equal.reply = burst_direction(0.2, 0.1, 0.1, 0.1);
        expect_same(compute(level, equal, 600), compute(level, channel_of_loss(0.25, 0.1), 600), "equal state rates");
        model_channel memoryless;  // bad with probability 0.3 at every datagram: loss 0.3 * 0.9 + 0.7 * 0.1
        memoryless.data = burst_direction(0.3, 0.7, 0.1, 0.9);
        memoryless.reply.loss = 0.15;
        expect_same(compute(level, memoryless, 600), compute(level, channel_of_loss(0.34, 0.15), 600), "memoryless");
    }
}

// Bursts at the same mean loss give up fewer messages: a burst meets a window
// it has already emptied of 1s, and is re-sent through.
TEST(ChannelModelTest, BurstsAtEqualMeanLossGiveUpLess) {
    const double mean_loss = 0.1;
    double before = compute(4, channel_of_loss(mean_loss, 0), 2000).given_up.mean;
    for (double length : {2.0, 5.0, 20.0}) {
        model_channel c;
        const double p_bg = 1 / length;
        c.data = burst_direction(mean_loss / (1 - mean_loss) * p_bg, p_bg, 0, 1);
        model_result r = compute(4, c, 2000);
        EXPECT_LT(r.given_up.mean, before) << "mean burst length " << length;
        before = r.given_up.mean;
        EXPECT_NEAR(r.delivered.mean + r.silent.mean, 2000 - r.given_up.mean + r.given_up_delivered.mean, 1e-6);
    }
}

// The chain against the rules simulated on the same channel, as for one rate.
TEST(ChannelModelTest, AgreesWithTheRulesSimulated) {
    const int runs = 600, n = 300;
    struct point {
        int level;
        model_channel c;
        const char* name;
    };
    model_channel acks_only = channel_of_loss(0, 0.3), mostly_data = channel_of_loss(0.3, 0.05), data_bursts, both;
    model_channel long_ack_bursts = channel_of_loss(0.5, 0);
    long_ack_bursts.reply = burst_direction(0.05, 0.05, 0, 1);  // the reply's state moves only when a reply is sent
    data_bursts.data = burst_direction(0.05, 0.25, 0.02, 0.8);
    both.data = burst_direction(0.1, 0.4, 0, 0.6);
    both.reply = burst_direction(0.05, 0.2, 0, 1);
    for (const point& pt : {point{4, acks_only, "ACKs lost"}, point{5, acks_only, "ACKs lost"},
                            point{4, mostly_data, "per direction"}, point{3, data_bursts, "data bursts"},
                            point{4, both, "bursts both ways"}, point{5, both, "bursts both ways"},
                            point{2, both, "bursts both ways"}, point{2, long_ack_bursts, "long ACK bursts"},
                            point{4, long_ack_bursts, "long ACK bursts"}}) {
        const std::string at = std::string(pt.name) + ", level " + std::to_string(pt.level) + ": ";
        std::vector<rules_run> all;
        for (int k = 0; k < runs; k++) {
            all.push_back(simulate_exchange(pt.level, pt.c, n, 2000, 5000 + static_cast<uint64_t>(k)));
            ASSERT_TRUE(all.back().finished) << at;
            ASSERT_EQ(all.back().cycles, all.back().sends) << at << "nothing is late";
        }
        check_runs(all, compute(pt.level, pt.c, n), at);
    }
}

// Cases worked by hand, where the channel draws nothing: the whole run is fixed.
TEST(ChannelModelTest, SimulationInTimeByHand) {
    const int T = 2000;
    struct worked {
        const char* name;
        int level, count;
        model_channel c;
        int delivered, given_up, given_up_delivered, silent, sends, cycles;
    };
    model_channel late, within, twice, held;
    // Every ACK comes half a cycle after its cycle ended. Message 0 is re-sent
    // and its first ACK taken by the second cycle; the second ACK is taken,
    // wrong, by message 1's first cycle, whose own ACK is in its second: so
    // even messages take two sends, odd ones one, every message two cycles.
    // Once the window is full (message 10) the loss is accepted though the
    // data arrived; at level 4 its late ACK passes for message 11's, which the
    // receiver dropped as a duplicate.
    late.reply.delay_us = 1.5 * T;
    within.data.delay_us = within.reply.delay_us = 0.2 * T;  // within the cycle: nothing changes
    within.reply.jitter_us = 0.5 * T;
    // Each data PDU goes twice: its second ACK is taken, wrong, by the next
    // message's first cycle.
    twice.data.duplicate = 1;
    // Each ACK held back until the server's next datagram leaves: when every
    // one is held, none ever leaves, and the run never ends.
    held.reply.reorder = 1;
    rules_run stuck = simulate_exchange(2, held, 10, T, 3);
    EXPECT_FALSE(stuck.finished);
    EXPECT_TRUE(stuck.endless);
    for (const worked& w : {worked{"late ACKs", 2, 10, late, 10, 0, 0, 0, 15, 20},
                            worked{"late ACKs", 4, 12, late, 11, 1, 1, 1, 17, 22},
                            worked{"late ACKs", 5, 12, late, 12, 1, 1, 0, 17, 23},
                            worked{"delay within the cycle", 4, 30, within, 30, 0, 0, 0, 30, 30},
                            worked{"duplicated data", 4, 10, twice, 10, 0, 0, 0, 10, 19}}) {
        const std::string at = std::string(w.name) + ", level " + std::to_string(w.level);
        rules_run r = simulate_exchange(w.level, w.c, w.count, T, 3);
        ASSERT_TRUE(r.finished) << at;
        EXPECT_EQ(r.delivered, w.delivered) << at;
        EXPECT_EQ(r.given_up, w.given_up) << at;
        EXPECT_EQ(r.given_up_delivered, w.given_up_delivered) << at;
        EXPECT_EQ(r.silent, w.silent) << at;
        EXPECT_EQ(r.sends, w.sends) << at;
        EXPECT_EQ(r.cycles, w.cycles) << at;
        EXPECT_EQ(r.delivered_twice + r.out_of_order + r.corrupted + r.gaps, 0) << at;
    }
}

// Every ACK with one bit flipped: a third of the header's 120 bits (the
// acknowledgement number and the ack flag) make it the wrong PDU, and the
// cycle after it is empty. At level 2 a try then succeeds with 2/3.
TEST(ChannelModelTest, CorruptedAcksCostRetries) {
    model_channel c;
    c.reply.corrupt = 1;
    const int runs = 300, n = 200;
    const double ok = 2.0 / 3;
    sample sends;
    for (int k = 0; k < runs; k++) {
        rules_run r = simulate_exchange(2, c, n, 2000, 77 + static_cast<uint64_t>(k));
        ASSERT_TRUE(r.finished);
        ASSERT_EQ(r.delivered, n);
        ASSERT_EQ(r.cycles, 2 * r.sends - n);  // each failed try: a wrong PDU, then an empty cycle
        sends.x.push_back(r.sends);
    }
    model_figure expected;
    expected.mean = n / ok;
    expected.sd = std::sqrt(n * (1 - ok)) / ok;
    sends.check(expected, "sends");
}

// Each data PDU held back with probability r until the client's next one
// leaves: a message ends at its first send that is not held (the held ones go
// right after it and are duplicates), so its sends are geometric with 1 - r.
TEST(ChannelModelTest, HeldDataWaitsForTheNextToLeave) {
    model_channel c;
    c.data.reorder = 0.4;
    const int runs = 300, n = 200;
    sample sends;
    for (int k = 0; k < runs; k++) {
        rules_run r = simulate_exchange(2, c, n, 2000, 900 + static_cast<uint64_t>(k));
        ASSERT_TRUE(r.finished);
        ASSERT_EQ(r.delivered, n);
        ASSERT_EQ(r.delivered_twice + r.out_of_order, 0);
        sends.x.push_back(r.sends);
    }
    model_figure expected;
    expected.mean = n / 0.6;
    expected.sd = std::sqrt(n * 0.4) / 0.6;
    sends.check(expected, "sends");
}

// Data corrupted: payloads that no message had reach the reader, and at level
// 5 a flipped sequence number sends the receiver far ahead, after which it
// takes every message for one it has seen.
TEST(ChannelModelTest, CorruptedDataReachesTheReader) {
    model_channel c;
    c.data.corrupt = 0.2;
    model_result four, five;
    ASSERT_TRUE(model_simulate(4, c, 300, 2000, 40, 9, &four));
    ASSERT_TRUE(model_simulate(5, c, 300, 2000, 40, 9, &five));
    EXPECT_EQ(four.runs, 40);
    EXPECT_GT(four.corrupted.mean, 5);
    EXPECT_GT(five.silent.mean, 50);
    EXPECT_GT(five.gaps.mean, 1e6);
    EXPECT_LT(four.silent.mean, five.silent.mean);
}

// The spread of many simulated runs against the chain's, on a burst channel.
TEST(ChannelModelTest, SimulatedSpreadMatchesTheChain) {
    model_channel c;
    c.data = burst_direction(0.05, 0.3, 0, 0.7);
    c.reply.loss = 0.1;
    const int runs = 400, n = 400;
    model_result sim, exact = compute(4, c, n);
    ASSERT_TRUE(model_simulate(4, c, n, 2000, runs, 11, &sim));
    EXPECT_EQ(sim.endless, 0);
    EXPECT_EQ(exact.runs, 0);
    for (auto [s, e] : {std::pair{&sim.delivered, &exact.delivered}, std::pair{&sim.given_up, &exact.given_up},
                        std::pair{&sim.sends, &exact.sends}}) {
        EXPECT_NEAR(s->mean, e->mean, 4 * e->sd / std::sqrt(runs));
        EXPECT_NEAR(s->sd, e->sd, 0.15 * e->sd);  // a sd's standard error is about sd / sqrt(2 runs)
    }
    model_result again;
    ASSERT_TRUE(model_simulate(4, c, n, 2000, runs, 11, &again));
    EXPECT_EQ(again.delivered.mean, sim.delivered.mean);  // seeded
}
