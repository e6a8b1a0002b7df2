// Directories for one test's files, made afresh under the working directory:
// removed when the test passed, kept (and named) for a look when it failed.
// And the test of whether runs can have network namespaces of their own.
#ifndef IXOTCP_TESTS_EXCHANGE_SCRATCH_DIR_H
#define IXOTCP_TESTS_EXCHANGE_SCRATCH_DIR_H

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace scratch_detail {

inline std::vector<std::string>& made() {
    static std::vector<std::string> dirs;
    return dirs;
}

struct cleaner : ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo& info) override {
        for (const std::string& d : made()) {
            if (info.result()->Passed() || info.result()->Skipped()) {
                std::error_code ec;
                std::filesystem::remove_all(d, ec);
            } else {
                std::printf("[ files    ] %s\n", d.c_str());
            }
        }
        made().clear();
    }
};

inline bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new cleaner);
    return true;
}();

}  // namespace scratch_detail

// One per process and name: the same test may run beside itself.
inline std::string scratch_dir(const std::string& name) {
    std::string dir = name + "." + std::to_string(getpid());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir, ec);
    scratch_detail::made().push_back(dir);
    return dir;
}

// Whether this process may give a child a network stack of its own (root, or
// unprivileged user namespaces): the lab's runs need it to run side by side.
inline bool own_netns_possible() {
    pid_t pid = fork();
    if (pid == 0) _exit(unshare(CLONE_NEWNET) == 0 ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

#endif
