// Simulated network layer.
//
// send:    IP_send -> get_full_stream -> ixo_tcp_core_send (loss) -> sendto
//          (with a send channel: -> channel_send, which sends now or later)
// receive: listening (server mode) -> IP_recv -> process_received_PDU
//          the engine's waiting thread (client mode) -> IP_recv
//          the engine's own waits at level 6 -> IP_recv_until
//          (with a receive channel: IP_recv, IP_recv_until -> channel_receive)
// deliver: process_received_PDU -> app_buffer_put ... ixo_tcp_recv -> app_buffer_get
#include "api/ixotcp_core.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/queue.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ixotcp_channel_hooks.h"
#include "ixotcp_counters.h"

namespace {

int initialized = -1;  // -1: not set up, 1: set up (for the rest of the process)
// One UDP socket carries every send and every receive of the process. It is -1 until
// initialize_components succeeds, and again after a failed set-up.
int sys_socket = -1;
// Written only by resolve_peer during set-up, before the listening thread starts, and only read
// afterwards, which is why senders take no lock for it.
sockaddr_in remote_addr{};
uint16_t peer_udp_port = 0;
std::atomic<double> loss_rate{0};  // percent (whole, unless a channel set it)
// Seeded draws: a counter-based generator, so that draws stay lock-free from any thread.
std::atomic<bool> loss_seeded{false};
std::atomic<uint64_t> loss_state{0};
std::atomic<ixo_layer_observer> observer{nullptr};
pthread_t listen_th;

char localhost_text[] = "localhost";

// One message waiting for the application. The entry owns bf.data: app_buffer_put allocates both
// blocks and app_buffer_get frees both.
struct app_buffer_entry {
    ixo_tcp_payload bf;
    TAILQ_ENTRY(app_buffer_entry) entries;
};
TAILQ_HEAD(tailhead, app_buffer_entry) app_buffer_head = TAILQ_HEAD_INITIALIZER(app_buffer_head);
// Guards the list head and the links of its entries. It is held for the list operations and for
// the copy out, never during a receive.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t buffer_empty_cond = PTHREAD_COND_INITIALIZER;
bool app_buffer_ready = false;  // only a server-mode process ever fills the buffer

// Low byte first, whatever the byte order of the host: 1234 (0x04D2) goes out as D2 04. The
// returned pointer is just past the field, so that calls can be chained.
char* put_u16(char* p, uint16_t v) {
    p[0] = static_cast<char>(v & 0xFF);
    p[1] = static_cast<char>(v >> 8);
    return p + 2;
}

char* put_u32(char* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return p + 4;
}

// Each byte goes through uint8_t before it is widened. Where char is signed, a byte of 0xFF would
// otherwise become a negative int and set all the high bits of the result.
const char* get_u16(const char* p, uint16_t* v) {
    *v = static_cast<uint16_t>(static_cast<uint8_t>(p[0]) | (static_cast<uint8_t>(p[1]) << 8));
    return p + 2;
}

const char* get_u32(const char* p, uint32_t* v) {
    uint32_t r = 0;
    for (int i = 0; i < 4; i++) r |= static_cast<uint32_t>(static_cast<uint8_t>(p[i])) << (8 * i);
    *v = r;
    return p + 4;
}

// Fills in the only address datagrams are sent to, and keeps the port in host byte order for
// from_peer. Only an IPv4 result is accepted, because four address bytes are copied into a
// sockaddr_in.
int resolve_peer(uint16_t udp_port) {
    hostent* he = gethostbyname("localhost");
    if (he == nullptr || he->h_addrtype != AF_INET || he->h_addr_list[0] == nullptr) return -1;
    std::memset(&remote_addr, 0, sizeof remote_addr);
    remote_addr.sin_family = AF_INET;
    std::memcpy(&remote_addr.sin_addr, he->h_addr_list[0], sizeof remote_addr.sin_addr);
    remote_addr.sin_port = htons(udp_port);
    peer_udp_port = udp_port;
    return 0;
}

// The layer listens on loopback only: its one peer is the other process on this host.
int bind_loopback(uint16_t udp_port) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = htons(udp_port);
    return bind(sys_socket, reinterpret_cast<sockaddr*>(&local), sizeof local);
}

// Both the address and the port must match, so another local process sending from a different port
// is still a stranger. peer_udp_port must be set before this is asked.
bool from_peer(const sockaddr_in& from) {
    return from.sin_family == AF_INET && from.sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
           ntohs(from.sin_port) == peer_udp_port;
}

