// The dispatcher's data path at debug 0: an in-sequence data PDU for an open
// connection, acknowledged and queued, over the fuzz targets' fake layer (it
// captures each send and each queued payload). The capture of the ACK and the
// fake queueing of the payload are measured alone beside it, so that the
// dispatcher's own share is the difference. Emptying the fake layer's captures
// now and then is not timed: its cost grows with the payload.
#include <benchmark/benchmark.h>

#include <vector>

#include "api/ixotcp_core.h"
#include "fake_core.h"
#include "ixotcp_engine.h"

namespace {

constexpr uint16_t own_port = 1234;
constexpr uint16_t peer_port = 5000;
constexpr int drain_every = 256;  // the fake layer keeps everything: empty it now and then
char peer_ip[] = "localhost";

ixo_tcp_sock_addr peer_addr() { return ixo_tcp_sock_addr{peer_ip, sizeof peer_ip, peer_port}; }

void open_connection() {
    version = 4;
    debug = 0;
    socket_desc.store(1);
    enhanced_socket& e = tab_sockets[0];
    e.socket.fd = 0;
    e.socket.addr = ixo_tcp_sock_addr{"127.0.0.1", 10, own_port};
    e.dist_addr = peer_addr();
    e.NoSeqLoc.store(0);
    e.NoSeqDist.store(0);
    e.buffer = circularBuffer{};
    e.socket.state.store(ESTABLISHED);
}

void drain() {
    benchmark::DoNotOptimize(fake_take_sends());
    benchmark::DoNotOptimize(fake_take_queued());
}

// Every drain_every-th iteration, outside the timing.
void drain_now_and_then(benchmark::State& state, int* n) {
    if (++*n % drain_every != 0) return;
    state.PauseTiming();
    drain();
    state.ResumeTiming();
}

ixo_tcp_counters counters_now() {
    ixo_tcp_counters c{};
    ixo_tcp_get_counters(&c);
    return c;
}

void BM_dispatch_data(benchmark::State& state) {
    open_connection();
    std::vector<char> payload(static_cast<size_t>(state.range(0)), 'p');
    ixo_tcp_pdu pdu{};
    set_ixo_tcp_pdu(&pdu, peer_port, own_port, 0, IXO_UNUSED_NUM, 0, 0, 0, payload.data(),
                    static_cast<int>(payload.size()));
    ixo_tcp_counters before = counters_now();
    int n = 0;
    for (auto _ : state) {
        pdu.header.seq_num = static_cast<uint32_t>(tab_sockets[0].NoSeqDist.load());  // always the awaited one
        process_received_PDU(pdu, peer_addr());
        drain_now_and_then(state, &n);
    }
    drain();
    // Each iteration must have been one message delivered, and nothing else.
    ixo_tcp_counters after = counters_now();
    if (after.data_delivered - before.data_delivered != static_cast<uint64_t>(state.iterations()) ||
        after.data_duplicates != before.data_duplicates || after.pdus_rejected != before.pdus_rejected)
        state.SkipWithError("the PDUs were not each delivered as new data");
}
BENCHMARK(BM_dispatch_data)->ArgName("bytes")->Arg(100)->Arg(1485);

// The send the data path makes (its ACK), captured by the fake layer, alone.
void BM_fake_send(benchmark::State& state) {
    open_connection();
    ixo_tcp_pdu ack{};
    set_ixo_tcp_pdu(&ack, own_port, peer_port, IXO_UNUSED_NUM, 0, 0, 1, 0, nullptr, 0);
    int n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(IP_send(ack, peer_addr()));
        drain_now_and_then(state, &n);
    }
    drain();
}
BENCHMARK(BM_fake_send);

// The fake layer's stand-in for queueing the payload for the reader, alone.
void BM_fake_queue(benchmark::State& state) {
    std::vector<char> payload(static_cast<size_t>(state.range(0)), 'p');
    int n = 0;
    for (auto _ : state) {
        app_buffer_put(ixo_tcp_payload{payload.data(), static_cast<int>(payload.size())});
        drain_now_and_then(state, &n);
    }
    drain();
}
BENCHMARK(BM_fake_queue)->ArgName("bytes")->Arg(100)->Arg(1485);

}  // namespace
