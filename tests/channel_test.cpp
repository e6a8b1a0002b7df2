// The layer's channel, on a client-mode layer whose peer is a raw UDP socket
// that records what arrives: each scripted step and each random impairment, in
// both directions; what the observer and the counters say against what the
// wire carried; and the receive side inside a wait cycle, whose thread is
// cancelled in its receive. Each case is a process of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "active_peer.h"
#include "api/ixotcp_channel.h"
#include "api/ixotcp_core.h"
#include "counter_delta.h"
#include "layer_records.h"
#include "stderr_failures.h"
#include "wait_until.h"

namespace {

const char LOSS_LINE[] = "[IXOTCP-CORE] Perte du paquet\n";

// Several tests count one kind after another from the same records, so this relies on taken()
// leaving them in place.
size_t events_of(ixo_layer_event kind) {
    std::vector<layer_record> all = taken();
    return static_cast<size_t>(
        std::count_if(all.begin(), all.end(), [kind](const layer_record& e) { return e.event == kind; }));
}

// The kinds by their flags (syn, ack, fin), and a PDU of each, numbered.
struct flags {
    uint8_t syn, ack, fin;
};
// Used both to build PDUs and, in KindComesFromTheFlags, as the expected answers. IXO_KIND_ANY has
// no entry because it is a pattern for steps and not a kind that can be sent; at() throws if it is
// asked for.
const std::map<ixo_pdu_kind, flags> kind_flags = {
    {IXO_KIND_SYN, {1, 0, 0}}, {IXO_KIND_SYN_ACK, {1, 1, 0}}, {IXO_KIND_ACK, {0, 1, 0}},
    {IXO_KIND_DATA, {0, 0, 0}}, {IXO_KIND_FIN, {0, 0, 1}},    {IXO_KIND_FIN_ACK, {0, 1, 1}},
};

// The ports and the zero acknowledgement number match those in send_kind, so the result can be
// compared byte for byte with what the observer records for a PDU sent that way.
std::vector<uint8_t> bytes_of(ixo_pdu_kind kind, uint32_t seq, const std::string& payload = "p") {
    flags f = kind_flags.at(kind);
    return pdu_bytes(4321, 1234, seq, 0, f.syn, f.ack, f.fin, payload);
}

// The payload is taken by value because the PDU points into it: the copy is writable and lives
// until IP_send returns. The result is the payload length, 1 for the default "p", and the tests
// expect it even for a datagram the channel drops or holds.
int send_kind(ixo_pdu_kind kind, uint32_t seq, std::string payload = "p") {
    flags f = kind_flags.at(kind);
    ixo_tcp_pdu pdu{{4321, 1234, seq, 0, f.syn, f.ack, f.fin}, {payload.data(), static_cast<int>(payload.size())}};
    return IP_send(pdu, {});
}

// The unit of amount depends on the action: microseconds for a delay, a number of later datagrams
// for a hold. Drop and duplicate take 0, and a drop with another amount is refused by
// ixo_channel_set.
ixo_channel_step step(ixo_pdu_kind kind, uint32_t rank, ixo_channel_action action, uint32_t amount = 0) {
    return {kind, rank, action, amount};
}

// Starts from a zeroed record so that only the steps act, with no random impairment. The caller
// must pass no more than IXO_CHANNEL_MAX_STEPS, since the copy does not check the count.
ixo_channel with_steps(std::vector<ixo_channel_step> steps) {
    ixo_channel c{};
    for (const ixo_channel_step& s : steps) c.step[c.steps++] = s;
    return c;
}

std::vector<uint32_t> seqs_of(const std::vector<datagram>& got) {
    std::vector<uint32_t> s;
    for (const datagram& d : got) s.push_back(header_of(d).seq_num);
    return s;
}

// Pairs out of order: how far a sequence of numbers is from ascending.
size_t inversions(const std::vector<uint32_t>& s) {
    // For 2, 3, 1, 4 the count is 2, from the pairs (2, 1) and (3, 1). Equal numbers, as
    // duplicates give, count for nothing.
    size_t n = 0;
    for (size_t i = 0; i < s.size(); i++)
        for (size_t j = i + 1; j < s.size(); j++) n += s[i] > s[j];
    return n;
}

// The peer's socket is a member, so it is open before SetUp starts the layer. Nothing puts the
// channel, the loss rate, the counters or the observer back afterwards, so the tests depend on
// each running in its own process.
class Channel : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(initialize_components(CLIENT), 1);
        ixo_layer_set_observer(record_layer_event);
    }

    // Receives one datagram through the layer: its sequence number, or -1.
    static long long receive_seq(unsigned long limit_ms = 2000, std::vector<uint8_t>* bytes = nullptr) {
        char room[64];
        ixo_tcp_pdu pk{{}, {room, sizeof room}};
        int n = IP_recv(&pk, nullptr, limit_ms);
        if (n < 0) return -1;
        // Encodes the decoded header and payload again, so that a caller can compare them bit by
        // bit with what the peer sent. A bit flipped in any header field then shows up as well as
        // one in the payload.
        if (bytes != nullptr) {
            *bytes = pdu_bytes(pk.header.source_port, pk.header.dest_port, pk.header.seq_num, pk.header.ack_num,
                               pk.header.syn, pk.header.ack, pk.header.fin, std::string(room, static_cast<size_t>(n)));
        }
        // The wider signed type keeps all 32-bit sequence numbers apart from -1, even 4294967295.
        return pk.header.seq_num;
    }

    stdout_capture out;
    udp_peer peer{udp_peer::server_port(), udp_peer::client_port()};
};

