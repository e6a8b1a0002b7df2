// Ladder diagrams from a small pair of event logs and from a capture: what the
// SVG says, that a PNG is beside it, the window, and the command's usage errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "ladder.h"
#include "udp_peer.h"
#include "wire_support.h"

namespace {

constexpr uint32_t U = 4294967295u;

layer_event ev(int64_t t, ixo_layer_event kind, std::vector<uint8_t> b) { return {t, kind, std::move(b)}; }
std::vector<uint8_t> header_only(std::vector<uint8_t> b) {
    b.resize(15);
    return b;
}

// Connect, one message whose first copy is dropped, a second message given up
// after its data arrived, the next one a silent loss, and a FIN-ACK never read.
// Times in µs from 1,000,000.
struct synthetic {
    event_log client, server;
    std::vector<std::pair<int64_t, int64_t>> given_up;
    synthetic() {
        const int64_t t = 1000000;
        auto syn = pdu_bytes(0, 1234, 0, U, 1, 0, 0), synack = pdu_bytes(1234, 0, 0, 0, 1, 1, 0),
             ack = pdu_bytes(0, 1234, U, 0, 0, 1, 0), d0 = pdu_bytes(0, 1234, 0, U, 0, 0, 0, std::string("hi\n") + '\0'),
             a0 = pdu_bytes(1234, 0, U, 0, 0, 1, 0),
             d1 = pdu_bytes(0, 1234, 1, U, 0, 0, 0, std::string("one\n") + '\0'),
             d1b = pdu_bytes(0, 1234, 1, U, 0, 0, 0, std::string("two\n") + '\0'),
             a1 = pdu_bytes(1234, 0, U, 1, 0, 1, 0), finack = pdu_bytes(1234, 0, 0, 1, 0, 1, 1);
        client.datagrams = {ev(t, IXO_EVENT_SENT, syn),
                            ev(t + 20500, IXO_EVENT_RECEIVED, header_only(synack)),
                            ev(t + 20600, IXO_EVENT_SENT, ack),
                            ev(t + 60000, IXO_EVENT_DROPPED, d0),
                            ev(t + 80000, IXO_EVENT_SENT, d0),
                            ev(t + 80400, IXO_EVENT_RECEIVED, header_only(a0)),
                            ev(t + 100000, IXO_EVENT_SENT, d1),
                            ev(t + 140000, IXO_EVENT_SENT, d1b),
                            ev(t + 140300, IXO_EVENT_RECEIVED, header_only(a1))};
        client.cycles = {{t, t + 20000, false}, {t + 20000, t + 40000, true}, {t + 40000, t + 60000, false},
                         {t + 60000, t + 80000, false}, {t + 80000, t + 100000, true},
                         {t + 100000, t + 120000, false}, {t + 140000, t + 160000, true}};
        server.datagrams = {ev(t + 100, IXO_EVENT_RECEIVED, syn),
                            ev(t + 200, IXO_EVENT_SENT, synack),
                            ev(t + 20700, IXO_EVENT_RECEIVED, ack),
                            ev(t + 80100, IXO_EVENT_RECEIVED, d0),
                            ev(t + 80200, IXO_EVENT_SENT, a0),
                            ev(t + 100100, IXO_EVENT_RECEIVED, d1),
                            ev(t + 100200, IXO_EVENT_DROPPED, a1),
                            ev(t + 140100, IXO_EVENT_RECEIVED, d1b),
                            ev(t + 140200, IXO_EVENT_SENT, a1),
                            ev(t + 170000, IXO_EVENT_SENT, finack)};
        given_up = {{t + 100000, t + 120000}};
    }
};

bool is_png(const std::string& path) { return read_file(path).rfind("\x89PNG\r\n\x1a\n", 0) == 0; }

int run_ladder(std::vector<std::string> args) {
    args.insert(args.begin(), "ladder");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    return ladder_main(static_cast<int>(argv.size()), argv.data());
}

TEST(ladder_logs, MatchesEachSendWithItsArrival) {
    synthetic s;
    ladder l = ladder_from_logs(s.client, s.server, s.given_up);
    std::vector<std::string> labels;
    for (const ladder_arrow& a : l.arrows) labels.push_back(a.label);
    EXPECT_EQ(labels, (std::vector<std::string>{"SYN seq=0", "SYN-ACK seq=0 ack=0", "ACK ack=0",
                                               "DATA seq=0 len=4 (dropped)", "DATA seq=0 len=4 (re-send)", "ACK ack=0",
                                               "DATA seq=1 len=5", "ACK ack=1 (dropped)",
                                               "DATA seq=1 len=5 (silent loss)", "ACK ack=1",
                                               "FIN-ACK seq=0 ack=1 (not read)"}));
    // The SYN-ACK was read by the second wait cycle (header only), 20.3 ms after it left.
    EXPECT_FALSE(l.arrows[1].from_client);
    EXPECT_NEAR(l.arrows[1].sent_s, 0.0002, 1e-9);
    EXPECT_NEAR(l.arrows[1].arrived_s, 0.0205, 1e-9);
    EXPECT_TRUE(l.arrows[3].dropped);
    EXPECT_NEAR(l.arrows[4].arrived_s, 0.0801, 1e-9);
    ASSERT_EQ(l.cycles.size(), 7u);
    EXPECT_TRUE(l.cycles[1].received);
    ASSERT_EQ(l.given_up.size(), 1u);
    EXPECT_NEAR(l.given_up[0].start_s, 0.1, 1e-9);
}

// What the channels did: a datagram held back goes "(late)", from its send to
// its arrival (the try after it is a re-send), a duplicate's second send is a
// "(copy)", and on the receiving side what the channel dropped or held ends its
// arrow where the channel took it.
TEST(ladder_logs, MarksWhatTheChannelsDid) {
    const int64_t t = 1000000;
    auto d0 = pdu_bytes(0, 1234, 0, U, 0, 0, 0, "a"), d1 = pdu_bytes(0, 1234, 1, U, 0, 0, 0, "b"),
         a0 = pdu_bytes(1234, 0, U, 0, 0, 1, 0), a1 = pdu_bytes(1234, 0, U, 1, 0, 1, 0);
    event_log client, server;
    client.datagrams = {ev(t, IXO_EVENT_DELAYED, d0),          ev(t + 100, IXO_EVENT_SENT, d0),
                        ev(t + 200, IXO_EVENT_SENT, d1),       ev(t + 210, IXO_EVENT_RELEASED, d0),
                        ev(t + 220, IXO_EVENT_SENT, d0),       ev(t + 300, IXO_EVENT_ARRIVAL_DROPPED, a0),
                        ev(t + 400, IXO_EVENT_ARRIVAL_DELAYED, a1), ev(t + 900, IXO_EVENT_RECEIVED, header_only(a1))};
    server.datagrams = {ev(t + 110, IXO_EVENT_RECEIVED, d0),   ev(t + 120, IXO_EVENT_DUPLICATED, a0),
                        ev(t + 130, IXO_EVENT_SENT, a0),       ev(t + 140, IXO_EVENT_SENT, a0),
                        ev(t + 210, IXO_EVENT_RECEIVED, d1),   ev(t + 230, IXO_EVENT_RECEIVED, d0),
                        ev(t + 390, IXO_EVENT_SENT, a1)};
    ladder l = ladder_from_logs(client, server, std::vector<ladder_message>{});
    std::vector<std::string> labels;
    for (const ladder_arrow& a : l.arrows) labels.push_back(a.label);
    EXPECT_EQ(labels, (std::vector<std::string>{"DATA seq=0 len=1 (late)", "DATA seq=0 len=1 (re-send)",
                                               "ACK ack=0 (dropped on arrival)", "ACK ack=0 (copy) (not read)",
                                               "DATA seq=1 len=1", "ACK ack=1 (held on arrival)"}));
    EXPECT_NEAR(l.arrows[0].sent_s, 0, 1e-9);
    EXPECT_NEAR(l.arrows[0].arrived_s, 0.00023, 1e-9);
    // The held one arrived when the channel took it, not when it was read.
    EXPECT_NEAR(l.arrows.back().arrived_s, 0.0004, 1e-9);

    // A bottleneck's full queue, on the way out and on the way in, apart from a loss.
    client.datagrams = {ev(t, IXO_EVENT_QUEUE_DROPPED, d0), ev(t + 10, IXO_EVENT_SENT, d1)};
    server.datagrams = {ev(t + 20, IXO_EVENT_ARRIVAL_QUEUE_DROPPED, d1)};
    l = ladder_from_logs(client, server, std::vector<ladder_message>{});
    labels.clear();
    for (const ladder_arrow& a : l.arrows) labels.push_back(a.label);
    EXPECT_EQ(labels, (std::vector<std::string>{"DATA seq=0 len=1 (queue full)", "DATA seq=1 len=1 (queue full on arrival)"}));
    EXPECT_TRUE(l.arrows[0].dropped);
}

// A message given up while its data was held back on the way: the data arrived
// after the give-up, so it is not lost; with the figures at hand the ladder says
// what they count, the next message's silent loss included.
TEST(ladder_logs, AGivenUpMessageIsWhatTheFiguresSay) {
    const int64_t t = 1000000;
    auto d0 = pdu_bytes(0, 1234, 0, U, 0, 0, 0, "a"), d1 = pdu_bytes(0, 1234, 1, U, 0, 0, 0, "b"),
         a1 = pdu_bytes(1234, 0, U, 1, 0, 1, 0);
    event_log client, server;
    client.datagrams = {ev(t, IXO_EVENT_DELAYED, d0), ev(t + 3000, IXO_EVENT_SENT, d1),
                        ev(t + 3200, IXO_EVENT_RECEIVED, header_only(a1)), ev(t + 125000, IXO_EVENT_RELEASED, d0),
                        ev(t + 125000, IXO_EVENT_SENT, d0)};
    server.datagrams = {ev(t + 3100, IXO_EVENT_RECEIVED, d1), ev(t + 3150, IXO_EVENT_SENT, a1),
                        ev(t + 125100, IXO_EVENT_RECEIVED, d0)};
    // Message 0 given up after 2 ms; message 1 acknowledged at 3.2 ms.
    std::vector<ladder_message> m = {{t, t + 2000, true, false, message_fate::given_up, -1},
                                     {t + 2900, t + 3200, false, false, message_fate::delivered, -1}};
    ladder unknown = ladder_from_logs(client, server, m);
    ASSERT_EQ(unknown.given_up.size(), 1u);
    EXPECT_EQ(unknown.given_up[0].label, "given up, its data arrived");
    EXPECT_TRUE(unknown.lost.empty());
    ASSERT_FALSE(unknown.arrows.empty());
    EXPECT_EQ(unknown.arrows[0].label, "DATA seq=0 len=1 (late)");
    EXPECT_NEAR(unknown.arrows[0].sent_s, 0, 1e-9);
    EXPECT_NEAR(unknown.arrows[0].arrived_s, 0.1251, 1e-9);
    for (ladder_message& x : m) x.known = true;
    m[0].fate = message_fate::given_up_delivered;
    m[1].fate = message_fate::lost_silently;
    ladder known = ladder_from_logs(client, server, m);
    ASSERT_EQ(known.given_up.size(), 1u);
    EXPECT_EQ(known.given_up[0].label, "given up, though delivered");
    ASSERT_EQ(known.lost.size(), 1u);
    EXPECT_EQ(known.lost[0].label, "lost silently");
    EXPECT_NEAR(known.lost[0].start_s, 0.0029, 1e-9);
    m[0].fate = message_fate::given_up;
    EXPECT_EQ(ladder_from_logs(client, server, m).given_up[0].label, "given up, not delivered");
}

// A 500-message level-6 run, drawn: a DATA and its ACK 60 µs apart, one data
// PDU in five dropped and sent again after a 4 ms RTO, so that arrows crowd
// where a re-send meets the next message. Every label drawn sits at its arrow
// (within a line) and on no other; one with no room there is left out.
TEST(ladder_labels, SitAtTheirArrowsAndOnNoOther) {
    ladder l;
    double t = 0;
    for (int m = 0; m < 500; m++) {
        const std::string n = std::to_string(m);
        if (m % 5 == 2) {
            ladder_arrow lost{true, t, t, true, false, false, "DATA seq=" + n + " len=11 (dropped)"};
            l.arrows.push_back(lost);
            t += 0.004;
        }
        l.arrows.push_back({true, t, t + 0.00003, false, false, false, "DATA seq=" + n + " len=11"});
        l.arrows.push_back({false, t + 0.00006, t + 0.00009, false, false, false, "ACK ack=" + n});
        t += 0.0001;
    }
    for (const auto& [from, to] : {std::pair{-1.0, -1.0}, std::pair{0.0402, 0.0461}}) {
        double gap = 0;
        const std::vector<ladder_label> labels = ladder_labels(l, from, to, &gap);
        ASSERT_FALSE(labels.empty());
        ASSERT_GT(gap, 0);
        size_t shown = 0;
        for (size_t i = 0; i < labels.size(); i++) {
            const ladder_label& a = labels[i];
            if (!a.shown) continue;
            shown++;
            EXPECT_LE(std::fabs(a.y - a.arrow_y), gap * 1.001) << "label " << i << " away from its arrow";
            for (size_t j = 0; j < i; j++) {
                const ladder_label& b = labels[j];
                EXPECT_FALSE(b.shown && std::fabs(a.y - b.y) < gap * 0.95 &&
                             std::fabs(a.x - b.x) < a.half_width + b.half_width)
                    << "labels " << j << " and " << i << " lie on each other";
            }
        }
        EXPECT_GT(shown, labels.size() * 3 / 4) << "most labels find room";
    }
}

class ladder_plot : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_program("gnuplot")) GTEST_SKIP() << "gnuplot is not installed (Debian package gnuplot-nox)";
    }
};

