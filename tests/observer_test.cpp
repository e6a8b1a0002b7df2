// The observer points: the layer's, called for every datagram with its bytes and
// a monotonic time, the wait cycle's, called once per cycle, and the engine's,
// called for each state change and each message's outcome on the active side and
// for each delivery, duplicate, rejection and gap on the passive side. None
// changes what the process prints or sends.
#include <cstring>
#include <mutex>

#include "active_peer.h"
#include "api/ixotcp_core.h"
#include "layer_records.h"
#include "stderr_failures.h"

namespace {

class LayerObserver : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(initialize_components(CLIENT), 1); }

    static int receive(int room) {
        std::vector<char> area(static_cast<size_t>(room > 0 ? room : 1));
        ixo_tcp_pdu pk{{}, {area.data(), room}};
        return IP_recv(&pk, nullptr, 2000);
    }

    stdout_capture out;
    udp_peer peer{udp_peer::server_port(), udp_peer::client_port()};
};

TEST_F(LayerObserver, SeesEveryDatagramWithItsBytesInTimeOrder) {
    ixo_layer_set_observer(record_layer_event);
    uint64_t t0 = get_monotonic_usec();
    std::string a = "sent", b = "dropped";
    ixo_tcp_pdu pa{{4321, 1234, 1, 2, 0, 0, 0}, {a.data(), 4}};
    ixo_tcp_pdu pb{{4321, 1234, 3, 4, 0, 1, 0}, {b.data(), 7}};
    EXPECT_EQ(IP_send(pa, {}), 4);
    set_loss_rate(100);
    EXPECT_EQ(IP_send(pb, {}), 7);
    set_loss_rate(0);

    std::vector<uint8_t> foreign = pdu_bytes(6666, 4321, 5, 6, 1, 0, 0, "evil");
    std::vector<uint8_t> good = pdu_bytes(1234, 4321, 7, 8, 0, 1, 0, "good");
    std::vector<uint8_t> longer = pdu_bytes(1234, 4321, 9, 9, 0, 0, 0, "0123456789");
    std::vector<uint8_t> short_one = {1, 2, 3};
    peer.send_foreign(foreign);
    std::this_thread::sleep_for(20ms);
    peer.send(good);
    EXPECT_EQ(receive(16), 4);
    peer.send(longer);
    EXPECT_EQ(receive(3), 3);  // cut to the room: the observer sees what was taken
    peer.send(short_one);
    EXPECT_EQ(receive(16), -1);
    uint64_t t1 = get_monotonic_usec();

    std::vector<layer_record> got = taken();
    ASSERT_EQ(got.size(), 6u);
    const ixo_layer_event kinds[] = {IXO_EVENT_SENT,     IXO_EVENT_DROPPED,  IXO_EVENT_IGNORED,
                                     IXO_EVENT_RECEIVED, IXO_EVENT_RECEIVED, IXO_EVENT_SHORT};
    const std::vector<uint8_t> bytes[] = {pdu_bytes(4321, 1234, 1, 2, 0, 0, 0, "sent"),
                                          pdu_bytes(4321, 1234, 3, 4, 0, 1, 0, "dropped"),
                                          foreign,
                                          good,
                                          std::vector<uint8_t>(longer.begin(), longer.begin() + 18),
                                          short_one};
    uint64_t last = t0;
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].event, kinds[i]);
        EXPECT_EQ(got[i].bytes, bytes[i]);
        EXPECT_GE(got[i].us, last);
        last = got[i].us;
    }
    EXPECT_LE(last, t1);

    // Once taken away, it is called no more.
    ixo_layer_set_observer(nullptr);
    EXPECT_EQ(IP_send(pa, {}), 4);
    peer.send(good);
    EXPECT_EQ(receive(16), 4);
    EXPECT_EQ(taken().size(), 6u);
}

std::atomic<bool> slow_done{false};

void slow(uint64_t, ixo_layer_event event, const char*, int) {
    if (event != IXO_EVENT_RECEIVED) return;
    std::this_thread::sleep_for(150ms);  // a cancellation point, well past the cycle's end
    slow_done.store(true);
}

// The wait cycle cancels its thread while the observer runs: the observer still
// runs to its end.
TEST(LayerObserverInAWaitCycle, IsNeverCancelledHalfWay) {
    timeout = 20000;
    scripted_server server;
    ASSERT_EQ(initialize_components(CLIENT), 1);
    stdout_capture out;
    ixo_layer_set_observer(slow);
    server.send(ack_reply(0));
    arg_thread rec{};
    wait_cycle(&rec);
    ixo_layer_set_observer(nullptr);
    EXPECT_TRUE(slow_done.load());
}