// ---- scripted steps, on the way out ----

struct send_case {
    const char* name;
    std::vector<ixo_channel_step> steps;
    std::vector<ixo_pdu_kind> sent;  // numbered 1, 2, ... in this order
    std::vector<uint32_t> arrived;   // the numbers the peer gets, in order
    ixo_tcp_counters moved;          // besides datagrams_sent
};

// GoogleTest finds this overload by argument type and prints the case's name in a failure instead
// of the raw bytes of the struct.
void PrintTo(const send_case& c, std::ostream* os) { *os << c.name; }

class SendStep : public Channel, public ::testing::WithParamInterface<send_case> {};

TEST_P(SendStep, ActsOnTheRankOfItsKind) {
    const send_case& c = GetParam();
    ixo_channel ch = with_steps(c.steps);
    ASSERT_EQ(ixo_channel_set(IXO_CHANNEL_SEND, &ch), 0);
    ixo_tcp_counters before = counters_now();
    // The number sent is the index plus 1, so the lists of arrivals name positions in the sending
    // order. Each call must report 1 byte whatever the channel does with the datagram.
    for (size_t i = 0; i < c.sent.size(); i++) EXPECT_EQ(send_kind(c.sent[i], static_cast<uint32_t>(i + 1)), 1);
    ASSERT_TRUE(peer.wait_for(c.arrived.size(), 3s));
    std::this_thread::sleep_for(50ms);  // nothing more comes
    EXPECT_EQ(seqs_of(peer.received()), c.arrived);
    ixo_tcp_counters expected = c.moved;
    // datagrams_sent counts calls and not what reaches the wire: a dropped datagram is included
    // and the second copy of a duplicated one is not. In drop_second_data it is 5 although 4
    // arrive.
    expected.datagrams_sent = c.sent.size();
    EXPECT_TRUE(same_counts(expected, counters_since(before)));
    EXPECT_EQ(count_of(out.text(), LOSS_LINE), c.moved.datagrams_dropped);
}

const ixo_pdu_kind D = IXO_KIND_DATA, A = IXO_KIND_ACK, S = IXO_KIND_SYN;

// A rank counts only PDUs of the step's kind, or all of them for IXO_KIND_ANY. In drop_second_data
// the DATA are numbers 2, 4 and 5, so rank 2 removes number 4. In hold_first_data_for_two, number
// 1 waits until 2 and 3 have left and goes ahead of 4. In hold_and_duplicate both steps match
// number 1, which leaves twice after number 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, SendStep,
    ::testing::Values(
        send_case{"drop_second_data", {step(D, 2, IXO_STEP_DROP)}, {S, D, A, D, D}, {1, 2, 3, 5},
                  {.datagrams_dropped = 1}},
        send_case{"drop_third_of_any", {step(IXO_KIND_ANY, 3, IXO_STEP_DROP)}, {S, D, A, D}, {1, 2, 4},
                  {.datagrams_dropped = 1}},
        send_case{"duplicate_first_ack", {step(A, 1, IXO_STEP_DUPLICATE)}, {D, A, A}, {1, 2, 2, 3},
                  {.datagrams_duplicated = 1}},
        send_case{"hold_first_data_for_two", {step(D, 1, IXO_STEP_HOLD, 2)}, {D, A, D, D}, {2, 3, 1, 4},
                  {.datagrams_delayed = 1}},
        send_case{"hold_and_duplicate", {step(D, 1, IXO_STEP_HOLD, 1), step(D, 1, IXO_STEP_DUPLICATE)}, {D, D, D},
                  {2, 1, 1, 3}, {.datagrams_delayed = 1, .datagrams_duplicated = 1}},
        send_case{"a_rank_never_reached", {step(IXO_KIND_FIN, 1, IXO_STEP_DROP)}, {D, A}, {1, 2}, {}}),
    [](const ::testing::TestParamInfo<send_case>& p) { return std::string(p.param.name); });

// A delayed datagram leaves later, the caller does not wait for it, and those
// behind it overtake it.
TEST_F(Channel, DelayStepSendsLaterWithoutBlockingTheCaller) {
    ixo_channel ch = with_steps({step(D, 1, IXO_STEP_DELAY, 300000)});
    ASSERT_EQ(ixo_channel_set(IXO_CHANNEL_SEND, &ch), 0);
    auto t0 = test_clock::now();
    EXPECT_EQ(send_kind(D, 1), 1);
    EXPECT_EQ(send_kind(D, 2), 1);
    // Half the delay of 300 ms: a caller made to wait for the first datagram would go past it.
    EXPECT_LT(test_clock::now() - t0, 150ms);
    ASSERT_TRUE(peer.wait_for(2, 3s));
    std::vector<datagram> got = peer.received();
    EXPECT_EQ(seqs_of(got), (std::vector<uint32_t>{2, 1}));
    // The clock was read before the send, so the measured time includes the whole delay; the bound
    // leaves one millisecond of slack.
    EXPECT_GE(got[1].at - t0, 299ms);
    // The observer saw it enter the channel, then leave at its due time.
    std::vector<layer_record> ev = taken();
    // In order: 1 is delayed, 2 is sent, 1 is released, 1 is sent. The delayed datagram therefore
    // gives three events and the other only one.
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_EQ(ev[0].event, IXO_EVENT_DELAYED);
    EXPECT_EQ(ev[1].event, IXO_EVENT_SENT);
    EXPECT_EQ(ev[2].event, IXO_EVENT_RELEASED);
    EXPECT_EQ(ev[3].event, IXO_EVENT_SENT);
    EXPECT_EQ(ev[3].bytes, bytes_of(D, 1));
    EXPECT_EQ(ev[2].bytes, ev[3].bytes);
    EXPECT_GE(ev[3].us, ev[0].us + 300000);
}