TEST_F(ladder_plot, WritesSvgAndPngWithTheLabels) {
    synthetic s;
    std::string dir = scratch_dir("ladder_whole");
    std::string err;
    ASSERT_TRUE(draw_ladder_from_logs(s.client, s.server, s.given_up, dir + "/run.svg", -1, -1, &err)) << err;
    std::string svg = read_file(dir + "/run.svg");
    for (const char* want : {"client", "server", "SYN seq=0", "SYN-ACK seq=0 ack=0", "DATA seq=0 len=4 (re-send)",
                             "DATA seq=0 len=4 (dropped)", "(silent loss)", "given up", "wait cycles", "time (ms)"})
        EXPECT_NE(svg.find(want), std::string::npos) << want;
    // The dropped ones end in a cross (gnuplot's point type 2).
    EXPECT_NE(svg.find("#gpPt1"), std::string::npos);
    EXPECT_TRUE(is_png(dir + "/run.png"));
    // Nothing but the two files is left behind.
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) files += e.is_regular_file();
    EXPECT_EQ(files, 2u);
}

TEST_F(ladder_plot, TheWindowDropsWhatLiesOutsideIt) {
    synthetic s;
    std::string dir = scratch_dir("ladder_window");
    std::string err;
    // 70 to 130 ms: the re-sent data PDU and its ACK, the first message after it.
    ASSERT_TRUE(draw_ladder_from_logs(s.client, s.server, s.given_up, dir + "/w.svg", 0.07, 0.13, &err)) << err;
    std::string svg = read_file(dir + "/w.svg");
    EXPECT_NE(svg.find("DATA seq=0 len=4 (re-send)"), std::string::npos);
    EXPECT_NE(svg.find("given up"), std::string::npos);
    for (const char* gone : {"SYN seq=0", "SYN-ACK", "(silent loss)", "FIN-ACK", "DATA seq=0 len=4 (dropped)"})
        EXPECT_EQ(svg.find(gone), std::string::npos) << gone;
    EXPECT_TRUE(is_png(dir + "/w.png"));
}

