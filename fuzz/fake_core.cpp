// The layer's calls as the engine links them, with the sends captured and the
// application buffer replaced by a list. Every byte handed over is read (and
// copied), so a bad pointer or size shows at once.
#include "fake_core.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <time.h>

#include "api/ixotcp_core.h"

namespace {

// Guards both lists below; the flag after them needs no lock, since each thread has its own copy.
std::mutex m;  // resender threads send while the dispatcher runs
std::vector<captured_send> sends;
std::vector<std::vector<uint8_t>> queued;
// Starts false in every new thread, so a thread that never calls the setter has its sends marked
// as not the dispatcher's.
thread_local bool dispatcher_thread = false;

// Appends the low bytes of v, lowest first: 0x1234 with bytes = 2 gives 0x34, 0x12.
void put(std::vector<uint8_t>& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

void fake_fail(const char* what) {
    std::fprintf(stderr, "fuzz_dispatch: %s\n", what);
    std::abort();
}

void fake_set_dispatcher_thread(bool on) { dispatcher_thread = on; }

// Swapping under the lock hands over the list and leaves it empty in one step, so a send racing
// with the take lands in this batch or the next, never in both.
std::vector<captured_send> fake_take_sends() {
    std::lock_guard<std::mutex> g(m);
    std::vector<captured_send> out;
    out.swap(sends);
    return out;
}

std::vector<std::vector<uint8_t>> fake_take_queued() {
    std::lock_guard<std::mutex> g(m);
    std::vector<std::vector<uint8_t>> out;
    out.swap(queued);
    return out;
}

int initialize_components(start_mode mode) {
    (void)mode;
    return 1;
}

int IP_send(ixo_tcp_pdu pk, ixo_tcp_sock_addr addr) {
    (void)addr;
    if (pk.payload.size < 0 || pk.payload.size > IXO_MAX_DATAGRAM - IXO_HEADER_SIZE)
        fake_fail("IP_send: payload size out of range");
    if (pk.payload.size > 0 && pk.payload.data == nullptr) fake_fail("IP_send: payload without data");
    captured_send c{};
    const ixo_tcp_header& h = pk.header;
    // Written field by field, so struct padding and host byte order stay out of the bytes: 2 + 2 +
    // 4 + 4 and three flags make the 15-byte header.
    put(c.bytes, h.source_port, 2);
    put(c.bytes, h.dest_port, 2);
    put(c.bytes, h.seq_num, 4);
    put(c.bytes, h.ack_num, 4);
    c.bytes.push_back(h.syn);
    c.bytes.push_back(h.ack);
    c.bytes.push_back(h.fin);
    if (pk.payload.size > 0)
        c.bytes.insert(c.bytes.end(), pk.payload.data, pk.payload.data + pk.payload.size);
    if (c.bytes.size() != static_cast<size_t>(IXO_HEADER_SIZE + pk.payload.size)) fake_fail("IP_send: length");
    c.header = h;
    // Read on the calling thread, which is what tells a dispatcher's reply from a resender's
    // repeat.
    c.from_dispatcher = dispatcher_thread;
    std::lock_guard<std::mutex> g(m);
    sends.push_back(std::move(c));
    return pk.payload.size;
}

int IP_recv(ixo_tcp_pdu* pk, ixo_tcp_sock_addr* addr, unsigned long timeout_ms) {
    (void)pk;
    (void)addr;
    (void)timeout_ms;
    return -1;
}

int IP_recv_until(ixo_tcp_pdu* pk, ixo_tcp_sock_addr* addr, uint64_t deadline_us) {
    (void)pk;
    (void)addr;
    (void)deadline_us;
    return -1;
}

// An empty payload is still queued, as an empty vector, so the number of entries equals the number
// of calls.
void app_buffer_put(ixo_tcp_payload bf) {
    if (bf.size < 0) fake_fail("app_buffer_put: negative size");
    if (bf.size > 0 && bf.data == nullptr) fake_fail("app_buffer_put: payload without data");
    std::vector<uint8_t> copy;
    if (bf.size > 0) copy.assign(bf.data, bf.data + bf.size);
    std::lock_guard<std::mutex> g(m);
    queued.push_back(std::move(copy));
}

// Nothing reads the buffer under the fuzz target.
int app_buffer_get(ixo_tcp_payload app_buff) {
    (void)app_buff;
    return -1;
}

void set_loss_rate(unsigned short rate) { (void)rate; }

int min_size(int s1, int s2) { return s2 < s1 ? s2 : s1; }

uint64_t get_monotonic_usec() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole microseconds, the rest cut off: 2 s and 5999 ns give 2000005.
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}
