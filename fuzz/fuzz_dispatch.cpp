// The passive side's dispatcher fed a run of arbitrary PDUs against a socket table
// set up from the input, over a fake layer that captures every send and every
// queued payload. Each outcome is checked against the dispatch table of
// docs/protocol.md, and no resender thread outlives its input.
//
// Each input runs five times: at the level it gives, then at levels 5 and 6, and
// at level 7 in both modes (W = 4, k = 3, so that the numbers wrap), where the
// dispatch table holds for all but data, FIN and SYN, whose outcomes depend on
// the window and the SYN's settings: there every queued payload must be one of the input's, and no other
// entry may change.
//
// Input:
//   byte 0      level = b % 5 (0..4); bit 7 set: debug 0, otherwise 1
//   byte 1      sockets in the table = 1 + b % 8
//   8 bytes per socket: state (b % 8), own port (2), peer port (2), NoSeqLoc,
//               NoSeqDist, bits (0: descriptor released, 1: no peer address text);
//               the counted numbers of level 5 start as the one-bit ones sign-widened
//               (so near 2^32 for a negative byte)
//   then PDUs: a 15-byte header as on the wire, then a 2-byte payload size:
//               0xFFFF: 65492 bytes, 0xFFFE: 1485 bytes (made up), otherwise that
//               many bytes taken from the input (as many as are left)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "api/ixotcp_core.h"
#include "engine/window.h"
#include "fake_core.h"
#include "ixotcp.h"
#include "ixotcp_engine.h"

