// Active side: connect, send and close, each a loop over one wait for its
// peer's reply, and the outcome window of the partial-reliability rule.
//
// ixo_tcp_connect -> IP_send (SYN) -> wait_reply ... SYN-ACK -> IP_send (ACK)
//                    -> wait_reply until one passes empty (level 6: returns at once)
// ixo_tcp_send    -> IP_send (data) -> wait_reply ... right ACK -> addValueCircularBuff (1)
//                    nothing -> accept_loss ? addValueCircularBuff (0) : re-send
// ixo_tcp_close   -> IP_send (FIN) -> wait_reply ... FIN-ACK -> IP_send (ACK)
//                    -> wait_reply until one passes empty (level 6: returns at once)
// wait_reply      -> levels 2 to 5: wait_cycle, a waiting thread TAA (attente_ack ->
//                    IP_recv) while the caller sleeps one whole timeout
//                 -> level 6: deadline_wait, IP_recv_until on the caller's thread until
//                    the try's deadline, one RTO after its send (timer.cpp); a reply
//                    that is not the awaited one is handled and the wait goes on to
//                    the same deadline
// the observer sees every wait
// level 7: connect and close as level 6, around the window of sender.cpp
#include <pthread.h>

#include <cstdio>

#include "api/ixotcp_core.h"
#include "engine/shared.h"
#include "engine/window.h"
#include "ixotcp_counters.h"

namespace {

std::atomic<wait_cycle_observer> cycle_observer{nullptr};

void init_waiting_record(arg_thread* rec) {
    *rec = arg_thread{};
    rec->recpt = -1;
    rec->socket = -1;
}

}  // namespace

// ---- wait cycle (TAA) ----

void* attente_ack(void* arg) {
    auto* rec = static_cast<arg_thread*>(arg);
    if (debug) std::printf("début du TAA: thread d'attente de ACK'\n");
    rec->recpt = IP_recv(&rec->pdu_r, nullptr, 0);
    std::printf("TAA: reception effectuee, autodestruction entamee\n");
    return nullptr;
}

namespace {

// The waiting threads of the wait cycles in progress, one entry a cycle (a
// cycle that finds none free still joins its own), so that end_wait_cycles can
// join them. The lock is taken around a thread's start and its join, never while
// it waits, and end_wait_cycles keeps it.
struct waiting_entry {
    pthread_t th;
    bool live;
};
pthread_mutex_t waits_lock = PTHREAD_MUTEX_INITIALIZER;
waiting_entry waits[IXO_MAX_SOCKETS];

}  // namespace

int wait_cycle(arg_thread* rec) {
    uint64_t start = get_monotonic_usec();
    rec->recpt = -1;
    pthread_t th;
    int slot = -1;
    pthread_mutex_lock(&waits_lock);
    bool started = pthread_create(&th, nullptr, attente_ack, rec) == 0;
    for (int i = 0; started && slot < 0 && i < IXO_MAX_SOCKETS; i++) {
        if (waits[i].live) continue;
        waits[i] = waiting_entry{th, true};
        slot = i;
    }
    pthread_mutex_unlock(&waits_lock);
    sleep_whole(timeout);  // always whole: an early reply is looked at only afterwards
    pthread_mutex_lock(&waits_lock);
    if (started) {
        pthread_cancel(th);
        pthread_join(th, nullptr);
        if (slot >= 0) waits[slot].live = false;
    }
    pthread_mutex_unlock(&waits_lock);
    wait_cycle_observer fn = cycle_observer.load();
    if (fn != nullptr) fn(start, get_monotonic_usec(), rec->recpt != -1);
    return rec->recpt != -1;
}

int end_wait_cycles() {
    pthread_mutex_lock(&waits_lock);  // kept until the exit
    for (waiting_entry& w : waits) {
        if (!w.live) continue;
        pthread_cancel(w.th);
        pthread_join(w.th, nullptr);
        w.live = false;
    }
    return 0;
}

