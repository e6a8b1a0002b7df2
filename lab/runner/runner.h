// One exchange of the lab: exchange_server and exchange_client run side by side,
// in a network namespace of their own when the machine allows it, bounded in
// time, then their reports read and checked.
//
// Each exchange has a runner: a child of ixolab that leads a process group of
// its own (so that one kill ends it and both programs), enters its namespace,
// starts the server, waits until it is bound, starts the client, waits for both
// (when one dies, the other is ended at once) and writes DIR/status. ixolab itself stays single-threaded.
#ifndef IXOTCP_LAB_RUNNER_H
#define IXOTCP_LAB_RUNNER_H

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "channel_options.h"
#include "exchange_report.h"

struct exchange_setup {
    int level = 4;
    int loss = 0;        // percent
    int timeout = 2000;  // µs
    int rto_floor = -1;   // µs, level 6; -1: the library's
    int rto_ceiling = -1; // µs, level 6; -1: the library's
    int window = -1;      // level 7: the window's size; -1: the library's
    std::string mode;     // level 7: "gbn" or "sr"; empty: the library's
    int seq_bits = -1;    // level 7: k; -1: the library's
    bool unsafe_window = false;  // level 7: a window its rule forbids
    int count = 100;     // without input
    unsigned seed = 1;   // the run's seed; each process gets its own from it
    bool trace = false;  // debug 1: the full trace of both sides
    bool events = false; // event logs of both sides
    std::string input;   // a file of lines to send; empty: numbered messages
    lab_channel channel; // each side's impairment lines, on top of its loss
    int deadline_s = 60; // each program's own deadline; the runner kills a little later
    std::string dir;     // the run's files
    std::string bin_dir; // where exchange_client and exchange_server are
    std::string pcap;    // a capture of the run, taken inside its namespace; empty: none
};

// The files of a run, in setup.dir.
struct exchange_files {
    std::string client_report, server_report, client_trace, server_trace, client_err, server_err, client_events,
        server_events, status, ready, input_copy;
};
exchange_files files_of(const std::string& dir);
// Removes the files of a run and then its folder, if nothing else is left in it.
void remove_run_dir(const std::string& dir);

struct exchange_result {
    bool finished = false;  // both programs ended by themselves, in time, and both reports read
    bool overran = false;   // the deadline passed: killed, or stopped by its own watchdog
    std::string problem;    // when not finished: what happened
    double wall_s = 0;      // from the server's start to the end of both
    client_report client;
    server_report server;
    exchange_stats stats;
    std::vector<std::string> violations;
    std::vector<std::string> rules;  // the name of each one's rule (exchange_rules)
    // From both event logs, when the run wrote them (else -1): the late replies
    // (see late_replies), and the client's wait cycles while it sent its messages.
    int late = -1;
    long send_cycles = -1;
    // The client's data phase (data_phase): its first data send to the last ACK
    // it read, in µs; 0 without event logs or data.
    double data_span_us = 0;
    bool captured = false;     // setup.pcap holds the run's capture
    // Frames in it, IXO-TCP datagrams among them, and those the event logs say were
    // sent (the resender may send a few more once a side's log is written).
    size_t capture_frames = 0, capture_datagrams = 0, capture_expected = 0;
    std::string capture_problem;  // why there is no capture
};

// The process seed of one side (0 client, 1 server) from the run's seed.
unsigned side_seed(unsigned run_seed, int side);

// Seconds on CLOCK_MONOTONIC: the lab's clock of deadlines and durations.
double now_s();

// The directory of the running program (from /proc/self/exe).
std::string own_bin_dir();
// Where exchange_client and exchange_server are: beside ixolab, or where they were installed.
std::string exchange_programs_dir();

// A deadline that a run of this size finishes well within, unless it cannot
// finish at all (e.g. 100 % loss).
// At level 6 a failed try lasts at most rto_ceiling_us (the library's when -1).
int default_deadline_s(int level, int loss, int count, int timeout_us, int rto_ceiling_us = -1);
// The same for a setup of count messages, stretched by what its channel delays
// (channel_slowdown), and at most cap seconds.
int setup_deadline_s(const exchange_setup& s, int count, double cap);

// Whether an exchange can have a network namespace of its own here; why not in *why.
// Never when IXOLAB_NO_NETNS is set (not empty): how tests reach the fallback.
bool own_netns_available(std::string* why);

// Starts the runner; its pid (also its process group), or -1.
pid_t start_exchange(const exchange_setup& setup, bool own_netns);
// Kills the runner's whole group and reaps the runner.
void kill_exchange(pid_t runner);
// After the runner ended (wait status) or was killed (killed true): what happened.
exchange_result collect_exchange(const exchange_setup& setup, int runner_status, bool killed);
// Longest a runner may take before ixolab kills it.
double runner_limit_s(const exchange_setup& setup);

// SIGINT and SIGTERM set lab_interrupted; whoever waits for runners kills them.
extern volatile sig_atomic_t lab_interrupted;
void catch_interrupts();

// Waiting for children without polling waitpid (which contends with every thread
// the exchanges start and end): SIGCHLD stays blocked, and wait_child_signal
// returns when one came, a handled signal came, or ms passed. Reap with WNOHANG
// after it. A program started from a process that blocked SIGCHLD calls
// start_program_mask() in its child before exec.
void block_child_signal();
void wait_child_signal(int ms);
void start_program_mask();

// Runs one exchange to its end (or until interrupted: then killed).
exchange_result run_exchange(const exchange_setup& setup, bool own_netns);

#endif
