// Protocol engine.
//
// passive side: listening -> process_received_PDU -> process_syn_pdu / process_fin_pdu
//               (each starts a resender, TESA) ; data -> ACK + app_buffer_put
// active side:  ixo_tcp_connect / ixo_tcp_send / ixo_tcp_close -> IP_send,
//               then wait_cycle (waiting thread TAA -> IP_recv) until their rule ends
#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "api/ixotcp_core.h"
#include "ixotcp_counters.h"
#include "ixotcp_engine.h"

// Microseconds, so one second. It is both the pause between two looks of a resender and the length
// of each wait_cycle, so it sets how fast either side re-sends and how long each acknowledged call
// takes.
int timeout = 1000000;
// The level decides which mechanisms run: above 1 data is acknowledged, above 2 the window of
// accepted losses is kept, above 3 a connection opens with a SYN, and exactly 5 numbers the
// messages with 32 bits.
int8_t version = 4;
int8_t debug = 1;

// Shared by the application's calls, the dispatcher and the resenders. The state and the sequence
// numbers are atomic; the addresses are plain, so they are written before the state that leads
// another thread to read them.
enhanced_socket tab_sockets[IXO_MAX_SOCKETS];
std::atomic<int> socket_desc{0};
// Guards the state change that ixo_tcp_accept waits for, together with end_accept_cond. Other
// state changes rely on the atomic alone.
pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t end_accept_cond = PTHREAD_COND_INITIALIZER;
pthread_t envoi_syn_ack_tid;
pthread_t envoi_fin_ack_tid;
const char* const protocol_states[8] = {"IDLE",        "CLOSED",  "SYN_SENT",  "SYN_RECEIVED",
                                        "ESTABLISHED", "CLOSING", "ACCEPTING", "WAITING"};