int deadline_wait(arg_thread* rec, uint64_t deadline_us) {
    uint64_t start = get_monotonic_usec();
    rec->recpt = IP_recv_until(&rec->pdu_r, nullptr, deadline_us);
    uint64_t end = get_monotonic_usec();
    // A receive that fails at once still waits its time: no re-send before the deadline.
    if (rec->recpt == -1 && end < deadline_us) {
        sleep_whole(static_cast<int>(deadline_us - end));
        end = get_monotonic_usec();
    }
    wait_cycle_observer fn = cycle_observer.load();
    if (fn != nullptr) fn(start, end, rec->recpt != -1);
    return rec->recpt != -1;
}

void set_wait_cycle_observer(wait_cycle_observer fn) { cycle_observer.store(fn); }

int ixo_tcp_wait_cycle(ixo_tcp_pdu* pdu) {
    arg_thread rec{};
    rec.pdu_r = *pdu;
    int got = wait_cycle(&rec);
    if (got) *pdu = rec.pdu_r;
    return got;
}

void set_rto(enhanced_socket& e, const rtt_state& s) {
    e.rtt = s;
    note_rto(s.rto_us);
}

// ---- level 6: one call's timer ----

namespace {

// A try is one send of the call's PDU and the wait for its reply, which ends one
// RTO after that send. Below level 6 a timer does nothing: the wait cycle rules.
struct reply_timer {
    int socket;
    uint64_t first_sent_us;  // the PDU's first send: where a sample starts
    uint64_t deadline_us;    // the current try's end
    uint64_t reply_us;       // when the last wait received a PDU
    int sends;               // of the call's PDU so far
};

// Just before the first send of the call's PDU.
reply_timer start_timer(int socket) {
    reply_timer t{socket, 0, 0, 0, 1};
    if (!adaptive()) return t;
    enhanced_socket& e = entry(socket);
    if (e.rtt.rto_us == 0) set_rto(e, rtt_start(static_cast<uint32_t>(timeout), rtt_settings()));
    t.first_sent_us = get_monotonic_usec();
    t.deadline_us = t.first_sent_us + e.rtt.rto_us;
    return t;
}

// Just before each re-send: the RTO doubles, up to the ceiling.
void restart_timer(reply_timer* t) {
    if (!adaptive()) return;
    enhanced_socket& e = entry(t->socket);
    set_rto(e, rtt_backoff(e.rtt, rtt_settings()));
    t->sends++;
    t->deadline_us = get_monotonic_usec() + e.rtt.rto_us;
}

// The awaited reply came: a sample only when the PDU left once (Karn), since a
// reply to a re-sent PDU may answer any of its copies.
void reply_came(const reply_timer& t) {
    if (!adaptive()) return;
    enhanced_socket& e = entry(t.socket);
    int64_t sample = -1;
    if (t.sends == 1) {
        sample = static_cast<int64_t>(t.reply_us - t.first_sent_us);
        set_rto(e, rtt_sample(e.rtt, static_cast<uint32_t>(sample), rtt_settings()));
        count_rtt_sample();
    }
    display_rtt(e.rtt, sample);
}

int wait_reply(arg_thread* rec, reply_timer* t) {
    if (!adaptive()) return wait_cycle(rec);
    int got = deadline_wait(rec, t->deadline_us);
    if (got) t->reply_us = get_monotonic_usec();
    return got;
}

}  // namespace

// ---- connect ----

