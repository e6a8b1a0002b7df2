// The model as the lab uses it: figures for a level, loss and count, or none
// (level 1, or an argument the model refuses). On a channel that only loses
// they come from the exact chain; on any other, from the rules simulated in
// time over many seeded runs, with their spread (result.runs says which).
#ifndef IXOTCP_LAB_IXOLAB_LAB_MODEL_H
#define IXOTCP_LAB_IXOLAB_LAB_MODEL_H

#include <string>

#include "channel_options.h"
#include "model.h"

// loss in percent. False when the model has no figures for it.
bool lab_model(int level, int loss_percent, int count, model_result* out);

// The simulated runs behind a prediction that the chain cannot make, and
// their first seed: the same figures every time.
constexpr int lab_simulated_runs = 200;
constexpr uint64_t lab_simulation_seed = 1;

// The model's channel for the lab's: each side's loss (`loss_percent` unless
// the side has its own) and random settings of what it sends. False, with the
// reason, for what the model cannot follow: scripted steps, or impairments of
// what a side receives.
bool model_channel_of(const lab_channel& channel, double loss_percent, model_channel* out, std::string* why);

// The prediction for a run of `count` messages on `channel`; a simulation
// takes `runs` runs from `seed` on. Level 6's outcomes are level 5's where the
// chain applies; it has no simulation of its timer.
bool lab_predict(int level, const model_channel& channel, int count, int timeout_us, model_result* out,
                 int runs = lab_simulated_runs, uint64_t seed = lab_simulation_seed);

// "exact chain", or "simulation of the rules, 200 runs".
std::string prediction_kind(const model_result& m);

#endif
