// Level 7's active side: send puts the message in the window and returns, and a
// thread of the connection's own reads the replies and runs the timers.
//
// ixo_tcp_connect -> window_connected -> window_thread, until window_drain
// ixo_tcp_send    -> window_send: waits only while W messages are in flight
// window_thread   -> deadline_wait until the earliest timer
//                    reply   -> take_reply: go-back-N acknowledges up to the number,
//                               selective repeat that number; the window slides
//                    expiry  -> the 9-of-10 rule, on the oldest (go-back-N, which
//                               then re-sends the window) or on that message alone
//                    a give-up nothing in flight will tell -> a forward PDU
// ixo_tcp_close   -> window_drain: every message decided, the thread ended
#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/ixotcp_core.h"
#include "engine/shared.h"
#include "engine/window.h"
#include "ixotcp_counters.h"

namespace {

bool serially_at_or_after(uint32_t a, uint32_t b) { return ahead_of(a, b) < 0x80000000u; }

uint32_t rto_now(int socket) { return entry(socket).rtt.rto_us; }

void back_off(int socket) {
    enhanced_socket& e = entry(socket);
    set_rto(e, rtt_backoff(e.rtt, rtt_settings()));
}

ixo_tcp_pdu data_of(int socket, const send_window& w, uint32_t n, sent_message& m) {
    const enhanced_socket& e = entry(socket);
    ixo_tcp_pdu pdu{};
    set_ixo_tcp_pdu(&pdu, e.socket.addr.port, e.dist_addr.port, n & seq_mask(w.set.bits), w.base, 0, 0, 0, m.data,
                    m.size);
    return pdu;
}

// The latest send of message n, carrying the forward point as it is now.
void stamp(int socket, send_window& w, sent_message& m) {
    m.forward = w.base;
    m.sent_us = get_monotonic_usec();
    m.deadline_us = m.sent_us + rto_now(socket);
}

void resend(int socket, send_window& w, uint32_t n) {
    sent_message& m = slot_of(w, n);
    count_event(C_DATA_RESENT);
    m.sends++;
    stamp(socket, w, m);
    IP_send(data_of(socket, w, n, m), entry(socket).dist_addr);
    std::printf("Pas de pdu recu, envoi d'un doublon\n");
}

// Every message still in flight, from the oldest: going back N.
void go_back(int socket, send_window& w) {
    uint32_t n = w.next - w.base;
    if (n == 0) return;
    std::printf("Retour arrière : renvoi de %u message(s)\n", n);
    count_event(C_DATA_WENT_BACK, n);
    for (uint32_t k = w.base; k != w.next; k++) resend(socket, w, k);
}

void send_forward(int socket, send_window& w, bool again) {
    const enhanced_socket& e = entry(socket);
    w.forward_point = w.base;
    w.forward_out = true;
    w.forward_deadline_us = get_monotonic_usec() + rto_now(socket);
    count_event(C_FORWARDS_SENT);
    ixo_tcp_pdu pdu{};
    set_ixo_tcp_pdu(&pdu, e.socket.addr.port, e.dist_addr.port, w.base & seq_mask(w.set.bits), w.base, 0, 0, 0,
                    nullptr, 0);
    display_ixo_tcp_pdu(pdu, "creation du pdu d'avance:");
    std::printf(again ? "Renvoi du PDU d'avance : %u\n" : "Envoi d'un PDU d'avance : %u\n", w.base);
    IP_send(pdu, e.dist_addr);
}

// The receiver has taken a forward point of at least point.
void point_taken(send_window& w, uint32_t point) {
    if (w.owed && serially_at_or_after(point, w.owed_point)) w.owed = false;
    if (!w.owed) w.forward_out = false;
}

// After the base or the flight changed: the waiters woken, the observer told,
// and a give-up that no message in flight can tell sent on its own.
void window_moved(int socket, send_window& w) {
    entry(socket).msg_num_loc.store(w.next);
    if (w.owed && w.base == w.next && !w.forward_out) send_forward(socket, w, false);
    pthread_cond_broadcast(&w.moved);
    notify_window(socket, w.base, w.next, 1);
}

// The 9-of-10 rule on message n, whose timer fired: true when it is given up.
bool give_up(int socket, send_window& w, uint32_t n) {
    enhanced_socket& e = entry(socket);
    sent_message& m = slot_of(w, n);
    if (accept_loss(socket)) {
        count_event(C_LOSSES_ACCEPTED);
        addValueCircularBuff(&e.buffer, 0);
        std::printf("Perte acceptée\n");
        notify_outcome(IXO_ENGINE_LOSS_ACCEPTED, socket, n, static_cast<uint32_t>(m.sends));
        if (!w.owed || serially_at_or_after(n + 1, w.owed_point)) w.owed_point = n + 1;
        w.owed = true;
        return true;
    }
    count_event(C_LOSSES_REFUSED);
    std::printf("Perte non acceptée\n");
    notify_outcome(IXO_ENGINE_LOSS_REFUSED, socket, n, static_cast<uint32_t>(m.sends));
    return false;
}

void acknowledged(int socket, send_window& w, uint32_t n) {
    enhanced_socket& e = entry(socket);
    sent_message& m = slot_of(w, n);
    count_event(C_ACKS_RIGHT);
    std::printf("le bon Ack a été reçu\n");
    display_enhanced_socket(e, "État du socket aprés la reception du ack");
    addValueCircularBuff(&e.buffer, 1);
    notify_outcome(IXO_ENGINE_ACKNOWLEDGED, socket, n, static_cast<uint32_t>(m.sends));
    point_taken(w, m.forward);
}

// Karn: a sample only from the message the ACK names, and only if it left once.
void sample_from(int socket, const sent_message& m, uint64_t at) {
    enhanced_socket& e = entry(socket);
    int64_t sample = -1;
    if (m.sends == 1) {
        sample = static_cast<int64_t>(at - m.sent_us);
        set_rto(e, rtt_sample(e.rtt, static_cast<uint32_t>(sample), rtt_settings()));
        count_rtt_sample();
    }
    display_rtt(e.rtt, sample);
}

void take_reply(int socket, send_window& w, const ixo_tcp_pdu& pdu) {
    uint64_t at = get_monotonic_usec();
    const ixo_tcp_header& h = pdu.header;
    display_ixo_tcp_pdu(pdu, "pdu reçu :");
    if (h.ack == 1 && h.syn == 1) {
        answer_syn_ack_again(socket, h);
        return;
    }
    bool forward_ack = h.ack == 1 && h.fin == 0 && w.forward_out && h.seq_num == w.forward_point;
    if (forward_ack) {
        std::printf("ACK du PDU d'avance recu : %u\n", h.seq_num);
        point_taken(w, h.seq_num);
        pthread_cond_broadcast(&w.moved);
    }
    uint32_t before = w.base - 1;
    uint32_t a = place_number(h.ack_num, before, w.set.bits);
    uint32_t off = a - before;
    if (h.ack != 1 || h.fin == 1 || off > w.next - w.base) {
        // Not an ACK of this window: the one before the base changes nothing and is not counted.
        if (forward_ack) return;
        count_event(C_PDUS_WRONG);
        std::printf("mauvais pdu reçu\n");
        return;
    }
    if (off == 0) return;  // the ACK before the base: before any data, or a repeat of the last
    if (w.set.mode == GO_BACK_N) {
        if (off > 1) count_event(C_ACKS_CUMULATIVE);
        for (uint32_t n = w.base; n != a + 1; n++) acknowledged(socket, w, n);
        sample_from(socket, slot_of(w, a), at);
        w.base = a + 1;
        w.timer_us = w.base != w.next ? at + rto_now(socket) : 0;
        window_moved(socket, w);
        return;
    }
    sent_message& m = slot_of(w, a);
    if (m.done != 0) return;  // acknowledged or given up already
    m.done = 1;
    acknowledged(socket, w, a);
    sample_from(socket, m, at);
    while (w.base != w.next && slot_of(w, w.base).done != 0) slot_of(w, w.base++).done = 0;
    window_moved(socket, w);
}

void run_timers(int socket, send_window& w, uint64_t now) {
    if (w.forward_out && now >= w.forward_deadline_us) {
        back_off(socket);
        send_forward(socket, w, true);
    }
    if (w.base == w.next) return;
    uint32_t base_before = w.base;
    if (w.set.mode == GO_BACK_N) {
        if (w.timer_us == 0 || now < w.timer_us) return;
        back_off(socket);
        if (give_up(socket, w, w.base)) w.base++;
        go_back(socket, w);
        w.timer_us = w.base != w.next ? get_monotonic_usec() + rto_now(socket) : 0;
    } else {
        // Timers that fired together are one expiry: the RTO doubles once for them.
        bool backed_off = false;
        for (uint32_t n = w.base; n != w.next; n++) {
            sent_message& m = slot_of(w, n);
            if (m.done != 0 || now < m.deadline_us) continue;
            if (!backed_off) back_off(socket);
            backed_off = true;
            if (give_up(socket, w, n))
                m.done = 2;
            else
                resend(socket, w, n);
        }
        while (w.base != w.next && slot_of(w, w.base).done != 0) slot_of(w, w.base++).done = 0;
    }
    if (w.base != base_before || w.owed) window_moved(socket, w);
}

uint64_t earliest_timer(send_window& w) {
    uint64_t t = UINT64_MAX;
    if (w.forward_out) t = w.forward_deadline_us;
    if (w.base == w.next) return t;
    if (w.set.mode == GO_BACK_N) return w.timer_us != 0 && w.timer_us < t ? w.timer_us : t;
    for (uint32_t n = w.base; n != w.next; n++) {
        const sent_message& m = slot_of(w, n);
        if (m.done == 0 && m.deadline_us < t) t = m.deadline_us;
    }
    return t;
}

void* window_thread(void* arg) {
    int socket = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    send_window& w = send_window_of(socket);
    arg_thread rec{};
    rec.recpt = -1;
    rec.socket = -1;
    pthread_mutex_lock(&w.lock);
    while (!w.stop) {
        if (w.base == w.next && !w.forward_out) {
            pthread_cond_wait(&w.moved, &w.lock);
            continue;
        }
        // One look over the timers when none has fired (selective repeat's are W).
        uint64_t wake = earliest_timer(w);
        uint64_t now = get_monotonic_usec();
        if (now >= wake) {
            run_timers(socket, w, now);
            if (w.base == w.next && !w.forward_out) continue;
            wake = earliest_timer(w);
        }
        pthread_mutex_unlock(&w.lock);
        int got = deadline_wait(&rec, wake);
        pthread_mutex_lock(&w.lock);
        if (got) take_reply(socket, w, rec.pdu_r);
    }
    pthread_mutex_unlock(&w.lock);
    return nullptr;
}

bool copy_in(sent_message& m, const char* mesg, int size) {
    if (m.room < size) {
        char* bigger = static_cast<char*>(std::realloc(m.data, static_cast<size_t>(size)));
        if (bigger == nullptr) return false;
        m.data = bigger;
        m.room = size;
    }
    std::memcpy(m.data, mesg, static_cast<size_t>(size));
    m.size = size;
    return true;
}

}  // namespace

