// Tests that capture standard output also swallow gtest's own failure messages,
// which go there. Including this header repeats every failure on standard error.
#ifndef IXOTCP_TESTS_STDERR_FAILURES_H
#define IXOTCP_TESTS_STDERR_FAILURES_H

#include <gtest/gtest.h>

#include <cstdio>

class stderr_failure_listener : public ::testing::EmptyTestEventListener {
public:
    void OnTestPartResult(const ::testing::TestPartResult& r) override {
        if (!r.failed()) return;
        std::fprintf(stderr, "%s:%d: Failure\n%s\n", r.file_name() ? r.file_name() : "?", r.line_number(),
                     r.message());
    }
};

inline const bool stderr_failures_on = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new stderr_failure_listener);
    return true;
}();

#endif
