// Level 7's settings and the windows' records.
//
// connect -> check_window_settings -> encode_window_settings (the SYN's ack_num)
//         -> open_send_window -> window_connected (sender.cpp)
// SYN     -> decode_window_settings -> check_window_settings -> open_recv_window
#include "engine/window.h"

#include <cstdio>
#include <cstdlib>

#include "engine/shared.h"
#include "ixotcp_counters.h"

// These four are copied when a send window opens; a later change leaves that window as it is until
// it is opened again.
int window_size = 8;
ixo_window_mode window_mode = SELECTIVE_REPEAT;
int seq_bits = 32;
int allow_unsafe_window = 0;

namespace {

send_window send_windows[IXO_MAX_SOCKETS];
recv_window recv_windows[IXO_MAX_SOCKETS];
// The send windows' locks must exist before their first use, whichever thread comes first;
// send_window_of sees to it.
pthread_once_t windows_once = PTHREAD_ONCE_INIT;
uint32_t first_number = 0;

void init_windows() {
    for (send_window& w : send_windows) {
        pthread_mutex_init(&w.lock, nullptr);
        pthread_cond_init(&w.moved, nullptr);
    }
}

// n must be the size the array was allocated with. The pointer is cleared, so a second call does
// nothing.
template <typename Slot>
void free_slots(Slot*& slots, int n) {
    if (slots == nullptr) return;
    for (int i = 0; i < n; i++) std::free(slots[i].data);
    std::free(slots);
    slots = nullptr;
}

}  // namespace

window_settings current_window_settings() { return window_settings{window_size, window_mode, seq_bits, allow_unsafe_window}; }

int check_window_settings(const window_settings& s, const char** why) {
    if (s.size < 1 || s.size > IXO_WINDOW_MAX) {
        *why = "la taille de fenêtre doit aller de 1 à 1024";
        return -1;
    }
    // Tested before the mode's rule, because seq_space shifts by this value.
    if (s.bits < 1 || s.bits > 32) {
        *why = "seq_bits doit aller de 1 à 32";
        return -1;
    }
    if (s.mode != GO_BACK_N && s.mode != SELECTIVE_REPEAT) {
        *why = "le mode doit être GO_BACK_N ou SELECTIVE_REPEAT";
        return -1;
    }
    if (s.unsafe != 0 && s.unsafe != 1) {
        *why = "allow_unsafe_window doit valoir 0 ou 1";
        return -1;
    }
    // Lifts only the mode's rule; the ranges above still hold.
    if (s.unsafe) return 0;
    // With k = 3 there are 8 numbers and W may reach 7. At 8, a whole window sent again would
    // carry the same numbers as the next one.
    if (s.mode == GO_BACK_N && static_cast<uint64_t>(s.size) > seq_space(s.bits) - 1) {
        *why = "go-back-N demande W <= 2^k - 1";
        return -2;
    }
    // With k = 3, W may reach 4: the receiver's window can be a full W ahead of the sender's, and
    // the two must not share a number.
    if (s.mode == SELECTIVE_REPEAT && static_cast<uint64_t>(s.size) > seq_space(s.bits) / 2) {
        *why = "la répétition sélective demande W <= 2^(k-1)";
        return -2;
    }
    return 0;
}

// W = 8, k = 32, selective repeat and no unsafe window give 0x01200008.
uint32_t encode_window_settings(const window_settings& s) {
    return (static_cast<uint32_t>(s.size) & 0xFFFFu) | (static_cast<uint32_t>(s.bits) & 0xFFu) << 16 |
           (s.mode == SELECTIVE_REPEAT ? 1u : 0u) << 24 | (s.unsafe ? 1u : 0u) << 25;
}

// The fields are filled even when -1 is returned.
int decode_window_settings(uint32_t word, window_settings* s) {
    s->size = static_cast<int>(word & 0xFFFFu);
    s->bits = static_cast<int>(word >> 16 & 0xFFu);
    s->mode = (word >> 24 & 1u) ? SELECTIVE_REPEAT : GO_BACK_N;
    s->unsafe = static_cast<int>(word >> 25 & 1u);
    return (word >> 26) == 0 ? 0 : -1;
}

void refuse_window(const char* why) {
    count_event(C_WINDOW_REFUSED);
    std::printf("Règle de fenêtre refusée : %s\n", why);
}

// Takes effect at the next opening; windows already open keep their own first.
void set_window_first_number(uint32_t first) { first_number = first; }
uint32_t window_first_number() { return first_number; }

send_window& send_window_of(int socket) {
    pthread_once(&windows_once, init_windows);
    return send_windows[socket];
}

sent_message& slot_of(send_window& w, uint32_t n) {
    // The unsigned distance survives the wrap: with first 4294967294 and W = 8, count 1 is 3 ahead
    // and falls in slot 3. Counts W apart share a slot.
    return w.slots[static_cast<uint32_t>(n - w.first) % static_cast<uint32_t>(w.set.size)];
}

int open_send_window(int socket) {
    send_window& w = send_window_of(socket);
    pthread_mutex_lock(&w.lock);
    // Must come before set is replaced, as the old size says how many slots to free.
    free_slots(w.slots, w.set.size);
    w.set = current_window_settings();
    // Zeroed, so each data pointer is null and can be freed even if its slot was never used.
    w.slots = static_cast<sent_message*>(std::calloc(static_cast<size_t>(w.set.size), sizeof(sent_message)));
    // base equal to next means nothing is in flight.
    w.first = w.base = w.next = first_number;
    w.timer_us = 0;
    w.owed = w.forward_out = false;
    w.stop = false;
    int ok = w.slots != nullptr ? 0 : -1;
    pthread_mutex_unlock(&w.lock);
    return ok;
}

recv_window& recv_window_of(int socket) { return recv_windows[socket]; }

int open_recv_window(int socket, const window_settings& s) {
    recv_window& w = recv_windows[socket];
    // A new SYN drops whatever the previous connection had kept, again counted by the old size.
    free_slots(w.slots, w.set.size);
    w.set = s;
    w.first = first_number;
    // Go-back-N keeps no message out of order, so its slots stay null and that is not a failure.
    if (s.mode != SELECTIVE_REPEAT) return 0;
    w.slots = static_cast<kept_message*>(std::calloc(static_cast<size_t>(s.size), sizeof(kept_message)));
    return w.slots != nullptr ? 0 : -1;
}

void notify_window(int socket, uint32_t base, uint32_t next, int sending) {
    if (!engine_observed()) return;
    ixo_engine_record r = engine_record(IXO_ENGINE_WINDOW, socket);
    r.base = base;
    r.next = next;
    r.sending = sending;
    notify_engine(r);
}
