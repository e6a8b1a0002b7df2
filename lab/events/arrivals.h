// What the two event logs of an exchange tell together: which reception on the
// other side each datagram put on the wire became, and the replies that came too
// late for the wait cycle they answer.
#ifndef IXOTCP_LAB_EVENTS_ARRIVALS_H
#define IXOTCP_LAB_EVENTS_ARRIVALS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "events.h"

// The same 15-byte header (a wait cycle reads the header alone); shorter
// datagrams must be equal.
bool same_header(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

// For each datagram of `from`, the index in to.datagrams of the reception
// (received or short) it became; -1 when it was dropped, never read, or is not
// a send. Loopback keeps order, so a datagram becomes the other side's next
// arrival of the same header, no earlier than 1 ms before it was sent (both
// sides stamp with one clock). A datagram the receiving side's channel dropped
// or held arrived when the channel took it: with taken, it is matched with that
// event (arrival_dropped, arrival_delayed); without, with its reading (-1, or
// the reception that presented it later).
std::vector<long> match_arrivals(const event_log& from, const event_log& to, bool taken = false);

// A late reply: the server put on the wire the ACK of a data PDU the client
// sent, and the client read it only after the wait cycle of that try had ended,
// or never. That cycle ended without its reply, which the model rules out
// (every reply that is not dropped arrives within the cycle of its try); a late
// ACK read in a later cycle may then pass for the ACK of another try.
struct late_reply {
    int64_t sent_us = 0;       // the client's data PDU
    int64_t cycle_end_us = 0;  // the end of the wait cycle that waited for the reply
    int64_t read_us = -1;      // when the client read the reply; -1: never
};
std::vector<late_reply> late_replies(const event_log& client, const event_log& server);

#endif
