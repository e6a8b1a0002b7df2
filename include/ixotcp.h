// IXO-TCP: a small connection-oriented transport over a simulated network layer.
//
// Public records and the application interface. A program calls
//   ixo_tcp_socket -> ixo_tcp_bind -> ixo_tcp_accept -> ixo_tcp_recv ...   (server)
//   ixo_tcp_socket -> ixo_tcp_connect -> ixo_tcp_send ... -> ixo_tcp_close (client)
// and the engine talks to its peer only through the layer of api/ixotcp_core.h.
#ifndef IXOTCP_H
#define IXOTCP_H

#include <atomic>
#include <cstdint>

enum start_mode : int {
    CLIENT = 0,  // binds UDP 13488, sends to 13487, no reception thread
    SERVER = 1,  // binds UDP 13487, sends to 13488, runs the reception thread
};

struct ixo_tcp_sock_addr {
    const char* ip_addr;  // host as NUL-terminated text, not owned
    int ip_addr_size;     // length of that text with its NUL
    uint16_t port;        // protocol port (travels in the header), not a UDP port
};

struct ixo_tcp_payload {
    char* data;  // may be null when size is 0; never owned by the record itself
    int size;    // bytes to send, or room before a receive and bytes placed after it
};

struct ixo_tcp_header {
    uint16_t source_port;
    uint16_t dest_port;
    uint32_t seq_num;
    uint32_t ack_num;
    uint8_t syn;
    uint8_t ack;
    uint8_t fin;
};

struct ixo_tcp_pdu {
    ixo_tcp_header header;
    ixo_tcp_payload payload;
};

enum protocol_state : int32_t {
    IDLE = 0,
    CLOSED = 1,
    SYN_SENT = 2,
    SYN_RECEIVED = 3,
    ESTABLISHED = 4,
    CLOSING = 5,
    ACCEPTING = 6,
    WAITING = 7,
};

struct ixo_tcp_sock {
    int fd;  // index in the socket table, -1 once released by ixo_tcp_close
    // Resender threads test it while the reception thread changes it.
    std::atomic<protocol_state> state;
    ixo_tcp_sock_addr addr;  // local address; its port is the socket's own port
};

// Settings. The system never changes them; tests and experiments may.
extern int timeout;     // µs: one wait cycle, and the resenders' period
extern int8_t version;  // protocol level 1..7 (5: counted message numbers; 6: an adaptive timer; 7: a window)
extern int8_t debug;    // non-zero: diagnostic blocks and debug-only lines
// Level 6: the retransmission timeout (RTO) never goes below the floor nor above
// the ceiling, in µs. Loopback's round trip is tens of µs, its scheduling noise
// on a busy machine up to a millisecond.
extern int rto_floor;    // 1000
extern int rto_ceiling;  // 1000000, the default timeout
// Level 7: up to window_size messages in flight at once, numbered modulo
// 2^seq_bits on the wire. Connect refuses a window the mode's rule forbids
// (go-back-N: W <= 2^k - 1; selective repeat: W <= 2^(k-1)) unless
// allow_unsafe_window is 1, which lets the lab show what the rule prevents.
enum ixo_window_mode : int {
    GO_BACK_N = 0,
    SELECTIVE_REPEAT = 1,
};
extern int window_size;              // 1..1024, default 8
extern ixo_window_mode window_mode;  // default SELECTIVE_REPEAT
extern int seq_bits;                 // 1..32, default 32
extern int allow_unsafe_window;      // 0 or 1, default 0

int ixo_tcp_socket(start_mode sm);
int ixo_tcp_bind(int socket, ixo_tcp_sock_addr addr);
int ixo_tcp_accept(int socket, ixo_tcp_sock_addr* addr);
int ixo_tcp_connect(int socket, ixo_tcp_sock_addr addr);
int ixo_tcp_send(int ixo_sock, char* mesg, int mesg_size);
int ixo_tcp_recv(int socket, char* mesg, int max_mesg_size);
void process_received_PDU(ixo_tcp_pdu pdu, ixo_tcp_sock_addr addr);
int ixo_tcp_close(int socket);