int ixo_tcp_connect(int socket, ixo_tcp_sock_addr addr) {
    if (socket < 0 || socket >= IXO_MAX_SOCKETS) return -1;
    const char* why = "";
    if (windowed() && check_window_settings(current_window_settings(), &why) != 0) {
        refuse_window(why);
        return -1;
    }
    enhanced_socket& e = entry(socket);
    e.dist_addr = addr;
    e.NoSeqLoc.store(0);
    if (counted()) e.msg_num_loc.store(windowed() ? window_first_number() : 0);
    if (version > 2) e.buffer = circularBuffer{};
    if (adaptive()) set_rto(e, rtt_start(static_cast<uint32_t>(timeout), rtt_settings()));
    if (version <= 3) {
        set_state(socket, ESTABLISHED);
        display_enhanced_socket(e, "État du socket aprés l'établissement de la connection :");
        return 0;
    }
    set_state(socket, SYN_SENT);
    // Level 7's SYN carries the window in its ack_num, unused below.
    uint32_t syn_ack_num = windowed() ? encode_window_settings(current_window_settings()) : IXO_UNUSED_NUM;
    ixo_tcp_pdu held = control_pdu(socket, widen(e.NoSeqLoc.load()), syn_ack_num, 1, 0, 0);
    display_ixo_tcp_pdu(held, "creation du pdu SYN:");
    display_ixo_tcp_sock_addr(addr, "envoi du pdu SYN vers l'adresse :");
    reply_timer t = start_timer(socket);
    IP_send(held, addr);

    arg_thread rec;
    init_waiting_record(&rec);
    for (;;) {
        if (!wait_reply(&rec, &t)) {
            if (state_of(socket) == ESTABLISHED) break;
            count_event(C_SYN_RESENT);
            restart_timer(&t);
            IP_send(held, e.dist_addr);
            std::printf("SYN ACK pas encore reçu, envoi d'un doublon du SYN\n");
            continue;
        }
        const ixo_tcp_header& h = rec.pdu_r.header;
        display_ixo_tcp_pdu(rec.pdu_r, "pdu reçu :");
        if (h.ack != 1 || h.syn != 1) {
            count_event(C_PDUS_WRONG);
            continue;
        }
        if (state_of(socket) == SYN_SENT) reply_came(t);
        e.NoSeqDist.store(static_cast<int8_t>(h.seq_num & 0xFF));
        held = control_pdu(socket, IXO_UNUSED_NUM, h.seq_num, 0, 1, 0);
        display_ixo_tcp_pdu(held, "creation du pdu ACK:");
        display_ixo_tcp_sock_addr(addr, "envoi du pdu ACK vers l'adresse :");
        IP_send(held, addr);
        set_state(socket, ESTABLISHED);
        // Level 6 waits no quiet cycle: a SYN-ACK sent again is answered by the next send.
        if (adaptive()) break;
    }
    display_enhanced_socket(e, "État du socket aprés l'établissement de la connection :");
    std::printf("Connexion établie\n");
    return windowed() ? window_connected(socket) : 0;
}

// ---- send, with the outcome window ----

void addValueCircularBuff(circularBuffer* buffer, int8_t Value) {
    int next = buffer->last_index + 1;
    if (next < 0 || next >= IXO_WINDOW) next = 0;
    buffer->table[next] = Value;
    buffer->last_index = static_cast<int8_t>(next);
}

int accept_loss(int socket) {
    int acks = 0;
    for (int8_t v : entry(socket).buffer.table) acks += v;
    return give_up_allowed(acks);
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
    if (windowed()) return window_send(ixo_sock, mesg, mesg_size);
    ixo_tcp_pdu pdu{};
    uint32_t number = counted() ? e.msg_num_loc.load() : widen(e.NoSeqLoc.load());
    set_ixo_tcp_pdu(&pdu, e.socket.addr.port, e.dist_addr.port, number, IXO_UNUSED_NUM, 0, 0, 0, mesg, mesg_size);
    display_ixo_tcp_pdu(pdu, "creation du pdu data:");
    display_ixo_tcp_sock_addr(e.dist_addr, "envoi du pdu data vers l'adresse :");
    display_enhanced_socket(e, "etat du socket");
    count_event(C_DATA_SENT);
    reply_timer t = start_timer(ixo_sock);
    int sent_size = IP_send(pdu, e.dist_addr);
    std::printf("Packet envoye\n");
    if (version <= 1) return sent_size;

    set_state(ixo_sock, WAITING);
    arg_thread rec;
    init_waiting_record(&rec);
    for (;;) {
        if (!wait_reply(&rec, &t)) {
            if (version > 2) {
                if (accept_loss(ixo_sock)) {
                    count_event(C_LOSSES_ACCEPTED);
                    if (counted()) e.msg_num_loc.store(number + 1);  // the receiver learns of it from the gap
                    addValueCircularBuff(&e.buffer, 0);
                    std::printf("Perte acceptée\n");
                    notify_outcome(IXO_ENGINE_LOSS_ACCEPTED, ixo_sock, number);
                    set_state(ixo_sock, ESTABLISHED);
                    return sent_size;
                }
                count_event(C_LOSSES_REFUSED);
                std::printf("Perte non acceptée\n");
                notify_outcome(IXO_ENGINE_LOSS_REFUSED, ixo_sock, number);
            }
            count_event(C_DATA_RESENT);
            restart_timer(&t);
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
            if (version > 2) addValueCircularBuff(&e.buffer, 1);
            notify_outcome(IXO_ENGINE_ACKNOWLEDGED, ixo_sock, number);
            reply_came(t);
            return sent_size;
        }
        if (h.ack == 1 && h.syn == 1) {
            answer_syn_ack_again(ixo_sock, h);
            continue;
        }
        count_event(C_PDUS_WRONG);
        std::printf("mauvais pdu reçu\n");
    }
}

