// Datagram decoding as the receive path does it: the datagram is cut to the
// receive area (payload room + 15 bytes), then decoded into a PDU whose payload
// area is exactly the room. Any datagram of 15 bytes or more that fitted whole
// must encode back to the same bytes.
//
// Input: room, then the datagram.
//   first byte < 0x80: the room is that byte (0..127), one byte used
//   otherwise:         the room is the next two bytes, little-endian (0..65535)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/ixotcp_core.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_decode: %s\n", what);
    std::abort();
}

void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

uint32_t le(const uint8_t* p, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; i++) v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The layer prints; keep it running but out of the fuzzer's way.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) fail("cannot silence stdout");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    size_t used = 1;
    int room = data[0];
    if (data[0] >= 0x80) {
        if (size < 3) return 0;
        room = static_cast<int>(le(data + 1, 2));
        used = 3;
    }
    const uint8_t* dgram = data + used;
    size_t n = size - used;
    if (n > static_cast<size_t>(IXO_MAX_DATAGRAM)) return 0;

    // The receive area: what the socket hands over is cut to its size.
    size_t area = static_cast<size_t>(room) + IXO_HEADER_SIZE;
    size_t got = n < area ? n : area;
    auto* buf = static_cast<char*>(std::malloc(area));
    if (got > 0) std::memcpy(buf, dgram, got);
    auto* payload = static_cast<char*>(std::malloc(room > 0 ? static_cast<size_t>(room) : 1));
    std::memset(payload, 0x5A, room > 0 ? static_cast<size_t>(room) : 1);

    ixo_tcp_pdu pk{};
    pk.header.source_port = 0xBEEF;
    pk.payload = {payload, room};
    ixo_tcp_sock_addr addr{nullptr, -7, 7};
    int r = decode_datagram(buf, static_cast<int>(got), &pk, &addr);

    if (got < static_cast<size_t>(IXO_HEADER_SIZE)) {
        check(r == -1, "a datagram without a whole header is not refused");
        check(pk.payload.size == room && pk.payload.data == payload, "a refused datagram changed the PDU");
        check(pk.header.source_port == 0xBEEF, "a refused datagram changed the header");
        check(addr.ip_addr == nullptr && addr.port == 7, "a refused datagram changed the address");
    } else {
        int expect = static_cast<int>(got) - IXO_HEADER_SIZE;
        check(r == expect, "result is not the payload length");
        check(pk.payload.size == expect && pk.payload.data == payload, "payload record");
        const ixo_tcp_header& h = pk.header;
        check(h.source_port == le(dgram, 2) && h.dest_port == le(dgram + 2, 2), "ports");
        check(h.seq_num == le(dgram + 4, 4) && h.ack_num == le(dgram + 8, 4), "numbers");
        check(h.syn == dgram[12] && h.ack == dgram[13] && h.fin == dgram[14], "flags");
        check(expect == 0 || std::memcmp(payload, dgram + IXO_HEADER_SIZE, static_cast<size_t>(expect)) == 0,
              "payload bytes");
        check(addr.ip_addr != nullptr && std::strcmp(addr.ip_addr, "localhost") == 0, "address text");
        check(addr.ip_addr_size == 10 && addr.port == h.source_port, "address size or port");

        // The same datagram without an address to fill.
        auto* again = static_cast<char*>(std::malloc(room > 0 ? static_cast<size_t>(room) : 1));
        ixo_tcp_pdu pk2{};
        pk2.payload = {again, room};
        check(decode_datagram(buf, static_cast<int>(got), &pk2, nullptr) == r, "result depends on the address");
        check(std::memcmp(&pk2.header, &pk.header, sizeof pk.header) == 0, "header depends on the address");
        std::free(again);

        // Whatever the room, the header helpers read the same fields.
        ixo_tcp_header h2 = get_ixo_tcp_header(ip_payload{buf, static_cast<int>(got)});
        check(std::memcmp(&h2, &h, sizeof h) == 0, "get_ixo_tcp_header");
        ixo_tcp_payload rest = get_ixo_tcp_data(ip_payload{buf, static_cast<int>(got)});
        check(rest.size == expect, "get_ixo_tcp_data size");
        check(expect == 0 || std::memcmp(rest.data, payload, static_cast<size_t>(expect)) == 0,
              "get_ixo_tcp_data bytes");
        std::free(rest.data);
        print_header(pk);

        if (got == n) {  // nothing was cut: decode then encode is the identity
            ixo_tcp_payload stream = get_full_stream(pk);
            check(stream.data != nullptr && stream.size == static_cast<int>(n), "encoded length");
            check(std::memcmp(stream.data, dgram, n) == 0, "decode then encode changed the bytes");
            std::free(stream.data);
        }
    }
    std::free(payload);
    std::free(buf);
    return 0;
}
