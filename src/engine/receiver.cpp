// Level 7's receivers, on the dispatcher's thread: go-back-N takes only the next
// number, selective repeat keeps a window of them; both apply the sender's
// forward point first.
//
// process_received_PDU -> window_data -> apply_forward_point (ack_num)
//     no payload:         a forward PDU -> ACK echoing the point in seq_num
//     go-back-N:          next number -> deliver; anything else dropped; a cumulative ACK
//     selective repeat:   in the window -> ACK, keep, deliver from the base;
//                         below it -> ACK again; beyond it -> dropped
// process_received_PDU (FIN) -> apply_forward_point, then the FIN-ACK
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/ixotcp_core.h"
#include "engine/shared.h"
#include "engine/window.h"
#include "ixotcp_counters.h"

namespace {

kept_message& kept_slot(recv_window& w, uint32_t n) {
    return w.slots[static_cast<uint32_t>(n - w.first) % static_cast<uint32_t>(w.set.size)];
}

void send_ack(int socket, uint32_t seq_num, uint32_t ack_num, ixo_tcp_sock_addr addr, bool again) {
    ixo_tcp_pdu ack = control_pdu(socket, seq_num, ack_num, 0, 1, 0);
    display_ixo_tcp_pdu(ack, again ? "recreation du pdu ACK:" : "creation du pdu ACK:");
    display_ixo_tcp_sock_addr(addr, again ? "renvoi du pdu ACK vers l'adresse :" : "envoi du pdu ACK vers l'adresse :");
    IP_send(ack, addr);
}

// go-back-N's ACK: the highest number taken in order (the one before 0 at first).
uint32_t cumulative(const enhanced_socket& e, const recv_window& w) {
    return (e.msg_num_dist.load() - 1) & seq_mask(w.set.bits);
}

// Selective repeat: the kept messages from the base on, in order, until a hole.
void deliver_kept(int socket) {
    enhanced_socket& e = entry(socket);
    recv_window& w = recv_window_of(socket);
    uint32_t n = e.msg_num_dist.load();
    bool moved = false;
    for (;;) {
        kept_message& k = kept_slot(w, n);
        if (!k.held || k.number != n) break;
        k.held = false;
        e.msg_num_dist.store(++n);
        deliver(socket, n - 1, ixo_tcp_payload{k.data, k.size});
        moved = true;
    }
    if (moved) notify_window(socket, n, n + static_cast<uint32_t>(w.set.size), 0);
}

bool keep(kept_message& k, uint32_t n, const ixo_tcp_payload& p) {
    if (k.room < p.size) {
        char* bigger = static_cast<char*>(std::realloc(k.data, static_cast<size_t>(p.size)));
        if (bigger == nullptr) return false;
        k.data = bigger;
        k.room = p.size;
    }
    if (p.size > 0) std::memcpy(k.data, p.data, static_cast<size_t>(p.size));
    k.size = p.size;
    k.number = n;
    k.held = true;
    return true;
}

void duplicate(int socket, uint32_t wire, uint32_t ack_num, ixo_tcp_sock_addr addr) {
    count_event(C_DATA_DUPLICATES);
    std::printf("PDU data recu (Doublon)\n");
    notify_pdu(IXO_ENGINE_DUPLICATE, socket, wire);
    send_ack(socket, IXO_UNUSED_NUM, ack_num, addr, true);
}

void beyond(int socket, uint32_t wire) {
    count_event(C_DATA_BEYOND_WINDOW);
    std::printf("PDU data hors fenêtre, ignoré : %u\n", wire);
    notify_pdu(IXO_ENGINE_REJECTED, socket, wire);
}

}  // namespace

