/*
 * Checks the layer's queue of received messages: order, boundaries and contents survive, and each
 * read takes one whole message even when its room is too short for it. The helper put feeds the
 * queue directly, and get reads it on a background thread with a time limit, so a lost message
 * shows as a failure. The fixture sets the layer up in server mode; the last test does without it
 * to show that a read elsewhere fails and does not wait.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/ixotcp_core.h"
#include "stderr_failures.h"
#include "udp_peer.h"
#include "wait_until.h"

using namespace std::chrono_literals;

namespace {

void put(std::string text) { app_buffer_put({text.data(), static_cast<int>(text.size())}); }

// Reads one message with the given room, within a time limit so that a missing
// message fails the test instead of blocking it; the bytes beyond the count stay '#'.
std::string get(int room, int* count = nullptr) {
    // The lambda shares ownership of the area, so a reader still blocked when get gives up keeps
    // valid memory. The four bytes past the room reveal an overrun: with room 10, bytes 10 to 13
    // must still be '#'.
    auto area = std::make_shared<std::vector<char>>(static_cast<size_t>(room) + 4, '#');
    background_call reader([area, room] { return app_buffer_get({area->data(), room}); });
    if (!reader.wait(2s)) {
        ADD_FAILURE() << "no message to get";
        return "<none>";
    }
    int n = reader.result();
    if (count != nullptr) *count = n;
    EXPECT_GE(n, 0);
    // After a negative result the check starts at byte 0, so a failed read must have written
    // nothing at all.
    for (size_t i = static_cast<size_t>(n < 0 ? 0 : n); i < area->size(); i++) EXPECT_EQ((*area)[i], '#') << i;
    return std::string(area->data(), static_cast<size_t>(n < 0 ? 0 : n));
}

// Only a server-mode layer feeds and reads the buffer.
class AppBuffer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(initialize_components(SERVER), 1); }
    stdout_capture out;  // keeps the reception thread's lines off the console
};

TEST_F(AppBuffer, MessagesComeOutInOrderWithTheirBoundaries) {
    // The explicit length 3 keeps the zero byte inside the second message, which a copy made as a
    // C string would cut to "t".
    const std::vector<std::string> messages = {"one", std::string("t\0o", 3), "three", std::string(3000, 'x')};
    for (const std::string& m : messages) put(m);
    for (const std::string& m : messages) EXPECT_EQ(get(4000), m);
}

TEST_F(AppBuffer, ZeroByteMessageIsQueuedAndReadAsZero) {
    app_buffer_put({nullptr, 0});
    put("after");
    int n = -1;
    EXPECT_EQ(get(10, &n), "");
    EXPECT_EQ(n, 0);
    EXPECT_EQ(get(10), "after");
}

TEST_F(AppBuffer, LongMessageIsCutToTheRoomAndTheNextOneIsIntact) {
    put("0123456789abcdefghijklmno");  // 25 bytes
    put("next");
    // The read with room 0 below uses this message up: it returns 0, and the read after it gets
    // "last".
    put("dropped by a reader with no room");
    put("last");
    int n = -1;
    EXPECT_EQ(get(10, &n), "0123456789");
    EXPECT_EQ(n, 10);
    EXPECT_EQ(get(10), "next");
    EXPECT_EQ(get(0, &n), "");
    EXPECT_EQ(n, 0);
    EXPECT_EQ(get(10), "last");
}

TEST_F(AppBuffer, TheBufferKeepsItsOwnCopy) {
    char mine[] = "original";
    app_buffer_put({mine, 8});
    std::memset(mine, 'Z', 8);
    EXPECT_EQ(get(8), "original");
}

TEST_F(AppBuffer, NegativeRoomFailsAndTakesNothing) {
    put("kept");
    char area[4];
    EXPECT_EQ(call_within([&area] { return app_buffer_get({area, -1}); }), -1);
    EXPECT_EQ(get(10), "kept");
}

TEST_F(AppBuffer, WaitingReaderWakesOnTheNextPut) {
    std::vector<char> area(16, '#');
    background_call reader([&area] { return app_buffer_get({area.data(), 16}); });
    // Gives the reader time to reach its wait, so that done() being false shows a blocked read.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(reader.done());
    put("wake");
    ASSERT_TRUE(reader.wait(2s));
    EXPECT_EQ(reader.result(), 4);
    EXPECT_EQ(std::string(area.data(), 5), "wake#");
}

TEST_F(AppBuffer, SeveralWaitingReadersEachTakeOneMessage) {
    std::vector<char> a(8, '#'), b(8, '#');
    background_call first([&a] { return app_buffer_get({a.data(), 8}); });
    background_call second([&b] { return app_buffer_get({b.data(), 8}); });
    std::this_thread::sleep_for(50ms);
    put("m1");
    put("m2");
    ASSERT_TRUE(first.wait(2s));
    ASSERT_TRUE(second.wait(2s));
    // Which reader gets which message is not fixed, so both orders pass.
    std::string got = std::string(a.data(), 2) + std::string(b.data(), 2);
    EXPECT_TRUE(got == "m1m2" || got == "m2m1") << got;
}

// Nothing fills the buffer outside server mode, so a read there must not wait for ever.
TEST(AppBufferOutsideServerMode, ReadFailsAtOnce) {
    stdout_capture out;
    char area[4];
    EXPECT_EQ(call_within([&area] { return app_buffer_get({area, 4}); }), -1);  // not set up at all
    ASSERT_EQ(initialize_components(CLIENT), 1);
    EXPECT_EQ(call_within([&area] { return app_buffer_get({area, 4}); }, 500ms), -1);
}

}  // namespace