TEST_F(ladder_plot, RefusesAnOutputPathGnuplotCouldMisread) {
    synthetic s;
    std::string dir = scratch_dir("ladder_quote");
    for (const std::string& bad : {dir + "/it's.svg", dir + "/a\"b.svg", dir + "/back\\slash.svg", dir + "/no/such/dir.svg"}) {
        std::string err;
        EXPECT_FALSE(draw_ladder_from_logs(s.client, s.server, s.given_up, bad, -1, -1, &err)) << bad;
        EXPECT_FALSE(err.empty());
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir));
}

TEST_F(ladder_plot, FromACaptureThroughTheDissector) {
    if (!have_program("tshark")) GTEST_SKIP() << "tshark is not installed (Debian package tshark)";
    std::string dir = scratch_dir("ladder_capture");
    auto d0 = pdu_bytes(0, 1234, 0, U, 0, 0, 0, std::string("hi\n") + '\0');
    write_pcap(dir + "/c.pcap", {{TO_CLIENT, TO_SERVER, pdu_bytes(0, 1234, 0, U, 1, 0, 0)},
                                 {TO_SERVER, TO_CLIENT, pdu_bytes(1234, 0, 0, 0, 1, 1, 0)},
                                 {TO_CLIENT, TO_SERVER, pdu_bytes(0, 1234, U, 0, 0, 1, 0)},
                                 {TO_CLIENT, TO_SERVER, d0},
                                 {TO_CLIENT, TO_SERVER, d0},
                                 {TO_CLIENT, TO_SERVER, {1, 2, 3}}});
    ladder l;
    std::string err;
    ASSERT_TRUE(ladder_from_capture(dir + "/c.pcap", IXOTCP_DISSECTOR, &l, &err)) << err;
    ASSERT_EQ(l.arrows.size(), 6u);
    EXPECT_FALSE(l.arrows[1].from_client);
    EXPECT_EQ(l.arrows[4].label, "DATA seq=0 len=4 (re-send)");
    EXPECT_EQ(l.arrows[5].label, "short (3 bytes)");
    EXPECT_NEAR(l.arrows[3].sent_s, 0.003, 1e-6);

    ASSERT_EQ(run_ladder({dir + "/c.pcap", "--out", dir + "/c.svg", "--dissector", IXOTCP_DISSECTOR}), 0);
    std::string svg = read_file(dir + "/c.svg");
    EXPECT_NE(svg.find("a capture cannot show what the loss simulation dropped"), std::string::npos);
    EXPECT_NE(svg.find("DATA seq=0 len=4 (re-send)"), std::string::npos);
    EXPECT_TRUE(is_png(dir + "/c.png"));
}

