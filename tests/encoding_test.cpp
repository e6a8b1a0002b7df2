/*
 * Pins the wire format of a PDU: a 15-byte header with little-endian numbers and one byte per
 * flag, followed by the payload. PDUs are encoded with get_full_stream and compared with literal
 * bytes or with pdu_bytes, then decoded again through decode_datagram or the two raw helpers. The
 * decoding tests fill their target area with '#' first, so that a write past the payload shows.
 * Buffers returned by get_full_stream and get_ixo_tcp_data are freed by the tests.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/ixotcp_core.h"
#include "stderr_failures.h"
#include "udp_peer.h"

namespace {

// The bytes are copied into a vector before the encoder's buffer is freed, so callers can compare
// them without owning anything.
std::vector<uint8_t> encode(ixo_tcp_pdu pdu) {
    ixo_tcp_payload s = get_full_stream(pdu);
    std::vector<uint8_t> out(s.data, s.data + s.size);
    std::free(s.data);
    return out;
}

TEST(Encoding, WorkedExampleIsNineteenBytes) {
    char text[] = {'h', 'i', '\n', '\0'};
    ixo_tcp_pdu pdu{{0, 1234, 1, 0, 0, 0, 0}, {text, 4}};
    // 1234 is 0x04D2, so its low byte D2 comes first; 15 header bytes and 4 of payload, the NUL
    // included, make 19.
    std::vector<uint8_t> expected = {0x00, 0x00, 0xD2, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x68, 0x69, 0x0A, 0x00};
    EXPECT_EQ(encode(pdu), expected);
}

TEST(Encoding, FlagsTakeOffsetsTwelveToFourteenInOrderSynAckFin) {
    struct flag_case {
        uint8_t syn, ack, fin;
    };
    // The last row holds values other than 0 and 1: a flag byte must go out as given, not reduced
    // to a boolean.
    const flag_case cases[] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {0, 1, 1}, {1, 1, 1}, {2, 0, 255}};
    for (const flag_case& c : cases) {
        ixo_tcp_pdu pdu{{7, 9, 0, 0, c.syn, c.ack, c.fin}, {nullptr, 0}};
        std::vector<uint8_t> bytes = encode(pdu);
        ASSERT_EQ(bytes.size(), 15u);
        EXPECT_EQ(bytes[12], c.syn);
        EXPECT_EQ(bytes[13], c.ack);
        EXPECT_EQ(bytes[14], c.fin);
        // The flags never spill into the numbers before them.
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 12),
                  (std::vector<uint8_t>{7, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    }
}

TEST(Encoding, AllOnesNumbersAreAllOnesBytesAndOrderIsLittleEndian) {
    ixo_tcp_pdu ones{{65535, 65535, 4294967295u, 4294967295u, 0, 0, 0}, {nullptr, 0}};
    EXPECT_EQ(encode(ones), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                   0xFF, 0, 0, 0}));

    // All twelve bytes of the four numbers differ, so a swapped pair or a misplaced field changes
    // the result.
    ixo_tcp_pdu mixed{{0x0102, 0xA1B2, 0x11223344u, 0xDEADBEEFu, 0, 0, 0}, {nullptr, 0}};
    EXPECT_EQ(encode(mixed), (std::vector<uint8_t>{0x02, 0x01, 0xB2, 0xA1, 0x44, 0x33, 0x22, 0x11, 0xEF, 0xBE,
                                                    0xAD, 0xDE, 0, 0, 0}));
}

TEST(Encoding, EmptyPayloadIsExactlyTheHeaderWithNullOrNonNullData) {
    char unused[] = "xyz";
    EXPECT_EQ(encode({{1, 2, 3, 4, 0, 1, 0}, {nullptr, 0}}), pdu_bytes(1, 2, 3, 4, 0, 1, 0));
    // The size decides: with 0, the characters behind the pointer must stay out of the datagram.
    EXPECT_EQ(encode({{1, 2, 3, 4, 0, 1, 0}, {unused, 0}}), pdu_bytes(1, 2, 3, 4, 0, 1, 0));
}

// decode_datagram is the decoding that IP_recv applies to every received datagram.
TEST(Encoding, RoundTripThroughTheReceiveDecodingGivesTheSamePdu) {
    // The explicit length keeps the bytes after the embedded NUL, which a plain C string would
    // drop.
    std::string binary("a\0b\xff\n", 5);
    const std::string payloads[] = {"", "x", binary, std::string(1485, 'q')};
    for (const std::string& text : payloads) {
        std::vector<char> data(text.begin(), text.end());
        ixo_tcp_pdu sent{{4321, 1234, 0x80000001u, 4294967295u, 1, 0, 1}, {data.data(), static_cast<int>(data.size())}};
        ixo_tcp_payload wire = get_full_stream(sent);
        ASSERT_EQ(wire.size, 15 + static_cast<int>(text.size()));

        std::vector<char> room(2000, '#');
        // payload.size goes in as the room available, 2000, and comes back as the number of bytes
        // stored.
        ixo_tcp_pdu got{{}, {room.data(), static_cast<int>(room.size())}};
        ixo_tcp_sock_addr from{nullptr, 0, 0};
        EXPECT_EQ(decode_datagram(wire.data, wire.size, &got, &from), static_cast<int>(text.size()));
        // Freed before the checks, so they also need the payload to have been copied into room.
        std::free(wire.data);

        EXPECT_EQ(got.header.source_port, 4321);
        EXPECT_EQ(got.header.dest_port, 1234);
        EXPECT_EQ(got.header.seq_num, 0x80000001u);
        EXPECT_EQ(got.header.ack_num, 4294967295u);
        EXPECT_EQ(got.header.syn, 1);
        EXPECT_EQ(got.header.ack, 0);
        EXPECT_EQ(got.header.fin, 1);
        EXPECT_EQ(got.payload.data, room.data());
        EXPECT_EQ(got.payload.size, static_cast<int>(text.size()));
        EXPECT_EQ(std::string(room.data(), text.size()), text);
        EXPECT_EQ(room[text.size()], '#');  // nothing written past the payload
        EXPECT_STREQ(from.ip_addr, "localhost");
        EXPECT_EQ(from.ip_addr_size, 10);
        EXPECT_EQ(from.port, 4321);
    }
}

TEST(Encoding, DecodingCutsToTheRoomAndRefusesAShortDatagram) {
    std::vector<uint8_t> wire = pdu_bytes(5, 6, 7, 8, 0, 0, 0, "0123456789");
    char room[8];
    std::memset(room, '#', sizeof room);
    // Only 4 of the 8 bytes are offered, so the last four '#' must survive while the 10-byte
    // payload is cut to 0123.
    ixo_tcp_pdu got{{}, {room, 4}};
    EXPECT_EQ(decode_datagram(reinterpret_cast<const char*>(wire.data()), static_cast<int>(wire.size()), &got, nullptr), 4);
    EXPECT_EQ(got.payload.size, 4);
    EXPECT_EQ(std::string(room, 8), "0123####");

    // With no room the header is still decoded, and the result is 0, not an error.
    ixo_tcp_pdu header_only{{}, {room, 0}};
    EXPECT_EQ(decode_datagram(reinterpret_cast<const char*>(wire.data()), static_cast<int>(wire.size()), &header_only,
                              nullptr),
              0);
    EXPECT_EQ(header_only.header.seq_num, 7u);
    EXPECT_EQ(header_only.payload.size, 0);

    // 14 is one byte short of a header, the longest length that must give -1.
    for (int n : {0, 1, 14}) {
        ixo_tcp_pdu short_one{{}, {room, 8}};
        EXPECT_EQ(decode_datagram(reinterpret_cast<const char*>(wire.data()), n, &short_one, nullptr), -1) << n;
    }
}

TEST(Encoding, RawDatagramHelpersSplitHeaderAndPayload) {
    std::vector<uint8_t> wire = pdu_bytes(1, 1234, 2, 3, 0, 1, 1, "data");
    ip_payload packet{reinterpret_cast<char*>(wire.data()), static_cast<int>(wire.size())};
    ixo_tcp_header h = get_ixo_tcp_header(packet);
    EXPECT_EQ(h.source_port, 1);
    EXPECT_EQ(h.dest_port, 1234);
    EXPECT_EQ(h.seq_num, 2u);
    EXPECT_EQ(h.ack_num, 3u);
    EXPECT_EQ(h.syn, 0);
    EXPECT_EQ(h.ack, 1);
    EXPECT_EQ(h.fin, 1);
    ixo_tcp_payload p = get_ixo_tcp_data(packet);
    ASSERT_EQ(p.size, 4);
    EXPECT_EQ(std::string(p.data, 4), "data");
    // The payload is a separate allocation to be freed here, unlike packet, which merely points
    // into wire.
    std::free(p.data);
}

TEST(Encoding, PrintHeaderShowsSignedNumbersWithALeadingNewlineOnly) {
    stdout_capture out;
    print_header({{65535, 1234, 4294967295u, 7, 1, 1, 1}, {nullptr, 0}});
    // The all-ones sequence number prints as -1, and ACK shows ack_num 7, not the ack flag; the
    // flags do not appear at all.
    EXPECT_EQ(out.text(), "\nSP: 65535, DP: 1234, SEQ: -1, ACK: 7");
}

}  // namespace
