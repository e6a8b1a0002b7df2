// The exact model of an exchange under loss, and a direct simulation of the
// sender's and receiver's rules to check it against.
//
// The exact model assumes that each direction of the link loses datagrams
// independently (at its own rate) or in Gilbert–Elliott bursts, and that no
// datagram is late, reordered, duplicated or corrupted: a reply that is not
// lost arrives within the wait cycle. The simulation also takes those, in
// time. docs/lab.md gives the derivation.
#ifndef IXOTCP_LAB_MODEL_H
#define IXOTCP_LAB_MODEL_H

#include <cstdint>

#include "ixotcp_wire.h"

struct model_figure {
    double mean = 0;
    double sd = 0;  // standard deviation over one run of `count` messages
};

// What one side does to the datagrams it sends. Rates are fractions 0..1.
struct model_direction {
    double loss = 0;  // independent loss
    // Gilbert–Elliott: a datagram is lost at the rate of the channel's state
    // (and, independently, at `loss`), then the state moves.
    bool burst = false;
    double p_gb = 0, p_bg = 0;           // per datagram: good to bad, bad to good
    double loss_good = 0, loss_bad = 0;  // the loss rate in each state
    double delay_us = 0, jitter_us = 0;  // each datagram due after delay + a whole -jitter..+jitter µs, not before now
    double reorder = 0;                  // held until the side's next datagram leaves, then after it (or when due)
    double duplicate = 0;                // an exact copy goes right after it
    double corrupt = 0;                  // one bit of the whole datagram flipped
    // A bottleneck before the loss (the level-7 simulation's only): datagrams
    // or bits a second (0: none), and a drop-tail queue (0: no limit).
    double rate = 0;
    bool rate_in_bits = false;
    int queue = 0;
};

struct model_channel {
    model_direction data;   // what the client (active side) sends: data PDUs
    model_direction reply;  // what the server (passive side) sends: ACKs
};

// Both directions losing independently at `loss` (or each at its own), nothing else.
model_channel channel_of_loss(double loss);
model_channel channel_of_loss(double data, double reply);

// A direction that loses in Gilbert–Elliott bursts, nothing else.
model_direction burst_direction(double p_gb, double p_bg, double loss_good, double loss_bad);

// Every rate within 0..1, delays finite and not negative.
bool channel_is_valid(const model_channel& c);

// False when a message could be re-sent for ever: a state that loses
// everything and is never left. Only the loss settings count.
bool channel_lets_messages_end(const model_channel& c);

// True when only loss (independent or in bursts) is set: the exact chain applies.
bool channel_is_exact(const model_channel& c);

struct model_result {
    int level = 0;
    double loss = 0;  // the data direction's independent loss, a fraction 0..1
    int count = 0;
    model_figure delivered;           // messages handed to the reader
    model_figure given_up;            // accepted losses
    model_figure given_up_delivered;  // given up, though delivered (handed to the reader)
    model_figure silent;              // acknowledged to the sender, never handed to the reader (levels 3-4)
    model_figure sends;               // data PDUs sent: first sends and re-sends
    model_figure cycles;              // wait cycles spent in sends: one per try
    model_figure gaps;                // level 5: given up without data, revealed by a later delivered message
    model_figure trailing;            // level 5: given up without data after the last delivered message
    // Only the simulation gives these (the exact chain has none of them: 0).
    model_figure delivered_twice;  // messages handed to the reader more than once
    model_figure out_of_order;     // messages handed to the reader after a later one
    model_figure corrupted;        // payloads handed to the reader that no message had
    int runs = 0;                  // 0: the exact chain; else the simulated runs the figures come from
    double endless = 0;            // the share of those runs that never ended (left out of the figures)
};

// level 2..5, 0 <= loss <= 1, count >= 0. False on a bad argument, and for
// loss 1 with count > 0 (the first message is then re-sent for ever).
bool model_compute(int level, double loss, int count, model_result* out);

// The same on a channel that only loses (channel_is_exact). False also when a
// message could be re-sent for ever (a state that loses everything and is
// never left).
bool model_compute(int level, const model_channel& channel, int count, model_result* out);

struct rules_run {
    int delivered = 0, given_up = 0, given_up_delivered = 0, silent = 0, sends = 0, cycles = 0, gaps = 0;
    int trailing = 0;
    int delivered_twice = 0, out_of_order = 0, corrupted = 0;
    bool finished = false;  // false when the arguments are refused, or the run never ends
    bool endless = false;   // a message was still waiting after a great many wait cycles
};

// One run of `count` messages, try by try, with generators of its own seeded
// from `seed` (one per process, as in a real exchange).
rules_run simulate_rules(int level, double loss, int count, uint64_t seed);

// The same on any channel, in time: each wait cycle lasts `timeout_us` and
// takes at most one datagram, so a reply that comes after its cycle ends is
// taken by the next one. Refused (not finished) on a bad argument, and when
// the channel loses everything in a state it never leaves.
rules_run simulate_exchange(int level, const model_channel& channel, int count, int timeout_us, uint64_t seed);
// The model's own logic of the give-up rule, on a window of outcomes as bits
// (bit 0 the newest; 1: acknowledged).
bool model_gives_up(unsigned window);
// The simulation's own logic of the give-up rule, on its sender's window
// (1: acknowledged, 0: given up or reset).
bool simulation_gives_up(const signed char (&window)[IXO_WINDOW]);

// Mean and spread of every figure over `runs` simulated runs (seeds seed,
// seed + 1, ...) that ended; `endless` gives the share of those that did not.
// False when the simulation refuses the arguments.
bool model_simulate(int level, const model_channel& channel, int count, int timeout_us, int runs, uint64_t seed,
                    model_result* out);

#endif
