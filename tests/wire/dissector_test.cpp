// The dissector on a capture made from known datagrams: every kind, odd flag
// mixes, short datagrams, and the analysis marks, field by field through tshark.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "udp_peer.h"
#include "wire_support.h"

namespace {

constexpr uint32_t U = 4294967295u;  // a number the PDU does not carry

struct row {
    wire_packet packet;
    std::string info;
    // Expected cells by field name; a field not named here is not checked,
    // except the analysis marks and _ws.malformed (a short datagram's error is in
    // that group), which must be empty unless named.
    std::map<std::string, std::string> fields;
};

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

wire_packet from_client(const std::vector<uint8_t>& b, uint32_t src_ip = 0x7f000001) {
    return {TO_CLIENT, TO_SERVER, b, src_ip, 0x7f000001};
}
wire_packet from_server(const std::vector<uint8_t>& b, uint32_t dst_ip = 0x7f000001) {
    return {TO_SERVER, TO_CLIENT, b, 0x7f000001, dst_ip};
}
std::vector<uint8_t> c(uint32_t seq, uint32_t ack, uint8_t syn, uint8_t ackf, uint8_t fin, const std::string& p = "") {
    return pdu_bytes(0, 1234, seq, ack, syn, ackf, fin, p);
}
std::vector<uint8_t> s(uint32_t seq, uint32_t ack, uint8_t syn, uint8_t ackf, uint8_t fin) {
    return pdu_bytes(1234, 0, seq, ack, syn, ackf, fin);
}

const std::vector<std::string> analysis = {"ixotcp.analysis.retransmission", "ixotcp.analysis.duplicate_ack",
                                           "ixotcp.analysis.resender_copy", "ixotcp.analysis.silent_loss"};

class dissector : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_program("tshark")) GTEST_SKIP() << "tshark is not installed (Debian package tshark)";
    }

    // Writes the rows as a capture and checks each frame's cells.
    void check(const std::string& name, const std::vector<row>& rows) {
        std::vector<wire_packet> packets;
        for (const row& r : rows) packets.push_back(r.packet);
        std::string capture = scratch_dir("dissector_" + name) + "/fixture.pcap";
        write_pcap(capture, packets);

        std::vector<std::string> fields = {"frame.number", "_ws.col.Info", "_ws.malformed", "_ws.expert.severity",
                                           "_ws.expert.message"};
        std::map<std::string, size_t> column;
        for (const row& r : rows)
            for (const auto& [f, v] : r.fields)
                if (std::find(fields.begin(), fields.end(), f) == fields.end()) fields.push_back(f);
        for (const std::string& a : analysis)
            if (std::find(fields.begin(), fields.end(), a) == fields.end()) fields.push_back(a);
        for (size_t i = 0; i < fields.size(); i++) column[fields[i]] = i;

        // One pass and two passes must agree: the marks are kept per frame.
        for (bool two_pass : {false, true}) {
            SCOPED_TRACE(two_pass ? "two passes" : "one pass");
            std::string errors;
            auto got = two_pass ? tshark_fields_two_pass(capture, fields, &errors)
                                : tshark_fields(capture, fields, &errors);
            ASSERT_EQ(got.size(), rows.size()) << errors;
            EXPECT_EQ(errors.find("Lua"), std::string::npos) << errors;
            for (size_t i = 0; i < rows.size(); i++) {
                SCOPED_TRACE("frame " + std::to_string(i + 1) + ": " + rows[i].info);
                const std::vector<std::string>& cells = got[i];
                EXPECT_EQ(cells[column["_ws.col.Info"]], rows[i].info);
                if (rows[i].fields.count("_ws.malformed") == 0) {
                    EXPECT_EQ(cells[column["_ws.malformed"]], "");  // no exception, no Lua error
                }
                EXPECT_EQ(cells[column["_ws.expert.message"]].find("Lua"), std::string::npos)
                    << cells[column["_ws.expert.message"]];
                for (const auto& [f, v] : rows[i].fields) EXPECT_EQ(cells[column[f]], v) << f;
                for (const std::string& a : analysis)
                    if (rows[i].fields.count(a) == 0) {
                        EXPECT_EQ(cells[column[a]], "") << a;
                    }
            }
        }
    }

    static std::vector<std::vector<std::string>> tshark_fields_two_pass(const std::string& capture,
                                                                        const std::vector<std::string>& fields,
                                                                        std::string* errors) {
        std::string copy = capture + ".2";
        std::filesystem::copy_file(capture, copy, std::filesystem::copy_options::overwrite_existing);
        return tshark_fields(copy, fields, errors, {"-2"});
    }
};

