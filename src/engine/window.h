// Level 7's windows: the settings both sides agree on through the SYN, the
// sender's window of messages in flight and the receiver's of messages kept,
// and the one way a wire number is placed against a window's base.
#ifndef IXOTCP_ENGINE_WINDOW_H
#define IXOTCP_ENGINE_WINDOW_H

#include <pthread.h>

#include <cstdint>

#include "ixotcp_engine.h"

enum : int { IXO_WINDOW_MAX = 1024 };

struct window_settings {
    int size;  // W
    ixo_window_mode mode;
    int bits;  // k
    int unsafe;
};

// The process-wide settings as they are now.
window_settings current_window_settings();
// 0: usable; -1: a value out of range; -2: the mode's rule is broken (and unsafe
// windows are not allowed). *why names what is wrong.
int check_window_settings(const window_settings& s, const char** why);
// The SYN's ack_num: W in bits 0-15, k in 16-23, bit 24 selective repeat, bit 25 unsafe.
uint32_t encode_window_settings(const window_settings& s);
// 0 when every bit is meaningful (nothing above bit 25); the values are not checked.
int decode_window_settings(uint32_t word, window_settings* s);
// Refusing settings: counted and traced, with the reason.
void refuse_window(const char* why);

// The wire keeps k bits of a number.
inline uint32_t seq_mask(int bits) { return bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1; }
inline uint64_t seq_space(int bits) { return uint64_t{1} << bits; }
// The unwrapped count at or after base whose low k bits are wire: base plus the
// distance from base's wire number to wire, modulo 2^k. Every comparison of a
// wire number against a window goes through it.
inline uint32_t place_number(uint32_t wire, uint32_t base, int bits) {
    return base + ((wire - base) & seq_mask(bits));
}

// Serial-number arithmetic on 32 bits (RFC 1982): how far a is ahead of b.
inline uint32_t ahead_of(uint32_t a, uint32_t b) { return a - b; }

// ---- the sender's window, one per socket ----

struct sent_message {
    char* data;
    int size, room;
    uint64_t sent_us;      // its latest send
    uint64_t deadline_us;  // selective repeat: its own timer
    uint32_t forward;      // the forward point its latest send carried
    int sends;
    int8_t done;           // selective repeat, beyond the base: 1 acknowledged, 2 given up
};

struct send_window {
    window_settings set;
    sent_message* slots;  // set.size of them; count n in slot (n - first) % size
    uint32_t first;       // the connection's first count
    uint32_t base, next;  // unwrapped: the oldest neither acknowledged nor given up, the next to number
    uint64_t timer_us;    // go-back-N: the one timer's deadline, 0 when none runs
    bool owed;            // a give-up the receiver may not have taken yet
    uint32_t owed_point;  // the forward point it needs
    bool forward_out;     // a forward PDU awaits its ACK
    uint32_t forward_point;
    uint64_t forward_deadline_us;
    bool stop, running;
    pthread_t thread;
    pthread_mutex_t lock;
    pthread_cond_t moved;  // the base moved, a message came, or the thread must stop
};

send_window& send_window_of(int socket);
sent_message& slot_of(send_window& w, uint32_t n);
// After a successful connect: the window made empty, its first count set.
int open_send_window(int socket);
uint32_t window_first_number();

// ---- the receiver's window, one per socket ----

struct kept_message {
    char* data;
    int size, room;
    uint32_t number;
    bool held;
};

struct recv_window {
    window_settings set;
    kept_message* slots;  // selective repeat: set.size of them, as the sender's
    uint32_t first;
};

recv_window& recv_window_of(int socket);
// At a SYN: the window of the peer's settings, nothing kept.
int open_recv_window(int socket, const window_settings& s);

// Tells the observer where a window stands.
void notify_window(int socket, uint32_t base, uint32_t next, int sending);

// Active side (sender.cpp).
int window_connected(int socket);  // starts the side's thread
int window_send(int socket, char* mesg, int mesg_size);
uint32_t window_drain(int socket);  // waits for every message, ends the thread; the forward point

// Passive side (receiver.cpp), on the dispatcher's thread.
void window_data(int socket, ixo_tcp_pdu pdu, ixo_tcp_sock_addr addr);
void apply_forward_point(int socket, uint32_t point);

#endif
