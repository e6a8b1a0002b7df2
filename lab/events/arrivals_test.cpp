// Late replies from two small event logs: a data PDU and the server's ACK of it,
// read by the client within its try's wait cycle, after it, never, or dropped.
#include <gtest/gtest.h>

#include "arrivals.h"
#include "udp_peer.h"

namespace {

constexpr uint32_t U = 4294967295u;

layer_event ev(int64_t t, ixo_layer_event kind, std::vector<uint8_t> b) { return {t, kind, std::move(b)}; }

std::vector<uint8_t> data(uint32_t seq, const std::string& text) { return pdu_bytes(0, 1234, seq, U, 0, 0, 0, text); }
std::vector<uint8_t> ack(uint32_t n) { return pdu_bytes(1234, 0, U, n, 0, 1, 0); }
std::vector<uint8_t> header_of(std::vector<uint8_t> b) {
    b.resize(15);  // a wait cycle reads the header alone
    return b;
}

// One try: the data at t, its wait cycle from t+10 to t+2010 µs; the server
// reads it at t+50 and answers at t+60, or drops its answer.
struct one_try {
    event_log client, server;
    one_try(int64_t read_at, bool dropped) {
        const int64_t t = 1000000;
        client.datagrams = {ev(t, IXO_EVENT_SENT, data(0, "a"))};
        if (read_at >= 0) client.datagrams.push_back(ev(t + read_at, IXO_EVENT_RECEIVED, header_of(ack(0))));
        client.cycles = {{t + 10, t + 2010, read_at >= 0 && read_at <= 2010}, {t + 2010, t + 4010, read_at > 2010}};
        server.datagrams = {ev(t + 50, IXO_EVENT_RECEIVED, data(0, "a")),
                            ev(t + 60, dropped ? IXO_EVENT_DROPPED : IXO_EVENT_SENT, ack(0))};
    }
};

struct late_case {
    const char* name;
    int64_t read_at;  // µs after the send; -1: never read
    bool dropped;
    size_t late;
};

void PrintTo(const late_case& c, std::ostream* os) { *os << c.name; }

const late_case late_cases[] = {
    {"read_within_its_cycle", 200, false, 0},
    {"read_at_the_cycles_end", 2010, false, 0},
    {"read_in_the_next_cycle", 2100, false, 1},
    {"never_read", -1, false, 1},
    {"dropped_is_lost_not_late", -1, true, 0},
};

class LateReplies : public ::testing::TestWithParam<late_case> {};

TEST_P(LateReplies, AreThoseReadAfterTheirTrysWaitCycle) {
    const late_case& c = GetParam();
    one_try x(c.read_at, c.dropped);
    std::vector<late_reply> late = late_replies(x.client, x.server);
    ASSERT_EQ(late.size(), c.late);
    if (c.late == 1) {
        EXPECT_EQ(late[0].sent_us, 1000000);
        EXPECT_EQ(late[0].cycle_end_us, 1002010);
        EXPECT_EQ(late[0].read_us, c.read_at < 0 ? -1 : 1000000 + c.read_at);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LateReplies, ::testing::ValuesIn(late_cases),
                         [](const ::testing::TestParamInfo<late_case>& i) { return std::string(i.param.name); });

// A re-send after a late ACK: the server answers both copies, the client reads
// the first answer in the second try's cycle and the second answer in the next
// message's first cycle. Each answer is matched with its own try, so both are
// late, and the next message's own ACK, read behind the stale one, is late too.
TEST(LateReplies, EachAnswerBelongsToItsOwnTry) {
    const int64_t t = 1000000;
    event_log client, server;
    client.datagrams = {ev(t, IXO_EVENT_SENT, data(0, "a")),
                        ev(t + 2020, IXO_EVENT_SENT, data(0, "a")),
                        ev(t + 2030, IXO_EVENT_RECEIVED, header_of(ack(0))),
                        ev(t + 4050, IXO_EVENT_SENT, data(1, "b")),
                        ev(t + 4060, IXO_EVENT_RECEIVED, header_of(ack(0))),
                        ev(t + 6070, IXO_EVENT_RECEIVED, header_of(ack(1)))};
    client.cycles = {{t + 10, t + 2010, false}, {t + 2025, t + 4025, true}, {t + 4055, t + 6055, true},
                     {t + 6065, t + 8065, true}};
    server.datagrams = {ev(t + 2015, IXO_EVENT_RECEIVED, data(0, "a")), ev(t + 2016, IXO_EVENT_SENT, ack(0)),
                        ev(t + 2022, IXO_EVENT_RECEIVED, data(0, "a")), ev(t + 2023, IXO_EVENT_SENT, ack(0)),
                        ev(t + 4052, IXO_EVENT_RECEIVED, data(1, "b")), ev(t + 4053, IXO_EVENT_SENT, ack(1))};
    std::vector<late_reply> late = late_replies(client, server);
    ASSERT_EQ(late.size(), 3u);
    EXPECT_EQ(late[0].read_us, t + 2030);  // the first try's answer, in the second try's cycle
    EXPECT_EQ(late[1].read_us, t + 4060);  // the re-send's answer, in the next message's cycle
    EXPECT_EQ(late[2].read_us, t + 6070);  // that message's own, behind it
}

// One data PDU a cycle, numbers of one bit, each ACK read within its cycle but
// the first: the server answered it, the client never read it (a wait cycle that
// ended as it read it), and sent the data again. The arrivals are the sends less
// that ACK, so only that try's reply is late; the next ACKs are not matched with
// receptions two messages on.
TEST(LateReplies, AnAckNeverReadIsOneLateReplyNotEveryLaterOne) {
    const int64_t t = 1000000;
    event_log client, server;
    client.datagrams = {ev(t, IXO_EVENT_SENT, data(0, "m0")), ev(t + 2020, IXO_EVENT_SENT, data(0, "m0")),
                        ev(t + 2060, IXO_EVENT_RECEIVED, header_of(ack(0)))};
    client.cycles = {{t + 10, t + 2010, false}, {t + 2030, t + 4030, true}};
    server.datagrams = {ev(t + 50, IXO_EVENT_RECEIVED, data(0, "m0")), ev(t + 60, IXO_EVENT_SENT, ack(0)),
                        ev(t + 2040, IXO_EVENT_RECEIVED, data(0, "m0")), ev(t + 2050, IXO_EVENT_SENT, ack(0))};
    for (uint32_t m = 1; m <= 6; m++) {
        const int64_t b = t + 4040 + 2040 * static_cast<int64_t>(m - 1);
        const std::string text = "m" + std::to_string(m);
        client.datagrams.push_back(ev(b, IXO_EVENT_SENT, data(m % 2, text)));
        client.datagrams.push_back(ev(b + 40, IXO_EVENT_RECEIVED, header_of(ack(m % 2))));
        client.cycles.push_back({b + 10, b + 2010, true});
        server.datagrams.push_back(ev(b + 20, IXO_EVENT_RECEIVED, data(m % 2, text)));
        server.datagrams.push_back(ev(b + 30, IXO_EVENT_SENT, ack(m % 2)));
    }
    std::vector<late_reply> late = late_replies(client, server);
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].sent_us, t);
    EXPECT_EQ(late[0].read_us, -1);
    // The reception is the re-send's answer, the first answer was not read.
    std::vector<long> to_client = match_arrivals(server, client);
    EXPECT_EQ(to_client[1], -1);
    EXPECT_EQ(to_client[3], 2);
}