// The client started before the server: the ICMP port unreachable quoting its
// first SYN is no datagram of the exchange, and the re-sent SYN is a re-send of
// the first one, not of the quoted copy.
TEST(ladder_capture, LeavesOutADatagramQuotedInAnIcmpError) {
    if (!have_program("tshark")) GTEST_SKIP() << "tshark is not installed (Debian package tshark)";
    std::string dir = scratch_dir("ladder_icmp");
    wire_packet syn{TO_CLIENT, TO_SERVER, pdu_bytes(0, 1234, 0, U, 1, 0, 0)};
    wire_packet unreachable = syn;
    unreachable.icmp_port_unreachable = true;
    write_pcap(dir + "/c.pcap", {syn, unreachable, syn});
    ladder l;
    std::string err;
    ASSERT_TRUE(ladder_from_capture(dir + "/c.pcap", IXOTCP_DISSECTOR, &l, &err)) << err;
    std::vector<std::string> labels;
    for (const ladder_arrow& a : l.arrows) labels.push_back(a.label);
    EXPECT_EQ(labels, (std::vector<std::string>{"SYN seq=0", "SYN seq=0 (re-send)"}));
    ASSERT_EQ(l.arrows.size(), 2u);
    EXPECT_TRUE(l.arrows[0].from_client && l.arrows[1].from_client);
    EXPECT_NEAR(l.arrows[1].sent_s, 0.002, 1e-6);
}

