// Between the layer (ixotcp_core.cpp) and its channel (ixotcp_channel.cpp):
// the layer owns the socket, the loss rate and the observer; the channel owns
// its settings, its decisions, its queues and the thread that empties them.
// Private to the library.
#ifndef IXOTCP_CHANNEL_HOOKS_H
#define IXOTCP_CHANNEL_HOOKS_H

#include <atomic>
#include <cstdint>

#include "api/ixotcp_channel.h"
#include "api/ixotcp_core.h"

// ---- the channel, for the layer ----

extern std::atomic<bool> channel_on[2];  // by ixo_channel_direction

// The send path once a send channel is set: lost_by_rate is the loss rate's
// decision, already drawn. The result is ixo_tcp_core_send's.
int channel_send(const char* bytes, int size, bool lost_by_rate);
// The receive path once a receive channel is set: one datagram presented by
// the channel into buf (cut to room), its length, or -1 when none came before
// the monotonic deadline_us (0: no limit). The caller may be cancelled inside
// the wait.
int channel_receive(char* buf, int room, uint64_t deadline_us);
// The channel's stream of draws starts afresh from seed.
void channel_seed(unsigned int seed);

// ---- the layer, for the channel ----

// Lost at this rate (percent) for this draw (uniform over 0..2147483647).
bool lost_at_rate(double rate, int draw);
double layer_loss_rate();
void layer_set_loss_rate(double rate);
// A datagram dropped on its way out: counted, observed and traced.
void layer_drop_sent(const char* bytes, int size);
// Puts the datagram on the wire now: observed (stamped before the send) when sent.
int layer_send_now(const char* bytes, int size);
// Calls the observer (not inside the tool's function may the caller be cancelled).
void layer_notify(ixo_layer_event event, const char* bytes, int size, uint64_t at);
int layer_socket();
// One datagram waiting on the socket into buf without waiting: its length, -1
// when none; one from anyone but the peer is counted and observed as ignored,
// and -2 is returned for it.
int layer_take_datagram(char* buf, int room);

#endif
