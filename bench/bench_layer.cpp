// Costs on the real layer: encoding and decoding a PDU beside a plain copy, a put
// and get pair of the application buffer, and one wait cycle beside its floor.
//
// The application buffer and the wait cycle need a server-mode layer (its buffer
// is only ready there, and the waiting thread receives on its socket). So that it
// never takes the fixed UDP ports of the host, the program first moves into a
// network namespace of its own (root only); elsewhere those benchmarks are skipped.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "api/ixotcp_core.h"
#include "ixotcp_engine.h"
#include "netns.h"

namespace {

const std::vector<int64_t> payload_sizes = {0, 100, 1000, 1485};

// ---- encoding ----

ixo_tcp_pdu data_pdu(std::vector<char>& payload) {
    ixo_tcp_pdu pdu{};
    set_ixo_tcp_pdu(&pdu, 5000, 1234, 1, IXO_UNUSED_NUM, 0, 0, 0, payload.data(), static_cast<int>(payload.size()));
    return pdu;
}

// What one PDU costs from the sender's record to the receiver's: the datagram
// built as IP_send builds it, then decoded as the receive path decodes it.
void BM_encode_decode(benchmark::State& state) {
    std::vector<char> payload(static_cast<size_t>(state.range(0)), 'p');
    std::vector<char> room(IXO_RECV_PAYLOAD_SIZE);
    ixo_tcp_pdu pdu = data_pdu(payload);
    for (auto _ : state) {
        ixo_tcp_payload stream = get_full_stream(pdu);
        ixo_tcp_pdu got{};
        got.payload = ixo_tcp_payload{room.data(), static_cast<int>(room.size())};
        int n = decode_datagram(stream.data, stream.size, &got, nullptr);
        std::free(stream.data);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_encode_decode)->ArgName("bytes")->ArgsProduct({payload_sizes});

// Its parts, to tell where its time goes: the datagram built (allocated, filled,
// freed), the datagram decoded, and the allocation alone.
void BM_encode(benchmark::State& state) {
    std::vector<char> payload(static_cast<size_t>(state.range(0)), 'p');
    ixo_tcp_pdu pdu = data_pdu(payload);
    for (auto _ : state) {
        ixo_tcp_payload stream = get_full_stream(pdu);
        benchmark::DoNotOptimize(stream.data);
        std::free(stream.data);
    }
}
BENCHMARK(BM_encode)->ArgName("bytes")->Arg(1000);

void BM_decode(benchmark::State& state) {
    std::vector<char> payload(static_cast<size_t>(state.range(0)), 'p');
    std::vector<char> room(IXO_RECV_PAYLOAD_SIZE);
    ixo_tcp_payload stream = get_full_stream(data_pdu(payload));
    for (auto _ : state) {
        ixo_tcp_pdu got{};
        got.payload = ixo_tcp_payload{room.data(), static_cast<int>(room.size())};
        benchmark::DoNotOptimize(decode_datagram(stream.data, stream.size, &got, nullptr));
        benchmark::ClobberMemory();
    }
    std::free(stream.data);
}
BENCHMARK(BM_decode)->ArgName("bytes")->Arg(1000);

void BM_malloc_free(benchmark::State& state) {
    auto size = static_cast<size_t>(state.range(0)) + IXO_HEADER_SIZE;
    for (auto _ : state) {
        void* p = std::malloc(size);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
}
BENCHMARK(BM_malloc_free)->ArgName("bytes")->Arg(1000);

void BM_memcpy(benchmark::State& state) {
    auto size = static_cast<size_t>(state.range(0));
    std::vector<char> from(size + 1, 'p');
    std::vector<char> to(size + 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(from.data());
        std::memcpy(to.data(), from.data(), size);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_memcpy)->ArgName("bytes")->ArgsProduct({payload_sizes});

// ---- a server-mode layer in a private network ----

// Empty when the layer is ready; otherwise why not.
std::string server_layer_problem() {
    static std::string problem = [] {
        std::string why;
        if (!enter_own_netns(&why)) return "no network namespace of our own: " + why;
        debug = 0;
        if (initialize_components(SERVER) != 1) return std::string("the server-mode layer did not start");
        return std::string();
    }();
    return problem;
}

bool server_layer_ready(benchmark::State& state) {
    std::string problem = server_layer_problem();
    if (problem.empty()) return true;
    state.SkipWithError(problem.c_str());
    return false;
}

// ---- application buffer ----

void BM_app_buffer_put_get(benchmark::State& state) {
    if (!server_layer_ready(state)) return;
    std::vector<char> payload(static_cast<size_t>(state.range(0)), 'p');
    std::vector<char> room(IXO_RECV_PAYLOAD_SIZE);
    for (auto _ : state) {
        app_buffer_put(ixo_tcp_payload{payload.data(), static_cast<int>(payload.size())});
        int n = app_buffer_get(ixo_tcp_payload{room.data(), static_cast<int>(room.size())});
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_app_buffer_put_get)->ArgName("bytes")->Arg(100)->Arg(1485);

// ---- wait cycle ----

constexpr int cycle_us = 1000;

void BM_wait_cycle(benchmark::State& state) {
    if (!server_layer_ready(state)) return;
    int saved = timeout;
    timeout = cycle_us;
    arg_thread rec{};
    char area[IXO_RECV_PAYLOAD_SIZE];
    for (auto _ : state) {
        rec.pdu_r.payload = ixo_tcp_payload{area, sizeof area};
        int got = wait_cycle(&rec);
        if (got) state.SkipWithError("a datagram arrived in a private network");
    }
    timeout = saved;
}
BENCHMARK(BM_wait_cycle)->Unit(benchmark::kMicrosecond)->UseRealTime();

void* blocked_receive(void* arg) {
    char buf[IXO_HEADER_SIZE + IXO_RECV_PAYLOAD_SIZE];
    recv(*static_cast<int*>(arg), buf, sizeof buf, 0);  // cancelled in here
    return nullptr;
}

// The floor of a wait cycle: a thread started and blocked in a receive, the same
// whole sleep, then the cancel and the join. Nothing of the protocol's own.
void BM_wait_floor(benchmark::State& state) {
    if (!server_layer_ready(state)) return;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        state.SkipWithError("no socket to receive on");
        return;
    }
    for (auto _ : state) {
        pthread_t th;
        bool started = pthread_create(&th, nullptr, blocked_receive, &s) == 0;
        timespec left{0, cycle_us * 1000L};
        while (nanosleep(&left, &left) == -1 && errno == EINTR) {
        }
        if (started) {
            pthread_cancel(th);
            pthread_join(th, nullptr);
        }
    }
    close(s);
}
BENCHMARK(BM_wait_floor)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
