// Protocol engine internals: the socket table, the diagnostic blocks and the
// handlers behind the application interface. Private to the library and to its
// white-box tests; tools use ixotcp_tools.h.
#ifndef IXOTCP_ENGINE_H
#define IXOTCP_ENGINE_H

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "ixotcp.h"
#include "ixotcp_tools.h"
#include "ixotcp_wire.h"

enum : int {
    IXO_MAX_SOCKETS = 1024,  // entries of the socket table
};

// Level 6: the round-trip estimator of one connection. Its arithmetic is
// RFC 6298's (alpha 1/8, beta 1/4, K 4); rtt_sample is a pure function of the
// state and the sample, tested apart from any socket.
struct rtt_limits {
    uint32_t floor_us;
    uint32_t ceiling_us;
    uint32_t granularity_us;  // G, the clock's tick
};

struct rtt_state {
    double srtt_us;    // smoothed round trip; 0 before the first sample
    double rttvar_us;  // its mean deviation
    uint32_t rto_us;   // the timeout of the next try, within the limits
    uint32_t samples;  // taken so far
};

rtt_limits rtt_settings();  // rto_floor and rto_ceiling as they are now, G of 1 µs
rtt_state rtt_start(uint32_t first_rto_us, const rtt_limits& lim);  // no sample yet
rtt_state rtt_sample(const rtt_state& s, uint32_t r_us, const rtt_limits& lim);
rtt_state rtt_backoff(const rtt_state& s, const rtt_limits& lim);  // doubled, up to the ceiling

struct enhanced_socket {
    ixo_tcp_sock socket;
    ixo_tcp_sock_addr dist_addr;
    // Read by the application thread while the reception thread flips them.
    std::atomic<int8_t> NoSeqLoc;
    std::atomic<int8_t> NoSeqDist;
    circularBuffer buffer;
    // Level 5 only, in their place: the number of the message in flight (or the
    // next), and the number expected next from the peer. Both count mod 2^32.
    std::atomic<uint32_t> msg_num_loc;
    std::atomic<uint32_t> msg_num_dist;
    // Level 6 only. The connection's estimator, read and written by the one thread
    // that runs the side's replies: the caller's on the active side, the dispatcher's
    // on the passive side. The passive side's handshake gives it one sample, SYN-ACK
    // to ACK, when the SYN-ACK left once; its resenders then use its RTO.
    rtt_state rtt;
    std::atomic<uint64_t> reply_sent_us;  // the SYN-ACK's first send, monotonic
    std::atomic<bool> reply_resent;       // the SYN-ACK's resender has sent it again
    std::atomic<uint32_t> reply_rto_us;   // the resenders' period; 0: timeout
};

// Argument of the waiting thread (recpt, pdu_r) and of the resenders (socket, pdu_r).
struct arg_thread {
    int recpt;
    int socket;
    ixo_tcp_pdu pdu_r;
};

extern enhanced_socket tab_sockets[IXO_MAX_SOCKETS];
extern std::atomic<int> socket_desc;
extern pthread_mutex_t mutex;
extern pthread_cond_t end_accept_cond;
extern pthread_t envoi_syn_ack_tid;
extern pthread_t envoi_fin_ack_tid;

void display_ixo_tcp_pdu(ixo_tcp_pdu pdu, const char* prefix);
void display_enhanced_socket(const enhanced_socket& sock, const char* prefix);
void display_ixo_tcp_sock_addr(ixo_tcp_sock_addr addr, const char* prefix);
// Level 6, after each awaited reply: the sample (sample_us < 0: none, the PDU was
// sent again), then SRTT, RTTVAR and RTO.
void display_rtt(const rtt_state& s, int64_t sample_us);

int valid_socket(int socket);
int bound_socket(int socket);
int same_addr(const ixo_tcp_sock_addr* addr1, const ixo_tcp_sock_addr* addr2);
void set_ixo_tcp_pdu(ixo_tcp_pdu* pdu, uint16_t source_port, uint16_t dest_port, uint32_t seq_num,
                     uint32_t ack_num, uint8_t syn, uint8_t ack, uint8_t fin, char* data, int size);
[[noreturn]] void error(const char* message, int line);

void process_syn_pdu(ixo_tcp_pdu pdu, ixo_tcp_sock_addr addr, int ixo_sock);
void process_fin_pdu(ixo_tcp_pdu pdu, ixo_tcp_sock_addr addr, int ixo_sock);
void* envoi_syn_ack(void* arg);
void* envoi_fin_ack(void* arg);

void* attente_ack(void* arg);
int wait_cycle(arg_thread* rec);  // 1: a PDU was received into rec->pdu_r
int accept_loss(int socket);
void addValueCircularBuff(circularBuffer* buffer, int8_t Value);

// Level 6's wait: receives on the caller's thread until a PDU comes or the
// monotonic deadline (µs) passes; 1: a PDU was received into rec->pdu_r.
int deadline_wait(arg_thread* rec, uint64_t deadline_us);

// Level 7's test hook: the first message of the next connection gets this count
// (0 by default), so that a test sees the numbers wrap without 2^32 messages.
void set_window_first_number(uint32_t first);

#endif