TEST_F(dissector, EveryKindWithItsFieldsAndInfo) {
    const std::string hello = std::string("Bonjour, serveur !\n") + '\0';
    check("kinds",
          {
              {from_client(c(0, U, 1, 0, 0)),
               "SYN seq=0",
               {{"ixotcp.srcport", "0"}, {"ixotcp.dstport", "1234"}, {"ixotcp.seq", "0"}, {"ixotcp.ack", "4294967295"},
                {"ixotcp.flags.syn", "1"}, {"ixotcp.flags.ack", "0"}, {"ixotcp.flags.fin", "0"}, {"ixotcp.len", "0"},
                {"ixotcp.payload", ""}, {"_ws.expert.severity", ""}}},
              {from_server(s(0, 0, 1, 1, 0)),
               "SYN-ACK seq=0 ack=0",
               {{"ixotcp.srcport", "1234"}, {"ixotcp.dstport", "0"}, {"ixotcp.flags.syn", "1"},
                {"ixotcp.flags.ack", "1"}, {"ixotcp.flags.fin", "0"}}},
              {from_client(c(U, 0, 0, 1, 0)), "ACK ack=0", {{"ixotcp.seq", "4294967295"}, {"ixotcp.ack", "0"}}},
              {from_client(c(1, U, 0, 0, 0, hello)),
               "DATA seq=1 len=20 \"Bonjour, serveur !\"",
               {{"ixotcp.seq", "1"}, {"ixotcp.len", "20"}, {"ixotcp.payload", "Bonjour, serveur !\\n"},
                {"_ws.expert.severity", ""}}},
              {from_server(s(U, 1, 0, 1, 0)), "ACK ack=1", {{"ixotcp.ack", "1"}}},
              // An empty message is still a data PDU; a payload without NUL shows whole.
              {from_client(c(0, U, 0, 0, 0)), "DATA seq=0 len=0", {{"ixotcp.len", "0"}}},
              {from_client(c(1, U, 0, 0, 0, "a\x01z")), "DATA seq=1 len=3 \"a\\x01z\"",
               {{"ixotcp.payload", "a\\x01z"}}},
              {from_client(c(0, U, 0, 0, 1)), "FIN seq=0", {{"ixotcp.flags.fin", "1"}}},
              {from_server(s(0, 1, 0, 1, 1)), "FIN-ACK seq=0 ack=1",
               {{"ixotcp.flags.ack", "1"}, {"ixotcp.flags.fin", "1"}}},
          });
}

TEST_F(dissector, OddFlagMixesAndShortDatagramsAreFlagged) {
    check("odd",
          {
              {from_client(c(0, U, 1, 0, 1)), "syn=1 ack=0 fin=1 seq=0 ack=unused len=0",
               {{"ixotcp.flags.syn", "1"}, {"ixotcp.flags.fin", "1"},
                {"_ws.expert.message", "Flag mix that the protocol never sends"}}},
              {from_client(c(0, U, 2, 0, 0)), "syn=2 ack=0 fin=0 seq=0 ack=unused len=0",
               {{"ixotcp.flags.syn", "2"}, {"_ws.expert.message", "Flag mix that the protocol never sends"}}},
              {from_server(s(0, 0, 1, 1, 1)), "syn=1 ack=1 fin=1 seq=0 ack=0 len=0",
               {{"_ws.expert.message", "Flag mix that the protocol never sends"}}},
              {from_client(bytes("\x01\x02\x03\x04\x05\x06\x07")), "Short datagram (7 bytes)",
               {{"ixotcp.seq", ""}, {"ixotcp.len", ""}, {"_ws.malformed", "_ws.malformed"},
                {"_ws.expert.message", "Datagram of 7 bytes, shorter than the 15-byte header"}}},
              // (An empty UDP payload never reaches a dissector.)
              {from_server({9}), "Short datagram (1 bytes)",
               {{"_ws.malformed", "_ws.malformed"},
                {"_ws.expert.message", "Datagram of 1 bytes, shorter than the 15-byte header"}}},
              // One byte short of a header.
              {from_client(std::vector<uint8_t>(14, 0)), "Short datagram (14 bytes)",
               {{"_ws.malformed", "_ws.malformed"}, {"_ws.expert.message", "Datagram of 14 bytes, shorter than the 15-byte header"}}},
          });
}

