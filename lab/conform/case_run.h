// One case of one candidate, run in isolation: a network namespace of its own
// (the fixed ports, and no network but its loopback) and, where the machine
// allows it, a PID namespace of its own, whose first process is the case's
// runner: when it ends, the kernel ends everything the candidate started, even
// what left the candidate's process group. The runner captures the loopback,
// starts the reference side and the candidate, stops them all at the end or at
// the case's deadline, judges what they left, and writes DIR/result.json.
#ifndef IXOTCP_LAB_CONFORM_CASE_RUN_H
#define IXOTCP_LAB_CONFORM_CASE_RUN_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "cases.h"
#include "result.h"
#include "sandbox.h"

struct candidate {
    std::string name;                 // the subfolder's name, or "candidate"
    std::vector<std::string> client;  // the command's words; empty: not given
    std::vector<std::string> server;
    std::string cwd;                  // where its programs run; empty: here
    std::string client_problem;       // set when its folder has no client to run
    std::string server_problem;       // ...no server
};

struct run_settings {
    int timeout_us = 1000000;
    std::string bin_dir;              // exchange_client and exchange_server
    size_t output_limit = 8u << 20;   // bytes of the candidate's output kept; more stops the case
    sandbox_settings box;             // where and under what limits the candidate runs
    // Candidates against each other: a server case whose client is this
    // candidate's, in the reference client's place (interop.h).
    const candidate* partner = nullptr;
};

// The case's deadline in seconds: its wait cycles, and room to start and stop.
double case_deadline_s(const conform_case& c, int timeout_us);

// Forks the case's process (a process group of its own); it writes dir/result.json.
pid_t start_case(const conform_case& c, const candidate& who, const run_settings& s, const std::string& dir);
// Kills a case's process group and reaps it (the kernel ends the rest of its namespace).
void kill_case(pid_t pid);
// A case that could not run, and why.
case_result not_run(const conform_case& c, const candidate& who, const std::string& dir, const std::string& why);
// The result a case left in dir; a "could not run" one when it left none.
case_result read_case_result(const conform_case& c, const candidate& who, const std::string& dir,
                             const std::string& why_missing);

// Words of a command line, split as a shell splits them, quotes and backslashes
// included, with nothing expanded; false with the reason on an open quote.
bool split_command(const std::string& line, std::vector<std::string>* words, std::string* why);
// The program a command runs, found as execvp finds it; empty when it is not there.
std::string find_program(const std::string& word, const std::string& cwd);

#endif
