// The give-up rule, kept apart in the engine, the model, the timer model, the
// simulation and the grader (each checks the others), agrees on every window.
#include <gtest/gtest.h>

#include <bit>

#include "ixotcp_engine.h"
#include "model.h"
#include "timing.h"
#include "verdict.h"

TEST(RuleAgreement, EveryWindowGivesTheEnginesAnswer) {
    int allowed = 0;
    for (unsigned w = 0; w < (1u << IXO_WINDOW); w++) {
        signed char outcomes[IXO_WINDOW];
        for (int k = 0; k < IXO_WINDOW; k++) {
            outcomes[k] = static_cast<signed char>((w >> k) & 1u);
            tab_sockets[0].buffer.table[k] = outcomes[k];
        }
        const bool engine = accept_loss(0) != 0;
        allowed += engine;
        SCOPED_TRACE("window " + std::to_string(w));
        EXPECT_EQ(model_gives_up(w), engine);
        EXPECT_EQ(timing_gives_up(w), engine);
        EXPECT_EQ(simulation_gives_up(outcomes), engine);
        EXPECT_EQ(grader_allows_give_up(std::popcount(w)), engine);
    }
    // The windows of 9 and of 10 acknowledged outcomes: 10 + 1.
    EXPECT_EQ(allowed, 11);
}