namespace {

std::atomic<int> resenders{0};
std::atomic<wait_cycle_observer> cycle_observer{nullptr};

const char RULE_42[] = "------------------------------------------";
const char RULE_34[] = "----------------------------------";

void trace_call(const char* name) { std::printf("[IXO-TCP] Appel de la fonction: %s\n", name); }

// %.*s with a size from outside: never a negative precision, never a null text.
void print_text_field(const char* format, const char* text, int size) {
    if (text == nullptr || size < 0) size = 0;
    std::printf(format, size, text != nullptr ? text : "");
}

// Sign-widened, as the one-byte sequence numbers enter the 32-bit fields.
uint32_t widen(int8_t v) { return static_cast<uint32_t>(static_cast<int32_t>(v)); }

// Level 5 counts messages with 32-bit numbers in place of the one-bit ones. Only
// 5 itself: larger values have always acted as level 4, and still do.
bool counted() { return version == 5; }

void sleep_whole(int usec) {
    // Zero or a negative length returns at once, which also keeps a negative value out of the
    // timespec, where nanosleep would refuse it.
    if (usec <= 0) return;
    timespec left{usec / 1000000, static_cast<long>(usec % 1000000) * 1000};
    // On an interruption nanosleep writes the time still to run into left, so the loop goes on
    // from there instead of starting the whole length again. Any other failure ends the sleep.
    while (nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
}

enhanced_socket& entry(int socket) { return tab_sockets[socket]; }

protocol_state state_of(int socket) { return entry(socket).socket.state.load(); }

// Wakes nobody. A change that ixo_tcp_accept waits for must be made under mutex and followed by a
// broadcast, as establish does.
void set_state(int socket, protocol_state s) { entry(socket).socket.state.store(s); }

// A PDU from the socket's own port to its peer's, with no payload.
ixo_tcp_pdu control_pdu(int socket, uint32_t seq_num, uint32_t ack_num, uint8_t syn, uint8_t ack, uint8_t fin) {
    // Both ports come from the table entry, so dist_addr must be stored before a PDU is built;
    // process_syn_pdu and ixo_tcp_connect do so first.
    ixo_tcp_pdu pdu{};
    const enhanced_socket& e = entry(socket);
    set_ixo_tcp_pdu(&pdu, e.socket.addr.port, e.dist_addr.port, seq_num, ack_num, syn, ack, fin, nullptr, 0);
    return pdu;
}

// ---- passive-side replies and their resenders (TESA) ----

struct reply_kind {
    const char* handler_name;
    protocol_state keep;  // the state the handler sets; the resender re-sends while it lasts
    protocol_state end;   // the state that shows the peer got the reply
    uint8_t syn, fin;     // the reply's flags; its ack flag is always set
    const char* built_title;
    const char* sent_title;
    const char* start_line;
    const char* resent_title;
    const char* resent_line;
    // pthread_create passes a single pointer, which the arg_thread takes up, so each kind has its
    // own entry point that calls resend_loop with that kind.
    void* (*body)(void*);
    // Where pthread_create writes the thread's id. One variable serves all the resenders of a
    // kind, so it holds the latest one only; they are detached and nothing joins them through it.
    pthread_t* tid;
};

// For the opening: process_syn_pdu puts the socket in SYN_RECEIVED, and the resender repeats the
// SYN-ACK until establish makes it ESTABLISHED.
const reply_kind syn_reply = {
    .handler_name = "process_syn_pdu",
    .keep = SYN_RECEIVED,
    .end = ESTABLISHED,
    .syn = 1,
    .fin = 0,
    .built_title = "Construction du Pdu SYN ACK : \n",
    .sent_title = "Envoi du PDU SYN ACK à l'adresse:",
    .start_line = "début du TESA : thread d'envoi de SYN ACK'\n",
    .resent_title = "renvoi du pdu syn ack",
    .resent_line = "TESA: je renvoie le Syn ack\n",
    .body = envoi_syn_ack,
    .tid = &envoi_syn_ack_tid,
};

// For the release: process_fin_pdu puts the socket in CLOSING, and the resender repeats the
// FIN-ACK until the peer's last ACK makes it CLOSED.
const reply_kind fin_reply = {
    .handler_name = "process_fin_pdu",
    .keep = CLOSING,
    .end = CLOSED,
    .syn = 0,
    .fin = 1,
    .built_title = "Construction du Pdu FIN ACK : \n",
    .sent_title = "Envoi du PDU FIN ACK à l'adresse:",
    .start_line = "début du TESA : thread d'envoi de FIN ACK'\n",
    .resent_title = "renvoi du pdu fin ack",
    .resent_line = "TESA: je renvoie le FIN ack\n",
    .body = envoi_fin_ack,
    .tid = &envoi_fin_ack_tid,
};

// The record is on the heap because the thread outlives this call. resend_loop owns it from a
// successful pthread_create on; if the creation fails it is freed here.
void start_resender(const reply_kind& k, int ixo_sock, ixo_tcp_pdu reply) {
    auto* arg = static_cast<arg_thread*>(std::malloc(sizeof(arg_thread)));
    // The reply has already left once by now, so without memory it is merely not repeated.
    if (arg == nullptr) return;
    arg->recpt = -1;
    arg->socket = ixo_sock;
    arg->pdu_r = reply;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Counted before the thread exists: a resender that ended at once would otherwise take the
    // count below zero before it was added.
    resenders.fetch_add(1);
    if (pthread_create(k.tid, &attr, k.body, arg) != 0) {
        resenders.fetch_sub(1);
        std::free(arg);
    }
    pthread_attr_destroy(&attr);
}

// The reply carries the connection's numbers as they are now, never the received PDU's.
void send_reply(const reply_kind& k, ixo_tcp_sock_addr addr, int ixo_sock) {
    const enhanced_socket& e = entry(ixo_sock);
    bool numbers = counted() && k.fin == 1;  // a SYN-ACK is the same at level 5 as at level 4
    // In a SYN-ACK the first number is 0 and the second is the low byte of the SYN's, both just
    // stored by process_syn_pdu. widen keeps the sign: a stored -1 enters the field as 0xFFFFFFFF.
    ixo_tcp_pdu reply = control_pdu(ixo_sock, numbers ? e.msg_num_loc.load() : widen(e.NoSeqLoc.load()),
                                    numbers ? e.msg_num_dist.load() : widen(e.NoSeqDist.load()), k.syn, 1, k.fin);
    display_ixo_tcp_pdu(reply, k.built_title);
    display_ixo_tcp_sock_addr(entry(ixo_sock).dist_addr, k.sent_title);
    IP_send(reply, addr);
    // The resender gets the very PDU sent above, so each repeat carries the same numbers even if
    // the entry's have changed since.
    start_resender(k, ixo_sock, reply);
}

void* resend_loop(arg_thread* arg, const reply_kind& k) {
    if (debug) std::printf("%s", k.start_line);
    for (;;) {
        // The state is looked at before the first sleep, so a second copy follows the first at
        // once unless the answer is already in. In a state that is neither keep nor end, the loop
        // sends nothing and does not finish: it sleeps and looks again.
        protocol_state s = state_of(arg->socket);
        if (s == k.keep) {
            ixo_tcp_sock_addr to = entry(arg->socket).dist_addr;
            display_ixo_tcp_pdu(arg->pdu_r, k.resent_title);
            display_ixo_tcp_sock_addr(to, "a l'adresse");
            IP_send(arg->pdu_r, to);
            count_event(C_REPLIES_RESENT);
            if (debug) std::printf("%s", k.resent_line);
        } else if (s == k.end) {
            std::printf("!Destruction du TESA!");
            std::fflush(stdout);  // no newline: a line-buffered trace would hold it back
            break;
        }
        sleep_whole(timeout);
    }
    // Freed before the count drops, so when resenders_alive gives 0 no resender still holds a
    // record.
    std::free(arg);
    resenders.fetch_sub(1);
    return nullptr;
}

// ---- dispatch ----

const enhanced_socket blank_socket{};

// An entry still IDLE was never bound, so its port is 0: its address is not read
// while the application may be binding it.
int find_socket(uint16_t port) {
    int n = socket_desc.load();
    for (int i = 0; i < n && i < IXO_MAX_SOCKETS; i++) {
        const ixo_tcp_sock& s = tab_sockets[i].socket;
        uint16_t own = s.state.load() == IDLE ? 0 : s.addr.port;
        // The lowest descriptor wins when several entries have the same port.
        if (own == port) return i;
    }
    return -1;
}

void deliver(ixo_tcp_payload payload) {
    count_event(C_DATA_DELIVERED);
    app_buffer_put(payload);
}

// gap: at level 5, the messages between the one expected and this one, which the
// sender gave up and which never arrived.
void acknowledge_data(int i, ixo_tcp_pdu pdu, ixo_tcp_sock_addr addr, bool duplicate, uint32_t gap) {
    // The ACK names the PDU it answers, not the next one expected: message 7 is answered with
    // ack_num 7, which ixo_tcp_send compares with the number it is waiting on.
    ixo_tcp_pdu ack = control_pdu(i, IXO_UNUSED_NUM, pdu.header.seq_num, 0, 1, 0);
    // The message was delivered before, so its first ACK was lost or late. It is acknowledged
    // again, or the sender would go on re-sending, but it is not delivered twice and the expected
    // number stays as it is.
    if (duplicate) {
        count_event(C_DATA_DUPLICATES);
        std::printf("PDU data recu (Doublon)\n");
        display_ixo_tcp_pdu(ack, "recreation du pdu ACK:");
        display_ixo_tcp_sock_addr(addr, "renvoi du pdu ACK vers l'adresse :");
        IP_send(ack, addr);
        return;
    }
    std::printf("PDU data recu \n");
    if (gap > 0) {
        count_event(C_DATA_GAPS, gap);
        std::printf("Trou dans la séquence : %u message(s) abandonné(s) par l'émetteur\n", gap);
    }
    display_ixo_tcp_pdu(ack, "creation du pdu ACK:");
    display_ixo_tcp_sock_addr(addr, "envoi du pdu ACK vers l'adresse :");
    IP_send(ack, addr);
    enhanced_socket& e = entry(i);
    // At level 5 the expected number jumps past a gap: after message 8 it is 9, whether or not 5
    // to 7 ever came. Below, it flips between 0 and 1.
    if (counted())
        e.msg_num_dist.store(pdu.header.seq_num + 1);
    else
        e.NoSeqDist.store(static_cast<int8_t>((e.NoSeqDist.load() + 1) % 2));
    deliver(pdu.payload);
}

void establish(int i) {
    std::printf("PDU ACK recu \n");
    // The state changes under the mutex because ixo_tcp_accept tests it under the same one:
    // without it, the broadcast could fall between that test and the wait, and be missed.
    if (pthread_mutex_lock(&mutex) != 0) error("erreur lock mutex", __LINE__);
    set_state(i, ESTABLISHED);
    // One condition serves all sockets, so every waiter is woken and tests its own socket. A
    // single signal might wake only an accept on another socket.
    pthread_cond_broadcast(&end_accept_cond);
    if (pthread_mutex_unlock(&mutex) != 0) error("erreur unlock mutex", __LINE__);
}

void reject(const enhanced_socket& e) {
    // Nothing is sent back and the state stays as it is: a rejected PDU leaves only a count and a
    // trace.
    count_event(C_PDUS_REJECTED);
    std::printf("PDU inattendu reçu, PDU rejeté\n");
    display_enhanced_socket(e, "l'état du socket");
}

// ---- active side ----

// A copy to print from: the reception thread may change the entry meanwhile.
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

void init_waiting_record(arg_thread* rec) {
    *rec = arg_thread{};
    // In recpt, -1 means that no PDU has been received; wait_cycle returns its answer from that
    // value.
    rec->recpt = -1;
    rec->socket = -1;
}

}  // namespace

// ---- diagnostic blocks ----

void display_ixo_tcp_pdu(ixo_tcp_pdu pdu, const char* prefix) {
    if (!debug) return;
    const ixo_tcp_header& h = pdu.header;
    std::printf("%s\n%s\n", RULE_42, prefix);
    std::printf("ACK Flag: %d\n", h.ack);
    std::printf("FIN Flag: %d\n", h.fin);
    std::printf("SYN Flag: %d\n", h.syn);
    std::printf("Source Port: %hu\n", h.source_port);
    std::printf("Destination Port: %hu\n", h.dest_port);
    std::printf("Sequence Number: %u\n", h.seq_num);
    std::printf("Acknowledgment Number: %u\n", h.ack_num);
    std::printf("Payload Size: %d\n", pdu.payload.size);
    // The size is the precision of the conversion because the payload is bytes with no terminating
    // zero guaranteed; an empty or null payload takes the other branch.
    if (pdu.payload.size > 0 && pdu.payload.data != nullptr)
        std::printf("Payload Data: %.*s\n", pdu.payload.size, pdu.payload.data);
    else
        std::printf("Payload Data is NULL\n");
    std::printf("%s\n", RULE_34);
}

void display_enhanced_socket(const enhanced_socket& sock, const char* prefix) {
    if (!debug) return;
    protocol_state s = sock.socket.state.load();
    std::printf("%s\n%s\n", RULE_34, prefix);
    std::printf("Socket File Descriptor: %d\n", sock.socket.fd);
    std::printf("Socket Protocol State: %s\n", s >= IDLE && s <= WAITING ? protocol_states[s] : "");
    print_text_field("Socket Address IP: %.*s\n", sock.socket.addr.ip_addr, sock.socket.addr.ip_addr_size);
    std::printf("Socket Address Port: %hu\n", sock.socket.addr.port);
    print_text_field("Remote Address IP: %.*s\n", sock.dist_addr.ip_addr, sock.dist_addr.ip_addr_size);
    std::printf("Remote Address Port: %hu\n", sock.dist_addr.port);
    if (counted()) {
        std::printf("Local Sequence Number: %u\n", sock.msg_num_loc.load());
        std::printf("Remote Sequence Number: %u\n", sock.msg_num_dist.load());
    } else {
        std::printf("Local Sequence Number: %d\n", sock.NoSeqLoc.load());
        std::printf("Remote Sequence Number: %d\n", sock.NoSeqDist.load());
    }
    if (version > 2) {
        std::printf("Buffer: --------------- \n");
        // Printed in slot order, not in order of age: the newest value is at last_index, and the
        // oldest is in the slot after it, wrapping at the end.
        for (int v : sock.buffer.table) std::printf(" %d ;", v);
        std::printf("\n-----------------\n");
    }
    std::printf("\n%s\n", RULE_34);
}

void display_ixo_tcp_sock_addr(ixo_tcp_sock_addr addr, const char* prefix) {
    // This rule prints whatever debug is; the rest of the block needs debug.
    std::printf("%s\n", RULE_34);
    if (!debug) return;
    std::printf("%s\n", prefix);
    print_text_field("IP Address: %.*s\n", addr.ip_addr, addr.ip_addr_size);
    std::printf("Port: %hu\n", addr.port);
    std::printf("%s\n", RULE_34);
}

// ---- socket table and internal routines ----

int valid_socket(int socket) {
    // The range is tested before the entry is indexed. An fd of -1 is what ixo_tcp_close leaves,
    // so a closed descriptor fails here even though it is below socket_desc.
    return socket >= 0 && socket < socket_desc.load() && socket < IXO_MAX_SOCKETS && entry(socket).socket.fd != -1;
}

int bound_socket(int socket) {
    if (socket < 0 || socket >= IXO_MAX_SOCKETS) return 0;
    protocol_state s = state_of(socket);
    // Decided by the state alone, without looking at fd or socket_desc: an established or
    // accepting socket counts as bound, one being released no longer does.
    return s != IDLE && s != CLOSED && s != CLOSING;
}

int same_addr(const ixo_tcp_sock_addr* addr1, const ixo_tcp_sock_addr* addr2) {
    // Port and length first, so the loop never reads past the shorter address. Two addresses of
    // length 0 with the same port are equal.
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
    // Only the pointer is kept. ixo_tcp_send relies on the caller's buffer staying unchanged until
    // it returns, since each re-send reads it again.
    pdu->payload.data = data;
    pdu->payload.size = size;
}

void error(const char* message, int line) {
    std::printf("%s at line %d\n", message, line);
    // Ends the whole process, so callers such as establish carry on after a failed lock test
    // without a path of their own.
    std::exit(1);
}

int resenders_alive() { return resenders.load(); }

int ixo_tcp_socket(start_mode sm) {
    trace_call("ixo_tcp_socket");
    int d = socket_desc.load();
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
    // An address can be given once: after the first bind the state has left IDLE and a second call
    // gets -1.
    if (!valid_socket(socket) || state_of(socket) != IDLE) return -1;
    // Stored before the state changes, since find_socket starts to read the port as soon as the
    // entry is no longer IDLE.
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
    // The socket plays no part in the choice of the message: all sockets draw on the one buffer
    // that deliver fills.
    int got = app_buffer_get(ixo_tcp_payload{mesg, max_mesg_size});
    if (got < 0) return -1;
    std::printf("payload récupéré\n");
    return got;
}

// ---- passive side ----

void process_syn_pdu(ixo_tcp_pdu pdu, ixo_tcp_sock_addr addr, int ixo_sock) {
    trace_call(syn_reply.handler_name);
    enhanced_socket& e = entry(ixo_sock);
    // The fields first: whoever sees the new state finds them in place.
    e.dist_addr = addr;
    // Taken as the next number expected, with nothing added: ixo_tcp_connect numbers its SYN 0 and
    // its first message is 0 as well.
    e.NoSeqDist.store(static_cast<int8_t>(pdu.header.seq_num & 0xFF));
    e.NoSeqLoc.store(0);
    if (counted()) {
        // At level 5 both counts start at 0 whatever number the SYN carried, as the other side's
        // count does in ixo_tcp_connect.
        e.msg_num_dist.store(0);
        e.msg_num_loc.store(0);
    }
    // Set before send_reply because the resender compares the state with keep as soon as it runs.
    set_state(ixo_sock, syn_reply.keep);
    send_reply(syn_reply, addr, ixo_sock);
}

void process_fin_pdu(ixo_tcp_pdu pdu, ixo_tcp_sock_addr addr, int ixo_sock) {
    (void)pdu;  // the FIN itself is not read
    trace_call(fin_reply.handler_name);
    set_state(ixo_sock, fin_reply.keep);
    send_reply(fin_reply, addr, ixo_sock);
}

void* envoi_syn_ack(void* arg) { return resend_loop(static_cast<arg_thread*>(arg), syn_reply); }

void* envoi_fin_ack(void* arg) { return resend_loop(static_cast<arg_thread*>(arg), fin_reply); }

void process_received_PDU(ixo_tcp_pdu pdu, ixo_tcp_sock_addr addr) {
    const ixo_tcp_header& h = pdu.header;
    display_ixo_tcp_pdu(pdu, "pdu reçu");
    int i = find_socket(h.dest_port);
    if (i < 0 && debug) std::printf("socket non trouvé\n");
    // At level 1 there is neither state nor acknowledgement: the payload goes to the application
    // even when no socket has that port.
    if (version <= 1) {
        deliver(pdu.payload);
        return;
    }
    const enhanced_socket& e = i >= 0 ? tab_sockets[i] : blank_socket;
    // The handlers below only run for states an unknown port (a blank IDLE entry) never has.
    protocol_state s = e.socket.state.load();
    // A SYN opens a connection only while ixo_tcp_accept is waiting. Once in SYN_RECEIVED, a
    // repeated SYN is only traced, because the resender already repeats the SYN-ACK.
    if (h.syn == 1 && s == ACCEPTING)
        process_syn_pdu(pdu, addr, i);
    else if (h.syn == 1 && s == SYN_RECEIVED)
        std::printf("Doublon PDU SYN recu\n");

    // Read again because process_syn_pdu may just have changed it; the tests below judge the PDU
    // by the new state.
    s = e.socket.state.load();
    // Only the first FIN starts a release. Later copies find CLOSING and are only traced, which
    // keeps a single FIN-ACK resender per release.
    if (h.fin == 1 && s == ESTABLISHED) {
        process_fin_pdu(pdu, addr, i);
    } else if (h.fin == 1 && s == CLOSING) {
        std::printf("Doublon PDU FIN recu\n");
    } else if (h.ack == 1 && s == SYN_RECEIVED) {
        establish(i);
    } else if (h.ack == 1 && h.fin == 0 && s == CLOSING) {
        // The peer's last ACK: the release is complete and the FIN-ACK resender may end.
        std::printf("PDU ACK recu \n");
        set_state(i, CLOSED);
    } else if (h.ack == 0 && s == ESTABLISHED && counted()) {
        // Up to 2^31 - 1 ahead is a new message; anything else was seen already.
        uint32_t ahead = h.seq_num - e.msg_num_dist.load();
        bool fresh = ahead < 0x80000000u;
        acknowledge_data(i, pdu, addr, !fresh, fresh ? ahead : 0);
    } else if (h.ack == 0 && s == ESTABLISHED) {
        // With a one-bit number, anything but the expected value is a duplicate: if 1 is expected,
        // a 0 is the previous message again. widen brings the stored byte to the field's 32 bits
        // for the comparison.
        acknowledge_data(i, pdu, addr, h.seq_num != widen(e.NoSeqDist.load()), 0);
    } else {
        reject(e);
    }
}

int ixo_tcp_accept(int socket, ixo_tcp_sock_addr* addr) {
    (void)addr;  // neither read nor filled
    trace_call("ixo_tcp_accept");
    if (!valid_socket(socket)) return -1;
    enhanced_socket& e = entry(socket);
    enhanced_socket before{};
    snapshot(e, &before);  // taken while no SYN can be handled yet
    before.socket.state.store(ACCEPTING);
    set_state(socket, ACCEPTING);
    // Printed from the copy: from ACCEPTING on, a SYN may be handled and change the entry while it
    // is being printed.
    display_enhanced_socket(before, "état du socket en attendant l'établissement de connection");
    // Up to level 3 there is no handshake, so accept establishes the socket itself, with 0 as the
    // first number expected, and the wait below ends at its first test.
    if (version <= 3) {
        e.NoSeqDist.store(0);
        e.NoSeqLoc.store(0);
        set_state(socket, ESTABLISHED);
    }
    // The state is tested in a loop because a wait may wake without cause, and because establish
    // wakes the accepts of all sockets.
    if (pthread_mutex_lock(&mutex) != 0) error("erreur lock mutex", __LINE__);
    while (state_of(socket) != ESTABLISHED) pthread_cond_wait(&end_accept_cond, &mutex);
    if (pthread_mutex_unlock(&mutex) != 0) error("erreur unlock mutex", __LINE__);
    display_enhanced_socket(e, "État du socket aprés la connection :");
    std::printf("Connexion établie\n");
    return 0;
}

// ---- wait cycle (TAA) ----

void* attente_ack(void* arg) {
    auto* rec = static_cast<arg_thread*>(arg);
    if (debug) std::printf("début du TAA: thread d'attente de ACK'\n");
    // Blocks until a PDU arrives or wait_cycle cancels the thread. No buffer is given for a
    // payload: the callers decide on the header alone.
    rec->recpt = IP_recv(&rec->pdu_r, nullptr, 0);
    std::printf("TAA: reception effectuee, autodestruction entamee\n");
    return nullptr;
}

int wait_cycle(arg_thread* rec) {
    uint64_t start = get_monotonic_usec();
    // The callers use the same record for each cycle, so an earlier PDU would otherwise count as
    // received again.
    rec->recpt = -1;
    pthread_t th;
    // If the thread cannot start, the cycle still lasts its whole length and returns 0, which the
    // callers treat as silence: they re-send and try again.
    bool started = pthread_create(&th, nullptr, attente_ack, rec) == 0;
    sleep_whole(timeout);  // always whole: an early reply is looked at only afterwards
    if (started) {
        // The join must come before recpt is read and before returning: the thread writes into
        // rec, which is on the caller's stack. Cancelling a thread that has already finished but
        // is not yet joined does no harm.
        pthread_cancel(th);
        pthread_join(th, nullptr);
    }
    wait_cycle_observer fn = cycle_observer.load();
    if (fn != nullptr) fn(start, get_monotonic_usec(), rec->recpt != -1);
    return rec->recpt != -1;
}

void set_wait_cycle_observer(wait_cycle_observer fn) { cycle_observer.store(fn); }

// ---- active side ----

int ixo_tcp_connect(int socket, ixo_tcp_sock_addr addr) {
    if (socket < 0 || socket >= IXO_MAX_SOCKETS) return -1;
    enhanced_socket& e = entry(socket);
    e.dist_addr = addr;
    e.NoSeqLoc.store(0);
    if (counted()) e.msg_num_loc.store(0);
    // A fresh window, so accept_loss judges this connection by its own messages only.
    if (version > 2) e.buffer = circularBuffer{};
    if (version <= 3) {
        // Up to level 3 nothing is sent: storing the peer's address is the whole connection.
        set_state(socket, ESTABLISHED);
        display_enhanced_socket(e, "État du socket aprés l'établissement de la connection :");
        return 0;
    }
    set_state(socket, SYN_SENT);
    ixo_tcp_pdu held = control_pdu(socket, widen(e.NoSeqLoc.load()), IXO_UNUSED_NUM, 1, 0, 0);
    display_ixo_tcp_pdu(held, "creation du pdu SYN:");
    display_ixo_tcp_sock_addr(addr, "envoi du pdu SYN vers l'adresse :");
    IP_send(held, addr);

    arg_thread rec;
    init_waiting_record(&rec);
    for (;;) {
        // Silence has two meanings here. Before the SYN-ACK it calls for the SYN again. Once
        // ESTABLISHED it shows that the peer got our ACK, since its resender would otherwise have
        // repeated the SYN-ACK, so the call ends. A successful connect therefore lasts at least
        // two cycles.
        if (!wait_cycle(&rec)) {
            if (state_of(socket) == ESTABLISHED) break;
            count_event(C_SYN_RESENT);
            IP_send(held, e.dist_addr);
            std::printf("SYN ACK pas encore reçu, envoi d'un doublon du SYN\n");
            continue;
        }
        const ixo_tcp_header& h = rec.pdu_r.header;
        display_ixo_tcp_pdu(rec.pdu_r, "pdu reçu :");
        // A PDU that is not a SYN-ACK is only counted; the SYN goes again only after a cycle with
        // no PDU at all.
        if (h.ack != 1 || h.syn != 1) {
            count_event(C_PDUS_WRONG);
            continue;
        }
        e.NoSeqDist.store(static_cast<int8_t>(h.seq_num & 0xFF));
        held = control_pdu(socket, IXO_UNUSED_NUM, h.seq_num, 0, 1, 0);
        display_ixo_tcp_pdu(held, "creation du pdu ACK:");
        display_ixo_tcp_sock_addr(addr, "envoi du pdu ACK vers l'adresse :");
        IP_send(held, addr);
        // The loop goes on for at least one more cycle: if this ACK is lost, the repeated SYN-ACK
        // comes through here and is acknowledged again.
        set_state(socket, ESTABLISHED);
    }
    display_enhanced_socket(e, "État du socket aprés l'établissement de la connection :");
    std::printf("Connexion établie\n");
    return 0;
}

void addValueCircularBuff(circularBuffer* buffer, int8_t Value) {
    int next = buffer->last_index + 1;
    // After the last slot the writing goes back to 0, over the oldest value. The lower bound also
    // brings a last_index below -1 back into the table.
    if (next < 0 || next >= IXO_WINDOW) next = 0;
    buffer->table[next] = Value;
    buffer->last_index = static_cast<int8_t>(next);
}

int accept_loss(int socket) {
    int sum = 0;
    for (int8_t v : entry(socket).buffer.table) sum += v;
    // The window holds 1 for a message acknowledged and 0 for a loss accepted, so the sum is the
    // number of recent successes. Nine allow a loss, eight do not; a window still at zero allows
    // none until nine messages have been acknowledged.
    return sum > 8;
}

int ixo_tcp_send(int ixo_sock, char* mesg, int mesg_size) {
    // Such a PDU could never leave in one datagram and would be re-sent for ever.
    if (ixo_sock < 0 || ixo_sock >= IXO_MAX_SOCKETS) return -1;
    if (mesg_size < 0 || mesg_size > IXO_MAX_DATAGRAM - IXO_HEADER_SIZE) return -1;
    enhanced_socket& e = entry(ixo_sock);
    if (state_of(ixo_sock) != ESTABLISHED) {
        std::printf("le client n’est pas connecté \n");
        return -1;
    }
    ixo_tcp_pdu pdu{};
    // Read once for the whole call: every re-sent copy carries the same number, which is how the
    // receiver knows a duplicate.
    uint32_t number = counted() ? e.msg_num_loc.load() : widen(e.NoSeqLoc.load());
    set_ixo_tcp_pdu(&pdu, e.socket.addr.port, e.dist_addr.port, number, IXO_UNUSED_NUM, 0, 0, 0, mesg, mesg_size);
    display_ixo_tcp_pdu(pdu, "creation du pdu data:");
    display_ixo_tcp_sock_addr(e.dist_addr, "envoi du pdu data vers l'adresse :");
    display_enhanced_socket(e, "etat du socket");
    count_event(C_DATA_SENT);
    int sent_size = IP_send(pdu, e.dist_addr);
    std::printf("Packet envoye\n");
    // At level 1 nothing will be acknowledged, so the call ends here and the number does not move.
    if (version <= 1) return sent_size;

    // While the message is in flight the state is not ESTABLISHED, so another ixo_tcp_send or
    // ixo_tcp_close on this socket is turned away.
    set_state(ixo_sock, WAITING);
    arg_thread rec;
    init_waiting_record(&rec);
    for (;;) {
        if (!wait_cycle(&rec)) {
            if (version > 2) {
                if (accept_loss(ixo_sock)) {
                    count_event(C_LOSSES_ACCEPTED);
                    // At the other levels that accept losses the number stays, because a receiver
                    // that never got this message still expects it, and the next message takes it.
                    if (counted()) e.msg_num_loc.store(number + 1);  // the receiver learns of it from the gap
                    // Each accepted loss makes the next one harder: if the 0 overwrites a 1 and
                    // the sum was 9, it falls to 8 and the next loss is refused.
                    addValueCircularBuff(&e.buffer, 0);
                    std::printf("Perte acceptée\n");
                    set_state(ixo_sock, ESTABLISHED);
                    // The caller gets the same value as for an acknowledged message, so the return
                    // does not tell a loss from a success.
                    return sent_size;
                }
                count_event(C_LOSSES_REFUSED);
                std::printf("Perte non acceptée\n");
            }
            count_event(C_DATA_RESENT);
            sent_size = IP_send(pdu, e.dist_addr);
            std::printf("Pas de pdu recu, envoi d'un doublon\n");
            continue;
        }
        const ixo_tcp_header& h = rec.pdu_r.header;
        display_ixo_tcp_pdu(rec.pdu_r, "pdu reçu :");
        // At level 5 a SYN-ACK (its ack_num is 0) is never the ACK of message 0.
        bool right = counted() ? h.ack == 1 && h.syn == 0 && h.ack_num == number
                               : h.ack == 1 && h.ack_num == widen(e.NoSeqLoc.load());
        if (right) {
            count_event(C_ACKS_RIGHT);
            std::printf("le bon Ack a été reçu\n");
            set_state(ixo_sock, ESTABLISHED);
            if (counted())
                e.msg_num_loc.store(number + 1);
            else
                e.NoSeqLoc.store(static_cast<int8_t>((e.NoSeqLoc.load() + 1) % 2));
            display_enhanced_socket(e, "État du socket aprés la reception du ack");
            // Recorded once per message, however many times it was re-sent: a refused loss leaves
            // no trace in the window.
            if (version > 2) addValueCircularBuff(&e.buffer, 1);
            return sent_size;
        }
        // The peer repeats its SYN-ACK, so it never got the handshake's ACK and, still in
        // SYN_RECEIVED, rejects data. The ACK is sent again; the message itself goes again after a
        // silent cycle.
        if (h.ack == 1 && h.syn == 1) {
            count_event(C_PDUS_WRONG);
            std::printf("PDU SYN ACK recu a nouveau (Doublon) \n");
            ixo_tcp_pdu pdu_d = control_pdu(ixo_sock, IXO_UNUSED_NUM, h.seq_num, 0, 1, 0);
            display_ixo_tcp_pdu(pdu_d, "creation du pdu ACK:");
            display_ixo_tcp_sock_addr(e.dist_addr, "envoi du pdu ACK vers l'adresse :");
            IP_send(pdu_d, e.dist_addr);
            continue;
        }
        // For example the late ACK of message 7 while 8 is awaited. It neither ends the wait nor
        // causes a re-send.
        count_event(C_PDUS_WRONG);
        std::printf("mauvais pdu reçu\n");
    }
}

int ixo_tcp_close(int socket) {
    std::printf("[IXO-TCP] Appel de la fonction :  %s\n", "ixo_tcp_close");
    // Only an ESTABLISHED socket can be closed, so not while a message is in flight; a second
    // close fails on the fd set to -1 below.
    if (!valid_socket(socket) || state_of(socket) != ESTABLISHED) return -1;
    enhanced_socket& e = entry(socket);
    set_state(socket, CLOSING);
    // At level 5 the FIN carries the counted number; nothing reads it on either side.
    ixo_tcp_pdu fin =
        control_pdu(socket, counted() ? e.msg_num_loc.load() : widen(e.NoSeqLoc.load()), IXO_UNUSED_NUM, 0, 0, 1);
    display_ixo_tcp_pdu(fin, "creation du pdu FIN:");
    display_ixo_tcp_sock_addr(e.dist_addr, "envoi du pdu FIN vers l'adresse :");
    IP_send(fin, e.dist_addr);

    // At level 1 the peer acknowledges nothing, a FIN included: waiting would never end.
    if (version <= 1) set_state(socket, CLOSED);
    arg_thread rec;
    init_waiting_record(&rec);
    while (version > 1) {
        // As in ixo_tcp_connect, silence after our ACK means that the peer stopped repeating its
        // FIN-ACK and the release is over; before it, the FIN goes again.
        if (!wait_cycle(&rec)) {
            if (state_of(socket) == CLOSED) break;
            count_event(C_FIN_RESENT);
            IP_send(fin, e.dist_addr);
            std::printf("ACK pas encore reçu, envoi d'un doublon du FIN\n");
            continue;
        }
        const ixo_tcp_header& h = rec.pdu_r.header;
        display_ixo_tcp_pdu(rec.pdu_r, "pdu reçu :");
        // A late ACK of data has fin 0 and must not pass for the answer to the FIN.
        if (h.ack != 1 || h.fin != 1) {
            count_event(C_PDUS_WRONG);
            continue;
        }
        ixo_tcp_pdu ack = control_pdu(socket, IXO_UNUSED_NUM, h.seq_num, 0, 1, 0);
        display_ixo_tcp_pdu(ack, "creation du pdu ACK:");
        display_ixo_tcp_sock_addr(e.dist_addr, "envoi du pdu ACK vers l'adresse :");
        IP_send(ack, e.dist_addr);
        // Not yet the end: a FIN-ACK repeated in the next cycle is acknowledged again, and only a
        // silent cycle leaves the loop.
        set_state(socket, CLOSED);
    }
    display_enhanced_socket(e, "État du socket aprés la fermeture de la connexion :");
    std::printf("Connexion fermée\n");
    // Done last, after the block above has printed the descriptor. From here valid_socket refuses
    // it, and since socket_desc never goes down the entry is not used for a new socket.
    e.socket.fd = -1;
    return 0;
}
