// A whole exchange of the real programs, both under valgrind memcheck: no invalid
// access, no use of undefined values, no definite or indirect leak, in either.
//
// The client ends by itself, so memcheck checks it at its normal exit; its
// --error-exitcode makes an error show in the exit status too. The server never
// ends by itself: it is stopped by SIGINT, as by Ctrl+C, and memcheck still
// writes its full report, leak check included, when the process dies of the
// signal (the exit status is then the signal's, so only the log tells). The
// server's reception thread is still blocked in its receive at that moment: its
// blocks are reachable and not counted. Blocks "possibly lost" are not asserted:
// in the server they are the thread-local storage glibc keeps for thread stacks.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "program.h"

using namespace std::chrono_literals;

namespace {

std::string find_in_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> under_memcheck(const std::string& valgrind, const std::string& log, const char* binary) {
    return {valgrind,
            "--error-exitcode=99",
            "--leak-check=full",
            "--errors-for-leak-kinds=definite,indirect",
            "--log-file=" + log,
            binary};
}

// Leaks count as errors here (--errors-for-leak-kinds), so a clean summary also
// means no definite or indirect leak; the leak lines are checked all the same,
// and so is the proof that the leak check ran at all.
void expect_clean(const std::string& report, const std::string& who) {
    SCOPED_TRACE(who + "'s memcheck report:\n" + report);
    EXPECT_NE(report.find("ERROR SUMMARY: 0 errors from 0 contexts"), std::string::npos);
    bool no_block_left = report.find("All heap blocks were freed -- no leaks are possible") != std::string::npos;
    bool leak_summary = report.find("LEAK SUMMARY:") != std::string::npos;
    EXPECT_TRUE(no_block_left || leak_summary);
    if (leak_summary) {
        EXPECT_NE(report.find("definitely lost: 0 bytes in 0 blocks"), std::string::npos);
        EXPECT_NE(report.find("indirectly lost: 0 bytes in 0 blocks"), std::string::npos);
    }
}

class temp_dir {
public:
    temp_dir() {
        char name[] = "/tmp/ixotcp-memcheck-XXXXXX";
        if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp");
        path = name;
    }
    ~temp_dir() { std::filesystem::remove_all(path); }
    std::string path;
};

TEST(memcheck_e2e, WholeExchangeBothProgramsClean) {
    std::string valgrind = find_in_path("valgrind");
    if (valgrind.empty()) GTEST_SKIP() << "valgrind is not installed: the memcheck run is skipped";
    temp_dir dir;
    const std::string server_log = dir.path + "/server.memcheck";
    const std::string client_log = dir.path + "/client.memcheck";
    const std::vector<std::string> lines = {"premier\n", "second\n", "dernier\n"};
    std::string input;
    for (const std::string& l : lines) input += l;

    program server(under_memcheck(valgrind, server_log, IXOTCP_SERVER_BIN));
    ASSERT_TRUE(server.wait_output(ACCEPT_WAITS, 30s)) << server.output() << read_file(server_log);
    program client(under_memcheck(valgrind, client_log, IXOTCP_CLIENT_BIN), input);
    ASSERT_TRUE(client.wait_exit(90s)) << client.output();
    // Both resenders (SYN-ACK, FIN-ACK) have ended and freed their records.
    ASSERT_TRUE(server.wait_output("!Destruction du TESA!", 10s, 2)) << server.output();
    ASSERT_TRUE(server.wait_output("[GRELL] Message Recu : " + lines.back(), 5s)) << server.output();
    server.send_signal(SIGINT);
    ASSERT_TRUE(server.wait_exit(60s));

    EXPECT_EQ(client.exit_code(), 0) << "99 means memcheck found errors in the client";
    EXPECT_EQ(server.term_signal(), SIGINT);
    std::string client_out = client.output(), server_out = server.output();
    for (const std::string& l : lines) EXPECT_EQ(count_of(server_out, "[GRELL] Message Recu : " + l), 1u) << l;
    // The run did cancel waiting threads inside their receive: those print their
    // first line only.
    EXPECT_GT(count_of(client_out, "début du TAA"), count_of(client_out, "TAA: reception effectuee"));

    expect_clean(read_file(client_log), "client");
    std::string server_report = read_file(server_log);
    EXPECT_NE(server_report.find("Process terminating with default action of signal 2 (SIGINT)"), std::string::npos)
        << server_report;
    expect_clean(server_report, "server");
}

}  // namespace