// The client's send channel sent the data twice: the server answers both
// copies, and the copy's answer, read in the next message's cycle, answers no
// try of its own.
TEST(LateReplies, TheAnswerToAChannelsCopyIsNoLateReply) {
    const int64_t t = 1000000;
    event_log client, server;
    client.datagrams = {ev(t, IXO_EVENT_DUPLICATED, data(0, "a")),        ev(t, IXO_EVENT_SENT, data(0, "a")),
                        ev(t + 1, IXO_EVENT_SENT, data(0, "a")),          ev(t + 30, IXO_EVENT_RECEIVED, header_of(ack(0))),
                        ev(t + 2020, IXO_EVENT_SENT, data(1, "b")),       ev(t + 2040, IXO_EVENT_RECEIVED, header_of(ack(0))),
                        ev(t + 2060, IXO_EVENT_RECEIVED, header_of(ack(1)))};
    client.cycles = {{t + 10, t + 2010, true}, {t + 2030, t + 4030, true}};
    server.datagrams = {ev(t + 20, IXO_EVENT_RECEIVED, data(0, "a")),    ev(t + 21, IXO_EVENT_SENT, ack(0)),
                        ev(t + 22, IXO_EVENT_RECEIVED, data(0, "a")),    ev(t + 23, IXO_EVENT_SENT, ack(0)),
                        ev(t + 2025, IXO_EVENT_RECEIVED, data(1, "b")),  ev(t + 2026, IXO_EVENT_SENT, ack(1))};
    EXPECT_EQ(late_replies(client, server).size(), 0u);
}