// ---- the bottleneck ----

// Spacings of the departures the observer saw, in µs.
std::vector<double> departure_spacings() {
    std::vector<double> gaps;
    uint64_t last = 0;
    for (const layer_record& e : taken()) {
        if (e.event != IXO_EVENT_SENT) continue;
        if (last != 0) gaps.push_back(static_cast<double>(e.us - last));
        last = e.us;
    }
    return gaps;
}

ixo_channel bottleneck(ixo_rate_unit unit, uint64_t rate, uint32_t queue = 0) {
    ixo_channel c{};
    c.rate_unit = unit;
    c.rate = rate;
    c.queue = queue;
    return c;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct rate_case {
    const char* name;
    ixo_rate_unit unit;
    uint64_t rate;
};

class Bottleneck : public Channel, public ::testing::WithParamInterface<rate_case> {};

// Handed over at once, the datagrams leave one transmission time apart, in
// order, and the caller does not wait for them. A bit rate counts the header.
TEST_P(Bottleneck, SpacesDeparturesByTheTransmissionTime) {
    ixo_channel ch = bottleneck(GetParam().unit, GetParam().rate);
    ASSERT_EQ(ixo_channel_set(IXO_CHANNEL_SEND, &ch), 0);
    const int n = 30;
    auto t0 = test_clock::now();
    for (int i = 0; i < n; i++) EXPECT_EQ(send_kind(D, static_cast<uint32_t>(i), "0123456789"), 10);
    EXPECT_LT(test_clock::now() - t0, 10ms);
    ASSERT_TRUE(peer.wait_for(n, 3s));
    std::vector<uint32_t> in_order(n);
    for (int i = 0; i < n; i++) in_order[static_cast<size_t>(i)] = static_cast<uint32_t>(i);
    EXPECT_EQ(seqs_of(peer.received()), in_order);
    std::vector<double> gaps = departure_spacings();
    ASSERT_EQ(gaps.size(), static_cast<size_t>(n - 1));
    EXPECT_NEAR(median(gaps), 1000, 50);
    // The first leaves once transmitted, the last no sooner than n of them.
    const std::vector<layer_record> ev = taken();
    EXPECT_GE(ev.back().us - ev.front().us, 1000u * n - 5);
    EXPECT_EQ(counters_now().datagrams_delayed, static_cast<uint64_t>(n));
}

void PrintTo(const rate_case& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Rates, Bottleneck,
                         ::testing::Values(rate_case{"datagrams", IXO_RATE_DATAGRAMS, 1000},
                                           // 25 bytes a datagram, 1000 a second
                                           rate_case{"bits", IXO_RATE_BITS, 25 * 8 * 1000}),
                         [](const ::testing::TestParamInfo<rate_case>& p) { return std::string(p.param.name); });

// A full queue drops at the tail, counted and traced apart from a loss; a loss
// comes after the bottleneck, so a datagram lost there took its place in the
// queue. No datagram dropped by the queue takes a draw of the channel's own.
TEST_F(Channel, FullQueueDropsAtTheTailApartFromLoss) {
    ixo_channel ch = bottleneck(IXO_RATE_DATAGRAMS, 100, 4);
    ASSERT_EQ(ixo_channel_set(IXO_CHANNEL_SEND, &ch), 0);
    for (uint32_t i = 1; i <= 10; i++) send_kind(D, i);
    ASSERT_TRUE(peer.wait_for(4, 3s));
    EXPECT_EQ(seqs_of(peer.received()), (std::vector<uint32_t>{1, 2, 3, 4}));
    ixo_tcp_counters c = counters_now();
    EXPECT_EQ(c.datagrams_queue_dropped, 6u);
    EXPECT_EQ(c.datagrams_dropped, 0u);
    EXPECT_EQ(events_of(IXO_EVENT_QUEUE_DROPPED), 6u);
    EXPECT_EQ(events_of(IXO_EVENT_DROPPED), 0u);
    const std::string trace = out.text();
    size_t lines = 0;
    for (size_t at = trace.find("file d'attente pleine"); at != std::string::npos;
         at = trace.find("file d'attente pleine", at + 1))
        lines++;
    EXPECT_EQ(lines, 6u);

    // Once the link has drained, all lost by the loss rate: two fill the queue.
    std::this_thread::sleep_for(60ms);
    ch.loss = 100;
    ch.queue = 2;
    ASSERT_EQ(ixo_channel_set(IXO_CHANNEL_SEND, &ch), 0);
    for (uint32_t i = 11; i <= 15; i++) send_kind(D, i);
    c = counters_since(c);
    EXPECT_EQ(c.datagrams_dropped, 2u);
    EXPECT_EQ(c.datagrams_queue_dropped, 3u);
}

// On the way in, the same: the peer's burst is paced, its tail dropped.
TEST_F(Channel, ReceiveBottleneckPacesAndDropsWhatThePeerSent) {
    ixo_channel ch = bottleneck(IXO_RATE_DATAGRAMS, 50, 2);
    ASSERT_EQ(ixo_channel_set(IXO_CHANNEL_RECEIVE, &ch), 0);
    for (uint32_t i = 1; i <= 5; i++) peer.send(bytes_of(D, i));
    auto t0 = test_clock::now();
    std::vector<long long> got;
    for (long long s = receive_seq(500); s >= 0; s = receive_seq(300)) got.push_back(s);
    EXPECT_EQ(got, (std::vector<long long>{1, 2}));
    EXPECT_GE(test_clock::now() - t0, 35ms);  // the second, 40 ms behind the first
    EXPECT_EQ(counters_now().arrivals_queue_dropped, 3u);
    EXPECT_EQ(events_of(IXO_EVENT_ARRIVAL_QUEUE_DROPPED), 3u);
}

// ---- random impairments, on the way out ----

// Sends n numbered DATA PDUs at a pace the peer keeps up with.
void send_many(udp_peer& peer, int n) {
    for (int i = 0; i < n; i++) {
        EXPECT_EQ(send_kind(D, static_cast<uint32_t>(i), "0123456789"), 10);
        // A pause of 2 ms after each 50 sends keeps a long run from overfilling the peer's receive
        // buffer, where a datagram lost by the system would look like a channel loss.
        if (i % 50 == 49) std::this_thread::sleep_for(2ms);
    }
    (void)peer;
}

// The loss rate keeps its own draws: what else the channel does changes no loss.
TEST_F(Channel, LossRateDrawsAreTheSameWhateverElseIsSet) {
    const int n = 400;
    auto dropped = [] { return counters_now().datagrams_dropped; };
    set_loss_seed(11);
    set_loss_rate(30);
    std::vector<bool> plain;
    for (int i = 0; i < n; i++) {
        uint64_t d = dropped();
        send_kind(D, static_cast<uint32_t>(i));
        // The return value does not tell a drop from a send, so a change of the drop counter
        // across the call marks the loss.
        plain.push_back(dropped() != d);
    }
    // The same seed starts the draws again from the same point; without it the second run would
    // continue the first one's sequence and the two patterns could not be compared.
    set_loss_seed(11);
    ixo_channel ch{};
    ch.loss = 30;
    ch.duplicate = 50;
    ch.corrupt = 50;
    ch.jitter_us = 200;
    ASSERT_EQ(ixo_channel_set(IXO_CHANNEL_SEND, &ch), 0);
    std::vector<bool> impaired;
    for (int i = 0; i < n; i++) {
        uint64_t d = dropped();
        send_kind(D, static_cast<uint32_t>(i));
        impaired.push_back(dropped() != d);
    }
    EXPECT_EQ(impaired, plain);
    // Proves that the second run really was impaired, so the equality above does not come from
    // comparing two plain runs.
    EXPECT_GT(counters_now().datagrams_duplicated, 0u);
}

// The send record's loss is the loss rate, and a record with nothing else in
// it sets no channel: the plain path, the same drops.
TEST_F(Channel, SendRecordLossIsTheLossRate) {
    // The rate is set through one interface and read back through the other, then the reverse, to
    // show that both reach a single value.
    set_loss_rate(40);
    ixo_channel got{};
    ixo_channel_get(IXO_CHANNEL_SEND, &got);
    EXPECT_EQ(got.loss, 40);
    ixo_channel ch{};
    ch.loss = 25;
    ASSERT_EQ(ixo_channel_set(IXO_CHANNEL_SEND, &ch), 0);
    ixo_channel_get(IXO_CHANNEL_SEND, &got);
    EXPECT_EQ(got.loss, 25);
    set_loss_seed(5);
    ixo_tcp_counters before = counters_now();
    send_many(peer, 200);
    uint64_t lost = counters_since(before).datagrams_dropped;
    EXPECT_EQ(events_of(IXO_EVENT_DELAYED) + events_of(IXO_EVENT_DUPLICATED), 0u);
    ASSERT_TRUE(peer.wait_for(200 - lost, 3s));
    EXPECT_EQ(seqs_of(peer.received()).size(), 200 - lost);
    // The tolerance is five standard deviations of the share lost, about 0.153 for 200 sends at 25
    // percent, so an ordinary seed passes while a rate that is ignored fails.
    EXPECT_NEAR(static_cast<double>(lost) / 200, 0.25, 5 * std::sqrt(0.25 * 0.75 / 200));
    // A null record also takes the loss rate back to 0.
    ASSERT_EQ(ixo_channel_set(IXO_CHANNEL_SEND, nullptr), 0);
    ixo_channel_get(IXO_CHANNEL_SEND, &got);
    EXPECT_EQ(got.loss, 0);
}

TEST_F(Channel, CorruptionFlipsExactlyOneBitAnywhereInTheDatagram) {
    ixo_channel ch{};
    ch.corrupt = 100;
    ASSERT_EQ(ixo_channel_set(IXO_CHANNEL_SEND, &ch), 0);
    const int n = 300;
    send_many(peer, n);
    ASSERT_TRUE(peer.wait_for(n, 3s));
    std::vector<datagram> got = peer.received();
    bool in_header = false, in_payload = false;
    // Matching arrival i with PDU i is valid because corruption alone neither loses nor reorders
    // anything.
    for (size_t i = 0; i < got.size(); i++) {
        std::vector<uint8_t> sent = pdu_bytes(4321, 1234, static_cast<uint32_t>(i), 0, 0, 0, 0, "0123456789");
        ASSERT_EQ(got[i].bytes.size(), sent.size());
        int flipped = 0;
        for (size_t b = 0; b < sent.size(); b++) {
            // The exclusive or leaves a 1 for each differing bit, and popcount adds them up. Over
            // the whole datagram the total must be exactly 1.
            int bits = std::popcount(static_cast<unsigned>(sent[b] ^ got[i].bytes[b]));
            flipped += bits;
            // The conditional expression chooses which of the two flags to set, by whether the
            // changed byte lies before or after the end of the header.
            if (bits) (b < IXO_HEADER_SIZE ? in_header : in_payload) = true;
        }
        EXPECT_EQ(flipped, 1) << i;
    }
    EXPECT_TRUE(in_header);
    EXPECT_TRUE(in_payload);
    // The observer shows each datagram before and after its flip.
    EXPECT_EQ(events_of(IXO_EVENT_CORRUPTED), static_cast<size_t>(n));
    EXPECT_EQ(counters_now().datagrams_corrupted, static_cast<uint64_t>(n));
    // Each datagram gives a pair of records, first CORRUPTED with the bytes as they were, then
    // SENT with the changed ones, and the latter must equal what the peer got.
    std::vector<layer_record> ev = taken();
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(ev[0].event, IXO_EVENT_CORRUPTED);
    EXPECT_EQ(ev[0].bytes, pdu_bytes(4321, 1234, 0, 0, 0, 0, 0, "0123456789"));
    EXPECT_EQ(ev[1].event, IXO_EVENT_SENT);
    EXPECT_EQ(ev[1].bytes, got[0].bytes);
}

// Bursts: with no loss in the good state and all in the bad one, the losses come
// in runs of mean length 100 / p_bad_good, and the share lost is the bad state's
// stationary share.
TEST_F(Channel, GilbertElliottLosesInBursts) {
    set_loss_seed(3);
    ixo_channel ch{};
    ch.burst = 1;
    // The first two values are the percentages for going from good to bad and from bad to good,
    // the last two the loss in each state. The bad state's share is 5 / (5 + 25), about 0.167, and
    // a stay in it lasts 100 / 25 = 4 datagrams on average.
    ch.ge = {5, 25, 0, 100};
    ASSERT_EQ(ixo_channel_set(IXO_CHANNEL_SEND, &ch), 0);
    const int n = 4000;
    std::vector<bool> lost;
    for (int i = 0; i < n; i++) {
        uint64_t d = counters_now().datagrams_dropped;
        send_kind(D, static_cast<uint32_t>(i));
        lost.push_back(counters_now().datagrams_dropped != d);
        if (i % 50 == 49) std::this_thread::sleep_for(2ms);
    }
    int losses = 0, runs = 0;
    for (int i = 0; i < n; i++) {
        losses += lost[static_cast<size_t>(i)];
        // A run begins at a lost datagram whose predecessor was not lost, or at the very first
        // one. Lost, lost, kept, lost makes 3 losses in 2 runs, a mean length of 1.5.
        runs += lost[static_cast<size_t>(i)] && (i == 0 || !lost[static_cast<size_t>(i - 1)]);
    }
    double share = static_cast<double>(losses) / n;
    EXPECT_NEAR(share, 5.0 / 30.0, 0.04);
    EXPECT_NEAR(static_cast<double>(losses) / runs, 4.0, 0.8);
    // Independent loss at that share would give runs of about 1.2.
}

TEST_F(Channel, DuplicationSendsAboutItsShareTwice) {
    set_loss_seed(9);
    ixo_channel ch{};
    ch.duplicate = 30;
    ASSERT_EQ(ixo_channel_set(IXO_CHANNEL_SEND, &ch), 0);
    const int n = 1000;
    send_many(peer, n);
    uint64_t twice = counters_now().datagrams_duplicated;
    ASSERT_TRUE(peer.wait_for(n + twice, 3s));
    std::vector<uint32_t> s = seqs_of(peer.received());
    EXPECT_EQ(s.size(), n + twice);
    // Five standard deviations again, here about 0.072 for 1000 datagrams.
    EXPECT_NEAR(static_cast<double>(twice) / n, 0.3, 5 * std::sqrt(0.3 * 0.7 / n));
    // Equal neighbours count as sorted, so 1, 1, 2 passes, while a copy sent late, as in 1, 2, 1,
    // fails.
    EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));  // each copy right after its original
}

