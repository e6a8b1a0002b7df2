// Level 6's round-trip estimator apart from any socket: the arithmetic of
// RFC 6298 on tables of samples worked by hand (exact binary fractions), the
// clamping to the floor and the ceiling, and the doubling on re-sends.
#include <gtest/gtest.h>

#include <vector>

#include "ixotcp_engine.h"

namespace {

const rtt_limits OPEN{1, 100000000, 1};  // no clamping at these figures

struct step {
    uint32_t sample_us;
    double srtt_us, rttvar_us;
    uint32_t rto_us;
};

struct series {
    const char* name;
    rtt_limits lim;
    std::vector<step> steps;
};

void PrintTo(const series& s, std::ostream* os) { *os << s.name; }

class Estimator : public ::testing::TestWithParam<series> {};

TEST_P(Estimator, FollowsTheSamples) {
    const series& c = GetParam();
    rtt_state s = rtt_start(3000, c.lim);
    uint32_t n = 0;
    for (const step& st : c.steps) {
        s = rtt_sample(s, st.sample_us, c.lim);
        n++;
        EXPECT_DOUBLE_EQ(s.srtt_us, st.srtt_us) << "sample " << n;
        EXPECT_DOUBLE_EQ(s.rttvar_us, st.rttvar_us) << "sample " << n;
        EXPECT_EQ(s.rto_us, st.rto_us) << "sample " << n;
        EXPECT_EQ(s.samples, n);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rfc6298, Estimator,
    ::testing::Values(
        // First: SRTT = R, RTTVAR = R/2. Then RTTVAR = 3/4 RTTVAR + 1/4 |SRTT - R| from the
        // SRTT before the sample, SRTT = 7/8 SRTT + 1/8 R; RTO = SRTT + max(G, 4 RTTVAR),
        // rounded up to the µs.
        series{"VaryingSamples",
               OPEN,
               {{100, 100, 50, 300},
                {200, 112.5, 62.5, 363},         // 362.5
                {80, 108.4375, 55, 329},         // 328.4375
                {108, 108.3828125, 41.359375, 274}}},  // 273.8203125
        // The deviation decays by 3/4 a sample while SRTT stays put.
        series{"SteadySamples",
               OPEN,
               {{500, 500, 250, 1500},
                {500, 500, 187.5, 1250},
                {500, 500, 140.625, 1063},  // 1062.5
                {500, 500, 105.46875, 922}}},  // 921.875
        // A coarse clock: 4 RTTVAR = 80 is below G = 100, so G is added.
        series{"GranularityAboveTheDeviation", rtt_limits{1, 100000000, 100}, {{40, 40, 20, 140}}},
        // The same samples as the first series, clamped: SRTT and RTTVAR are not.
        series{"Floor", rtt_limits{320, 100000000, 1},
               {{100, 100, 50, 320}, {200, 112.5, 62.5, 363}, {80, 108.4375, 55, 329}, {108, 108.3828125, 41.359375, 320}}},
        series{"Ceiling", rtt_limits{1, 330, 1},
               {{100, 100, 50, 300}, {200, 112.5, 62.5, 330}, {80, 108.4375, 55, 329}}}),
    [](const ::testing::TestParamInfo<series>& p) { return std::string(p.param.name); });

TEST(EstimatorStart, TheFirstRtoIsTheTimeoutClamped) {
    struct start_case {
        uint32_t first_us;
        rtt_limits lim;
        uint32_t rto_us;
    };
    const start_case cases[] = {
        {2000, OPEN, 2000},
        {2000, rtt_limits{1, 1000, 1}, 1000},
        {2000, rtt_limits{3000, 9000, 1}, 3000},
        {0, rtt_limits{0, 0, 1}, 1},  // never a timer of 0
    };
    for (const start_case& c : cases) {
        rtt_state s = rtt_start(c.first_us, c.lim);
        EXPECT_EQ(s.rto_us, c.rto_us) << c.first_us << " in " << c.lim.floor_us << ".." << c.lim.ceiling_us;
        EXPECT_EQ(s.samples, 0u);
    }
}

// Each re-send doubles the RTO up to the ceiling; the estimates stay, and the
// next sample computes the RTO afresh from them.
TEST(EstimatorBackoff, DoublesUpToTheCeilingAndTheNextSampleResetsIt) {
    const rtt_limits lim{200, 1000, 1};
    rtt_state s = rtt_sample(rtt_start(3000, lim), 100, lim);
    ASSERT_EQ(s.rto_us, 300u);
    std::vector<uint32_t> rtos;
    for (int i = 0; i < 4; i++) {
        s = rtt_backoff(s, lim);
        rtos.push_back(s.rto_us);
    }
    EXPECT_EQ(rtos, (std::vector<uint32_t>{600, 1000, 1000, 1000}));
    EXPECT_DOUBLE_EQ(s.srtt_us, 100);
    EXPECT_DOUBLE_EQ(s.rttvar_us, 50);
    EXPECT_EQ(s.samples, 1u);

    s = rtt_sample(s, 100, lim);  // RTTVAR 3/4 of 50, SRTT 100: 100 + 150
    EXPECT_EQ(s.rto_us, 250u);
    EXPECT_DOUBLE_EQ(s.rttvar_us, 37.5);
}

TEST(EstimatorBackoff, BeforeAnySampleDoublesTheFirstRto) {
    const rtt_limits lim{1, 5000, 1};
    rtt_state s = rtt_backoff(rtt_start(2000, lim), lim);
    EXPECT_EQ(s.rto_us, 4000u);
    s = rtt_backoff(s, lim);
    EXPECT_EQ(s.rto_us, 5000u);
    // The first sample after it is still the first: SRTT = R, RTTVAR = R/2.
    s = rtt_sample(s, 60, lim);
    EXPECT_DOUBLE_EQ(s.srtt_us, 60);
    EXPECT_DOUBLE_EQ(s.rttvar_us, 30);
    EXPECT_EQ(s.rto_us, 180u);
}

// The process-wide settings, as the engine reads them.
TEST(EstimatorSettings, ReadTheFloorAndTheCeilingWithAClockOfOneMicrosecond) {
    EXPECT_EQ(rto_floor, 1000);
    EXPECT_EQ(rto_ceiling, 1000000);
    rto_floor = 250;
    rto_ceiling = 8000;
    rtt_limits lim = rtt_settings();
    EXPECT_EQ(lim.floor_us, 250u);
    EXPECT_EQ(lim.ceiling_us, 8000u);
    EXPECT_EQ(lim.granularity_us, 1u);
}

}  // namespace
