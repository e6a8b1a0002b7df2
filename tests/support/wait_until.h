// Polling waits shared by the tests that run threads of the library.
#ifndef IXOTCP_TESTS_WAIT_UNTIL_H
#define IXOTCP_TESTS_WAIT_UNTIL_H

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

// Polls pred every millisecond; false when limit passes first.
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Runs a blocking call of the library on a detached thread, so that a call that
// never returns fails its test instead of hanging it (each case is its own process).
class background_call {
public:
    explicit background_call(std::function<int()> call) : state_(std::make_shared<shared>()) {
        auto s = state_;
        std::thread([s, call = std::move(call)] {
            s->result.store(call());
            s->done.store(true);
        }).detach();
    }
    bool done() const { return state_->done.load(); }
    bool wait(std::chrono::milliseconds limit) const {
        auto s = state_;
        return wait_until([s] { return s->done.load(); }, limit);
    }
    int result() const { return state_->result.load(); }

private:
    struct shared {
        std::atomic<bool> done{false};
        std::atomic<int> result{-2};
    };
    std::shared_ptr<shared> state_;
};

// The result of a call that must return at once, or -99 when it blocks beyond limit.
inline int call_within(std::function<int()> call, std::chrono::milliseconds limit = std::chrono::milliseconds(1000)) {
    background_call c(std::move(call));
    return c.wait(limit) ? c.result() : -99;
}

#endif