// Process-wide event counters, for tools and tests. They start at 0 and only grow.
// One line a counter: X(field, C_ENUM); the struct's fields, the library's
// counter cells and the reports' names (the field's) are all made from it, in
// this order. A new counter goes at the end, so that the struct's fields keep
// their places.
#define IXO_COUNTERS(X)                                                                   \
    /* layer */                                                                           \
    X(datagrams_sent, C_DATAGRAMS_SENT)         /* handed to the layer, dropped included */ \
    X(datagrams_dropped, C_DATAGRAMS_DROPPED)   /* dropped by the loss simulation */        \
    X(datagrams_received, C_DATAGRAMS_RECEIVED) /* from the peer, decoded */                \
    X(datagrams_ignored, C_DATAGRAMS_IGNORED)   /* from anyone but the peer */              \
    X(datagrams_short, C_DATAGRAMS_SHORT)       /* shorter than the datagram header */      \
    /* active side */                                                                     \
    X(data_sent, C_DATA_SENT) /* the first send of each message */                        \
    X(data_resent, C_DATA_RESENT)                                                         \
    X(acks_right, C_ACKS_RIGHT)                                                           \
    X(pdus_wrong, C_PDUS_WRONG) /* see below */                                           \
    X(losses_accepted, C_LOSSES_ACCEPTED)                                                 \
    X(losses_refused, C_LOSSES_REFUSED)                                                   \
    X(syn_resent, C_SYN_RESENT)                                                           \
    X(fin_resent, C_FIN_RESENT)                                                           \
    /* passive side */                                                                    \
    X(data_delivered, C_DATA_DELIVERED) /* messages queued for the reader */              \
    X(data_duplicates, C_DATA_DUPLICATES)                                                 \
    X(pdus_rejected, C_PDUS_REJECTED)                                                     \
    X(replies_resent, C_REPLIES_RESENT) /* SYN-ACKs and FIN-ACKs re-sent by a resender */ \
    X(data_gaps, C_DATA_GAPS) /* level 5: messages the sender gave up, never arrived */   \
    /* channel (api/ixotcp_channel.h); its drops on the way out are datagrams_dropped */  \
    X(datagrams_delayed, C_DATAGRAMS_DELAYED)       /* sent later (delay, hold, reorder) */ \
    X(datagrams_duplicated, C_DATAGRAMS_DUPLICATED) /* sent twice */                        \
    X(datagrams_corrupted, C_DATAGRAMS_CORRUPTED)   /* sent with one bit flipped */         \
    X(arrivals_dropped, C_ARRIVALS_DROPPED)     /* from the peer, dropped by the channel */ \
    X(arrivals_delayed, C_ARRIVALS_DELAYED)     /* presented later than they came */        \
    X(arrivals_duplicated, C_ARRIVALS_DUPLICATED) /* presented twice */                     \
    X(arrivals_corrupted, C_ARRIVALS_CORRUPTED)   /* presented with one bit flipped */  \
    X(datagrams_queue_dropped, C_DATAGRAMS_QUEUE_DROPPED) /* the bottleneck's queue was full */ \
    X(arrivals_queue_dropped, C_ARRIVALS_QUEUE_DROPPED)   /* the same on the way in */ \
    /* level 7, active side */                                                           \
    X(window_peak, C_WINDOW_PEAK)             /* most messages in flight at once */       \
    X(window_full_waits, C_WINDOW_FULL_WAITS) /* sends that waited on a full window */    \
    X(data_went_back, C_DATA_WENT_BACK)       /* messages re-sent by going back */        \
    X(acks_cumulative, C_ACKS_CUMULATIVE)     /* ACKs that covered several messages */    \
    X(forwards_sent, C_FORWARDS_SENT)         /* forward PDUs, re-sends included */       \
    X(window_refused, C_WINDOW_REFUSED)       /* connects and SYNs refused their window */ \
    /* level 7, passive side */                                                          \
    X(data_kept, C_DATA_KEPT)                 /* messages kept out of order */            \
    X(forward_moves, C_FORWARD_MOVES)         /* forward points that moved the receiver */ \
    X(forward_refused, C_FORWARD_REFUSED)     /* forward points half the space away */    \
    X(data_beyond_window, C_DATA_BEYOND_WINDOW) /* data dropped beyond the window */

// pdus_wrong: a PDU taken in a wait cycle that is not the reply the call awaits:
// in connect anything but a SYN-ACK; in send anything but the right ACK, a
// SYN-ACK (which is answered) included; in close anything but a FIN-ACK. Empty
// cycles are not.
struct ixo_tcp_counters {
#define IXO_COUNTER_FIELD(field, id) uint64_t field;
    IXO_COUNTERS(IXO_COUNTER_FIELD)
#undef IXO_COUNTER_FIELD
};

void ixo_tcp_get_counters(ixo_tcp_counters* out);

// Level 6's timer, process-wide: the RTT samples taken and the RTO values the
// timer took (the first, after each sample, after each doubling), in µs; the
// three RTO figures are 0 until the first.
struct ixo_tcp_rtt_counters {
    uint64_t rtt_samples;
    uint64_t rto_last_us;
    uint64_t rto_min_us;
    uint64_t rto_max_us;
};

void ixo_tcp_get_rtt_counters(ixo_tcp_rtt_counters* out);

#endif
