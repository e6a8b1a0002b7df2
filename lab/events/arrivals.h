// What the two event logs of an exchange tell together: which reception on the
// other side each datagram put on the wire became, and the replies that came too
// late for the wait cycle they answer.
#ifndef IXOTCP_LAB_EVENTS_ARRIVALS_H
#define IXOTCP_LAB_EVENTS_ARRIVALS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "events.h"

// For each datagram of `from`, the index in to.datagrams of the reception
// (received or short) it became; -1 when it was dropped, never read, or is not
// a send. Loopback keeps order: what the other side takes from the wire is what
// was put on it less what was lost, so each arrival, in order, is the next send
// that it shows (its first bytes; a wait cycle reads the header alone) and that
// went before it (both sides stamp with one clock); a send passed over was
// lost, never an arrival. Of sends in a row that an arrival could each be, it
// is the last: the earlier went missing. The receiving side's channel is
// undone first: a copy it made is the same arrival, a flipped bit is matched by
// the bytes as they came, a datagram it held is read later. A datagram that
// channel dropped or held arrived when the channel took it: with taken, it is
// matched with that event (arrival_dropped, arrival_delayed); without, with its
// reading (-1, or the reception that presented it later). Held datagrams of the
// same bytes may swap: nothing in the logs tells them apart.
std::vector<long> match_arrivals(const event_log& from, const event_log& to, bool taken = false);

// A late reply: the server put on the wire the ACK of a data PDU the client
// sent, and the client read it only after the wait cycle of that try had ended,
// or never. That cycle ended without its reply, which the model rules out
// (every reply that is not dropped arrives within the cycle of its try); a late
// ACK read in a later cycle may then pass for the ACK of another try. A copy
// the client's send channel made is no try, and a try or a reply with a bit
// flipped on its way out is not counted (it may answer as another PDU).
struct late_reply {
    int64_t sent_us = 0;       // the client's data PDU
    int64_t cycle_end_us = 0;  // the end of the wait cycle that waited for the reply
    int64_t read_us = -1;      // when the client read the reply; -1: never
};
std::vector<late_reply> late_replies(const event_log& client, const event_log& server);

// The client's data phase, connect and close left out: from the first data PDU
// with a payload that it handed to the layer (its first event, whatever the
// send channel did with it) to the last ACK it read. False when it has none.
// A window's utilisation is the messages delivered over those the link could
// carry in that span.
bool data_phase(const event_log& client, int64_t* from_us, int64_t* to_us);

#endif
