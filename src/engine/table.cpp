// The socket table, the settings, and the simplest calls of the interface.
//
// ixo_tcp_socket -> next descriptor, IDLE -> initialize_components (sets the layer up once)
// ixo_tcp_bind   -> valid_socket, IDLE -> WAITING with the local address
// ixo_tcp_recv   -> valid_socket -> app_buffer_get (waits for the dispatcher's next message)
// and the small routines every other file uses: valid_socket, set_ixo_tcp_pdu,
// control_pdu, snapshot, sleep_whole, error; and the engine's observer point.
#include <errno.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "api/ixotcp_core.h"
#include "engine/shared.h"

// In microseconds, so one second; the first RTO is taken from it.
int timeout = 1000000;
int8_t version = 4;
int8_t debug = 1;

// A descriptor is an index into this table, so the bounds must be checked before entry() is
// called.
enhanced_socket tab_sockets[IXO_MAX_SOCKETS];
std::atomic<int> socket_desc{0};
pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t end_accept_cond = PTHREAD_COND_INITIALIZER;
pthread_t envoi_syn_ack_tid;
pthread_t envoi_fin_ack_tid;

namespace {
// Atomic, because an observer may be set or cleared while another thread is reporting an event.
std::atomic<ixo_engine_observer> engine_observer{nullptr};
}

void ixo_engine_set_observer(ixo_engine_observer fn) { engine_observer.store(fn); }

bool engine_observed() { return engine_observer.load() != nullptr; }

ixo_engine_record engine_record(ixo_engine_event event, int socket) {
    ixo_engine_record r{};
    r.event = event;
    r.monotonic_us = get_monotonic_usec();
    r.socket = socket;
    return r;
}

void notify_engine(const ixo_engine_record& r) {
    // Loaded once, so the pointer tested is the pointer called even if the observer is replaced in
    // between.
    ixo_engine_observer fn = engine_observer.load();
    if (fn != nullptr) fn(&r);
}

void notify_outcome(ixo_engine_event event, int socket, uint32_t number, uint32_t sends) {
    // Leaves before the clock is read and the window copied when nobody observes.
    if (!engine_observed()) return;
    ixo_engine_record r = engine_record(event, socket);
    r.number = number;
    r.count = sends;
    // At levels 1 and 2 has_window stays 0 and the window stays zero.
    if (version > 2) {
        r.has_window = 1;
        r.window = entry(socket).buffer;
    }
    notify_engine(r);
}

void set_state(int socket, protocol_state s) {
    // The exchange hands back the state it replaced, so two threads changing it at once each
    // report the step they really made. Setting WAITING over WAITING reports nothing.
    protocol_state old = entry(socket).socket.state.exchange(s);
    if (old == s || !engine_observed()) return;
    ixo_engine_record r = engine_record(IXO_ENGINE_STATE, socket);
    r.from = old;
    r.to = s;
    notify_engine(r);
}