// Reordered ones go right after the next one that leaves; jitter reorders too.
TEST_F(Channel, ReorderAndJitterChangeTheOrderButLoseNothing) {
    set_loss_seed(4);
    ixo_channel ch{};
    ch.reorder = 20;
    ASSERT_EQ(ixo_channel_set(IXO_CHANNEL_SEND, &ch), 0);
    const int n = 300;
    send_many(peer, n);
    const uint32_t last = 9999;  // behind the data: the held ones at the end go after these
    // A held datagram leaves only behind a later one, so DATA held at the very end need something
    // sent after them. Ten ACKs are used because each may itself be held, at 20 percent.
    for (int i = 0; i < 10; i++) send_kind(A, last);
    ASSERT_TRUE(peer.wait_for(n, 3s));
    auto data_of = [last](std::vector<uint32_t> s) {
        s.erase(std::remove(s.begin(), s.end(), last), s.end());
        return s;
    };
    std::vector<uint32_t> s = data_of(seqs_of(peer.received()));
    uint64_t held = counters_now().datagrams_delayed;
    EXPECT_NEAR(static_cast<double>(held) / n, 0.2, 5 * std::sqrt(0.2 * 0.8 / n));
    EXPECT_GE(inversions(s) + 10, held);  // each held DATA goes after a later one; 10 ACKs may be held too
    // Sorting comes after the count of inversions, which needs the order of arrival. The sorted
    // list must then be exactly 0 to 299, with nothing lost or doubled.
    std::sort(s.begin(), s.end());
    ASSERT_EQ(s.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; i++) ASSERT_EQ(s[static_cast<size_t>(i)], static_cast<uint32_t>(i));

    // A fresh record, so that the reordering of the first half does not act in the second and only
    // jitter can change the order.
    ch = ixo_channel{};
    ch.delay_us = 20000;
    ch.jitter_us = 15000;
    ASSERT_EQ(ixo_channel_set(IXO_CHANNEL_SEND, &ch), 0);
    // Lets what is still on its way from the first half arrive before the peer's list is cleared.
    // A late ACK that slips through is removed by data_of.
    std::this_thread::sleep_for(20ms);
    peer.clear();
    auto t0 = test_clock::now();
    for (int i = 0; i < 50; i++) send_kind(D, static_cast<uint32_t>(i));
    ASSERT_TRUE(wait_until([&] { return data_of(seqs_of(peer.received())).size() >= 50; }, 3s));
    std::vector<datagram> got = peer.received();
    EXPECT_GT(inversions(data_of(seqs_of(got))), 0u);
    // The shortest delay is 20 ms less 15 ms of jitter, that is 5 ms; the bound gives up one more
    // millisecond.
    for (const datagram& g : got) EXPECT_GE(g.at - t0, 4ms);
}

