// The library's interface for tools: the lab's exchange programs, the
// benchmarks, anything that watches or measures the engine without being part of
// it. The system's programs need none of it. Every call here only reads the
// engine or registers a function it then calls; none changes what goes on the
// wire or in the trace.
//
//   ixo_engine_set_observer   every state change and outcome, as it happens
//   set_wait_cycle_observer   every wait of the active side: its start and end
//   ixo_tcp_view              a socket's state, RTO and outcome window, now
//   ixo_tcp_wait_cycle        one wait cycle, alone (for a measure of its cost)
//   end_wait_cycles           a deadline reached: no wait cycle left running
//   resenders_alive           the passive side's resenders still running
#ifndef IXOTCP_TOOLS_H
#define IXOTCP_TOOLS_H

#include <cstdint>

#include "ixotcp.h"
#include "ixotcp_wire.h"

// The outcome window of one connection (level 3 and up), a ring.
struct circularBuffer {
    int8_t table[IXO_WINDOW];  // 1: acknowledged, 0: accepted loss (or reset)
    int8_t last_index;         // most recently written position, 0..9
};

// A socket as it is at the call, read without a lock: each field is one read of
// a value the engine may change meanwhile.
struct ixo_tcp_socket_view {
    protocol_state state;
    uint32_t rto_us;        // level 6: the timeout of its next try; 0 before a connection's timer starts
    circularBuffer window;  // its outcome window; last_index names the newest outcome
    uint32_t next_local;    // the number of the message in flight or the next (level 5 on: counted)
    uint32_t next_remote;   // the number expected next from the peer
};
// 0, or -1 (and *out zeroed) for a socket number out of the table.
int ixo_tcp_view(int socket, ixo_tcp_socket_view* out);
// Its state alone; IDLE for a socket number out of the table.
protocol_state ixo_tcp_state(int socket);

// One wait cycle of the active side, as a call makes it: a waiting thread that
// receives for timeout µs into pdu's payload room. 1: a PDU came into *pdu.
int ixo_tcp_wait_cycle(ixo_tcp_pdu* pdu);

// For a program that ends at once from another thread (_exit at a deadline): the
// waiting thread of every wait cycle in progress is cancelled and joined, and no
// wait cycle starts or ends after it (a caller's cycle waits for the exit). A
// waiting thread that has received its PDU lives on until its cycle's end; one
// not joined at exit is a thread the process leaked. 0 (no failure to report).
int end_wait_cycles();

// Resender threads still running; lets tests and tools wait for them to end.
int resenders_alive();

// Observer point of the active side: called on the caller's thread at the end of
// every wait (a wait cycle, or a wait of level 6), with its monotonic start and end
// (µs) and whether a PDU came.
typedef void (*wait_cycle_observer)(uint64_t start_us, uint64_t end_us, int received);
void set_wait_cycle_observer(wait_cycle_observer fn);  // null: none

// Observer point of the engine: a tool may register one function, which the
// engine then calls on the thread where it happens, after the trace lines that
// tell of it. The system itself registers none, and the trace is the same with one.
enum ixo_engine_event : int {
    IXO_ENGINE_STATE = 0,          // a socket's state changed: from -> to
    IXO_ENGINE_ACKNOWLEDGED = 1,   // the right ACK of the message in flight came
    IXO_ENGINE_LOSS_ACCEPTED = 2,  // an empty wait cycle, the rule allowed the loss: the message is given up
    IXO_ENGINE_LOSS_REFUSED = 3,   // an empty wait cycle, the rule refused it: a re-send follows
    IXO_ENGINE_DELIVERED = 4,      // a payload put into the application buffer
    IXO_ENGINE_DUPLICATE = 5,      // a data PDU seen already, acknowledged again
    IXO_ENGINE_REJECTED = 6,       // an unexpected PDU
    IXO_ENGINE_GAP = 7,            // level 5: messages the sender gave up, seen missing
    IXO_ENGINE_WINDOW = 8,         // level 7: a window moved; its base and next number after the change
};
struct ixo_engine_record {
    ixo_engine_event event;
    uint64_t monotonic_us;
    int socket;               // -1 when the PDU found none
    protocol_state from, to;  // STATE; REJECTED: the socket's state in both
    uint32_t number;          // the message's number (outcomes), the PDU's seq_num (passive side)
    uint32_t count;           // GAP: the messages missing; level 7's outcomes: the message's sends so far
    const char* payload;      // DELIVERED: the payload and its size
    int size;
    int has_window;           // outcomes at level 3 and up: the window after the outcome
    circularBuffer window;
    // WINDOW: unwrapped counts; sending: 1 for the sender's window, 0 for the receiver's (base, base + W)
    uint32_t base, next;
    int sending;
};
typedef void (*ixo_engine_observer)(const ixo_engine_record* r);
void ixo_engine_set_observer(ixo_engine_observer fn);  // null: none

#endif