void sleep_whole(int usec) {
    if (usec <= 0) return;
    // 2500000 becomes 2 s and 500000000 ns; the nanoseconds must stay below one second or
    // nanosleep refuses them.
    timespec left{usec / 1000000, static_cast<long>(usec % 1000000) * 1000};
    // An interrupted nanosleep writes the time remaining into left, so the next turn sleeps only
    // the rest. Another error ends the loop.
    while (nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
}

ixo_tcp_pdu control_pdu(int socket, uint32_t seq_num, uint32_t ack_num, uint8_t syn, uint8_t ack, uint8_t fin) {
    ixo_tcp_pdu pdu{};
    const enhanced_socket& e = entry(socket);
    set_ixo_tcp_pdu(&pdu, e.socket.addr.port, e.dist_addr.port, seq_num, ack_num, syn, ack, fin, nullptr, 0);
    return pdu;
}

// Copied field by field, since atomics cannot be assigned as a whole from one another. The fields
// are read one after the other, not at a single instant, and the round-trip state is not copied,
// so it must not be read from the result.
void snapshot(const enhanced_socket& from, enhanced_socket* to) {
    to->socket.fd = from.socket.fd;
    to->socket.state.store(from.socket.state.load());
    to->socket.addr = from.socket.addr;
    to->dist_addr = from.dist_addr;
    to->NoSeqLoc.store(from.NoSeqLoc.load());
    to->NoSeqDist.store(from.NoSeqDist.load());
    to->buffer = from.buffer;
    to->msg_num_loc.store(from.msg_num_loc.load());
    to->msg_num_dist.store(from.msg_num_dist.load());
}

int valid_socket(int socket) {
    // The range tests come first, so entry() is reached only with an index inside the table and
    // already handed out.
    return socket >= 0 && socket < socket_desc.load() && socket < IXO_MAX_SOCKETS && entry(socket).socket.fd != -1;
}

// Judges by the state alone: neither the descriptor count nor fd is looked at.
int bound_socket(int socket) {
    if (socket < 0 || socket >= IXO_MAX_SOCKETS) return 0;
    protocol_state s = state_of(socket);
    return s != IDLE && s != CLOSED && s != CLOSING;
}

int same_addr(const ixo_tcp_sock_addr* addr1, const ixo_tcp_sock_addr* addr2) {
    // Equal sizes are required first, so the loop stays within both addresses. With two sizes of 0
    // the ports alone decide.
    if (addr1->port != addr2->port || addr1->ip_addr_size != addr2->ip_addr_size) return 0;
    for (int i = 0; i < addr1->ip_addr_size; i++)
        if (addr1->ip_addr[i] != addr2->ip_addr[i]) return 0;
    return 1;
}

void set_ixo_tcp_pdu(ixo_tcp_pdu* pdu, uint16_t source_port, uint16_t dest_port, uint32_t seq_num,
                     uint32_t ack_num, uint8_t syn, uint8_t ack, uint8_t fin, char* data, int size) {
    pdu->header.source_port = source_port;
    pdu->header.dest_port = dest_port;
    pdu->header.seq_num = seq_num;
    pdu->header.ack_num = ack_num;
    pdu->header.syn = syn;
    pdu->header.ack = ack;
    pdu->header.fin = fin;
    // Only the pointer is stored: the caller's bytes must stay in place as long as the PDU is
    // used.
    pdu->payload.data = data;
    pdu->payload.size = size;
}

void error(const char* message, int line) {
    std::printf("%s at line %d\n", message, line);
    std::exit(1);
}

int ixo_tcp_socket(start_mode sm) {
    trace_call("ixo_tcp_socket");
    int d = socket_desc.load();
    // A full table is refused before anything is written, so the count never passes
    // IXO_MAX_SOCKETS here.
    if (d >= IXO_MAX_SOCKETS) return -1;
    socket_desc.store(d + 1);
    entry(d).socket.fd = d;
    set_state(d, IDLE);
    display_enhanced_socket(entry(d), "état du socket");
    entry(d).NoSeqLoc.store(0);
    if (initialize_components(sm) < 0) {
        std::printf("Problème initialize_components\n");
        return -1;
    }
    return d;
}

int ixo_tcp_bind(int socket, ixo_tcp_sock_addr addr) {
    trace_call("ixo_tcp_bind");
    // A second bind fails, because the first one has left IDLE.
    if (!valid_socket(socket) || state_of(socket) != IDLE) return -1;
    entry(socket).socket.addr = addr;
    set_state(socket, WAITING);
    display_enhanced_socket(entry(socket), "");
    std::printf("Socket bound\n");
    return 0;
}

int ixo_tcp_recv(int socket, char* mesg, int max_mesg_size) {
    trace_call("ixo_tcp_recv");
    if (!valid_socket(socket)) return -1;
    std::printf("procède au app_buffer_get\n");
    // The descriptor only guards the call; the buffer and its size are all that is passed on.
    int got = app_buffer_get(ixo_tcp_payload{mesg, max_mesg_size});
    if (got < 0) return -1;
    std::printf("payload récupéré\n");
    return got;
}

// The view is cleared before the descriptor is tested, so a refused call leaves zeros and no stale
// values.
int ixo_tcp_view(int socket, ixo_tcp_socket_view* out) {
    *out = ixo_tcp_socket_view{};
    if (socket < 0 || socket >= IXO_MAX_SOCKETS) return -1;
    const enhanced_socket& e = entry(socket);
    out->state = e.socket.state.load();
    out->rto_us = e.rtt.rto_us;
    out->window = e.buffer;
    // Below level 5 the one-byte number is sign-widened: -1 shows as 4294967295, the form it has
    // in a PDU's fields.
    out->next_local = counted() ? e.msg_num_loc.load() : widen(e.NoSeqLoc.load());
    out->next_remote = counted() ? e.msg_num_dist.load() : widen(e.NoSeqDist.load());
    return 0;
}

protocol_state ixo_tcp_state(int socket) {
    // A descriptor out of range reads as IDLE, like a socket that is not bound yet.
    return socket >= 0 && socket < IXO_MAX_SOCKETS ? state_of(socket) : IDLE;
}
