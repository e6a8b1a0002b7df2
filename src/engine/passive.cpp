// Passive side: the dispatcher of every incoming PDU, its replies and their
// resenders (TESA), and accept.
//
// listening (reception thread) -> process_received_PDU
//     -> find_socket by dest_port
//     -> SYN:   process_syn_pdu -> send_reply (SYN-ACK) -> start_resender -> envoi_syn_ack
//     -> FIN:   process_fin_pdu -> send_reply (FIN-ACK) -> start_resender -> envoi_fin_ack
//     -> ACK:   establish (wakes ixo_tcp_accept; level 6: the SYN-ACK's round trip,
//               the RTO the resenders use from then on) / the release's last ACK
//     -> data:  acknowledge_data -> IP_send (ACK) -> deliver -> app_buffer_put
//               (levels 5 and 6: never a PDU with syn 1)
//               level 7: window_data (receiver.cpp), the forward point first
//     -> else:  reject
// ixo_tcp_accept -> ACCEPTING -> waits on end_accept_cond until establish
#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "api/ixotcp_core.h"
#include "engine/shared.h"
#include "engine/window.h"
#include "ixotcp_counters.h"

namespace {

std::atomic<int> resenders{0};

// ---- replies and their resenders (TESA) ----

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
    void* (*body)(void*);
    pthread_t* tid;
};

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

void start_resender(const reply_kind& k, int ixo_sock, ixo_tcp_pdu reply) {
    auto* arg = static_cast<arg_thread*>(std::malloc(sizeof(arg_thread)));
    if (arg == nullptr) return;
    arg->recpt = -1;
    arg->socket = ixo_sock;
    arg->pdu_r = reply;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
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
    ixo_tcp_pdu reply = control_pdu(ixo_sock, numbers ? e.msg_num_loc.load() : widen(e.NoSeqLoc.load()),
                                    numbers ? e.msg_num_dist.load() : widen(e.NoSeqDist.load()), k.syn, 1, k.fin);
    display_ixo_tcp_pdu(reply, k.built_title);
    display_ixo_tcp_sock_addr(entry(ixo_sock).dist_addr, k.sent_title);
    if (adaptive() && k.syn == 1) {
        entry(ixo_sock).reply_resent.store(false);
        entry(ixo_sock).reply_sent_us.store(get_monotonic_usec());
    }
    IP_send(reply, addr);
    start_resender(k, ixo_sock, reply);
}

// Level 6: the period before a resender's next re-send. Once the handshake gave
// the passive side an RTO, that RTO doubled on each re-send, up to the ceiling;
// before, the fixed timeout.
int resend_period(const enhanced_socket& e, int resent) {
    uint32_t measured = e.reply_rto_us.load();
    if (measured == 0) return timeout;
    rtt_limits lim = rtt_settings();
    rtt_state s = rtt_start(measured, lim);
    for (int i = 0; i < resent && s.rto_us < lim.ceiling_us; i++) s = rtt_backoff(s, lim);
    if (resent > 0) note_rto(s.rto_us);
    return static_cast<int>(s.rto_us);
}

void* resend_loop(arg_thread* arg, const reply_kind& k) {
    if (debug) std::printf("%s", k.start_line);
    enhanced_socket& e = entry(arg->socket);
    // Below level 6 the first re-send goes at once; at level 6 only once a period
    // has passed without the answer, so that the reply may leave once (Karn).
    bool period_first = adaptive();
    int resent = 0;
    for (;;) {
        if (period_first) sleep_whole(resend_period(e, resent));
        protocol_state s = state_of(arg->socket);
        if (s == k.keep) {
            ixo_tcp_sock_addr to = e.dist_addr;
            display_ixo_tcp_pdu(arg->pdu_r, k.resent_title);
            display_ixo_tcp_sock_addr(to, "a l'adresse");
            if (k.syn == 1) e.reply_resent.store(true);
            IP_send(arg->pdu_r, to);
            count_event(C_REPLIES_RESENT);
            resent++;
            if (debug) std::printf("%s", k.resent_line);
        } else if (s == k.end) {
            std::printf("!Destruction du TESA!");
            std::fflush(stdout);  // no newline: a line-buffered trace would hold it back
            break;
        }
        if (!period_first) sleep_whole(timeout);
    }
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
        if (own == port) return i;
    }
    return -1;
}