// Splits milliseconds into the two fields of a timeval: 2500 gives 2 s and 500000 µs. A value of 0
// makes receives block without limit. The option stays on the socket until it is set again, so
// each blocking receive sets its own.
int set_recv_timeout(uint64_t msec) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(msec / 1000);
    tv.tv_usec = static_cast<suseconds_t>((msec % 1000) * 1000);
    return setsockopt(sys_socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void release_buffer(void* p) { std::free(p); }

// A waiting thread may be cancelled in a receive: never inside the tool's function.
// at: when it happened, 0 for now.
void notify(ixo_layer_event event, const char* bytes, int size, uint64_t at = 0) {
    // Read once into a local, so that an observer removed by another thread between the test and
    // the call cannot turn the call into one through null.
    ixo_layer_observer fn = observer.load();
    if (fn == nullptr) return;
    int old = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    fn(at != 0 ? at : get_monotonic_usec(), event, bytes, size);
    // Restores the state found on entry instead of enabling cancellation, so a caller that had
    // already disabled it stays protected.
    pthread_setcancelstate(old, nullptr);
}

// Uniform over 0..2147483647, like rand().
int loss_draw() {
    if (!loss_seeded.load()) return std::rand();
    // fetch_add returns the value before the addition, so the increment is added again to get the
    // state this call has claimed. Two threads drawing at once therefore claim different states
    // without a lock.
    uint64_t z = loss_state.fetch_add(0x9E3779B97F4A7C15u) + 0x9E3779B97F4A7C15u;  // splitmix64
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    z ^= z >> 31;
    // Dropping 33 of the 64 bits leaves 31, so the result is never negative and covers the same
    // range that lost_at_rate scales its threshold to.
    return static_cast<int>(z >> 33);
}

// One datagram from the fixed peer into buf; others are dropped silently and the
// wait goes on until the same deadline. Returns the datagram's length or -1.
int receive_from_peer(char* buf, int room, unsigned long timeout_ms) {
    // A timeout of 0 means no limit: deadline stays 0 and the receive blocks until something
    // arrives.
    uint64_t deadline = timeout_ms ? get_now_time_msec() + timeout_ms : 0;
    if (set_recv_timeout(timeout_ms) != 0) return -1;
    for (;;) {
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        ssize_t n = recvfrom(sys_socket, buf, static_cast<size_t>(room), 0,
                             reinterpret_cast<sockaddr*>(&from), &from_len);
        // An expired timeout and a real socket error look the same to the caller: both are -1.
        if (n < 0) return -1;
        if (from_peer(from)) return static_cast<int>(n);
        count_event(C_DATAGRAMS_IGNORED);
        notify(IXO_EVENT_IGNORED, buf, static_cast<int>(n));
        if (deadline) {
            uint64_t now = get_now_time_msec();
            // The next receive gets only the time left: with a timeout of 1000 ms and a stranger's
            // datagram after 300, it waits 700 more. Testing now against the deadline first keeps
            // the difference from wrapping, and from being 0, which would remove the limit.
            if (now >= deadline || set_recv_timeout(deadline - now) != 0) return -1;
        }
    }
}

// The same on the caller's thread, until a monotonic deadline in µs: a wait for
// readiness, then a receive that never blocks.
int receive_from_peer_by(char* buf, int room, uint64_t deadline_us) {
    for (;;) {
        uint64_t now = get_monotonic_usec();
        if (now >= deadline_us) return -1;
        uint64_t left = deadline_us - now;
        // ppoll takes nanoseconds, so the deadline keeps its microsecond precision: 1500000 µs
        // left becomes 1 s and 500000000 ns.
        timespec wait{static_cast<time_t>(left / 1000000u), static_cast<long>(left % 1000000u) * 1000};
        pollfd p{sys_socket, POLLIN, 0};
        int ready = ppoll(&p, 1, &wait, nullptr);
        if (ready < 0 && errno != EINTR) return -1;
        // Nothing ready or interrupted by a signal: the top of the loop reads the clock again and
        // decides whether the time is up.
        if (ready <= 0) continue;
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        ssize_t n = recvfrom(sys_socket, buf, static_cast<size_t>(room), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &from_len);
        // Readiness is only a hint, since the datagram may be gone by the time it is read.
        // MSG_DONTWAIT turns that case into EAGAIN instead of a block past the deadline, and the
        // wait resumes.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n < 0) return -1;
        if (!from_peer(from)) {  // counted and shown; the wait goes on to the same deadline
            count_event(C_DATAGRAMS_IGNORED);
            notify(IXO_EVENT_IGNORED, buf, static_cast<int>(n));
            continue;
        }
        return static_cast<int>(n);
    }
}

// A datagram of n bytes (or -1) into *pk: decoded, counted and shown.
int take_datagram(const char* buf, int n, ixo_tcp_pdu* pk, ixo_tcp_sock_addr* addr) {
    if (n < 0) return -1;
    // Decoding comes before the observer is called, but the observer is given the raw bytes. A
    // datagram too short for a header is still counted and shown, while the result is -1.
    int result = decode_datagram(buf, n, pk, addr);
    bool whole = n >= IXO_HEADER_SIZE;
    count_event(whole ? C_DATAGRAMS_RECEIVED : C_DATAGRAMS_SHORT);
    notify(whole ? IXO_EVENT_RECEIVED : IXO_EVENT_SHORT, buf, n);
    return result;
}

}  // namespace

