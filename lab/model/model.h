// The exact model of an exchange under loss, and a direct simulation of the
// sender's and receiver's rules to check it against.
//
// Assumptions: each process drops each of its own outgoing datagrams
// independently with probability p, and no datagram is late (a reply that is
// not dropped arrives within the wait cycle). docs/lab.md gives the derivation.
#ifndef IXOTCP_LAB_MODEL_H
#define IXOTCP_LAB_MODEL_H

#include <cstdint>

struct model_figure {
    double mean = 0;
    double sd = 0;  // standard deviation over one run of `count` messages
};

struct model_result {
    int level = 0;
    double loss = 0;  // a fraction 0..1
    int count = 0;
    model_figure delivered;           // messages handed to the reader
    model_figure given_up;            // accepted losses
    model_figure given_up_delivered;  // given up, yet handed to the reader (the data arrived)
    model_figure silent;              // acknowledged to the sender, never handed to the reader (levels 3-4)
    model_figure sends;               // data PDUs sent: first sends and re-sends
    model_figure cycles;              // wait cycles spent in sends: one per try
    model_figure gaps;                // level 5: given up without data, revealed by a later delivered message
    model_figure trailing;            // level 5: given up without data after the last delivered message
};

// level 2..5, 0 <= loss <= 1, count >= 0. False on a bad argument, and for
// loss 1 with count > 0 (the first message is then re-sent for ever).
bool model_compute(int level, double loss, int count, model_result* out);

struct rules_run {
    int delivered = 0, given_up = 0, given_up_delivered = 0, silent = 0, sends = 0, cycles = 0, gaps = 0;
    int trailing = 0;
    bool finished = false;  // false when model_compute would refuse the arguments
};

// One run of `count` messages, try by try, with generators of its own seeded
// from `seed` (one per process, as in a real exchange).
rules_run simulate_rules(int level, double loss, int count, uint64_t seed);

#endif
