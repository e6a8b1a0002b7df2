// Simulated network layer: one UDP socket per process with a fixed peer on
// loopback, random loss of outgoing datagrams, the application buffer, and the
// reception thread of a server-mode process. The wire format, with the header's
// encoder and decoder, is ixotcp_wire.h's.
#ifndef IXOTCP_CORE_H
#define IXOTCP_CORE_H

#include <cstdint>

#include "ixotcp.h"
#include "ixotcp_wire.h"

struct ip_payload {
    char* data;  // a whole datagram: header and payload
    int size;
};

// A received datagram of n bytes into *pk, whose payload room is pk->payload.size
// (bytes beyond it are dropped); fills *addr when not null. Payload size, or -1.
int decode_datagram(const char* buf, int n, ixo_tcp_pdu* pk, ixo_tcp_sock_addr* addr);
ixo_tcp_payload get_full_stream(ixo_tcp_pdu pk);
ixo_tcp_payload get_ixo_tcp_data(ip_payload buff);
ixo_tcp_header get_ixo_tcp_header(ip_payload packet);
void print_header(ixo_tcp_pdu bf);

int initialize_components(start_mode mode);
int IP_send(ixo_tcp_pdu pk, ixo_tcp_sock_addr addr);
int IP_recv(ixo_tcp_pdu* pk, ixo_tcp_sock_addr* addr, unsigned long timeout_ms);  // ms, 0: no limit
// As IP_recv, on the caller's thread and without a thread to cancel, until
// deadline_us on the clock of get_monotonic_usec; -1 once it has passed.
int IP_recv_until(ixo_tcp_pdu* pk, ixo_tcp_sock_addr* addr, uint64_t deadline_us);
int ixo_tcp_core_send(ixo_tcp_payload buff);
int full_send(ixo_tcp_payload buff);
void set_loss_rate(unsigned short rate);
// From this call on, the loss draws come from a generator seeded with seed: the
// same seed gives the same draws. A process that never calls it draws from the
// system's unseeded rand(), the same sequence in every run.
void set_loss_seed(unsigned int seed);
uint64_t get_now_time_usec();
uint64_t get_now_time_msec();
int min_size(int s1, int s2);

void app_buffer_put(ixo_tcp_payload bf);
int app_buffer_get(ixo_tcp_payload app_buff);

void* listening(void* arg);

// Observer point: a tool may register one function, which the layer then calls for
// every datagram it sends, drops, receives or ignores, on the thread that does it.
// bytes/size are the datagram as it was (or would have been) on the wire; a
// received one is cut to the receiver's room. The system itself registers none.
// The kinds from 5 on come only from a channel (api/ixotcp_channel.h), each when
// the datagram enters it: DELAYED is stamped with the very time its delay starts
// from, and a corrupted one shows its bytes before the flip (its SENT or
// RECEIVED, after).
enum ixo_layer_event : int {
    IXO_EVENT_SENT = 0,      // handed to the system
    IXO_EVENT_DROPPED = 1,   // dropped by the loss simulation (or the send channel)
    IXO_EVENT_RECEIVED = 2,  // from the peer, decoded (presented by the receive channel)
    IXO_EVENT_IGNORED = 3,   // from anyone but the peer
    IXO_EVENT_SHORT = 4,     // from the peer, shorter than the header
    IXO_EVENT_DELAYED = 5,             // send channel: goes later (delay, hold, reorder)
    IXO_EVENT_DUPLICATED = 6,          // send channel: goes twice
    IXO_EVENT_CORRUPTED = 7,           // send channel: one bit flips
    IXO_EVENT_ARRIVAL_DROPPED = 8,     // receive channel: from the peer, never presented
    IXO_EVENT_ARRIVAL_DELAYED = 9,     // receive channel: presented later
    IXO_EVENT_ARRIVAL_DUPLICATED = 10, // receive channel: presented twice
    IXO_EVENT_ARRIVAL_CORRUPTED = 11,  // receive channel: one bit flips
    IXO_EVENT_RELEASED = 12,           // send channel: a delayed or held one leaves now; its SENT follows
    IXO_EVENT_QUEUE_DROPPED = 13,      // send channel: the bottleneck's queue was full
    IXO_EVENT_ARRIVAL_QUEUE_DROPPED = 14,  // receive channel: the same, never presented
    IXO_LAYER_EVENTS = 15,
};
typedef void (*ixo_layer_observer)(uint64_t monotonic_us, ixo_layer_event event, const char* bytes, int size);
void ixo_layer_set_observer(ixo_layer_observer fn);  // null: none
uint64_t get_monotonic_usec();

#endif