TEST_F(ladder_plot, TheCommandDrawsFromEventLogFiles) {
    synthetic s;
    std::string dir = scratch_dir("ladder_events");
    json_value settings = json_object();
    for (const char* k : {"level", "loss", "timeout_us"}) json_set(&settings, k, json_number(k[0] == 'l' ? 4 : 20000));
    s.client.side = SIDE_CLIENT;
    s.server.side = SIDE_SERVER;
    for (const auto& [name, log] : {std::pair{"client.ev", &s.client}, std::pair{"server.ev", &s.server}})
        std::ofstream(dir + "/" + name) << format_event_log(*log, settings);
    ASSERT_EQ(run_ladder({"--events", dir + "/client.ev", dir + "/server.ev", "--out", dir + "/e.svg"}), 0);
    EXPECT_NE(read_file(dir + "/e.svg").find("DATA seq=1 len=5 (silent loss)"), std::string::npos);
    EXPECT_TRUE(is_png(dir + "/e.png"));
    // Each log says which side wrote it: given the wrong way round, they are drawn the right way.
    ASSERT_EQ(run_ladder({"--events", dir + "/server.ev", dir + "/client.ev", "--out", dir + "/swapped.svg"}), 0);
    EXPECT_EQ(read_file(dir + "/swapped.svg"), read_file(dir + "/e.svg"));
    // Two logs of one side are refused.
    EXPECT_EQ(run_ladder({"--events", dir + "/client.ev", dir + "/client.ev", "--out", dir + "/same.svg"}), 1);
    EXPECT_FALSE(std::filesystem::exists(dir + "/same.svg"));
    std::ofstream(dir + "/bad.ev") << "ev 12 sent zz\n";
    EXPECT_EQ(run_ladder({"--events", dir + "/client.ev", dir + "/bad.ev", "--out", dir + "/f.svg"}), 1);
    EXPECT_FALSE(std::filesystem::exists(dir + "/f.svg"));
}

