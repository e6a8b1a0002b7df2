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