// A level-4 exchange with its re-sends, copies, duplicate ACKs and a silent loss,
// with a level-5 conversation (another client address) woven into it: the marks
// are kept per conversation, and counted numbers never show a silent loss.
TEST_F(dissector, AnalysisPerConversationInCaptureOrder) {
    const uint32_t other = 0x7f000002;
    const std::string a = std::string("un\n") + '\0', b = std::string("deux\n") + '\0',
                      x = std::string("trois\n") + '\0';
    check("analysis",
          {
              /* 1 */ {from_client(c(0, U, 1, 0, 0)), "SYN seq=0", {}},
              /* 2 */ {from_client(c(0, U, 1, 0, 0)), "SYN seq=0 [retransmission]",
                       {{"ixotcp.analysis.retransmission", "1"}, {"_ws.expert.message", "Re-send of frame 1"}}},
              /* 3 */ {from_server(s(0, 0, 1, 1, 0)), "SYN-ACK seq=0 ack=0", {}},
              /* 4 */ {from_server(s(0, 0, 1, 1, 0)), "SYN-ACK seq=0 ack=0 [resender copy]",
                       {{"ixotcp.analysis.resender_copy", "3"}}},
              /* 5 */ {from_client(c(U, 0, 0, 1, 0)), "ACK ack=0", {}},
              /* 6 */ {from_client(c(U, 0, 0, 1, 0)), "ACK ack=0 [duplicate ack]",
                       {{"ixotcp.analysis.duplicate_ack", "5"}}},
              /* 7 */ {from_client(c(0, U, 0, 0, 0, a)), "DATA seq=0 len=4 \"un\"", {}},
              // The level-5 conversation: numbers 0, 1, 2, then 2 again with another
              // payload (not a silent loss), then a plain re-send.
              /* 8 */ {from_client(c(0, U, 0, 0, 0, "p"), other), "DATA seq=0 len=1 \"p\"", {}},
              /* 9 */ {from_client(c(1, U, 0, 0, 0, "q"), other), "DATA seq=1 len=1 \"q\"", {}},
              /* 10 */ {from_client(c(2, U, 0, 0, 0, "r"), other), "DATA seq=2 len=1 \"r\"", {}},
              /* 11 */ {from_client(c(2, U, 0, 0, 0, "s"), other), "DATA seq=2 len=1 \"s\"", {}},
              /* 12 */ {from_client(c(2, U, 0, 0, 0, "s"), other), "DATA seq=2 len=1 \"s\" [retransmission]",
                        {{"ixotcp.analysis.retransmission", "11"}}},
              // Low numbers again, once the conversation counts: still no silent loss.
              /* 13 */ {from_client(c(1, U, 0, 0, 0, "t"), other), "DATA seq=1 len=1 \"t\"", {}},
              /* 14 */ {from_client(c(1, U, 0, 0, 0, "u"), other), "DATA seq=1 len=1 \"u\"", {}},
              // Back to the level-4 one: its last data PDU is frame 7, not 14.
              /* 15 */ {from_server(s(U, 0, 0, 1, 0)), "ACK ack=0", {}},
              /* 16 */ {from_client(c(1, U, 0, 0, 0, b)), "DATA seq=1 len=6 \"deux\"", {}},
              // An ACK of a re-sent SYN-ACK between two copies of the held PDU.
              /* 17 */ {from_client(c(U, 0, 0, 1, 0)), "ACK ack=0", {}},
              /* 18 */ {from_client(c(1, U, 0, 0, 0, b)), "DATA seq=1 len=6 \"deux\" [retransmission]",
                        {{"ixotcp.analysis.retransmission", "16"}}},
              // Its ACK lost, its loss accepted: the next message reuses the number.
              /* 19 */ {from_client(c(1, U, 0, 0, 0, x)), "DATA seq=1 len=7 \"trois\" [silent loss]",
                        {{"ixotcp.analysis.silent_loss", "18"},
                         {"_ws.expert.message", "Silent loss: number of frame 18, another payload"}}},
              /* 20 */ {from_server(s(U, 1, 0, 1, 0)), "ACK ack=1", {}},
              /* 21 */ {from_client(c(0, U, 0, 0, 1)), "FIN seq=0", {}},
              /* 22 */ {from_client(c(0, U, 0, 0, 1)), "FIN seq=0 [retransmission]",
                        {{"ixotcp.analysis.retransmission", "21"}}},
              /* 23 */ {from_server(s(0, 0, 0, 1, 1)), "FIN-ACK seq=0 ack=0", {}},
              /* 24 */ {from_server(s(0, 0, 0, 1, 1)), "FIN-ACK seq=0 ack=0 [resender copy]",
                        {{"ixotcp.analysis.resender_copy", "23"}}},
              // The closing ACK has the handshake's number but answers a new PDU.
              /* 25 */ {from_client(c(U, 0, 0, 1, 0)), "ACK ack=0", {}},
              /* 26 */ {from_client(c(U, 0, 0, 1, 0)), "ACK ack=0 [duplicate ack]",
                        {{"ixotcp.analysis.duplicate_ack", "25"}}},
          });
}