// Under every random impairment at once, the observer, the counters and the wire
// tell the same story.
TEST_F(Channel, ObserverCountersAndWireAgree) {
    set_loss_seed(21);
    ixo_channel ch{};
    ch.loss = 10;
    ch.burst = 1;
    ch.ge = {2, 30, 0, 80};
    ch.delay_us = 500;
    ch.jitter_us = 400;
    ch.reorder = 10;
    ch.duplicate = 10;
    ch.corrupt = 10;
    ASSERT_EQ(ixo_channel_set(IXO_CHANNEL_SEND, &ch), 0);
    ixo_tcp_counters before = counters_now();
    const int n = 600;
    send_many(peer, n);
    int more = 0;  // until the held ones have all gone
    // The extra ACKs push out datagrams held for reordering, which would otherwise stay pending
    // for want of a successor. The loop stops at 200, and its 2 ms pause is longer than the
    // greatest random delay, 500 + 400 microseconds.
    for (; more < 200 && ixo_channel_pending() > 0; more++) {
        send_kind(A, 100000);
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(wait_until([] { return ixo_channel_pending() == 0; }, 3s));
    ixo_tcp_counters c = counters_since(before);
    // The ACKs of the loop above went through the same channel, so they belong in each total
    // compared here.
    EXPECT_EQ(c.datagrams_sent, static_cast<uint64_t>(n + more));
    EXPECT_EQ(events_of(IXO_EVENT_DROPPED), c.datagrams_dropped);
    EXPECT_EQ(events_of(IXO_EVENT_DELAYED), c.datagrams_delayed);
    // Holds only once nothing is pending, since until then a delayed datagram has no release yet.
    EXPECT_EQ(events_of(IXO_EVENT_RELEASED), c.datagrams_delayed);
    EXPECT_EQ(events_of(IXO_EVENT_DUPLICATED), c.datagrams_duplicated);
    EXPECT_EQ(events_of(IXO_EVENT_CORRUPTED), c.datagrams_corrupted);
    // What reaches the wire is every call, less the drops, plus one extra copy for each
    // duplication. With 620 calls, 90 drops and 50 duplications it would be 580.
    EXPECT_EQ(events_of(IXO_EVENT_SENT), c.datagrams_sent - c.datagrams_dropped + c.datagrams_duplicated);
    EXPECT_TRUE(peer.wait_for(events_of(IXO_EVENT_SENT), 3s));
    std::this_thread::sleep_for(20ms);
    // The wait above is satisfied by enough datagrams; this check after a short pause also catches
    // one too many.
    EXPECT_EQ(peer.count(), events_of(IXO_EVENT_SENT));
    // Without some drops and corruptions the equalities above could hold merely as 0 equal to 0.
    EXPECT_GT(c.datagrams_dropped, 0u);
    EXPECT_GT(c.datagrams_corrupted, 0u);
    EXPECT_EQ(count_of(out.text(), LOSS_LINE), c.datagrams_dropped);
}

// ---- the receive side ----

struct receive_case {
    const char* name;
    std::vector<ixo_channel_step> steps;
    std::vector<ixo_pdu_kind> sent;  // by the peer, numbered 1, 2, ...
    std::vector<long long> presented;
    ixo_tcp_counters moved;  // besides datagrams_received
};

void PrintTo(const receive_case& c, std::ostream* os) { *os << c.name; }

class ReceiveStep : public Channel, public ::testing::WithParamInterface<receive_case> {};

TEST_P(ReceiveStep, ActsOnWhatThePeerSent) {
    const receive_case& c = GetParam();
    ixo_channel ch = with_steps(c.steps);
    ASSERT_EQ(ixo_channel_set(IXO_CHANNEL_RECEIVE, &ch), 0);
    ixo_tcp_counters before = counters_now();
    // All the datagrams are sent before the first receive and wait in the layer's socket, so their
    // order is settled before the channel sees them.
    for (size_t i = 0; i < c.sent.size(); i++) peer.send(bytes_of(c.sent[i], static_cast<uint32_t>(i + 1)));
    std::vector<long long> got;
    for (size_t i = 0; i < c.presented.size(); i++) got.push_back(receive_seq());
    EXPECT_EQ(receive_seq(100), -1);  // and nothing more
    EXPECT_EQ(got, c.presented);
    ixo_tcp_counters expected = c.moved;
    // Unlike datagrams_sent, this counter follows what the caller is given: a dropped arrival is
    // left out and a duplicated one counts twice. In duplicate_second_of_any, 3 sent by the peer
    // count as 4.
    expected.datagrams_received = c.presented.size();
    EXPECT_TRUE(same_counts(expected, counters_since(before)));
    // The loss line belongs to the sending side; a dropped arrival is counted but prints nothing.
    EXPECT_EQ(out.text().find(LOSS_LINE), std::string::npos);
}

// In drop_first_data the ACK does not use up the rank, so number 2 is the first DATA and is
// dropped. In delay_the_syn_ack the 60 ms delay lets number 2 through first, and the next receive,
// which may last 2 s, waits for number 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiveStep,
    ::testing::Values(
        receive_case{"drop_first_data", {step(D, 1, IXO_STEP_DROP)}, {A, D, D}, {1, 3}, {.arrivals_dropped = 1}},
        receive_case{"duplicate_second_of_any", {step(IXO_KIND_ANY, 2, IXO_STEP_DUPLICATE)}, {D, A, D},
                     {1, 2, 2, 3}, {.arrivals_duplicated = 1}},
        receive_case{"hold_first_ack_for_two", {step(A, 1, IXO_STEP_HOLD, 2)}, {A, D, D, D}, {2, 3, 1, 4},
                     {.arrivals_delayed = 1}},
        receive_case{"delay_the_syn_ack", {step(IXO_KIND_SYN_ACK, 1, IXO_STEP_DELAY, 60000)},
                     {IXO_KIND_SYN_ACK, D}, {2, 1}, {.arrivals_delayed = 1}}),
    [](const ::testing::TestParamInfo<receive_case>& p) { return std::string(p.param.name); });

