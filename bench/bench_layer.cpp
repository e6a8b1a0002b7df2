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
#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "api/ixotcp_channel.h"
#include "api/ixotcp_core.h"
#include "ixotcp_tools.h"
#include "netns.h"

namespace {

const std::vector<int64_t> payload_sizes = {0, 100, 1000, 1485};

// ---- encoding ----

ixo_tcp_pdu data_pdu(std::vector<char>& payload) {
    return ixo_tcp_pdu{ixo_tcp_header{5000, IXO_SERVER_PORT, 1, IXO_UNUSED_NUM, 0, 0, 0},
                       ixo_tcp_payload{payload.data(), static_cast<int>(payload.size())}};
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
    ixo_tcp_pdu pdu{};
    char area[IXO_RECV_PAYLOAD_SIZE];
    for (auto _ : state) {
        pdu.payload = ixo_tcp_payload{area, sizeof area};
        int got = ixo_tcp_wait_cycle(&pdu);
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
    sockaddr_in local = loopback(0);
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


// ---- the send path, and the channel's delay queue ----

// IP_send of a 100-byte PDU to the fixed peer (nobody listens in the private
// network): encoding, the loss draw and the sendto. With no channel set this is
// the plain layer; "with_channel" sets a step that never matches, so that every
// datagram goes through the channel's decision and its lock.
void BM_ip_send(benchmark::State& state) {
    if (!server_layer_ready(state)) return;
    ixo_channel ch{};
    if (state.range(0) != 0) {
        ch.steps = 1;
        ch.step[0] = {IXO_KIND_FIN, 4000000000u, IXO_STEP_DROP, 0};
    }
    ixo_channel_set(IXO_CHANNEL_SEND, &ch);
    std::vector<char> payload(100, 'p');
    ixo_tcp_pdu pdu = data_pdu(payload);
    for (auto _ : state) benchmark::DoNotOptimize(IP_send(pdu, ixo_tcp_sock_addr{}));
    ixo_channel_set(IXO_CHANNEL_SEND, nullptr);
}
BENCHMARK(BM_ip_send)->ArgName("with_channel")->Arg(0)->Arg(1);

// When the delay queue's thread sends a delayed datagram, as the observer sees
// it: from the DELAYED event (stamped with the very time its delay starts from)
// to its SENT, less the delay. The median and the 90th percentile go out as
// counters (µs); the time per iteration is the delay and the wait.
std::atomic<uint64_t> delayed_at{0}, sent_at{0};

void stamp(uint64_t us, ixo_layer_event event, const char*, int) {
    if (event == IXO_EVENT_DELAYED) delayed_at.store(us);
    if (event == IXO_EVENT_SENT) sent_at.store(us);
}

void BM_delayed_lateness(benchmark::State& state) {
    if (!server_layer_ready(state)) return;
    const uint32_t delay_us = static_cast<uint32_t>(state.range(0));
    ixo_channel ch{};
    ch.delay_us = delay_us;
    ixo_channel_set(IXO_CHANNEL_SEND, &ch);
    ixo_layer_set_observer(stamp);
    std::vector<char> payload(100, 'p');
    ixo_tcp_pdu pdu = data_pdu(payload);
    std::vector<double> late;
    for (auto _ : state) {
        sent_at.store(0);
        IP_send(pdu, ixo_tcp_sock_addr{});
        while (sent_at.load() == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
        late.push_back(static_cast<double>(sent_at.load()) - static_cast<double>(delayed_at.load() + delay_us));
    }
    ixo_layer_set_observer(nullptr);
    ixo_channel_set(IXO_CHANNEL_SEND, nullptr);
    std::sort(late.begin(), late.end());
    if (!late.empty()) {
        state.counters["late_median_us"] = late[late.size() / 2];
        state.counters["late_p90_us"] = late[late.size() * 9 / 10];
        state.counters["late_max_us"] = late.back();
    }
}
BENCHMARK(BM_delayed_lateness)->ArgName("delay_us")->Arg(2000)->Arg(20000)->Iterations(200)->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