namespace {

constexpr int MAX_USED = 8;
constexpr int MAX_PDUS = 64;
constexpr int PERIOD_US = 200;  // resenders' period, short so that each input ends fast

const char localhost_text[] = "localhost";
const char own_ip[] = "127.0.0.1";

void check(bool ok, const char* what) {
    if (!ok) fake_fail(what);
}

struct reader {
    const uint8_t* p;
    size_t left;
    uint8_t byte() {
        if (left == 0) return 0;
        left--;
        return *p++;
    }
    uint32_t le(int bytes) {
        uint32_t v = 0;
        for (int i = 0; i < bytes; i++) v |= static_cast<uint32_t>(byte()) << (8 * i);
        return v;
    }
};

uint32_t widen(int8_t v) { return static_cast<uint32_t>(static_cast<int32_t>(v)); }

struct entry_view {
    protocol_state state;
    int8_t loc, dist;
    const char* dist_ip;
    uint16_t dist_port;
    int fd;
    uint32_t msg_loc, msg_dist;
};

entry_view view(int i) {
    const enhanced_socket& e = tab_sockets[i];
    return {e.socket.state.load(), e.NoSeqLoc.load(), e.NoSeqDist.load(), e.dist_addr.ip_addr, e.dist_addr.port,
            e.socket.fd, e.msg_num_loc.load(), e.msg_num_dist.load()};
}

bool same(const entry_view& a, const entry_view& b) {
    return a.state == b.state && a.loc == b.loc && a.dist == b.dist && a.dist_ip == b.dist_ip &&
           a.dist_port == b.dist_port && a.fd == b.fd && a.msg_loc == b.msg_loc && a.msg_dist == b.msg_dist;
}

uint64_t gaps_so_far() {
    ixo_tcp_counters c{};
    ixo_tcp_get_counters(&c);
    return c.data_gaps;
}

void reset_entry(int i) {
    enhanced_socket& e = tab_sockets[i];
    e.socket.fd = 0;
    e.socket.state.store(IDLE);
    e.socket.addr = ixo_tcp_sock_addr{nullptr, 0, 0};
    e.dist_addr = ixo_tcp_sock_addr{nullptr, 0, 0};
    e.NoSeqLoc.store(0);
    e.NoSeqDist.store(0);
    e.buffer = circularBuffer{};
    e.msg_num_loc.store(0);
    e.msg_num_dist.store(0);
    e.rtt = rtt_state{};
    e.reply_sent_us.store(0);
    e.reply_resent.store(false);
    e.reply_rto_us.store(0);
}

std::vector<uint8_t> wire(const ixo_tcp_header& h) {
    std::vector<uint8_t> out;
    auto put = [&out](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    put(h.source_port, 2);
    put(h.dest_port, 2);
    put(h.seq_num, 4);
    put(h.ack_num, 4);
    out.push_back(h.syn);
    out.push_back(h.ack);
    out.push_back(h.fin);
    return out;
}

std::vector<uint8_t> wire(uint16_t sp, uint16_t dp, uint32_t seq, uint32_t ack_num, uint8_t syn, uint8_t ack,
                          uint8_t fin) {
    return wire(ixo_tcp_header{sp, dp, seq, ack_num, syn, ack, fin});
}

// What the dispatcher does with a PDU from level 2 on, by the socket's state and
// the PDU's flags: the dispatch table of docs/protocol.md written out cell by
// cell, so that no order of tests is assumed. A flag is 1, 0 or any other byte.
// Each row: syn 1, then syn other; within each, ack 0, 1, other; within each,
// fin 0, 1, other.
//   -  nothing sent, nothing changes (rejected, or a repeated SYN or FIN)
//   h  the peer recorded, SYN-ACK: SYN_RECEIVED
//   H  the same, then ESTABLISHED at once (a SYN carrying ack 1)
//   e  ESTABLISHED (the handshake's ACK)
//   f  FIN-ACK: CLOSING
//   c  CLOSED (the peer's last ACK)
//   D  data: its ACK; queued, and the expected number moved on, when in sequence
struct dispatch_row {
    protocol_state state;
    const char* cells;  // 18: syn 1 (ack 0, 1, other; fin 0, 1, other within each), then syn other
};
const dispatch_row dispatch_table[] = {
    //              syn 1: ack 0, ack 1, ack other    syn other: ack 0, 1, other
    {IDLE,          "---"  "---"  "---"          "---"  "---"  "---"},
    {CLOSED,        "---"  "---"  "---"          "---"  "---"  "---"},
    {SYN_SENT,      "---"  "---"  "---"          "---"  "---"  "---"},
    {SYN_RECEIVED,  "---"  "eee"  "---"          "---"  "eee"  "---"},
    {ESTABLISHED,   "DfD"  "-f-"  "-f-"          "DfD"  "-f-"  "-f-"},
    {CLOSING,       "---"  "c--"  "---"          "---"  "c--"  "---"},
    {ACCEPTING,     "hhh"  "HHH"  "hhh"          "---"  "---"  "---"},
    {WAITING,       "---"  "---"  "---"          "---"  "---"  "---"},
};
// Levels 5 and 6 differ in one row: a PDU with syn 1 is never data.
const dispatch_row counted_rows[] = {
    {ESTABLISHED,   "-f-"  "-f-"  "-f-"          "DfD"  "-f-"  "-f-"},
};

char dispatch_outcome(protocol_state state, const ixo_tcp_header& h, bool counted) {
    auto three = [](uint8_t flag) { return flag == 0 ? 0 : flag == 1 ? 1 : 2; };
    int column = (h.syn == 1 ? 0 : 9) + 3 * three(h.ack) + three(h.fin);
    if (counted)
        for (const dispatch_row& r : counted_rows)
            if (r.state == state) return r.cells[column];
    for (const dispatch_row& r : dispatch_table)
        if (r.state == state) return r.cells[column];
    fake_fail("a state the dispatch table does not hold");
}

// Replies the dispatcher sent in this input: a resender may only ever repeat one of them.
std::vector<std::vector<uint8_t>> replies;

void check_resends(const std::vector<captured_send>& sends) {
    for (const captured_send& c : sends) {
        if (c.from_dispatcher) continue;
        bool known = false;
        for (const auto& r : replies) known = known || r == c.bytes;
        check(known, "a resender sent something the dispatcher never replied");
    }
}

// Ends every resender of the input: SYN-ACK resenders end on ESTABLISHED, FIN-ACK
// ones on CLOSED, so the used entries go through both until none is left.
void drain_resenders(int used) {
    auto start = std::chrono::steady_clock::now();
    while (resenders_alive() > 0) {
        for (protocol_state s : {ESTABLISHED, CLOSED}) {
            for (int i = 0; i < used; i++) tab_sockets[i].socket.state.store(s);
            std::this_thread::sleep_for(std::chrono::microseconds(3 * PERIOD_US));
        }
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(10))
            fake_fail("a resender thread outlived its input");
    }
    check(resenders_alive() == 0, "resender count below zero");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The engine prints a great deal; the printing still runs, into nothing.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) fake_fail("cannot silence stdout");
    timeout = PERIOD_US;
    // Level 6's resenders wait one RTO, which a made-up handshake may set to its ceiling.
    rto_floor = PERIOD_US;
    rto_ceiling = 2 * PERIOD_US;
    for (int i = 0; i < IXO_MAX_SOCKETS; i++) reset_entry(i);
    socket_desc.store(0);
    return 0;
}