// gap: at level 5, the messages between the one expected and this one, which the
// sender gave up and which never arrived.
void acknowledge_data(int i, ixo_tcp_pdu pdu, ixo_tcp_sock_addr addr, bool duplicate, uint32_t gap) {
    ixo_tcp_pdu ack = control_pdu(i, IXO_UNUSED_NUM, pdu.header.seq_num, 0, 1, 0);
    if (duplicate) {
        count_event(C_DATA_DUPLICATES);
        std::printf("PDU data recu (Doublon)\n");
        notify_pdu(IXO_ENGINE_DUPLICATE, i, pdu.header.seq_num);
        display_ixo_tcp_pdu(ack, "recreation du pdu ACK:");
        display_ixo_tcp_sock_addr(addr, "renvoi du pdu ACK vers l'adresse :");
        IP_send(ack, addr);
        return;
    }
    std::printf("PDU data recu \n");
    if (gap > 0) report_gap(i, pdu.header.seq_num, gap);
    display_ixo_tcp_pdu(ack, "creation du pdu ACK:");
    display_ixo_tcp_sock_addr(addr, "envoi du pdu ACK vers l'adresse :");
    IP_send(ack, addr);
    enhanced_socket& e = entry(i);
    if (counted())
        e.msg_num_dist.store(pdu.header.seq_num + 1);
    else
        e.NoSeqDist.store(static_cast<int8_t>((e.NoSeqDist.load() + 1) % 2));
    deliver(i, pdu.header.seq_num, pdu.payload);
}

// Level 6: the handshake's round trip, SYN-ACK to ACK, when the SYN-ACK left once.
void measure_handshake(int i, uint64_t at) {
    enhanced_socket& e = entry(i);
    if (e.reply_resent.load()) {
        display_rtt(e.rtt, -1);
        return;
    }
    auto sample = static_cast<uint32_t>(at - e.reply_sent_us.load());
    e.rtt = rtt_sample(e.rtt, sample, rtt_settings());
    count_rtt_sample();
    note_rto(e.rtt.rto_us);
    e.reply_rto_us.store(e.rtt.rto_us);
    display_rtt(e.rtt, sample);
}

void establish(int i) {
    uint64_t at = get_monotonic_usec();
    std::printf("PDU ACK recu \n");
    if (adaptive()) measure_handshake(i, at);
    if (pthread_mutex_lock(&mutex) != 0) error("erreur lock mutex", __LINE__);
    set_state(i, ESTABLISHED);
    pthread_cond_broadcast(&end_accept_cond);
    if (pthread_mutex_unlock(&mutex) != 0) error("erreur unlock mutex", __LINE__);
}

void reject(const enhanced_socket& e, int socket, uint32_t number) {
    count_event(C_PDUS_REJECTED);
    std::printf("PDU inattendu reçu, PDU rejeté\n");
    display_enhanced_socket(e, "l'état du socket");
    if (engine_observed()) {
        ixo_engine_record r = engine_record(IXO_ENGINE_REJECTED, socket);
        r.number = number;
        r.from = r.to = e.socket.state.load();
        notify_engine(r);
    }
}

}  // namespace

int resenders_alive() { return resenders.load(); }

void deliver(int socket, uint32_t number, ixo_tcp_payload payload) {
    count_event(C_DATA_DELIVERED);
    if (engine_observed()) {
        ixo_engine_record r = engine_record(IXO_ENGINE_DELIVERED, socket);
        r.number = number;
        r.payload = payload.data;
        r.size = payload.size;
        notify_engine(r);
    }
    app_buffer_put(payload);
}

// A passive-side event about the PDU numbered number.
void notify_pdu(ixo_engine_event event, int socket, uint32_t number, uint32_t count) {
    if (!engine_observed()) return;
    ixo_engine_record r = engine_record(event, socket);
    r.number = number;
    r.count = count;
    notify_engine(r);
}

// gap messages given up by the sender before number never came.
void report_gap(int socket, uint32_t number, uint32_t gap) {
    count_event(C_DATA_GAPS, gap);
    std::printf("Trou dans la séquence : %u message(s) abandonné(s) par l'émetteur\n", gap);
    notify_pdu(IXO_ENGINE_GAP, socket, number, gap);
}

