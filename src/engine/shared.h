// What the engine's own files share and nothing else reads: the call-trace
// line, the level tests, the table accessors and the PDU and sleep helpers.
// Tests and tools use ixotcp_engine.h; programs use ixotcp.h.
#ifndef IXOTCP_ENGINE_SHARED_H
#define IXOTCP_ENGINE_SHARED_H

#include <cstdint>

#include "ixotcp_engine.h"

void trace_call(const char* name);

// Sign-widened, as the one-byte sequence numbers enter the 32-bit fields.
inline uint32_t widen(int8_t v) { return static_cast<uint32_t>(static_cast<int32_t>(v)); }

// Level 5 counts messages with 32-bit numbers in place of the one-bit ones, and
// levels 6 and 7 keep them. Only 5 to 7: larger values have always acted as
// level 4, and still do.
inline bool counted() { return version >= 5 && version <= 7; }

// Level 6: the wait ends on the awaited reply, and the timeout adapts to the
// round trip. Level 7 keeps it.
inline bool adaptive() { return version == 6 || version == 7; }

// Level 7: a window of messages in flight.
inline bool windowed() { return version == 7; }

inline enhanced_socket& entry(int socket) { return tab_sockets[socket]; }
inline protocol_state state_of(int socket) { return entry(socket).socket.state.load(); }
// Tells the engine's observer, if any, when the state changes.
void set_state(int socket, protocol_state s);

// The engine's observer, if one is registered: a record of this event, now,
// for this socket, with the rest of its fields zero. Not called otherwise.
ixo_engine_record engine_record(ixo_engine_event event, int socket);
bool engine_observed();
void notify_engine(const ixo_engine_record& r);
// An outcome of the message in flight, with the socket's window when the level keeps one.
void notify_outcome(ixo_engine_event event, int socket, uint32_t number, uint32_t sends = 0);

// A PDU from the socket's own port to its peer's, with no payload.
ixo_tcp_pdu control_pdu(int socket, uint32_t seq_num, uint32_t ack_num, uint8_t syn, uint8_t ack, uint8_t fin);

// A copy to print from: the reception thread may change the entry meanwhile.
void snapshot(const enhanced_socket& from, enhanced_socket* to);

void sleep_whole(int usec);

// The passive side's steps that level 7's receivers share (passive.cpp).
void deliver(int socket, uint32_t number, ixo_tcp_payload payload);
void notify_pdu(ixo_engine_event event, int socket, uint32_t number, uint32_t count = 0);
void report_gap(int socket, uint32_t number, uint32_t gap);
// The active side's steps that level 7's sender shares (active.cpp).
void set_rto(enhanced_socket& e, const rtt_state& s);
void answer_syn_ack_again(int socket, const ixo_tcp_header& h);  // the whole length, through interruptions

#endif