namespace {

// level: the one to run at, or 0 for the one the input gives; mode: level 7's.
void run_input(const uint8_t* data, size_t size, int8_t level, ixo_window_mode mode = SELECTIVE_REPEAT) {
    const bool counted = level >= 5 && level <= 7;
    const bool windowed = level == 7;
    std::vector<std::vector<uint8_t>> payloads;  // level 7: every payload of the input so far
    reader in{data, size};
    uint8_t b0 = in.byte();
    version = level != 0 ? level : static_cast<int8_t>(b0 % 5);
    debug = (b0 & 0x80) ? 0 : 1;
    int used = 1 + in.byte() % MAX_USED;

    for (int i = 0; i < used; i++) {
        reset_entry(i);
        enhanced_socket& e = tab_sockets[i];
        auto st = static_cast<protocol_state>(in.byte() % 8);
        uint16_t own = static_cast<uint16_t>(in.le(2));
        uint16_t peer = static_cast<uint16_t>(in.le(2));
        e.NoSeqLoc.store(static_cast<int8_t>(in.byte()));
        e.NoSeqDist.store(static_cast<int8_t>(in.byte()));
        e.msg_num_loc.store(widen(e.NoSeqLoc.load()));
        e.msg_num_dist.store(widen(e.NoSeqDist.load()));
        uint8_t bits = in.byte();
        e.socket.fd = (bits & 1) ? -1 : i;
        // Binding is what gives an entry its port and takes it out of IDLE.
        if (st != IDLE) e.socket.addr = ixo_tcp_sock_addr{own_ip, 10, own};
        e.dist_addr = (bits & 2) ? ixo_tcp_sock_addr{nullptr, 0, peer} : ixo_tcp_sock_addr{localhost_text, 10, peer};
        e.socket.state.store(st);
        if (windowed) open_recv_window(i, window_settings{4, mode, 3, 0});
    }
    if (windowed) {
        window_size = 4;
        window_mode = mode;
        seq_bits = 3;
    }
    socket_desc.store(used);
    replies.clear();
    fake_take_sends();
    fake_take_queued();

    fake_set_dispatcher_thread(true);
    for (int n = 0; n < MAX_PDUS && in.left >= static_cast<size_t>(IXO_HEADER_SIZE); n++) {
        ixo_tcp_header h{};
        h.source_port = static_cast<uint16_t>(in.le(2));
        h.dest_port = static_cast<uint16_t>(in.le(2));
        h.seq_num = in.le(4);
        h.ack_num = in.le(4);
        h.syn = in.byte();
        h.ack = in.byte();
        h.fin = in.byte();
        uint32_t size_code = in.le(2);
        size_t len;
        if (size_code == 0xFFFF)
            len = static_cast<size_t>(IXO_MAX_DATAGRAM - IXO_HEADER_SIZE);
        else if (size_code == 0xFFFE)
            len = IXO_RECV_PAYLOAD_SIZE;
        else
            len = size_code < in.left ? size_code : in.left;
        // Exactly the payload's size, so that any read past it is caught.
        auto* payload = new char[len];
        for (size_t k = 0; k < len; k++)
            payload[k] = size_code >= 0xFFFE ? static_cast<char>('a' + k % 26) : static_cast<char>(in.byte());
        ixo_tcp_pdu pdu{h, {payload, static_cast<int>(len)}};
        ixo_tcp_sock_addr from{localhost_text, 10, h.source_port};

        int target = -1;
        for (int i = 0; i < used && target < 0; i++)  // lowest descriptor first; unbound entries have port 0
            if (tab_sockets[i].socket.addr.port == h.dest_port) target = i;
        entry_view before[MAX_USED];
        for (int i = 0; i < used; i++) before[i] = view(i);
        uint64_t gaps_before = gaps_so_far();

        process_received_PDU(pdu, from);
        uint64_t gaps = gaps_so_far() - gaps_before;

        std::vector<captured_send> sends = fake_take_sends();
        std::vector<std::vector<uint8_t>> queued = fake_take_queued();
        std::vector<std::vector<uint8_t>> mine;
        for (const captured_send& c : sends) {
            if (!c.from_dispatcher) continue;
            mine.push_back(c.bytes);
            // A reply's resender starts at once and may already have repeated it.
            if (c.header.syn == 1 || c.header.fin == 1) replies.push_back(c.bytes);
        }
        check_resends(sends);
        std::vector<uint8_t> payload_bytes(payload, payload + len);
        delete[] payload;

        for (int i = 0; i < used; i++)
            if (i != target) check(same(before[i], view(i)), "an entry the PDU was not for has changed");

        if (windowed) {
            payloads.push_back(payload_bytes);
            for (const auto& q : queued)
                check(std::find(payloads.begin(), payloads.end(), q) != payloads.end(),
                      "level 7 queued a payload the input never carried");
            char o = target >= 0 ? dispatch_outcome(before[target].state, h, true) : '-';
            if (o == 'D' || o == 'f' || o == 'h' || o == 'H') continue;  // the window's, or the SYN's settings'
            check(queued.empty(), "level 7 queued a payload outside data");
        }

        if (version <= 1) {
            check(gaps == 0, "a gap was counted below level 5");
            check(mine.empty(), "a PDU was answered below level 2");
            check(queued.size() == 1 && queued[0] == payload_bytes, "level 1 queues every payload as it came");
            if (target >= 0) check(same(before[target], view(target)), "level 1 changed a socket");
            continue;
        }

        // The dispatch table, on a copy of the entry.
        entry_view exp = target >= 0 ? before[target] : entry_view{IDLE, 0, 0, nullptr, 0, 0, 0, 0};
        uint16_t own = target >= 0 ? tab_sockets[target].socket.addr.port : 0;
        std::vector<std::vector<uint8_t>> exp_sends;
        bool exp_queued = false;
        uint64_t exp_gaps = 0;
        char outcome = dispatch_outcome(exp.state, h, counted);
        if (outcome == 'h' || outcome == 'H') {
            exp.state = outcome == 'h' ? SYN_RECEIVED : ESTABLISHED;
            exp.dist = static_cast<int8_t>(h.seq_num & 0xFF);
            exp.loc = 0;
            if (counted) exp.msg_loc = exp.msg_dist = 0;
            exp.dist_ip = localhost_text;
            exp.dist_port = h.source_port;
            exp_sends.push_back(wire(own, exp.dist_port, 0, widen(exp.dist), 1, 1, 0));
        } else if (outcome == 'e') {
            exp.state = ESTABLISHED;
        } else if (outcome == 'f') {
            exp.state = CLOSING;
            if (counted)
                exp_sends.push_back(wire(own, exp.dist_port, exp.msg_loc, exp.msg_dist, 0, 1, 1));
            else
                exp_sends.push_back(wire(own, exp.dist_port, widen(exp.loc), widen(exp.dist), 0, 1, 1));
        } else if (outcome == 'c') {
            exp.state = CLOSED;
        } else if (outcome == 'D') {
            exp_sends.push_back(wire(own, exp.dist_port, IXO_UNUSED_NUM, h.seq_num, 0, 1, 0));
            uint32_t ahead = h.seq_num - exp.msg_dist;
            if (counted && ahead < 0x80000000u) {
                exp.msg_dist = h.seq_num + 1;
                exp_gaps = ahead;
                exp_queued = true;
            } else if (!counted && h.seq_num == widen(exp.dist)) {
                exp.dist = static_cast<int8_t>((exp.dist + 1) % 2);
                exp_queued = true;
            }
        } else {
            check(outcome == '-', "the dispatch table holds an unknown outcome");
        }
        check(gaps == exp_gaps, "the gaps counted differ from the rules");
        check(mine == exp_sends, "the dispatcher's replies differ from the rules");
        check(queued.size() == (exp_queued ? 1u : 0u), "queued payloads differ from the rules");
        if (exp_queued) check(queued[0] == payload_bytes, "the queued payload is not the PDU's");
        if (target >= 0) check(same(exp, view(target)), "the socket's state differs from the rules");
    }
    fake_set_dispatcher_thread(false);

    drain_resenders(used);
    check_resends(fake_take_sends());
    for (int i = 0; i < used; i++) reset_entry(i);
    socket_desc.store(0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (int level : {0, 5, 6}) run_input(data, size, static_cast<int8_t>(level));
    for (ixo_window_mode mode : {GO_BACK_N, SELECTIVE_REPEAT}) run_input(data, size, 7, mode);
    return 0;
}
