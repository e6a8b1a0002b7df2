#include "exchange_run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

child_process::child_process(const std::vector<std::string>& argv, const std::string& output_path) {
    std::vector<char*> args;
    // These pointers borrow from argv, which outlives the spawn call; the child gets its own copy.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Must follow the open: descriptor 2 then shares descriptor 1's file offset, so the two
    // streams do not overwrite each other.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    // args[0] is used as a path, with no PATH search, so argv must not be empty. On failure pid_
    // stays -1, which the other methods test.
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&fa);
}

child_process::~child_process() {
    // Once reaped, the pid may belong to another process, so it must not be signalled again.
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
    }
}

bool child_process::running() {
    if (pid_ <= 0 || reaped_) return false;
    // WNOHANG gives 0 while the child lives. The call that reaps it also fills status_, so a later
    // wait() still returns the real status.
    if (waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    return !reaped_;
}

int child_process::wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    auto end = std::chrono::steady_clock::now() + limit;
    while (running()) {
        // Tested only after running(), so even a limit of 0 returns the status of a child that has
        // already ended.
        if (std::chrono::steady_clock::now() >= end) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
            reaped_ = true;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return status_;
}

long child_process::resident_kb() {
    if (!running()) return -1;
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // For "VmRSS:   1234 kB", stol skips the blanks and stops before the unit, giving 1234.
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// The -1 from wait() is no wait status, so it is ruled out before the macros decode it.
bool exited_with(int status, int code) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code; }

std::string describe_status(int status) {
    if (status == -1) return "killed after overrunning its time";
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

bool wait_for_file(const std::string& path, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    struct stat st {};
    while (stat(path.c_str(), &st) != 0) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

namespace {

// The receive queue of the UDP socket bound to port, from /proc/net/udp; -1 if none.
long udp_rx_queue(unsigned port) {
    std::ifstream in("/proc/net/udp");
    std::string line;
    // Skips the column headings.
    std::getline(in, line);
    while (std::getline(in, line)) {
        // The table is in hex: port 13487 appears as 34AF. Starred conversions are not counted,
        // hence the 3 expected below.
        unsigned local_port = 0;
        unsigned long tx = 0, rx = 0;
        // "  sl  local_address rem_address   st tx_queue:rx_queue ..."
        if (std::sscanf(line.c_str(), " %*d: %*8x:%4x %*8x:%*4x %*2x %8lx:%8lx", &local_port, &tx, &rx) == 3 &&
            local_port == port)
            return static_cast<long>(rx);
    }
    return -1;
}

}  // namespace

bool wait_udp_drained(unsigned port, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    // A missing socket gives -1 and ends the loop too, so true does not prove that one is bound.
    while (udp_rx_queue(port) > 0) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

namespace {

std::vector<std::string> common_args(const char* program, const exchange_settings& s, const std::string& out) {
    return {program,     "--loss",    std::to_string(s.loss),   "--level",    std::to_string(s.level),
            "--timeout", std::to_string(s.timeout), "--debug", std::to_string(s.debug), "--deadline",
            std::to_string(s.deadline), "--out", out};
}

}  // namespace

std::vector<std::string> server_args(const exchange_settings& s, const std::string& out, const std::string& ready) {
    std::vector<std::string> a = common_args(EXCHANGE_SERVER, s, out);
    a.insert(a.end(), {"--ready", ready});
    for (const std::string& line : s.server_impair) a.insert(a.end(), {"--impair", line});
    a.insert(a.end(), s.server_options.begin(), s.server_options.end());
    return a;
}

std::vector<std::string> client_args(const exchange_settings& s, const std::string& out) {
    std::vector<std::string> a = common_args(EXCHANGE_CLIENT, s, out);
    a.insert(a.end(), {"--count", std::to_string(s.count)});
    for (const std::string& line : s.client_impair) a.insert(a.end(), {"--impair", line});
    a.insert(a.end(), s.client_options.begin(), s.client_options.end());
    return a;
}

namespace {

const char* const run_files[] = {"/client.txt", "/server.txt", "/ready", "/client.log", "/server.log",
                                 "/client.ev",  "/server.ev"};

}  // namespace

std::string fresh_dir(const std::string& name) {
    // One per process: the same test may run beside itself in other namespaces.
    std::string dir = "exchange-" + name + "." + std::to_string(getpid());
    // A leftover ready file would end wait_for_file before the new server is up.
    for (const char* f : run_files) std::remove((dir + f).c_str());
    mkdir(dir.c_str(), 0755);
    return dir;
}

void discard_dir(const std::string& dir) {
    for (const char* f : run_files) std::remove((dir + f).c_str());
    rmdir(dir.c_str());
}

exchange_outcome check_reports(const std::string& dir, int client_status, int server_status) {
    exchange_outcome o;
    o.client_status = client_status;
    o.server_status = server_status;
    std::string err;
    // The first unreadable report ends the check, leaving one violation and the default stats.
    if (!read_client_report(dir + "/client.txt", &o.client, &err) ||
        !read_server_report(dir + "/server.txt", &o.server, &err)) {
        o.violations.push_back(err);
        return o;
    }
    o.violations = check_exchange(o.client, o.server, &o.stats);
    return o;
}

exchange_outcome run_exchange_pair(const std::string& dir, const exchange_settings& s) {
    child_process server(server_args(s, dir + "/server.txt", dir + "/ready"), dir + "/server.log");
    if (!server.started() || !wait_for_file(dir + "/ready", std::chrono::seconds(10))) {
        exchange_outcome o;
        o.violations.push_back("the server did not come up");
        return o;
    }
    child_process client(client_args(s, dir + "/client.txt"), dir + "/client.log");
    const auto limit = std::chrono::seconds(s.deadline + 5);
    int cs = client.wait(limit);
    int ss = server.wait(limit);
    return check_reports(dir, cs, ss);
}
