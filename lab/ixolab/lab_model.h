// The model as the lab uses it: figures for a level, loss and count, or none
// (level 1, or an argument the model refuses). On a channel that only loses
// they come from the exact chain; on any other, from the rules simulated in
// time over many seeded runs, with their spread (result.runs says which).
#ifndef IXOTCP_LAB_IXOLAB_LAB_MODEL_H
#define IXOTCP_LAB_IXOLAB_LAB_MODEL_H

#include <string>

#include "channel_options.h"
#include "model.h"
#include "window.h"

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

// Level 7 beside a run or alone: the link's t and a, the textbook's bound for
// the client's loss, and the window rules simulated over `runs` runs from
// `seed`. False when the simulation refuses the channel or a run never ends.
struct window_prediction {
    window_settings settings;
    int runs = 0;
    uint64_t seed = 0;
    double t_us = 0;  // a data datagram's transmission time; 0: no rate on the client's side, no formulas
    double a = 0, p = 0;
    bool formulas_hold = true;  // a rate on the data's side only, a queue of W or more, no ACK lost
    window_result sim;
};
bool lab_window_predict(const model_channel& channel, const window_settings& w, int count, int runs, uint64_t seed,
                        window_prediction* out);
// Its lines, each said for what it is: the link, the textbook's three forms,
// and the simulation's heading (its figures are the caller's to print).
std::string window_prediction_text(const window_prediction& p);

// A level-7 run's utilisation: `delivered` messages over those the link could
// carry in its data phase of span_us (data_phase); 0 with no rate on the
// client's side, or no span.
double measured_utilisation(const window_prediction& p, int delivered, double span_us);
// The lines beside a run: its utilisation measured, the simulation's mean and
// spread and their difference in standard deviations, then the prediction.
std::string window_beside_run(const window_prediction& p, int delivered, double span_us);

#endif