class ObservedSend : public open_side {
protected:
    // One message and its ACK from a fresh window and number, with what was printed and sent.
    std::pair<std::string, std::vector<std::vector<uint8_t>>> exchange() {
        entry().NoSeqLoc.store(0);
        set_window(std::vector<int>(10, 0), 0);
        server->peer.clear();
        restart_capture();
        server->send(ack_reply(0));
        std::string msg = "hello";
        call_outcome r = run_call([&] { return ixo_tcp_send(fd, msg.data(), 5); });
        EXPECT_TRUE(r.returned);
        settle();
        return {out(), sent()};
    }
};

TEST_F(ObservedSend, TraceAndBytesAreTheSameWithAnObserver) {
    auto plain = exchange();
    ixo_layer_set_observer(record_layer_event);
    auto observed = exchange();
    ixo_layer_set_observer(nullptr);
    EXPECT_EQ(observed.first, plain.first);
    EXPECT_EQ(observed.second, plain.second);
    std::vector<layer_record> got = taken();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].event, IXO_EVENT_SENT);
    EXPECT_EQ(got[0].bytes, data_pdu(0, "hello"));
    EXPECT_EQ(got[1].event, IXO_EVENT_RECEIVED);
    EXPECT_EQ(got[1].bytes, ack_reply(0));
}

struct cycle_record {
    uint64_t start, end;
    int received;
};

std::vector<cycle_record> cycles;  // only ever touched by the caller's thread

void on_cycle(uint64_t start, uint64_t end, int received) { cycles.push_back({start, end, received}); }

// A send whose first cycle is empty and second brings the ACK: two calls, each a
// whole timeout long, in order, with the received flag of each.
TEST_F(ObservedSend, WaitCycleObserverIsCalledOncePerCycle) {
    set_wait_cycle_observer(on_cycle);
    server->reply_after(2, ack_reply(0));
    std::string msg = "hello";
    uint64_t t0 = get_monotonic_usec();
    call_outcome r = run_call([&] { return ixo_tcp_send(fd, msg.data(), 5); });
    uint64_t t1 = get_monotonic_usec();
    set_wait_cycle_observer(nullptr);
    ASSERT_TRUE(r.returned);
    ASSERT_EQ(cycles.size(), 2u);
    EXPECT_EQ(count_of(out(), TAA_START), cycles.size());
    EXPECT_EQ(cycles[0].received, 0);
    EXPECT_EQ(cycles[1].received, 1);
    EXPECT_GE(cycles[0].start, t0);
    for (const cycle_record& c : cycles) EXPECT_GE(c.end - c.start, static_cast<uint64_t>(T_US));
    EXPECT_GE(cycles[1].start, cycles[0].end);
    EXPECT_LE(cycles[1].end, t1);

    // Taken away, it is called no more.
    server->send(ack_reply(1));
    r = run_call([&] { return ixo_tcp_send(fd, msg.data(), 5); });
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(cycles.size(), 2u);
}

std::mutex engine_m;
std::vector<ixo_engine_record> engine_records;

void on_engine(const ixo_engine_record* r) {
    std::lock_guard<std::mutex> g(engine_m);
    engine_records.push_back(*r);
}

std::vector<ixo_engine_record> engine_taken(ixo_engine_event only) {
    std::lock_guard<std::mutex> g(engine_m);
    std::vector<ixo_engine_record> out;
    for (const ixo_engine_record& r : engine_records)
        if (r.event == only) out.push_back(r);
    return out;
}

int ones_in(const circularBuffer& w) {
    int n = 0;
    for (int8_t v : w.table) n += v;
    return n;
}

class ObservedOutcomes : public open_side {
protected:
    // From a fresh number: "a" acknowledged at once; "b" given up (a window of ten
    // 1s, no reply); "c" refused once (a window of 0s), then acknowledged after its
    // re-send. What was printed and sent.
    std::pair<std::string, std::vector<std::vector<uint8_t>>> round() {
        entry().NoSeqLoc.store(0);
        server->peer.clear();
        restart_capture();
        set_window(std::vector<int>(10, 1), 9);
        server->send(ack_reply(0));
        for (const char* text : {"a", "b"}) {
            std::string m = text;
            EXPECT_TRUE(run_call([&] { return ixo_tcp_send(fd, m.data(), 2); }).returned);
        }
        set_window(std::vector<int>(10, 0), 0);
        server->reply_after(4, ack_reply(1));  // c's re-send, the 4th datagram
        std::string c = "c";
        EXPECT_TRUE(run_call([&] { return ixo_tcp_send(fd, c.data(), 2); }).returned);
        settle();
        return {out(), sent()};
    }
};

