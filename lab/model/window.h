// Level 7 in the model: the textbook's utilisation of a sliding window beside a
// seeded simulation of this protocol's own window rules.
//
// The formulas are Stallings' for a fully reliable protocol, with his
// assumptions: P is the loss of one try of a data datagram, ACKs are never
// lost, a loss is repaired one round trip later, and a = D/t, the one-way
// delay over a data datagram's transmission time. This protocol detects a loss
// after an RTO and gives messages up by the 9-of-10 rule, so under loss the
// simulation, not the formula, is the one a measurement should match.
//
// The simulation runs the rules in time: the sender's window of W messages
// (go-back-N: one timer on the oldest, the whole window re-sent; selective
// repeat: a timer per message), level 6's RTO (RFC 6298, doubled once per
// expiry, clamped; Karn's rule), the 9-of-10 rule on each expiry, the forward
// point on every data PDU and the forward PDU after a give-up with nothing in
// flight behind it; the receiver of each mode; and per direction a bottleneck
// (rate, drop-tail queue), then loss, then delay, as the layer's channel does.
#ifndef IXOTCP_LAB_MODEL_WINDOW_H
#define IXOTCP_LAB_MODEL_WINDOW_H

#include <cstdint>

#include "model.h"

// Stallings' utilisation, 0..1: p the loss of one try (0 <= p < 1), a >= 0.
double utilisation_stop_and_wait(double p, double a);
double utilisation_selective_repeat(int window, double p, double a);
double utilisation_go_back_n(int window, double p, double a);

enum model_window_mode : int { WINDOW_GO_BACK_N = 0, WINDOW_SELECTIVE_REPEAT = 1 };

struct window_settings {
    int window = 8;  // 1..1024
    model_window_mode mode = WINDOW_SELECTIVE_REPEAT;
    int payload_bytes = 11;         // a data PDU's payload: the lab's "msg 000000" and its NUL
    double first_rto_us = 2000;     // before the handshake's sample: the timeout
    double rto_floor_us = 1000;     // the library's
    double rto_ceiling_us = 4000;   // the lab's: twice its timeout
};

// A datagram's transmission time on a direction, in µs: its bytes over a bit
// rate, 1/N s at N datagrams a second, 0 with no rate.
double transmission_us(const model_direction& d, int bytes);

// The direction's a = D/t for the data: the mean one-way delay of the two
// directions over a data datagram's transmission time; 0 with no rate.
double window_a(const model_channel& c, const window_settings& w);

// True when the simulation follows this channel: per direction only loss,
// delay, rate and queue.
bool window_channel_is_followed(const model_channel& c);

struct window_run {
    int delivered = 0, given_up = 0, gaps = 0;
    int sends = 0;            // data PDUs: first sends and re-sends
    int gone_back = 0;        // re-sent by going back (go-back-N)
    int forward_pdus = 0;     // forward PDUs sent, re-sends included
    int queue_drops = 0;      // datagrams the bottlenecks dropped, both ways
    double duration_us = 0;   // from the first data send to the last message decided
    bool finished = false;    // false when refused, or when the run did not end
};

// One run of `count` messages, with generators seeded from `seed`.
window_run simulate_window(const model_channel& c, const window_settings& w, int count, uint64_t seed);

struct window_result {
    model_figure delivered, given_up, gaps, sends_per_message, us_per_message;
    model_figure utilisation;  // messages delivered over those the link could carry (0 with no rate)
    int runs = 0;
};

// Mean and spread over `runs` runs (seeds seed, seed + 1, ...). False when the
// simulation refuses the arguments or a run does not end.
bool model_simulate_window(const model_channel& c, const window_settings& w, int count, int runs, uint64_t seed,
                           window_result* out);

#endif
