// A waiting thread cancelled while it prints after its receive, which is where a
// busy exchange catches it when standard output is slow. The cancellation unwinds
// frames that have already left their cleanup scope; the thread must still end
// cleanly (under AddressSanitizer this used to end in a stack report).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "api/ixotcp_core.h"
#include "ixotcp_engine.h"
#include "udp_peer.h"

using namespace std::chrono_literals;

namespace {

// Points fd 1 at a pipe that is full, so that the next write on it blocks.
class blocked_stdout {
public:
    blocked_stdout() {
        std::fflush(stdout);
        saved_ = dup(1);
        if (pipe(fds_) != 0) return;
        int flags = fcntl(fds_[1], F_GETFL);
        fcntl(fds_[1], F_SETFL, flags | O_NONBLOCK);
        char junk[4096] = {};
        while (write(fds_[1], junk, sizeof junk) > 0 || errno == EINTR) {
        }
        fcntl(fds_[1], F_SETFL, flags);
        dup2(fds_[1], 1);
        ok_ = true;
    }
    ~blocked_stdout() {
        // Drained first: output still held in stdio may then be flushed safely.
        fcntl(fds_[0], F_SETFL, fcntl(fds_[0], F_GETFL) | O_NONBLOCK);
        char junk[4096];
        while (read(fds_[0], junk, sizeof junk) > 0) {
        }
        dup2(saved_, 1);
        close(saved_);
        close(fds_[0]);
        close(fds_[1]);
    }
    bool ok() const { return ok_; }

private:
    int saved_ = -1;
    int fds_[2] = {-1, -1};
    bool ok_ = false;
};

TEST(Cancel, WaitingThreadCancelledWhilePrintingAfterItsReceiveEndsCleanly) {
    debug = 0;  // the waiting thread's first write is then the one after its receive
    timeout = 50000;
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    stdout_capture quiet;  // the trace of the set-up
    ASSERT_EQ(ixo_tcp_socket(CLIENT), 0);
    udp_peer server(udp_peer::server_port(), udp_peer::client_port());

    const int cycles = 5;
    int results[cycles];
    {
        blocked_stdout full;
        ASSERT_TRUE(full.ok());
        for (int& r : results) {
            server.send(pdu_bytes(1234, 4321, 4294967295u, 0, 0, 1, 0));
            std::this_thread::sleep_for(5ms);  // queued before the thread receives
            arg_thread rec{-1, -1, {}};
            r = wait_cycle(&rec);
        }
    }
    // Each thread took its datagram but was cancelled before it could report it.
    for (int r : results) EXPECT_EQ(r, 0);

    // The next cycle, with a free output, still receives.
    server.send(pdu_bytes(1234, 4321, 4294967295u, 1, 0, 1, 0));
    std::this_thread::sleep_for(5ms);
    arg_thread rec{-1, -1, {}};
    ASSERT_EQ(wait_cycle(&rec), 1);
    EXPECT_EQ(rec.pdu_r.header.ack_num, 1u);
}

}  // namespace