TEST_F(Channel, ReceiveLossAndCorruptionDrawFromTheChannel) {
    set_loss_seed(8);
    ixo_channel ch{};
    ch.loss = 100;
    ASSERT_EQ(ixo_channel_set(IXO_CHANNEL_RECEIVE, &ch), 0);
    peer.send(bytes_of(D, 1));
    // A full loss leaves the receive waiting until its own limit, and it then fails as if nothing
    // had come.
    EXPECT_EQ(receive_seq(150), -1);
    EXPECT_EQ(counters_now().arrivals_dropped, 1u);
    EXPECT_EQ(events_of(IXO_EVENT_ARRIVAL_DROPPED), 1u);

    ch.loss = 0;
    ch.corrupt = 100;
    ASSERT_EQ(ixo_channel_set(IXO_CHANNEL_RECEIVE, &ch), 0);
    for (uint32_t i = 0; i < 40; i++) {
        std::vector<uint8_t> sent = bytes_of(D, i, "abcdefgh");
        peer.send(sent);
        std::vector<uint8_t> got;
        // Only failure is checked here, not the number itself, because the flipped bit may lie in
        // the sequence number.
        ASSERT_NE(receive_seq(2000, &got), -1);
        int flipped = 0;
        for (size_t b = 0; b < sent.size(); b++) flipped += std::popcount(static_cast<unsigned>(sent[b] ^ got[b]));
        EXPECT_EQ(flipped, 1) << i;
    }
    EXPECT_EQ(counters_now().arrivals_corrupted, 40u);
}

