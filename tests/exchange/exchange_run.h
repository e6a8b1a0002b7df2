// Running the exchange programs as child processes from a test.
#ifndef IXOTCP_TESTS_EXCHANGE_RUN_H
#define IXOTCP_TESTS_EXCHANGE_RUN_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "exchange_report.h"

// A spawned program; killed and reaped when the handle goes, whatever the test did.
class child_process {
public:
    // Standard output and standard error go to output_path (e.g. /dev/null).
    child_process(const std::vector<std::string>& argv, const std::string& output_path);
    ~child_process();
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    bool started() const { return pid_ > 0; }
    bool running();
    // Waits until it ends; kills it when limit passes first. The wait status,
    // or -1 when it had to be killed.
    int wait(std::chrono::milliseconds limit);
    // Its resident memory in kB (VmRSS), or -1 once it has ended.
    long resident_kb();

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

bool exited_with(int status, int code);
std::string describe_status(int status);
bool wait_for_file(const std::string& path, std::chrono::milliseconds limit);
// Waits until no datagram is queued for the socket bound to this UDP port.
bool wait_udp_drained(unsigned port, std::chrono::milliseconds limit);

struct exchange_settings {
    int loss = 0;
    int level = 4;
    int timeout = 3000;  // µs
    int count = 100;
    int debug = 0;
    int deadline = 50;   // s, each program's own
    std::vector<std::string> client_impair, server_impair;  // each an --impair line
    std::vector<std::string> client_options, server_options;  // further options, as given
};

std::vector<std::string> server_args(const exchange_settings& s, const std::string& out, const std::string& ready);
std::vector<std::string> client_args(const exchange_settings& s, const std::string& out);

// The directory for one test's files, made afresh under the working directory;
// discarded when the test passed, kept for a look when it failed.
std::string fresh_dir(const std::string& name);
void discard_dir(const std::string& dir);

struct exchange_outcome {
    int client_status = -1;
    int server_status = -1;
    client_report client;
    server_report server;
    std::vector<std::string> violations;  // empty: every rule held
    exchange_stats stats;
};

// Reads both reports of a finished pair and checks them.
exchange_outcome check_reports(const std::string& dir, int client_status, int server_status);

// Runs one pair in dir, the server bound before the client starts, and checks it.
exchange_outcome run_exchange_pair(const std::string& dir, const exchange_settings& s);

#endif