void answer_syn_ack_again(int socket, const ixo_tcp_header& h) {
    count_event(C_PDUS_WRONG);
    std::printf("PDU SYN ACK recu a nouveau (Doublon) \n");
    ixo_tcp_pdu pdu_d = control_pdu(socket, IXO_UNUSED_NUM, h.seq_num, 0, 1, 0);
    display_ixo_tcp_pdu(pdu_d, "creation du pdu ACK:");
    display_ixo_tcp_sock_addr(entry(socket).dist_addr, "envoi du pdu ACK vers l'adresse :");
    IP_send(pdu_d, entry(socket).dist_addr);
}

// ---- close ----

int ixo_tcp_close(int socket) {
    std::printf("[IXO-TCP] Appel de la fonction :  %s\n", "ixo_tcp_close");
    if (!valid_socket(socket) || state_of(socket) != ESTABLISHED) return -1;
    enhanced_socket& e = entry(socket);
    set_state(socket, CLOSING);
    // At level 5 the FIN carries the counted number; nothing reads it on either side.
    // Level 7's FIN carries the forward point, once every message is decided.
    uint32_t fin_ack_num = windowed() ? window_drain(socket) : IXO_UNUSED_NUM;
    uint32_t fin_seq = counted() ? e.msg_num_loc.load() : widen(e.NoSeqLoc.load());
    if (windowed()) fin_seq &= seq_mask(send_window_of(socket).set.bits);
    ixo_tcp_pdu fin = control_pdu(socket, fin_seq, fin_ack_num, 0, 0, 1);
    display_ixo_tcp_pdu(fin, "creation du pdu FIN:");
    display_ixo_tcp_sock_addr(e.dist_addr, "envoi du pdu FIN vers l'adresse :");
    reply_timer t = start_timer(socket);
    IP_send(fin, e.dist_addr);

    // At level 1 the peer acknowledges nothing, a FIN included: waiting would never end.
    if (version <= 1) set_state(socket, CLOSED);
    arg_thread rec;
    init_waiting_record(&rec);
    while (version > 1) {
        if (!wait_reply(&rec, &t)) {
            if (state_of(socket) == CLOSED) break;
            count_event(C_FIN_RESENT);
            restart_timer(&t);
            IP_send(fin, e.dist_addr);
            std::printf("ACK pas encore reçu, envoi d'un doublon du FIN\n");
            continue;
        }
        const ixo_tcp_header& h = rec.pdu_r.header;
        display_ixo_tcp_pdu(rec.pdu_r, "pdu reçu :");
        if (h.ack != 1 || h.fin != 1) {
            count_event(C_PDUS_WRONG);
            continue;
        }
        if (state_of(socket) == CLOSING) reply_came(t);
        ixo_tcp_pdu ack = control_pdu(socket, IXO_UNUSED_NUM, h.seq_num, 0, 1, 0);
        display_ixo_tcp_pdu(ack, "creation du pdu ACK:");
        display_ixo_tcp_sock_addr(e.dist_addr, "envoi du pdu ACK vers l'adresse :");
        IP_send(ack, e.dist_addr);
        set_state(socket, CLOSED);
        // Level 6 waits no quiet cycle: the FIN-ACK was the awaited reply.
        if (adaptive()) break;
    }
    display_enhanced_socket(e, "État du socket aprés la fermeture de la connexion :");
    std::printf("Connexion fermée\n");
    e.socket.fd = -1;
    return 0;
}