// A receive channel turned off again: the plain receive, as before.
TEST_F(Channel, ReceiveChannelOffAgainReceivesPlainly) {
    ixo_channel ch = with_steps({step(D, 1, IXO_STEP_DROP)});
    ASSERT_EQ(ixo_channel_set(IXO_CHANNEL_RECEIVE, &ch), 0);
    // Removes the step before it has met any DATA; were it still in force, the datagram below
    // would be its first and would be dropped.
    ASSERT_EQ(ixo_channel_set(IXO_CHANNEL_RECEIVE, nullptr), 0);
    peer.send(bytes_of(D, 1));
    EXPECT_EQ(receive_seq(), 1);
    EXPECT_EQ(counters_now().arrivals_dropped, 0u);
}

// The waiting thread of a wait cycle is cancelled inside its receive: a reply
// the channel delays past the cycle is kept and taken by the next cycle.
TEST(ChannelInAWaitCycle, KeepsADelayedReplyForTheNextCycle) {
    // In microseconds: each cycle lasts 60 ms and the reply is delayed by 90 ms, so the first
    // cycle ends without it and it falls due about 30 ms into the second.
    timeout = 60000;
    scripted_server server;
    ASSERT_EQ(initialize_components(CLIENT), 1);
    stdout_capture out;
    ixo_channel ch = with_steps({step(A, 1, IXO_STEP_DELAY, 90000)});
    ASSERT_EQ(ixo_channel_set(IXO_CHANNEL_RECEIVE, &ch), 0);
    server.send(ack_reply(7));
    arg_thread rec{};
    char room[16];
    rec.pdu_r.payload = {room, sizeof room};
    EXPECT_EQ(wait_cycle(&rec), 0);
    // Gives the record its full room again, so the second cycle does not depend on what the first
    // left in it.
    rec.pdu_r.payload = {room, sizeof room};
    EXPECT_EQ(wait_cycle(&rec), 1);
    EXPECT_EQ(rec.pdu_r.header.ack_num, 7u);
    EXPECT_EQ(counters_now().arrivals_delayed, 1u);
}