// The server's send channel flipped a bit of its ACK (the ack flag): the client
// read something else in that cycle and sent the data again; the reply that
// came altered is neither late nor in time, and the re-send's came in time.
TEST(LateReplies, AReplyWithAFlippedBitIsNotLate) {
    const int64_t t = 1000000;
    std::vector<uint8_t> flipped = ack(0);
    flipped[13] ^= 1;
    event_log client, server;
    client.datagrams = {ev(t, IXO_EVENT_SENT, data(0, "a")), ev(t + 25, IXO_EVENT_RECEIVED, header_of(flipped)),
                        ev(t + 2020, IXO_EVENT_SENT, data(0, "a")),
                        ev(t + 2040, IXO_EVENT_RECEIVED, header_of(ack(0)))};
    client.cycles = {{t + 10, t + 2010, false}, {t + 2030, t + 4030, true}};
    server.datagrams = {ev(t + 20, IXO_EVENT_RECEIVED, data(0, "a")), ev(t + 21, IXO_EVENT_CORRUPTED, ack(0)),
                        ev(t + 21, IXO_EVENT_SENT, flipped),              ev(t + 2030, IXO_EVENT_RECEIVED, data(0, "a")),
                        ev(t + 2031, IXO_EVENT_SENT, ack(0))};
    EXPECT_EQ(late_replies(client, server).size(), 0u);
}

TEST(MatchArrivals, EachSendBecomesTheNextReceptionOfItsHeader) {
    const int64_t t = 1000000;
    event_log from, to;
    from.datagrams = {ev(t, IXO_EVENT_SENT, data(0, "a")), ev(t + 5, IXO_EVENT_DROPPED, data(1, "b")),
                      ev(t + 10, IXO_EVENT_SENT, data(1, "b")), ev(t + 20, IXO_EVENT_SENT, data(0, "c"))};
    to.datagrams = {ev(t + 1, IXO_EVENT_RECEIVED, data(0, "a")), ev(t + 2, IXO_EVENT_SENT, ack(0)),
                    ev(t + 11, IXO_EVENT_RECEIVED, header_of(data(1, "b")))};
    EXPECT_EQ(match_arrivals(from, to), (std::vector<long>{0, -1, 2, -1}));
}

// The receiving side's channel: what it took from the wire is what was sent
// less what was lost, whatever it then did: a copy on arrival is one arrival,
// a datagram with a flipped bit is the one sent, a held one is read late.
struct channel_case {
    const char* name;
    std::vector<layer_event> to;
    std::vector<long> read, taken;
};

void PrintTo(const channel_case& c, std::ostream* os) { *os << c.name; }

std::vector<uint8_t> flip_port(std::vector<uint8_t> b) {
    b[0] ^= 0x10;
    return b;
}

