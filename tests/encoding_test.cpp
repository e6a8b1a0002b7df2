#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/ixotcp_core.h"

namespace {

std::vector<uint8_t> encode(ixo_tcp_pdu pdu) {
    ixo_tcp_payload s = get_full_stream(pdu);
    std::vector<uint8_t> out(s.data, s.data + s.size);
    std::free(s.data);
    return out;
}

TEST(Encoding, WorkedExampleIsNineteenBytes) {
    char text[] = {'h', 'i', '\n', '\0'};
    ixo_tcp_pdu pdu{{0, 1234, 1, 0, 0, 0, 0}, {text, 4}};
    std::vector<uint8_t> expected = {0x00, 0x00, 0xD2, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x68, 0x69, 0x0A, 0x00};
    EXPECT_EQ(encode(pdu), expected);
}

}  // namespace
