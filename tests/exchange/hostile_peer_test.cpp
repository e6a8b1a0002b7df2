// A hostile peer: streams of random datagrams (short, long, every flag mix, wrong
// ports, foreign senders, random bytes from the right UDP port) at a live
// server-mode and a live client-mode process. Neither may crash or hang, and a
// clean handshake, exchange and release must still work afterwards. Each flood
// prints a line of figures ("flood target=..."), which scripts/soak.sh gathers
// from its longer floods (IXOTCP_FLOOD_SECONDS).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "exchange_run.h"
#include "udp_peer.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const uint16_t kServerUdp = 13487;
const uint16_t kClientUdp = 13488;
const uint16_t kProtocolPort = 1234;

// A UDP socket on 127.0.0.1 (port 0: any free port, i.e. a foreign sender).
struct raw_socket {
    int fd = -1;
    explicit raw_socket(uint16_t port) {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = loopback(port);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~raw_socket() {
        if (fd >= 0) close(fd);
    }
    raw_socket(const raw_socket&) = delete;
    raw_socket& operator=(const raw_socket&) = delete;
    // True when the whole datagram went out.
    bool send_to(uint16_t port, const std::vector<uint8_t>& bytes) const {
        sockaddr_in to = loopback(port);
        ssize_t n = sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        return n == static_cast<ssize_t>(bytes.size());
    }
};

// 32-bit draws, so that every header field takes one without a conversion.
struct prng {
    std::mt19937 engine;
    explicit prng(unsigned seed) : engine(seed) {}
    uint32_t operator()() { return static_cast<uint32_t>(engine()); }
};

// One hostile datagram. With spare_accept, a header addressed to the protocol
// port never has syn exactly 1: such a SYN would rightly open the connection.
std::vector<uint8_t> hostile_datagram(prng& rng, bool spare_accept) {
    auto byte = [&rng] { return static_cast<uint8_t>(rng()); };
    auto pick = [&rng](std::initializer_list<uint32_t> from) {
        return *(from.begin() + rng() % from.size());
    };
    std::vector<uint8_t> d;
    unsigned kind = rng() % 20;
    if (kind < 3) {  // shorter than a header
        d.resize(rng() % 15);
        for (uint8_t& b : d) b = byte();
        return d;
    }
    if (kind == 3) {  // longer than the reception area, up to ~64 KiB
        d.resize(1486 + rng() % (65000 - 1486));
        for (uint8_t& b : d) b = byte();
    } else if (kind < 8) {  // random bytes of an ordinary size
        d.resize(15 + rng() % 200);
        for (uint8_t& b : d) b = byte();
    } else {  // a well-formed header with a mix of flags, numbers and ports
        uint8_t flag_values[] = {0, 1, 2, 255};
        std::string payload(rng() % 64 == 0 ? 1486 + rng() % 3000 : rng() % 40, 'x');
        for (char& ch : payload) ch = static_cast<char>(byte());
        d = pdu_bytes(static_cast<uint16_t>(pick({kProtocolPort, 0, 65535, rng()})),
                      static_cast<uint16_t>(pick({kProtocolPort, kProtocolPort, 0, 1235, rng()})),
                      pick({0, 1, 256, 0xFFFFFFFFu, rng()}), pick({0, 1, 256, 0xFFFFFFFFu, rng()}),
                      flag_values[rng() % 4], flag_values[rng() % 4], flag_values[rng() % 4], payload);
    }
    if (spare_accept && d[2] == (kProtocolPort & 0xFF) && d[3] == (kProtocolPort >> 8) && d[12] == 1) d[12] = 0;
    return d;
}

// True when the whole datagram went out.
using sender = std::function<bool(const std::vector<uint8_t>&)>;

// The datagrams of a flood that went out, by sender; short ones (below the
// 15-byte header) from the right port counted apart as well.
struct flood_sends {
    int right = 0, right_short = 0, foreign = 0;
};

// A flood that hardly went out shows nothing. Five seconds send tens of
// thousands even on a loaded machine; each kind must reach this.
constexpr int kFewestSends = 1000;

// 5 s in the suite; the soak script asks for longer floods.
seconds flood_length() {
    const char* text = std::getenv("IXOTCP_FLOOD_SECONDS");
    if (text == nullptr || *text == '\0') return seconds(5);
    char* end = nullptr;
    long n = std::strtol(text, &end, 10);
    if (*end != '\0' || n < 1 || n > 3600) {
        ADD_FAILURE() << "IXOTCP_FLOOD_SECONDS must be 1 to 3600, not '" << text << "'";
        return seconds(5);
    }
    return seconds(n);
}

// At most 30,000 datagrams a second, the rate the suite's 5 s always had.
int most_sends(seconds length) { return static_cast<int>(length.count()) * 30000; }

// One line of figures per flood: what went out, what the target sent back to
// the flooding port meanwhile, its resident memory before and after.
void print_figures(const char* target, seconds length, const flood_sends& sent, size_t answered, long kb_before,
                   long kb_after, const std::string& then) {
    std::printf("flood target=%s seconds=%lld sent_peer=%d sent_short=%d sent_foreign=%d answered=%zu "
                "rss_before_kb=%ld rss_after_kb=%ld %s\n",
                target, static_cast<long long>(length.count()), sent.right, sent.right_short, sent.foreign, answered,
                kb_before, kb_after, then.c_str());
    std::fflush(stdout);
}

// Floods UDP port `to` for `length`, at most `max_count` datagrams: two in three
// through `from_right` (the UDP port the target takes for its peer), the rest
// from foreign ports, which the layer ignores and which may so send anything.
flood_sends flood(uint16_t to, const sender& from_right, milliseconds length, int max_count, bool spare_accept,
                  unsigned seed) {
    prng rng(seed);
    raw_socket foreign[3] = {raw_socket(0), raw_socket(0), raw_socket(0)};
    flood_sends sent;
    auto end = std::chrono::steady_clock::now() + length;
    for (int i = 0; i < max_count && std::chrono::steady_clock::now() < end; i++) {
        bool right = rng() % 3 != 0;
        std::vector<uint8_t> d = hostile_datagram(rng, right && spare_accept);
        if (right && from_right(d)) {
            sent.right++;
            sent.right_short += d.size() < 15;
        } else if (!right && foreign[rng() % 3].send_to(to, d)) {
            sent.foreign++;
        }
        if (i % 32 == 31) std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    return sent;
}

void expect_enough_sends(const flood_sends& sent) {
    EXPECT_GE(sent.right, kFewestSends) << "from the peer's UDP port";
    EXPECT_GE(sent.right_short, kFewestSends / 10) << "short ones from the peer's UDP port";
    EXPECT_GE(sent.foreign, kFewestSends) << "from foreign UDP ports";
}

// Foreign senders only, slowly, until stopped: the layer must ignore them
// while a real exchange runs.
class background_noise {
public:
    background_noise() : th_([this] { run(); }) {}
    ~background_noise() {
        stop_ = true;
        th_.join();
    }
    background_noise(const background_noise&) = delete;
    background_noise& operator=(const background_noise&) = delete;

private:
    void run() {
        prng rng(7);
        raw_socket foreign(0);
        for (int i = 0; !stop_ && i < 2000000; i++) {
            foreign.send_to(i % 2 ? kServerUdp : kClientUdp, hostile_datagram(rng, false));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    std::atomic<bool> stop_{false};
    std::thread th_;
};

TEST(HostilePeer, ServerSurvivesAFloodThenServesACleanExchange) {
    std::string dir = fresh_dir("hostile_server");
    seconds length = flood_length();
    exchange_settings s;
    s.loss = 10;
    s.count = 60;
    s.deadline = static_cast<int>(length.count()) + 55;  // the program's own, from its start
    child_process server(server_args(s, dir + "/server.txt", dir + "/ready"), "/dev/null");
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(wait_for_file(dir + "/ready", seconds(10))) << "the server did not bind";
    long kb_before = server.resident_kb();
    flood_sends sent;
    size_t answered = 0;
    {
        udp_peer right(kClientUdp, kServerUdp);  // records what the server sends back
        sent = flood(kServerUdp, [&right](const std::vector<uint8_t>& d) { return right.send(d); }, length,
                     most_sends(length), true, 1);
        expect_enough_sends(sent);
        answered = right.count();
    }
    ASSERT_TRUE(server.running()) << "the server did not survive the flood";
    ASSERT_TRUE(wait_udp_drained(kServerUdp, seconds(10))) << "the server stopped reading";
    long kb_after = server.resident_kb();

    int cs, ss;
    {
        background_noise noise;
        child_process client(client_args(s, dir + "/client.txt"), dir + "/client.log");
        cs = client.wait(seconds(s.deadline + 5));
        ss = server.wait(seconds(s.deadline + 5));
    }
    exchange_outcome o = check_reports(dir, cs, ss);
    EXPECT_TRUE(exited_with(cs, 0)) << "client: " << describe_status(cs);
    EXPECT_TRUE(exited_with(ss, 0)) << "server: " << describe_status(ss);
    for (const std::string& v : o.violations) ADD_FAILURE() << v;
    EXPECT_GT(o.stats.delivered, 0);
    // The flood reached the server's layer: its foreign senders ignored, its
    // short datagrams from the peer's port counted (the noise sends from foreign
    // ports only). The reception thread reads as fast as they come; the kernel
    // may still drop some when it lags, so a tenth is asked for.
    server_report sr;
    std::string err;
    ASSERT_TRUE(read_server_report(dir + "/server.txt", &sr, &err)) << err;
    EXPECT_GE(sr.counters["datagrams_ignored"], static_cast<uint64_t>(sent.foreign / 10)) << sent.foreign << " foreign";
    EXPECT_GE(sr.counters["datagrams_short"], static_cast<uint64_t>(sent.right_short / 10))
        << sent.right_short << " short";
    print_figures("server", length, sent, answered, kb_before, kb_after,
                  "survived=1 then_delivered=" + std::to_string(o.stats.delivered) + "/" + std::to_string(s.count) +
                      " then_rules_kept=" + std::to_string(o.violations.empty() && exited_with(cs, 0) &&
                                                           exited_with(ss, 0)) +
                      " ignored=" + std::to_string(sr.counters["datagrams_ignored"]) +
                      " short=" + std::to_string(sr.counters["datagrams_short"]));
    if (!HasFailure()) discard_dir(dir);
}

// Answers the client as a plain passive side would, until it ends.
void serve_until_exit(udp_peer& fake, child_process& client, size_t from, milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    size_t seen = from;
    while (client.running() && std::chrono::steady_clock::now() < end) {
        std::vector<datagram> got = fake.received();
        for (; seen < got.size(); seen++) {
            if (got[seen].bytes.size() < 15) continue;
            ixo_tcp_header h = header_of(got[seen]);
            if (h.syn == 1) fake.send(pdu_bytes(kProtocolPort, h.source_port, 0, h.seq_num, 1, 1, 0));
            else if (h.fin == 1) fake.send(pdu_bytes(kProtocolPort, h.source_port, 0, 0, 0, 1, 1));
            else if (h.ack == 0) fake.send(pdu_bytes(kProtocolPort, h.source_port, 0xFFFFFFFFu, h.seq_num, 0, 1, 0));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

TEST(HostilePeer, ClientSurvivesAFloodThenFinishesItsExchange) {
    std::string dir = fresh_dir("hostile_client");
    udp_peer fake(kServerUdp, kClientUdp);  // the test is the client's server
    seconds length = flood_length();
    exchange_settings s;
    // More than the flood lets through (200 in 5 s), so that the client is still busy when it ends.
    s.count = 40 * static_cast<int>(length.count());
    s.deadline = static_cast<int>(length.count()) + 55;
    child_process client(client_args(s, dir + "/client.txt"), "/dev/null");
    ASSERT_TRUE(client.started());
    ASSERT_TRUE(fake.wait_for(1, milliseconds(10000))) << "no SYN from the client";
    long kb_before = client.resident_kb();
    size_t before_flood = fake.count();
    flood_sends sent = flood(kClientUdp, [&fake](const std::vector<uint8_t>& d) { return fake.send(d); }, length,
                             most_sends(length), false, 2);
    expect_enough_sends(sent);
    long kb_after = client.resident_kb();
    bool alive = client.running();
    size_t after_flood = fake.count();
    int status = -1;
    if (alive) {
        serve_until_exit(fake, client, after_flood, milliseconds(30000));
        status = client.wait(milliseconds(1000));
    } else {
        status = client.wait(milliseconds(0));
    }
    EXPECT_TRUE(exited_with(status, 0)) << "client: " << describe_status(status);
    client_report c;
    std::string err;
    ASSERT_TRUE(read_client_report(dir + "/client.txt", &c, &err)) << err;
    EXPECT_EQ(c.end, "complete");
    EXPECT_EQ(c.messages.size(), static_cast<size_t>(s.count));
    EXPECT_TRUE(c.closed && c.close_result == 0);
    // The flood reached the client's layer, though it reads one datagram per
    // wait cycle and the kernel drops most of what queues meanwhile.
    EXPECT_GT(c.counters["datagrams_ignored"], 0u);
    EXPECT_GT(c.counters["datagrams_short"], 0u);
    for (const sent_message& m : c.messages) EXPECT_NE(m.result, -1) << "message " << m.index;
    print_figures("client", length, sent, after_flood - before_flood, kb_before, kb_after,
                  "alive_after_flood=" + std::to_string(alive) + " then_complete=" +
                      std::to_string(c.end == "complete" && c.closed && exited_with(status, 0)) +
                      " ignored=" + std::to_string(c.counters["datagrams_ignored"]) +
                      " short=" + std::to_string(c.counters["datagrams_short"]));
    if (!HasFailure()) discard_dir(dir);
}

}  // namespace
