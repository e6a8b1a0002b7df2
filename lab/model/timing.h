// Level 6's time per message, from the round trip and the RTO.
//
// A try that succeeds (its data and its ACK both get through) lasts one round
// trip R; one that fails lasts the RTO it met. After a reply to a PDU sent once
// the RTO is back at its base (a clean sample: on loopback, SRTT + 4 RTTVAR is
// far below the floor, so the base is the floor); each re-send doubles it up
// to the ceiling; a message given up or acknowledged after re-sends leaves it
// where it was. The window and the 9-of-10 rule are level 5's. The chain's state
// is therefore the ordered window and the number of doublings k, and the time of
// a run is a sum of rewards over its transitions, whose mean and spread are
// computed exactly as model.cpp does for its figures. docs/lab.md derives it.
#ifndef IXOTCP_LAB_MODEL_TIMING_H
#define IXOTCP_LAB_MODEL_TIMING_H

#include "model.h"

struct adaptive_timer {
    double rtt_us = 0;       // R: a successful try
    double base_rto_us = 0;  // the RTO after a clean sample
    double ceiling_us = 0;   // the largest RTO
};

// Level 6's outcomes: its timer decides when a try ends, not how, so with no
// late datagram they are level 5's, try for try (model_compute at level 5, with
// level 6 in the result).
// The timer model's own logic of the give-up rule, on a window as bits.
bool timing_gives_up(unsigned window);
bool model_outcomes_level6(double loss, int count, model_result* out);

// The time a run of `count` messages spends in its sends, per message: mean and
// standard deviation over one run. Both directions lose independently at `loss`
// (0 <= loss < 1). The connection starts with the window of ten 0s and the RTO
// at its base. False on a bad argument.
bool model_time_adaptive(double loss, int count, const adaptive_timer& timer, model_figure* us_per_message);

#endif