void process_syn_pdu(ixo_tcp_pdu pdu, ixo_tcp_sock_addr addr, int ixo_sock) {
    trace_call(syn_reply.handler_name);
    enhanced_socket& e = entry(ixo_sock);
    // Level 7: the window comes from the SYN; settings the sender could not have
    // sent get no SYN-ACK, so that the two sides never disagree silently.
    window_settings peer{};
    const char* why = "";
    if (windowed() && (decode_window_settings(pdu.header.ack_num, &peer) != 0 ||
                       check_window_settings(peer, &why) != 0)) {
        if (*why == '\0') why = "bits inconnus dans les réglages du SYN";
        refuse_window(why);
        return;
    }
    if (windowed() && open_recv_window(ixo_sock, peer) != 0) return;
    // The fields first: whoever sees the new state finds them in place.
    e.dist_addr = addr;
    e.NoSeqDist.store(static_cast<int8_t>(pdu.header.seq_num & 0xFF));
    e.NoSeqLoc.store(0);
    if (counted()) {
        e.msg_num_dist.store(windowed() ? window_first_number() : 0);
        e.msg_num_loc.store(0);
    }
    if (adaptive()) {
        e.rtt = rtt_start(static_cast<uint32_t>(timeout), rtt_settings());
        e.reply_rto_us.store(0);
    }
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
    if (version <= 1) {
        deliver(i, h.seq_num, pdu.payload);
        return;
    }
    const enhanced_socket& e = i >= 0 ? tab_sockets[i] : blank_socket;
    // The handlers below only run for states an unknown port (a blank IDLE entry) never has.
    protocol_state s = e.socket.state.load();
    if (h.syn == 1 && s == ACCEPTING)
        process_syn_pdu(pdu, addr, i);
    else if (h.syn == 1 && s == SYN_RECEIVED)
        std::printf("Doublon PDU SYN recu\n");

    s = e.socket.state.load();
    if (h.fin == 1 && s == ESTABLISHED) {
        if (windowed()) apply_forward_point(i, h.ack_num);  // before the FIN is answered
        process_fin_pdu(pdu, addr, i);
    } else if (h.fin == 1 && s == CLOSING) {
        std::printf("Doublon PDU FIN recu\n");
    } else if (h.ack == 1 && s == SYN_RECEIVED) {
        establish(i);
    } else if (h.ack == 1 && h.fin == 0 && s == CLOSING) {
        // The peer's last ACK: the release is complete and the FIN-ACK resender may end.
        std::printf("PDU ACK recu \n");
        set_state(i, CLOSED);
    } else if (h.ack == 0 && s == ESTABLISHED && !(counted() && h.syn == 1)) {
        // Counted levels take no SYN for data: a SYN re-sent before the handshake's
        // ACK and come late would be message 0, empty, and make the real one a
        // duplicate. Below, data is whatever has ack 0, as it always was.
        if (windowed()) {
            window_data(i, pdu, addr);
        } else if (counted()) {
            // Up to 2^31 - 1 ahead is a new message; anything else was seen already.
            uint32_t ahead = h.seq_num - e.msg_num_dist.load();
            bool fresh = ahead < 0x80000000u;
            acknowledge_data(i, pdu, addr, !fresh, fresh ? ahead : 0);
        } else {
            acknowledge_data(i, pdu, addr, h.seq_num != widen(e.NoSeqDist.load()), 0);
        }
    } else {
        reject(e, i, h.seq_num);
    }
}

int ixo_tcp_accept(int socket, ixo_tcp_sock_addr* addr) {
    (void)addr;  // neither read nor filled
    trace_call("ixo_tcp_accept");
    if (!valid_socket(socket)) return -1;
    // Level 7 takes the window from the SYN, but a process that set its own out of range is told.
    const char* why = "";
    if (windowed() && check_window_settings(current_window_settings(), &why) == -1) {
        refuse_window(why);
        return -1;
    }
    enhanced_socket& e = entry(socket);
    enhanced_socket before{};
    snapshot(e, &before);  // taken while no SYN can be handled yet
    before.socket.state.store(ACCEPTING);
    set_state(socket, ACCEPTING);
    display_enhanced_socket(before, "état du socket en attendant l'établissement de connection");
    if (version <= 3) {
        e.NoSeqDist.store(0);
        e.NoSeqLoc.store(0);
        set_state(socket, ESTABLISHED);
    }
    if (pthread_mutex_lock(&mutex) != 0) error("erreur lock mutex", __LINE__);
    // Until the handshake ends, not until ESTABLISHED is seen: under load the whole
    // exchange, its close included, may run before this thread wakes.
    while (state_of(socket) == ACCEPTING || state_of(socket) == SYN_RECEIVED)
        pthread_cond_wait(&end_accept_cond, &mutex);
    if (pthread_mutex_unlock(&mutex) != 0) error("erreur unlock mutex", __LINE__);
    display_enhanced_socket(e, "État du socket aprés la connection :");
    std::printf("Connexion établie\n");
    return 0;
}