TEST_F(ladder_plot, ThePngOrTheSvgAsAskedWithTheOtherBesideIt) {
    synthetic s;
    std::string dir = scratch_dir("ladder_png");
    std::string err;
    ASSERT_TRUE(draw_ladder_from_logs(s.client, s.server, s.given_up, dir + "/run.png", -1, -1, &err)) << err;
    EXPECT_TRUE(is_png(dir + "/run.png"));
    EXPECT_NE(read_file(dir + "/run.svg").find("</svg>"), std::string::npos);
    EXPECT_FALSE(draw_ladder_from_logs(s.client, s.server, s.given_up, dir + "/run.jpg", -1, -1, &err));
    EXPECT_NE(err.find("drawn as .svg or .png"), std::string::npos) << err;
    EXPECT_FALSE(std::filesystem::exists(dir + "/run.jpg"));
}

TEST_F(ladder_plot, CountsTheDatagramsOfItsWindow) {
    synthetic s;
    std::string dir = scratch_dir("ladder_count");
    std::string err;
    ladder_drawn all, window;
    ASSERT_TRUE(draw_ladder_from_logs(s.client, s.server, s.given_up, dir + "/a.svg", -1, -1, &err, &all)) << err;
    EXPECT_EQ(all.datagrams, 11u);
    EXPECT_FALSE(all.cut);
    // 70 to 130 ms: the re-sent data PDU, its ACK, the next data PDU and its dropped ACK.
    ASSERT_TRUE(draw_ladder_from_logs(s.client, s.server, s.given_up, dir + "/w.svg", 0.07, 0.13, &err, &window))
        << err;
    EXPECT_EQ(window.datagrams, 4u);
}

