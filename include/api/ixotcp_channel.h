// The channel of the simulated layer: what a process's link does to the
// datagrams it sends and, apart, to those it receives. With no channel set
// (every setting 0, no step) the layer is exactly the plain lossy layer of
// api/ixotcp_core.h: same draws, same trace, same bytes.
//
// A datagram enters a direction (send: handed to the layer; receive: taken
// from the peer), and everything that will happen to it is decided there and
// then, in this order, so that the observer, the counters and the wire agree:
//   1. the scripted steps whose kind and rank it meets (no draw). The rank
//      counts every datagram that enters the direction, lost ones and the
//      engine's re-sends included, per kind and over ANY;
//   2. the bottleneck, when a rate is set: a datagram that finds the queue
//      full is dropped there (a queue drop, not a loss: no draw is taken for
//      it); any other takes the link once the ones before it have left it,
//      for its transmission time (its whole size over a bit rate, or 1/N s at
//      N datagrams a second), and leaves when that ends. What follows, loss
//      included, happens after the bottleneck: a datagram lost there has
//      taken its time on the link;
//   3. loss. Send: first the independent loss of set_loss_rate, drawn exactly
//      as without a channel (one draw per datagram, always taken); receive:
//      the independent loss drawn from the channel's stream. Then, if set,
//      Gilbert-Elliott: lost with the current state's rate, then the state
//      moves (good to bad with p_good_bad, bad to good with p_bad_good). Its
//      first state is drawn at the first datagram from the stationary state
//      (bad with p_good_bad / (p_good_bad + p_bad_good); good when both are 0).
//      Independent and burst loss both apply: lost if either says so;
//   4. when not lost: duplication, corruption (and the bit: uniform over every
//      bit of the datagram, header included), jitter, reordering; each drawn
//      only when its setting is not 0.
// Every draw but the send side's independent loss comes from the channel's own
// stream, which set_loss_seed seeds too: the loss draws of set_loss_rate stay
// those of a process without a channel, whatever else is set.
//
// What leaves: a datagram goes after delay + U{-jitter..+jitter} µs (never
// before now), counted from the end of its transmission when a rate is set. A reordered one is held until the next datagram of its
// direction has left, then goes right after it; a hold step waits for N of
// them; one that nothing follows never goes. A duplicate is an exact copy of
// what leaves (corrupted too when it was), right after it, not impaired again.
// "Leaves" means put on the wire (send) or presented to IP_recv (receive).
// Delayed and held datagrams wait in one queue ordered by the time they are
// due, emptied by one thread of the layer; the caller never waits for them.
//
// The settings are meant to be set before the exchange starts; the thread that
// receives must not be inside IP_recv while the receive channel is switched on
// or off.
#ifndef IXOTCP_CHANNEL_H
#define IXOTCP_CHANNEL_H

#include <cstdint>

#include "ixotcp_wire.h"

enum ixo_channel_direction : int {
    IXO_CHANNEL_SEND = 0,     // what this process hands to the layer
    IXO_CHANNEL_RECEIVE = 1,  // what this process takes from its peer
};

// A step counts over the kinds of ixotcp_wire.h; ANY counts them all (and a
// datagram too short for a header).

enum ixo_channel_action : int {
    IXO_STEP_DROP = 0,       // lost
    IXO_STEP_DELAY = 1,      // goes amount µs later (on top of any random delay)
    IXO_STEP_DUPLICATE = 2,  // goes twice
    IXO_STEP_HOLD = 3,       // goes after amount more datagrams of its direction have left
};

// One scripted impairment: the rank-th datagram of a kind, from 1.
struct ixo_channel_step {
    ixo_pdu_kind kind;
    uint32_t rank;
    ixo_channel_action action;
    uint32_t amount;  // DELAY: µs (1 or more); HOLD: datagrams (1 or more); otherwise 0
};

struct ixo_gilbert_elliott {
    double p_good_bad;  // percent: chance, after a datagram, of moving from good to bad
    double p_bad_good;  // percent: from bad to good
    double loss_good;   // percent lost in the good state
    double loss_bad;    // percent lost in the bad state
};

enum : int {
    IXO_CHANNEL_MAX_STEPS = 64,
    IXO_CHANNEL_MAX_DELAY_US = 600000000,  // ten minutes, delay and jitter alike
    IXO_CHANNEL_MAX_HOLD = 1000000,
    IXO_CHANNEL_MAX_QUEUE = 1000000,
};

enum ixo_rate_unit : int {
    IXO_RATE_NONE = 0,       // no bottleneck
    IXO_RATE_DATAGRAMS = 1,  // datagrams a second, whatever their size
    IXO_RATE_BITS = 2,       // bits a second, of the whole datagram (header and payload)
};

// At most 10^7 datagrams or 10^12 bits a second.
constexpr uint64_t IXO_CHANNEL_MAX_RATE[3] = {0, 10000000u, 1000000000000u};

// Every setting of one direction. Percentages are 0..100 and may have decimals.
struct ixo_channel {
    double loss;                // independent loss; the send side's is set_loss_rate's rate
    int burst;                  // non-zero: Gilbert-Elliott loss with the settings below
    ixo_gilbert_elliott ge;
    uint32_t delay_us;
    uint32_t jitter_us;
    double reorder;             // percent of datagrams held back until the next one has left
    double duplicate;           // percent sent twice
    double corrupt;             // percent with one bit flipped
    ixo_rate_unit rate_unit;    // the bottleneck (NONE: none, rate 0, and the queue never fills)
    uint64_t rate;              // 1 or more, in rate_unit
    uint32_t queue;             // drop-tail: datagrams in the bottleneck at most, the one on the link
                                // included (0: no limit)
    int steps;                  // entries of step in use
    ixo_channel_step step[IXO_CHANNEL_MAX_STEPS];
};

// Sets one direction's channel (null: none; for SEND that also means a loss
// rate of 0) and starts it afresh: ranks from 0, Gilbert-Elliott state to be
// drawn, the link free, held and delayed datagrams of that direction kept. 0, or -1 with
// nothing changed when the record is out of range.
int ixo_channel_set(ixo_channel_direction dir, const ixo_channel* ch);
// The settings in force (SEND: its loss is the current loss rate).
void ixo_channel_get(ixo_channel_direction dir, ixo_channel* out);

// The kind of a datagram of size bytes, from its flags (ANY below a header).
ixo_pdu_kind ixo_pdu_kind_of(const char* bytes, int size);

// Datagrams waiting in the delay queue or held back, both directions.
int ixo_channel_pending();

#endif