// Writes 15 bytes: two 16-bit ports, two 32-bit numbers, then one byte for each flag.
// decode_header must read the fields in the same order and widths. The caller provides the room.
char* encode_header(char* out, const ixo_tcp_header& h) {
    out = put_u16(out, h.source_port);
    out = put_u16(out, h.dest_port);
    out = put_u32(out, h.seq_num);
    out = put_u32(out, h.ack_num);
    *out++ = static_cast<char>(h.syn);
    *out++ = static_cast<char>(h.ack);
    *out++ = static_cast<char>(h.fin);
    return out;
}

const char* decode_header(const char* in, ixo_tcp_header* h) {
    in = get_u16(in, &h->source_port);
    in = get_u16(in, &h->dest_port);
    in = get_u32(in, &h->seq_num);
    in = get_u32(in, &h->ack_num);
    h->syn = static_cast<uint8_t>(*in++);
    h->ack = static_cast<uint8_t>(*in++);
    h->fin = static_cast<uint8_t>(*in++);
    return in;
}

// The header is cleared before the checks, so a refused input leaves zeros in it rather than old
// values.
int ixo_wire_decode(const void* bytes, size_t size, ixo_tcp_header* h) {
    *h = ixo_tcp_header{};
    if (bytes == nullptr || size < static_cast<size_t>(IXO_HEADER_SIZE)) return -1;
    decode_header(static_cast<const char*>(bytes), h);
    return 0;
}

// On entry pk->payload.size is the room in payload.data; on success it becomes the length
// received. A caller that reuses the PDU must therefore set the size again before each receive. On
// -1 the PDU is left untouched.
int decode_datagram(const char* buf, int n, ixo_tcp_pdu* pk, ixo_tcp_sock_addr* addr) {
    if (n < IXO_HEADER_SIZE) return -1;  // no complete header
    int size = n - IXO_HEADER_SIZE;
    if (size > pk->payload.size) size = pk->payload.size;  // the datagram was cut to the room
    decode_header(buf, &pk->header);
    pk->payload.size = size;
    if (size > 0) std::memcpy(pk->payload.data, buf + IXO_HEADER_SIZE, static_cast<size_t>(size));
    if (addr != nullptr) {
        // Points at a static array, so the caller must not free it. The size includes the NUL.
        addr->ip_addr = localhost_text;
        addr->ip_addr_size = sizeof localhost_text;
        addr->port = pk->header.source_port;
    }
    return size;
}

// Returns a new block holding the header followed by the payload, which the caller must free. A
// null data pointer means that the allocation failed. A negative payload size is treated as empty.
ixo_tcp_payload get_full_stream(ixo_tcp_pdu pk) {
    int size = pk.payload.size > 0 ? pk.payload.size : 0;
    ixo_tcp_payload out{static_cast<char*>(std::malloc(static_cast<size_t>(size) + IXO_HEADER_SIZE)), 0};
    if (out.data == nullptr) return out;
    char* p = encode_header(out.data, pk.header);
    if (size > 0) std::memcpy(p, pk.payload.data, static_cast<size_t>(size));
    out.size = size + IXO_HEADER_SIZE;
    return out;
}