// The client started before the server: its SYN meets no socket, the host answers
// with an ICMP port unreachable that quotes the SYN, and the client re-sends it.
// The quoted copy is shown as quoted and is no datagram of the conversation.
TEST_F(dissector, ADatagramQuotedInAnIcmpErrorIsLeftOutOfTheAnalysis) {
    wire_packet quoted = from_client(c(0, U, 1, 0, 0));
    quoted.icmp_port_unreachable = true;
    check("icmp",
          {
              /* 1 */ {from_client(c(0, U, 1, 0, 0)), "SYN seq=0", {{"ixotcp.quoted", ""}}},
              /* 2 */ {quoted, "Destination unreachable (Port unreachable)",
                       {{"ixotcp.quoted", "1"}, {"ixotcp.seq", "0"}, {"ixotcp.flags.syn", "1"},
                        {"_ws.expert.message", ""}}},
              /* 3 */ {from_client(c(0, U, 1, 0, 0)), "SYN seq=0 [retransmission]",
                       {{"ixotcp.analysis.retransmission", "1"}, {"ixotcp.quoted", ""}}},
          });
}

// The timing a level-6 sender lives by: the round trip from a PDU's first send
// to the reply that answers it, none when it was sent more than once (Karn),
// and the time after which each copy was re-sent (its doubling RTO).
TEST_F(dissector, RoundTripsAndResendTimesOfLevel6) {
    auto at = [](wire_packet p, uint32_t gap_us) {
        p.gap_us = gap_us;
        return p;
    };
    const std::string m0 = std::string("a") + '\0', m1 = std::string("b") + '\0';
    check("timing",
          {
              /* 1 */ {from_client(c(0, U, 1, 0, 0)), "SYN seq=0", {{"ixotcp.analysis.ack_rtt", ""}}},
              /* 2 */ {at(from_server(s(0, 0, 1, 1, 0)), 70), "SYN-ACK seq=0 ack=0",
                       {{"ixotcp.analysis.ack_rtt", "0.000070000"}}},
              // The handshake's last ACK answers the SYN-ACK: the passive side's round trip.
              /* 3 */ {at(from_client(c(U, 0, 0, 1, 0)), 55), "ACK ack=0", {{"ixotcp.analysis.ack_rtt", "0.000055000"}}},
              /* 4 */ {at(from_client(c(0, U, 0, 0, 0, m0)), 10), "DATA seq=0 len=2 \"a\"", {}},
              /* 5 */ {at(from_server(s(U, 0, 0, 1, 0)), 60), "ACK ack=0", {{"ixotcp.analysis.ack_rtt", "0.000060000"}}},
              // Message 1 sent three times, 1 ms then 2 ms apart; its ACK answers one of the copies.
              /* 6 */ {at(from_client(c(1, U, 0, 0, 0, m1)), 10), "DATA seq=1 len=2 \"b\"", {}},
              /* 7 */ {at(from_client(c(1, U, 0, 0, 0, m1)), 1000), "DATA seq=1 len=2 \"b\" [retransmission]",
                       {{"ixotcp.analysis.retransmission", "6"}, {"ixotcp.analysis.resend_after", "0.001000000"}}},
              /* 8 */ {at(from_client(c(1, U, 0, 0, 0, m1)), 2000), "DATA seq=1 len=2 \"b\" [retransmission]",
                       {{"ixotcp.analysis.retransmission", "7"}, {"ixotcp.analysis.resend_after", "0.002000000"}}},
              /* 9 */ {at(from_server(s(U, 1, 0, 1, 0)), 80), "ACK ack=1",
                       {{"ixotcp.analysis.ack_rtt", ""}, {"ixotcp.analysis.rtt_ambiguous", "3"}}},
              // A second ACK of it answers nothing new.
              /* 10 */ {at(from_server(s(U, 1, 0, 1, 0)), 5), "ACK ack=1 [duplicate ack]",
                        {{"ixotcp.analysis.duplicate_ack", "9"}, {"ixotcp.analysis.rtt_ambiguous", ""}}},
              /* 11 */ {at(from_client(c(2, U, 0, 0, 1)), 10), "FIN seq=2", {}},
              /* 12 */ {at(from_server(s(0, 2, 0, 1, 1)), 90), "FIN-ACK seq=0 ack=2",
                        {{"ixotcp.analysis.ack_rtt", "0.000090000"}}},
              /* 13 */ {at(from_server(s(0, 2, 0, 1, 1)), 4000), "FIN-ACK seq=0 ack=2 [resender copy]",
                        {{"ixotcp.analysis.resender_copy", "12"}, {"ixotcp.analysis.resend_after", "0.004000000"}}},
              // The closing ACK answers a FIN-ACK sent twice.
              /* 14 */ {at(from_client(c(U, 0, 0, 1, 0)), 30), "ACK ack=0", {{"ixotcp.analysis.rtt_ambiguous", "2"}}},
          });
}

}  // namespace