int window_connected(int socket) {
    if (open_send_window(socket) != 0) return -1;
    send_window& w = send_window_of(socket);
    w.running = pthread_create(&w.thread, nullptr, window_thread, reinterpret_cast<void*>(static_cast<intptr_t>(socket))) == 0;
    return w.running ? 0 : -1;
}

int window_send(int socket, char* mesg, int mesg_size) {
    if (mesg_size == 0 || mesg == nullptr) return -1;  // an empty data PDU is the forward PDU
    enhanced_socket& e = entry(socket);
    send_window& w = send_window_of(socket);
    pthread_mutex_lock(&w.lock);
    const uint32_t size = static_cast<uint32_t>(w.set.size);
    if (w.running && w.next - w.base >= size) {
        count_event(C_WINDOW_FULL_WAITS);
        if (debug) std::printf("Fenêtre pleine, attente d'un acquittement\n");
        while (w.running && !w.stop && w.next - w.base >= size) pthread_cond_wait(&w.moved, &w.lock);
    }
    uint32_t n = w.next;
    sent_message& m = slot_of(w, n);
    if (!w.running || w.stop || !copy_in(m, mesg, mesg_size)) {
        pthread_mutex_unlock(&w.lock);
        return -1;
    }
    m.sends = 1;
    m.done = 0;
    ixo_tcp_pdu pdu = data_of(socket, w, n, m);
    display_ixo_tcp_pdu(pdu, "creation du pdu data:");
    display_ixo_tcp_sock_addr(e.dist_addr, "envoi du pdu data vers l'adresse :");
    display_enhanced_socket(e, "etat du socket");
    count_event(C_DATA_SENT);
    stamp(socket, w, m);
    if (w.set.mode == GO_BACK_N && w.base == w.next) w.timer_us = m.sent_us + rto_now(socket);
    w.next = n + 1;
    note_window_peak(w.next - w.base);
    int sent_size = IP_send(pdu, e.dist_addr);
    std::printf("Packet envoye\n");
    if (debug) std::printf("Message %u mis dans la fenêtre, %u en vol\n", n, w.next - w.base);
    window_moved(socket, w);
    pthread_mutex_unlock(&w.lock);
    return sent_size;
}

uint32_t window_drain(int socket) {
    send_window& w = send_window_of(socket);
    pthread_mutex_lock(&w.lock);
    while (w.running && (w.base != w.next || w.forward_out)) pthread_cond_wait(&w.moved, &w.lock);
    w.stop = true;
    pthread_cond_broadcast(&w.moved);
    uint32_t point = w.base;
    bool running = w.running;
    pthread_mutex_unlock(&w.lock);
    if (running) pthread_join(w.thread, nullptr);
    pthread_mutex_lock(&w.lock);
    w.running = false;
    pthread_mutex_unlock(&w.lock);
    return point;
}