TEST_F(ObservedOutcomes, EachOutcomeWithItsWindowAndTheTraceUnchanged) {
    auto plain = round();
    ASSERT_EQ(plain.second.size(), 4u);
    ixo_engine_set_observer(on_engine);
    auto observed = round();
    ixo_engine_set_observer(nullptr);
    EXPECT_EQ(observed.first, plain.first);
    EXPECT_EQ(observed.second, plain.second);

    struct expected {
        ixo_engine_event event;
        uint32_t number;
        int ones;     // in the window after it
        int8_t last;  // the outcome it recorded, or the newest one before it
    };
    const expected want[] = {
        {IXO_ENGINE_ACKNOWLEDGED, 0, 10, 1},
        {IXO_ENGINE_LOSS_ACCEPTED, 1, 9, 0},
        {IXO_ENGINE_LOSS_REFUSED, 1, 0, 0},
        {IXO_ENGINE_ACKNOWLEDGED, 1, 1, 1},
    };
    std::vector<ixo_engine_record> got;
    {
        std::lock_guard<std::mutex> g(engine_m);
        for (const ixo_engine_record& r : engine_records)
            if (r.event != IXO_ENGINE_STATE) got.push_back(r);
    }
    ASSERT_EQ(got.size(), std::size(want));
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].event, want[i].event);
        EXPECT_EQ(got[i].socket, fd);
        EXPECT_EQ(got[i].number, want[i].number);
        ASSERT_EQ(got[i].has_window, 1);
        EXPECT_EQ(ones_in(got[i].window), want[i].ones);
        EXPECT_EQ(got[i].window.table[got[i].window.last_index], want[i].last);
        if (i > 0) {
            EXPECT_GE(got[i].monotonic_us, got[i - 1].monotonic_us);
        }
    }
    // Each send waits, and ends ESTABLISHED again.
    std::vector<ixo_engine_record> states = engine_taken(IXO_ENGINE_STATE);
    ASSERT_EQ(states.size(), 6u);
    for (size_t i = 0; i < states.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(states[i].from, i % 2 == 0 ? ESTABLISHED : WAITING);
        EXPECT_EQ(states[i].to, i % 2 == 0 ? WAITING : ESTABLISHED);
    }
}

// The passive side's events, from the dispatcher alone (no layer: its ACKs go
// nowhere), at level 5: a message, its duplicate, one after a gap of two, and an
// ACK nobody waits for. The trace is the same with the observer.
TEST(ObservedDispatch, DeliveryDuplicateGapAndRejectionAndTheTraceUnchanged) {
    version = 5;
    debug = 1;
    socket_desc.store(1);
    enhanced_socket& e = tab_sockets[0];
    e.socket.fd = 0;
    e.socket.addr = {"127.0.0.1", 10, SERVER_PROTO_PORT};
    e.socket.state.store(ESTABLISHED);
    std::string text = "hi";
    auto pdu = [&](uint32_t seq, uint8_t ack) {
        ixo_tcp_pdu p{};
        set_ixo_tcp_pdu(&p, CLIENT_PROTO_PORT, SERVER_PROTO_PORT, seq, ack ? 0 : ALL_ONES, 0, ack, 0, text.data(),
                        ack ? 0 : 3);
        return p;
    };
    auto round = [&] {
        e.msg_num_dist.store(0);
        stdout_capture out;
        for (const ixo_tcp_pdu& p : {pdu(0, 0), pdu(0, 0), pdu(3, 0), pdu(9, 1)}) process_received_PDU(p, {});
        return out.text();
    };
    std::string plain = round();
    ixo_engine_set_observer(on_engine);
    std::string observed = round();
    ixo_engine_set_observer(nullptr);
    EXPECT_EQ(observed, plain);

    struct expected {
        ixo_engine_event event;
        uint32_t number, count;
    };
    const expected want[] = {{IXO_ENGINE_DELIVERED, 0, 0},
                             {IXO_ENGINE_DUPLICATE, 0, 0},
                             {IXO_ENGINE_GAP, 3, 2},
                             {IXO_ENGINE_DELIVERED, 3, 0},
                             {IXO_ENGINE_REJECTED, 9, 0}};
    std::lock_guard<std::mutex> g(engine_m);
    ASSERT_EQ(engine_records.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(engine_records[i].event, want[i].event);
        EXPECT_EQ(engine_records[i].socket, 0);
        EXPECT_EQ(engine_records[i].number, want[i].number);
        EXPECT_EQ(engine_records[i].count, want[i].count);
    }
    EXPECT_EQ(engine_records[0].size, 3);
    EXPECT_EQ(std::string(engine_records[0].payload, 2), "hi");
    EXPECT_EQ(engine_records[4].to, ESTABLISHED);
}

}  // namespace