// Nothing to draw, or not what it should be, is a failure that says why, and writes nothing.
TEST_F(ladder_plot, NothingToDrawExitsOneWithTheReason) {
    std::string dir = scratch_dir("ladder_nothing");
    std::ofstream(dir + "/empty.pcap");
    std::ofstream(dir + "/text.pcap") << "not a capture\n";
    write_pcap(dir + "/other.pcap", {{40000, 53, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}}});
    // Event logs that say which side wrote them, and hold no event.
    event_log client, server;
    client.side = SIDE_CLIENT;
    server.side = SIDE_SERVER;
    json_value settings = json_object();
    for (const char* k : {"level", "loss", "timeout_us"}) json_set(&settings, k, json_number(k[0] == 'l' ? 4 : 20000));
    std::ofstream(dir + "/client.ev") << format_event_log(client, settings);
    std::ofstream(dir + "/server.ev") << format_event_log(server, settings);
    std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--events", dir + "/client.ev", dir + "/server.ev", "--out", dir + "/x.svg"}, "nothing to draw"}};
    if (have_program("tshark"))
        for (const auto& [capture, why] : {std::pair{"empty.pcap", "nothing to draw"},
                                           std::pair{"text.pcap", "isn't a capture file"},
                                           std::pair{"other.pcap", "nothing to draw"}})
            cases.push_back({{dir + "/" + capture, "--out", dir + "/x.svg", "--dissector", IXOTCP_DISSECTOR}, why});
    // Not an event log at all: said in printable text, with what an event log is.
    std::string binary = "\x89PNG\r\n\x1a\n";
    for (int i = 0; i < 200; i++) binary += static_cast<char>(i * 37 % 256);
    std::ofstream(dir + "/binary.ev", std::ios::binary) << binary;
    cases.push_back({{"--events", dir + "/binary.ev", dir + "/server.ev", "--out", dir + "/x.svg"}, "is it an event log?"});
    for (const auto& [args, why] : cases) {
        testing::internal::CaptureStderr();
        int code = run_ladder(args);
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, 1) << args[0] << ": " << said;
        EXPECT_NE(said.find(why), std::string::npos) << said;
        // One line for the cause, not all that tshark printed, and nothing a terminal would take for a command.
        EXPECT_LE(std::count(said.begin(), said.end(), '\n'), 2) << said;
        EXPECT_TRUE(std::all_of(said.begin(), said.end(), [](char c) { return c == '\n' || (c >= 32 && c < 127); }))
            << said;
    }
    EXPECT_FALSE(std::filesystem::exists(dir + "/x.svg"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/x.png"));
}

TEST(ladder_command, UsageErrorsExitTwo) {
    std::string dir = scratch_dir("ladder_usage");
    std::string cap = dir + "/x.pcap";
    write_pcap(cap, {});
    const std::vector<std::vector<std::string>> bad = {
        {}, {"--out"}, {cap, "--bogus"}, {cap, "--from", "abc"}, {cap, "--to", "-1"}, {cap, cap},
        {cap, "--from", "2", "--to", "1"}, {"--events", cap}, {"--events", cap, cap},
        {cap, "--events", cap, cap, "--out", dir + "/x.svg"}, {cap, "--report", cap},
        {dir}, {cap, "--out", dir + "/x.jpg"}, {cap, "--out", "/proc/nope/x.svg"},
        {"--events", cap, dir + "/missing.ev", "--out", dir + "/x.svg"}, {cap, "--dissector", dir + "/none.lua"}};
    for (const auto& args : bad) {
        std::string shown;
        for (const std::string& a : args) shown += a + " ";
        EXPECT_EQ(run_ladder(args), 2) << shown;
    }
    EXPECT_EQ(run_ladder({"--help"}), 0);
    EXPECT_EQ(run_ladder({dir + "/missing.pcap"}), 2);
    EXPECT_TRUE(std::filesystem::exists(cap));
    EXPECT_FALSE(std::filesystem::exists(dir + "/x.svg"));
}

}  // namespace