void apply_forward_point(int socket, uint32_t point) {
    enhanced_socket& e = entry(socket);
    recv_window& w = recv_window_of(socket);
    uint32_t from = e.msg_num_dist.load();
    uint32_t d = ahead_of(point, from);
    if (d == 0 || d > 0x80000000u) return;  // at or behind: an older PDU's
    if (d == 0x80000000u) {
        // Neither ahead nor behind in serial arithmetic: nothing can be concluded.
        count_event(C_FORWARD_REFUSED);
        std::printf("Point d'avance ignoré : %u, à une demi-séquence de %u\n", point, from);
        return;
    }
    // Selective repeat delivers what it holds below the point first; what it never had are gaps.
    uint32_t delivered = 0;
    if (w.set.mode == SELECTIVE_REPEAT && w.slots != nullptr) {
        uint32_t span = d < static_cast<uint32_t>(w.set.size) ? d : static_cast<uint32_t>(w.set.size);
        for (uint32_t n = from; n != from + span; n++) {
            kept_message& k = kept_slot(w, n);
            if (!k.held || k.number != n) continue;
            k.held = false;
            delivered++;
            e.msg_num_dist.store(n + 1);
            deliver(socket, n, ixo_tcp_payload{k.data, k.size});
        }
    }
    e.msg_num_dist.store(point);
    count_event(C_FORWARD_MOVES);
    uint32_t gap = d - delivered;
    std::printf("Point d'avance pris : de %u à %u, %u message(s) sauté(s)\n", from, point, gap);
    if (gap > 0) report_gap(socket, point, gap);
    if (w.set.mode == SELECTIVE_REPEAT && w.slots != nullptr) deliver_kept(socket);
    notify_window(socket, e.msg_num_dist.load(), e.msg_num_dist.load() + static_cast<uint32_t>(w.set.size), 0);
}

void window_data(int socket, ixo_tcp_pdu pdu, ixo_tcp_sock_addr addr) {
    const ixo_tcp_header& h = pdu.header;
    enhanced_socket& e = entry(socket);
    recv_window& w = recv_window_of(socket);
    // Only a SYN sets a window; a connection opened otherwise takes one window of stop-and-wait.
    if (w.set.size == 0 && open_recv_window(socket, window_settings{1, GO_BACK_N, 32, 0}) != 0) return;
    apply_forward_point(socket, h.ack_num);
    const uint32_t mask = seq_mask(w.set.bits);
    if (pdu.payload.size == 0) {
        // A forward PDU: its ACK echoes the point, and acknowledges what a cumulative ACK would.
        std::printf("PDU d'avance recu : %u\n", h.ack_num);
        send_ack(socket, h.ack_num, cumulative(e, w), addr, false);
        return;
    }
    const uint32_t expected = e.msg_num_dist.load();
    const uint32_t n = place_number(h.seq_num, expected, w.set.bits);
    const uint32_t off = n - expected;
    const uint32_t size = static_cast<uint32_t>(w.set.size);
    const uint64_t space = seq_space(w.set.bits);
    if (w.set.mode == GO_BACK_N) {
        if (off == 0) {
            std::printf("PDU data recu \n");
            e.msg_num_dist.store(expected + 1);
            send_ack(socket, IXO_UNUSED_NUM, cumulative(e, w), addr, false);
            deliver(socket, expected, pdu.payload);
            notify_window(socket, expected + 1, expected + 1 + size, 0);
        } else if (off < size) {
            beyond(socket, h.seq_num);
            send_ack(socket, IXO_UNUSED_NUM, cumulative(e, w), addr, true);
        } else {
            duplicate(socket, h.seq_num, cumulative(e, w), addr);
        }
        return;
    }
    if (off < size) {
        kept_message& k = kept_slot(w, n);
        if (k.held && k.number == n) {
            duplicate(socket, h.seq_num, h.seq_num & mask, addr);
            return;
        }
        if (off == 0) {
            std::printf("PDU data recu \n");
            send_ack(socket, IXO_UNUSED_NUM, h.seq_num & mask, addr, false);
            e.msg_num_dist.store(expected + 1);
            deliver(socket, expected, pdu.payload);
            deliver_kept(socket);
            if (e.msg_num_dist.load() == expected + 1) notify_window(socket, expected + 1, expected + 1 + size, 0);
            return;
        }
        if (!keep(k, n, pdu.payload)) return;
        count_event(C_DATA_KEPT);
        std::printf("PDU data gardé hors séquence : message %u, attendu %u\n", n, expected);
        send_ack(socket, IXO_UNUSED_NUM, h.seq_num & mask, addr, false);
        return;
    }
    if (off >= space - size) {
        duplicate(socket, h.seq_num, h.seq_num & mask, addr);
        return;
    }
    beyond(socket, h.seq_num);
}