const int64_t T = 1000000;
const channel_case channel_cases[] = {
    {"duplicated_on_arrival",
     {ev(T + 1, IXO_EVENT_ARRIVAL_DUPLICATED, data(0, "a")), ev(T + 2, IXO_EVENT_RECEIVED, data(0, "a")),
      ev(T + 3, IXO_EVENT_RECEIVED, data(0, "a"))},
     {1, -1, -1},
     {1, -1, -1}},
    {"corrupted_on_arrival",
     {ev(T + 1, IXO_EVENT_ARRIVAL_CORRUPTED, data(0, "a")), ev(T + 2, IXO_EVENT_RECEIVED, flip_port(data(0, "a"))),
      ev(T + 21, IXO_EVENT_RECEIVED, data(0, "c"))},
     {1, -1, 2},
     {1, -1, 2}},
    {"held_on_arrival",
     {ev(T + 1, IXO_EVENT_ARRIVAL_DELAYED, data(0, "a")), ev(T + 21, IXO_EVENT_RECEIVED, data(0, "c")),
      ev(T + 22, IXO_EVENT_RECEIVED, data(0, "a"))},
     {2, -1, 1},
     {0, -1, 1}},
    {"corrupted_and_held",
     {ev(T + 1, IXO_EVENT_ARRIVAL_CORRUPTED, data(0, "a")), ev(T + 1, IXO_EVENT_ARRIVAL_DELAYED, flip_port(data(0, "a"))),
      ev(T + 21, IXO_EVENT_RECEIVED, data(0, "c")), ev(T + 22, IXO_EVENT_RECEIVED, flip_port(data(0, "a")))},
     {3, -1, 2},
     {1, -1, 2}},
    {"dropped_on_arrival",
     {ev(T + 1, IXO_EVENT_ARRIVAL_DROPPED, data(0, "a")), ev(T + 21, IXO_EVENT_RECEIVED, data(0, "c"))},
     {-1, -1, 1},
     {0, -1, 1}},
};

class ReceiveChannel : public ::testing::TestWithParam<channel_case> {};

// Sent: a, b (lost on its way out), then c with a's header.
TEST_P(ReceiveChannel, EachSendIsMatchedWithWhatTheChannelTookFromTheWire) {
    const channel_case& c = GetParam();
    event_log from, to;
    from.datagrams = {ev(T, IXO_EVENT_SENT, data(0, "a")), ev(T + 10, IXO_EVENT_DROPPED, data(1, "b")),
                      ev(T + 20, IXO_EVENT_SENT, data(0, "c"))};
    to.datagrams = c.to;
    EXPECT_EQ(match_arrivals(from, to), c.read);
    EXPECT_EQ(match_arrivals(from, to, true), c.taken);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReceiveChannel, ::testing::ValuesIn(channel_cases),
                         [](const ::testing::TestParamInfo<channel_case>& i) { return std::string(i.param.name); });

// The data phase: from the first data PDU the client handed over (its DELAYED,
// when its channel held it) to the last ACK it read; the handshake, a re-send's
// events and the close's FIN-ACK are no part of it.
TEST(DataPhase, RunsFromTheFirstDataHandedOverToTheLastAckRead) {
    event_log client;
    int64_t from = 0, to = 0;
    EXPECT_FALSE(data_phase(client, &from, &to));
    const std::vector<uint8_t> syn_ack = pdu_bytes(1234, 0, 0, U, 1, 1, 0), fin_ack = pdu_bytes(1234, 0, 0, 2, 0, 1, 1);
    client.datagrams = {ev(10, IXO_EVENT_SENT, pdu_bytes(0, 1234, 0, U, 1, 0, 0)),
                        ev(40, IXO_EVENT_RECEIVED, header_of(syn_ack)),
                        ev(100, IXO_EVENT_DELAYED, data(0, "a")),
                        ev(600, IXO_EVENT_SENT, data(0, "a")),
                        ev(700, IXO_EVENT_SENT, data(1, "b")),
                        ev(900, IXO_EVENT_RECEIVED, header_of(ack(0))),
                        ev(1300, IXO_EVENT_RECEIVED, header_of(ack(1))),
                        ev(1400, IXO_EVENT_SENT, pdu_bytes(0, 1234, 2, U, 0, 0, 1)),
                        ev(1500, IXO_EVENT_RECEIVED, header_of(fin_ack))};
    ASSERT_TRUE(data_phase(client, &from, &to));
    EXPECT_EQ(from, 100);
    EXPECT_EQ(to, 1300);
    // No ACK read: no phase.
    client.datagrams.resize(5);
    EXPECT_FALSE(data_phase(client, &from, &to));
}

}  // namespace