// ---- the record ----

TEST(ChannelRecord, OutOfRangeIsRefusedAndChangesNothing) {
    ixo_channel good = with_steps({step(D, 2, IXO_STEP_DROP)});
    good.delay_us = 10;
    ASSERT_EQ(ixo_channel_set(IXO_CHANNEL_RECEIVE, &good), 0);
    struct bad_case {
        const char* name;
        void (*spoil)(ixo_channel*);
    };
    const bad_case cases[] = {
        {"loss above 100", [](ixo_channel* c) { c->loss = 100.5; }},
        {"negative reorder", [](ixo_channel* c) { c->reorder = -1; }},
        {"duplicate NaN", [](ixo_channel* c) { c->duplicate = std::nan(""); }},
        {"burst rate above 100", [](ixo_channel* c) { c->burst = 1, c->ge = {1, 1, 0, 101}; }},
        {"delay above the limit", [](ixo_channel* c) { c->delay_us = IXO_CHANNEL_MAX_DELAY_US + 1; }},
        {"too many steps", [](ixo_channel* c) { c->steps = IXO_CHANNEL_MAX_STEPS + 1; }},
        {"rank 0", [](ixo_channel* c) { c->step[0].rank = 0; }},
        {"unknown kind", [](ixo_channel* c) { c->step[0].kind = IXO_KINDS; }},
        {"unknown action", [](ixo_channel* c) { c->step[0].action = static_cast<ixo_channel_action>(9); }},
        {"delay step of 0", [](ixo_channel* c) { c->step[0] = step(D, 1, IXO_STEP_DELAY, 0); }},
        {"hold of 0", [](ixo_channel* c) { c->step[0] = step(D, 1, IXO_STEP_HOLD, 0); }},
        {"drop with an amount", [](ixo_channel* c) { c->step[0] = step(D, 1, IXO_STEP_DROP, 5); }},
        {"rate of 0", [](ixo_channel* c) { c->rate_unit = IXO_RATE_DATAGRAMS, c->rate = 0; }},
        {"rate with no unit", [](ixo_channel* c) { c->rate = 5; }},
        {"unknown rate unit", [](ixo_channel* c) { c->rate_unit = static_cast<ixo_rate_unit>(3), c->rate = 5; }},
        {"rate above the limit", [](ixo_channel* c) { c->rate_unit = IXO_RATE_DATAGRAMS, c->rate = 10000001; }},
        {"queue above the limit", [](ixo_channel* c) { c->queue = IXO_CHANNEL_MAX_QUEUE + 1; }},
    };
    for (const bad_case& b : cases) {
        ixo_channel c = good;
        b.spoil(&c);
        EXPECT_EQ(ixo_channel_set(IXO_CHANNEL_RECEIVE, &c), -1) << b.name;
        ixo_channel now{};
        ixo_channel_get(IXO_CHANNEL_RECEIVE, &now);
        EXPECT_EQ(now.delay_us, 10u) << b.name;
        EXPECT_EQ(now.steps, 1) << b.name;
    }
    EXPECT_EQ(ixo_channel_set(static_cast<ixo_channel_direction>(2), &good), -1);
}

TEST(ChannelRecord, KindComesFromTheFlags) {
    for (const auto& [kind, f] : kind_flags) {
        std::vector<uint8_t> b = pdu_bytes(1, 2, 3, 4, f.syn, f.ack, f.fin, "x");
        EXPECT_EQ(ixo_pdu_kind_of(reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size())), kind);
    }
    // Three bytes are fewer than a header, so there are no flags to read and the answer is
    // IXO_KIND_ANY, whatever the bytes hold.
    const char short_one[3] = {1, 1, 1};
    EXPECT_EQ(ixo_pdu_kind_of(short_one, 3), IXO_KIND_ANY);
}

}  // namespace