// Returns a copy of the payload, to be freed by the caller. A packet with nothing after its header
// gives null and 0, the same result as a failed allocation.
ixo_tcp_payload get_ixo_tcp_data(ip_payload buff) {
    ixo_tcp_payload out{nullptr, 0};
    if (buff.size <= IXO_HEADER_SIZE) return out;
    int size = buff.size - IXO_HEADER_SIZE;
    out.data = static_cast<char*>(std::malloc(static_cast<size_t>(size)));
    if (out.data == nullptr) return out;
    std::memcpy(out.data, buff.data + IXO_HEADER_SIZE, static_cast<size_t>(size));
    out.size = size;
    return out;
}

ixo_tcp_header get_ixo_tcp_header(ip_payload packet) {
    ixo_tcp_header h{};
    if (packet.size >= IXO_HEADER_SIZE) decode_header(packet.data, &h);
    return h;
}

void print_header(ixo_tcp_pdu bf) {
    std::printf("\nSP: %d, DP: %d, SEQ: %d, ACK: %d", bf.header.source_port, bf.header.dest_port,
                static_cast<int>(bf.header.seq_num), static_cast<int>(bf.header.ack_num));
}

int initialize_components(start_mode mode) {
    // Once set up, later calls change nothing and return 1, whatever mode they ask for. After a
    // failure the value is -1 again, so another call starts over.
    if (initialized != -1) return initialized;
    sys_socket = socket(AF_INET, SOCK_DGRAM, 0);
    if (sys_socket < 0) return -1;
    if (version == 7) {
        // A whole window may arrive at once: 1024 messages, where the default
        // buffer holds about a hundred. The system caps it at its maximum.
        int room = 4 << 20;
        setsockopt(sys_socket, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    }
    // Set before the listening thread is created: its first IP_recv would return -1 at once if the
    // layer still looked uninitialized. app_buffer_ready is set early too, as the thread may fill
    // the buffer straight away.
    initialized = 1;
    if (mode == SERVER) {
        app_buffer_ready = true;
        if (bind_loopback(IXO_SERVER_UDP_PORT) != 0 || resolve_peer(IXO_CLIENT_UDP_PORT) != 0) {
            initialized = -1;
        } else if (pthread_create(&listen_th, nullptr, listening, const_cast<char*>("1")) != 0) {
            initialized = -1;
        }
        if (initialized == -1) {
            app_buffer_ready = false;
            close(sys_socket);
            sys_socket = -1;
        }
    } else {
        if (resolve_peer(IXO_SERVER_UDP_PORT) != 0) {
            initialized = -1;
            close(sys_socket);
            sys_socket = -1;
            return -1;
        }
        (void)bind_loopback(IXO_CLIENT_UDP_PORT);  // a taken port is not a failure here
    }
    return initialized;
}

int IP_send(ixo_tcp_pdu pk, ixo_tcp_sock_addr addr) {
    (void)addr;  // every datagram goes to the fixed peer
    if (initialized == -1) return -1;
    ixo_tcp_payload stream = get_full_stream(pk);
    if (stream.data == nullptr) return -1;
    int sent = ixo_tcp_core_send(stream);
    std::free(stream.data);
    // Callers see payload bytes only, so a PDU without payload returns 0 on success. -1 is passed
    // on unchanged, so that it stays distinct from a size.
    return sent == -1 ? -1 : sent - IXO_HEADER_SIZE;
}

int ixo_tcp_core_send(ixo_tcp_payload buff) {
    count_event(C_DATAGRAMS_SENT);
    // A draw is taken for every datagram, even at rate 0 or with a send channel on, so the
    // position in a seeded sequence depends only on the number of draws made.
    bool lost = lost_at_rate(loss_rate.load(), loss_draw());
    if (channel_on[IXO_CHANNEL_SEND].load()) return channel_send(buff.data, buff.size, lost);
    if (lost) {
        layer_drop_sent(buff.data, buff.size);
        // A lost datagram reports its full size, as a successful send does. The sender can learn
        // of the loss only from the missing reply.
        return buff.size;
    }
    return layer_send_now(buff.data, buff.size);
}

int full_send(ixo_tcp_payload buff) {
    if (initialized == -1 || buff.size < 0) return -1;
    ssize_t n = sendto(sys_socket, buff.data, static_cast<size_t>(buff.size), 0,
                       reinterpret_cast<const sockaddr*>(&remote_addr), sizeof remote_addr);
    return n < 0 ? -1 : static_cast<int>(n);
}

void set_loss_rate(unsigned short rate) { loss_rate.store(rate); }

void set_loss_seed(unsigned int seed) {
    loss_state.store(seed);
    // The state is stored before the flag, so a thread that sees the flag set draws from the new
    // seed.
    loss_seeded.store(true);
    channel_seed(seed);
}

// ---- for the channel ----

bool lost_at_rate(double rate, int draw) {
    // The ends are handled apart from the threshold: at rate 0 the threshold would be 0 and a draw
    // of 0 would still count as lost. In between, 25 percent gives a threshold of 536870912, and
    // draws up to and including it are lost.
    if (rate <= 0) return false;
    if (rate >= 100) return true;
    auto threshold = static_cast<int32_t>(std::lround(rate / 100.0 * 2147483647.0));
    return draw <= threshold;
}

double layer_loss_rate() { return loss_rate.load(); }

void layer_set_loss_rate(double rate) { loss_rate.store(rate); }

void layer_drop_sent(const char* bytes, int size) {
    count_event(C_DATAGRAMS_DROPPED);
    notify(IXO_EVENT_DROPPED, bytes, size);
    std::printf("[IXOTCP-CORE] Perte du paquet\n");
}

int layer_send_now(const char* bytes, int size) {
    // Stamped before the send: the peer may answer before sendto returns.
    uint64_t at = observer.load() != nullptr ? get_monotonic_usec() : 0;
    int sent = full_send(ixo_tcp_payload{const_cast<char*>(bytes), size});
    // A failed send is not reported to the observer. If no observer was set when the stamp was
    // taken, at is 0 and notify uses the current time.
    if (sent >= 0) notify(IXO_EVENT_SENT, bytes, size, at);
    return sent;
}

void layer_notify(ixo_layer_event event, const char* bytes, int size, uint64_t at) { notify(event, bytes, size, at); }

int layer_socket() { return sys_socket; }

// A result of 0 is an empty datagram from the peer, not an absence. -2 tells the caller that
// something was consumed, so more may be waiting, while -1 also covers socket errors.
int layer_take_datagram(char* buf, int room) {
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n = recvfrom(sys_socket, buf, static_cast<size_t>(room), MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) return -1;
    if (from_peer(from)) return static_cast<int>(n);
    count_event(C_DATAGRAMS_IGNORED);
    notify(IXO_EVENT_IGNORED, buf, static_cast<int>(n));
    return -2;
}

void ixo_layer_set_observer(ixo_layer_observer fn) { observer.store(fn); }

// Not affected by changes to the system date. The deadlines of IP_recv_until and channel_receive
// are on this clock and must not be mixed with times from get_now_time_usec.
uint64_t get_monotonic_usec() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint64_t get_now_time_usec() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint64_t get_now_time_msec() { return get_now_time_usec() / 1000u; }

int min_size(int s1, int s2) { return s2 < s1 ? s2 : s1; }

// pk->payload must describe a buffer and its room on entry. A timeout of 0 waits without limit. -1
// covers a timeout, an error, a short datagram and a negative room alike; 0 is a PDU without
// payload.
int IP_recv(ixo_tcp_pdu* pk, ixo_tcp_sock_addr* addr, unsigned long timeout_ms) {
    if (initialized == -1) return -1;
    int result = -1;
    int room = pk->payload.size;
    char* buf = room >= 0 ? static_cast<char*>(std::malloc(static_cast<size_t>(room) + IXO_HEADER_SIZE)) : nullptr;
    // The waiting thread of a wait cycle may be cancelled inside the receive.
    pthread_cleanup_push(release_buffer, buf);
    if (buf != nullptr) {
        int n = channel_on[IXO_CHANNEL_RECEIVE].load()
                    ? channel_receive(buf, room + IXO_HEADER_SIZE,
                                      timeout_ms ? get_monotonic_usec() + timeout_ms * 1000u : 0)
                    : receive_from_peer(buf, room + IXO_HEADER_SIZE, timeout_ms);
        result = take_datagram(buf, n, pk, addr);
    }
    // The 1 runs release_buffer here as well, so the block is freed once on the normal path and
    // once if the thread is cancelled, never on both. Nothing between push and pop may return.
    pthread_cleanup_pop(1);
    std::printf("debug : %d\n", 169);
    return result;
}

int IP_recv_until(ixo_tcp_pdu* pk, ixo_tcp_sock_addr* addr, uint64_t deadline_us) {
    if (initialized == -1) return -1;
    int room = pk->payload.size;
    if (room < 0) return -1;
    // A header and a short payload fit on the stack; the engine's waits take only the header.
    char small[IXO_HEADER_SIZE + 64];
    size_t size = static_cast<size_t>(room) + IXO_HEADER_SIZE;
    // The heap is used only when the header and the payload room exceed the local array. The free
    // below must make the same distinction.
    char* buf = size <= sizeof small ? small : static_cast<char*>(std::malloc(size));
    int result = -1;
    if (buf != nullptr) {
        // A deadline of 0 has passed already; to the channel, 0 would mean none.
        int n = channel_on[IXO_CHANNEL_RECEIVE].load()
                    ? channel_receive(buf, static_cast<int>(size), deadline_us > 0 ? deadline_us : 1)
                    : receive_from_peer_by(buf, static_cast<int>(size), deadline_us);
        result = take_datagram(buf, n, pk, addr);
    }
    if (buf != small) std::free(buf);
    std::printf("debug : %d\n", 169);
    return result;
}

// Copies the message, so the caller keeps its own block. If memory runs out, the message is
// dropped without any report.
void app_buffer_put(ixo_tcp_payload bf) {
    if (bf.size < 0) return;
    auto* entry = static_cast<app_buffer_entry*>(std::malloc(sizeof(app_buffer_entry)));
    if (entry == nullptr) return;
    entry->bf.size = bf.size;
    // An empty message still asks for one byte, because malloc(0) may return null and would be
    // taken for a failure.
    entry->bf.data = static_cast<char*>(std::malloc(bf.size > 0 ? static_cast<size_t>(bf.size) : 1));
    if (entry->bf.data == nullptr) {
        std::free(entry);
        return;
    }
    if (bf.size > 0) std::memcpy(entry->bf.data, bf.data, static_cast<size_t>(bf.size));
    pthread_mutex_lock(&lock);
    TAILQ_INSERT_TAIL(&app_buffer_head, entry, entries);
    pthread_mutex_unlock(&lock);
    // Broadcasting after the unlock loses no wake-up: the entry was added under the lock, and a
    // reader tests the list under that same lock before it sleeps.
    pthread_cond_broadcast(&buffer_empty_cond);
}

// Takes one whole message per call, oldest first, and blocks until there is one. What does not fit
// is discarded with the entry: a message of 10 bytes read into 4 returns 4, and the other 6 are
// gone.
int app_buffer_get(ixo_tcp_payload app_buff) {
    // Nothing fills the buffer outside server mode: such a reader would wait for ever.
    if (app_buff.size < 0 || !app_buffer_ready) return -1;
    pthread_mutex_lock(&lock);
    while (TAILQ_EMPTY(&app_buffer_head)) pthread_cond_wait(&buffer_empty_cond, &lock);
    app_buffer_entry* entry = TAILQ_FIRST(&app_buffer_head);
    int count = min_size(entry->bf.size, app_buff.size);
    if (count > 0) std::memcpy(app_buff.data, entry->bf.data, static_cast<size_t>(count));
    TAILQ_REMOVE(&app_buffer_head, entry, entries);
    pthread_mutex_unlock(&lock);
    // The entry is off the list, so no other thread can reach it and it can be freed outside the
    // lock.
    std::free(entry->bf.data);
    std::free(entry);
    return count;
}

void* listening(void* arg) {
    (void)arg;
    std::printf("[IXOTCP-CORE] Demarrage du thread de reception reseau...\n");
    char* area = static_cast<char*>(std::malloc(IXO_RECV_PAYLOAD_SIZE));
    if (area == nullptr) return nullptr;
    ixo_tcp_pdu pdu{};
    ixo_tcp_sock_addr from{};
    for (;;) {
        // Set again on each turn, since the previous receive replaced the size with the length it
        // got. The area is reused as well, so the payload is valid only until process_received_PDU
        // returns.
        pdu.payload.size = IXO_RECV_PAYLOAD_SIZE;
        pdu.payload.data = area;
        std::printf("je vais recv\n");
        int r = IP_recv(&pdu, &from, 0);
        std::printf("j'ai recv\n");
        // A datagram too short for a header also ends up here. The thread carries on, so one bad
        // datagram does not stop reception.
        if (r == -1) {
            std::printf("Error in recv\n");
            continue;
        }
        process_received_PDU(pdu, from);
    }
}
