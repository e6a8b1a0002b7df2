/*
 * Runs a client and a server program as one exchange and turns what they leave in the run
 * directory into a result. start_exchange forks a runner process, which enters its namespace,
 * starts the capture, the server and then the client, waits for both and writes a status file. The
 * parent waits for the runner and collect_exchange reads that file: the word "ran" leads on to the
 * figures and the two reports, another word to a problem text. The waits rest on SIGCHLD being
 * blocked, so that the end of a child stays pending until it is asked for.
 */
#include "runner.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "exchange_common.h"
#include "capture.h"
#include "cli.h"
#include "arrivals.h"
#include "events.h"
#include "netns.h"

// The handler does nothing but set this flag, of the type a signal handler may write; run_exchange
// polls it between waits.
volatile sig_atomic_t lab_interrupted = 0;

namespace {

void on_interrupt(int) { lab_interrupted = 1; }

void sleep_ms(int ms) {
    // tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000 ns.
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// The signal mask a program started from here gets: nothing blocked.
void unblock_all() {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Forks and executes argv[0] with stdout and stderr to files, stdin from /dev/null;
// the child dies with its parent.
pid_t spawn(const std::vector<std::string>& argv, const std::string& out, const std::string& err) {
    // The pointers lead into argv's own strings; the fork copies both, so they hold in the child
    // until execv.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    // The parent leaves here with the child's pid, or with -1 when the fork failed; only the child
    // goes on.
    if (pid != 0) return pid;
    // A fork clears the parent-death signal, so the runner's own setting does not reach its
    // children.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The runner blocks SIGCHLD, and a signal mask outlives both fork and execv.
    unblock_all();
    int in = open("/dev/null", O_RDONLY);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // _exit, not exit: the stdio buffers copied from the parent must not be flushed a second time.
    if (in < 0 || o < 0 || e < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(127);
    execv(args[0], args.data());
    _exit(127);
}

// Side 0 is the client and side 1 the server; the side picks the seed, the report, the event log
// and the impairment lines.
std::vector<std::string> program_args(const exchange_setup& s, const std::string& program, int side,
                                      const exchange_files& f) {
    std::vector<std::string> a = {s.bin_dir + "/" + program,
                                  "--level", std::to_string(s.level),
                                  "--loss", std::to_string(s.loss),
                                  "--timeout", std::to_string(s.timeout),
                                  "--debug", s.trace ? "1" : "0",
                                  "--deadline", std::to_string(s.deadline_s),
                                  "--seed", std::to_string(side_seed(s.seed, side)),
                                  "--out", side == 0 ? f.client_report : f.server_report};
    if (s.events) a.insert(a.end(), {"--events", side == 0 ? f.client_events : f.server_events});
    // A negative value means not set: the option is left out and the program uses what it has.
    if (s.rto_floor >= 0) a.insert(a.end(), {"--rto-floor", std::to_string(s.rto_floor)});
    if (s.rto_ceiling >= 0) a.insert(a.end(), {"--rto-ceiling", std::to_string(s.rto_ceiling)});
    // The window is the client's: the server takes it from the SYN.
    if (side == 0 && s.window >= 0) a.insert(a.end(), {"--window", std::to_string(s.window)});
    if (side == 0 && !s.mode.empty()) a.insert(a.end(), {"--mode", s.mode});
    if (side == 0 && s.seq_bits >= 0) a.insert(a.end(), {"--seq-bits", std::to_string(s.seq_bits)});
    if (side == 0 && s.unsafe_window) a.push_back("--unsafe-window");
    for (const std::string& line : s.channel.lines[side]) a.insert(a.end(), {"--impair", line});
    return a;
}

std::string describe(int status) {
    // Takes the raw status of waitpid, not an exit code: 256 reads "exit 1", and 9 is a signal.
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// What a side said last on its stderr, as ": TEXT" (printable, one line), or "".
std::string side_message(const std::string& err_file) {
    // A file that cannot be opened yields no lines, and so the empty message.
    std::ifstream in(err_file, std::ios::binary);
    std::string line, last;
    while (std::getline(in, line))
        if (!line.empty()) last = line;
    return last.empty() ? "" : ": " + printable(last, 300);
}

// A side that ended this way cannot have done its work, and the other side
// would wait for it until the deadline: the client could not start (bad
// options, unreadable input) or crashed; the server ended other than by its
// own end (0) or its watchdog (3).
bool client_died(int status) { return WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 64); }
// Exit 3, a raw status of 768, is not a death here; exit 1 or any signal is.
bool server_died(int status) { return !WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 3); }

// The pid must not have been reaped yet, or it could by now belong to another process. SIGKILL
// cannot be caught, so the wait ends. status may be null.
void kill_and_reap(pid_t pid, int* status) {
    kill(pid, SIGKILL);
    waitpid(pid, status, 0);
}

// The runner's end: the capture stopped, the status written whole.
struct runner_end {
    // A reference: the paths must outlive this object, as they do in runner, which never returns.
    const exchange_files& f;
    pid_t capture = -1;
    // Callers go on without a check after it, relying on it not returning. The exit status is 0
    // even for an error, since the outcome travels in the status text.
    [[noreturn]] void finish(const std::string& status) {
        if (capture > 0) kill_and_reap(capture, nullptr);  // it keeps its frames in memory: nothing is left
        write_file_whole(f.status, status);
        _exit(0);
    }
};

// The server, started and ready (it wrote f.ready), or the runner ends.
pid_t start_ready_server(const exchange_setup& s, runner_end* end, double t0) {
    const exchange_files& f = end->f;
    std::vector<std::string> sa = program_args(s, "exchange_server", 1, f);
    sa.insert(sa.end(), {"--ready", f.ready});
    pid_t server = spawn(sa, f.server_trace, f.server_err);
    if (server < 0) end->finish("error cannot start exchange_server\n");
    int server_status = -1;
    bool server_done = false;
    struct stat st {};
    // The file's existence is the whole signal; the loop also ends when the server does or 10 s
    // after t0.
    while (stat(f.ready.c_str(), &st) != 0) {
        if (waitpid(server, &server_status, WNOHANG) == server) {
            server_done = true;
            break;
        }
        if (now_s() > t0 + 10) break;
        sleep_ms(1);
    }
    if (server_done)
        end->finish("error exchange_server ended before it was ready (" + describe(server_status) + ")" +
                    side_message(f.server_err) + "\n");
    // The loop may have ended by time or because the file appeared; a second look tells the two
    // apart and still accepts a file that came at the last moment.
    if (stat(f.ready.c_str(), &st) != 0) {
        kill_and_reap(server, &server_status);
        end->finish("error exchange_server was not ready within 10 s" + side_message(f.server_err) + "\n");
    }
    return server;
}

// Both programs waited for until both end, one dies (the other is ended) or
// the limit passes (both are killed): the status's "ran" line.
std::string wait_both(pid_t server, pid_t client, double t0, double limit) {
    int server_status = -1, client_status = -1;
    bool server_done = false, client_done = false, killed = false;
    const char* early = "none";
    while (!server_done || !client_done) {
        // Both sides are asked on each turn, because one pending SIGCHLD can stand for two ended
        // children.
        if (!server_done && waitpid(server, &server_status, WNOHANG) == server) server_done = true;
        if (!client_done && waitpid(client, &client_status, WNOHANG) == client) client_done = true;
        // Past this line at most one side has been reaped, so the kills below never aim at a pid
        // already waited for.
        if (server_done && client_done) break;
        // One side died: the other would only wait for it. End it now.
        if (client_done && client_died(client_status)) {
            early = "client";
            kill_and_reap(server, &server_status);
            break;
        }
        if (server_done && server_died(server_status)) {
            early = "server";
            kill_and_reap(client, &client_status);
            break;
        }
        const double left = limit - now_s();
        if (left <= 0) {
            killed = true;
            if (!server_done) kill_and_reap(server, &server_status);
            if (!client_done) kill_and_reap(client, &client_status);
            break;
        }
        // The extra millisecond keeps a small remainder from becoming a wait of 0 and a busy loop:
        // 0.0004 s left gives 1.4, cut to 1 ms. With 2.5 s left the wait is capped at 1000 ms.
        wait_child_signal(static_cast<int>(std::min(left * 1000 + 1, 1000.0)));
    }
    char line[200];
    // collect_exchange reads this line word by word, so the order must match there: server before
    // client, both as raw wait statuses. A client that exits with 1 gives "ran server 0 client 256
    // killed 0 ...".
    std::snprintf(line, sizeof line, "ran server %d client %d killed %d wall %.6f early %s\n", server_status,
                  client_status, killed ? 1 : 0, now_s() - t0, early);
    return line;
}

// The capture stopped and read back: the status's "capture" line.
std::string capture_line(const exchange_setup& s, pid_t capture) {
    // The capture writes its file only when it is stopped, so this must come before read_pcap.
    const bool written = stop_capture_process(capture);
    std::vector<wire_frame> frames;
    std::string why;
    if (written) chmod(s.pcap.c_str(), 0644);  // opened in Wireshark by users other than the one who ran it
    if (!written || !read_pcap(s.pcap, &frames, &why))
        return "capture-failed " + (written ? why : "the capture could not write " + s.pcap) + "\n";
    // Two counts are reported: all frames on lo, and those with the server's port at either end.
    size_t ours = 0;
    for (const wire_frame& w : frames)
        ours += w.udp && (w.src_port == IXO_SERVER_UDP_PORT || w.dst_port == IXO_SERVER_UDP_PORT);
    return "capture " + std::to_string(frames.size()) + " " + std::to_string(ours) + "\n";
}

// The runner's own work, in the forked child; never returns.
[[noreturn]] void runner(const exchange_setup& s, bool own_netns) {
    // A group of its own lets kill_exchange reach the runner and its programs with one signal.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // An inherited on_interrupt would only set this process's copy of the flag, and the runner
    // would carry on.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    // Before the first child starts, so that no end is lost between a waitpid and the wait that
    // follows.
    block_child_signal();
    const exchange_files f = files_of(s.dir);
    runner_end end{f};
    std::string why;
    // First of all, because the sockets of the capture and of both programs belong to the
    // namespace they are opened in. The fork left one thread here, as unsharing a user namespace
    // demands.
    if (own_netns && !enter_own_netns(&why)) end.finish("error no namespace: " + why + "\n");
    // A file left by an earlier run would make the server look ready at once.
    std::remove(f.ready.c_str());
    // Listening before either program starts, so that the first datagram is captured too.
    if (!s.pcap.empty() && (end.capture = start_capture_process(s.pcap, &why)) < 0)
        end.finish("error no capture: " + why + "\n");
    const double t0 = now_s();
    // Three seconds more than the programs are given by --deadline, so that their own watchdogs
    // can act first.
    const double limit = t0 + s.deadline_s + 3;
    pid_t server = start_ready_server(s, &end, t0);
    std::vector<std::string> ca = program_args(s, "exchange_client", 0, f);
    if (s.input.empty()) ca.insert(ca.end(), {"--count", std::to_string(s.count)});
    else ca.insert(ca.end(), {"--input", s.input});
    pid_t client = spawn(ca, f.client_trace, f.client_err);
    if (client < 0) {
        // finish ends only the capture, so the server has to be ended here.
        kill_and_reap(server, nullptr);
        end.finish("error cannot start exchange_client\n");
    }
    std::string status = wait_both(server, client, t0, limit);
    if (end.capture > 0) {
        status += capture_line(s, end.capture);
        // Already reaped by capture_line: finish must not kill that pid again.
        end.capture = -1;
    }
    end.finish(status);
}

// The figures that only the event logs give.
void observe(const exchange_files& f, exchange_result* r) {
    // Without both logs the fields below keep the values they had.
    event_log client, server;
    if (!read_event_log(f.client_events, &client, nullptr) || !read_event_log(f.server_events, &server, nullptr))
        return;
    r->late = static_cast<int>(late_replies(client, server).size());
    int64_t from = 0, to = 0;
    if (data_phase(client, &from, &to)) r->data_span_us = static_cast<double>(to - from);
    // What the capture should show: the datagrams either side logged as sent.
    r->capture_expected = 0;
    for (const event_log* log : {&client, &server})
        for (const layer_event& e : log->datagrams) r->capture_expected += e.kind == IXO_EVENT_SENT;
    r->send_cycles = 0;
    // c is not reset for each message: one pass serves all, which needs messages and cycles in
    // order of their start. With cycles starting at 10, 20 and 35, a message from 15 to 30 skips
    // the first, counts the second and leaves the third for the next message.
    auto c = client.cycles.begin();
    for (const sent_message& m : r->client.messages) {
        while (c != client.cycles.end() && c->start_us < m.start_us) ++c;
        for (; c != client.cycles.end() && c->start_us <= m.end_us; ++c) r->send_cycles++;
    }
}

}  // namespace

double now_s() {
    timespec ts{};
    // The monotonic clock does not jump when the system time is set; only differences between two
    // readings mean anything.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// SIGCHLD is ignored by default, and an unblocked one would simply vanish; blocked, it stays
// pending for sigtimedwait.
void block_child_signal() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGCHLD);
    sigprocmask(SIG_BLOCK, &s, nullptr);
}

void wait_child_signal(int ms) {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGCHLD);
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    // Returns at once when a SIGCHLD is pending, else after ms at the latest. The result is
    // dropped because callers ask waitpid again either way.
    sigtimedwait(&s, nullptr, &ts);
}

void start_program_mask() { unblock_all(); }

void catch_interrupts() {
    // With no SA_RESTART among the zeroed flags, an interrupted blocking call can return early and
    // its loop can see the flag.
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

exchange_files files_of(const std::string& dir) {
    // The members are filled by position; two paths swapped here would still compile.
    return {dir + "/client.txt",   dir + "/server.txt",   dir + "/client.trace", dir + "/server.trace",
            dir + "/client.err",   dir + "/server.err",   dir + "/client.ev",    dir + "/server.ev",
            dir + "/status",       dir + "/ready",        dir + "/input.txt"};
}

void remove_run_dir(const std::string& dir) {
    const exchange_files f = files_of(dir);
    for (const std::string& p : {f.client_report, f.server_report, f.client_trace, f.server_trace, f.client_err,
                                 f.server_err, f.client_events, f.server_events, f.status, f.ready, f.input_copy})
        std::remove(p.c_str());
    // rmdir takes only an empty directory, so one holding a file of another name stays.
    rmdir(dir.c_str());
}

// The side becomes the lowest bit, so run seed 5 enters the mixing as 10 and 11 and no two pairs
// of seed and side start alike. The seed is widened before the shift, which keeps its top bit.
unsigned side_seed(unsigned run_seed, int side) {
    // splitmix64: neighbouring run seeds and the two sides give unrelated draws.
    uint64_t z = (static_cast<uint64_t>(run_seed) << 1 | static_cast<uint64_t>(side)) + 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return static_cast<unsigned>((z ^ (z >> 31)) & 0xffffffffu);
}

std::string own_bin_dir() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    // readlink does not terminate what it writes, hence the explicit length.
    std::string path(buf, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Beside ixolab in a build tree; in libexec once installed, where users' PATH never leads.
std::string exchange_programs_dir() {
    std::string bin = own_bin_dir();
    std::string installed = bin + "/" IXOTCP_LIBEXEC_REL;
    // The installed directory is taken only when the client is missing beside this program and
    // present there; with neither, the error names the path beside it.
    if (access((bin + "/exchange_client").c_str(), X_OK) != 0 && access((installed + "/exchange_client").c_str(), X_OK) == 0)
        return installed;
    return bin;
}

int default_deadline_s(int level, int loss, int count, int timeout_us, int rto_ceiling_us) {
    // Also keeps the division below from a zero divisor, as p would be 1.
    if (loss >= 100) return 30;
    // Level 2 is the slowest: 1/(1-p)^2 tries a message, each one wait cycle
    // (timeout plus about a millisecond to start and end its thread). At level 6
    // a failed try waits one RTO, at most the ceiling, and a successful one a
    // round trip.
    double p = loss / 100.0;
    double tries = level <= 1 ? 1.0 : 1.0 / ((1 - p) * (1 - p));
    double try_us = timeout_us + 1000;
    const int library_ceiling_us = 1000000;  // the library's rto_ceiling, when the run sets none
    if (level == 6) try_us = std::max(timeout_us, rto_ceiling_us >= 0 ? rto_ceiling_us : library_ceiling_us) + 1000;
    // At level 2 with 50 % loss, 100 messages and a 10000 µs timeout: 4 tries of 11000 µs each, so
    // 30 + 4 * 100 * 4 * 0.011 = 47.6, returned as 47.
    double s = 30 + 4.0 * count * tries * try_us / 1e6;
    return static_cast<int>(std::min(s, 3600.0));
}

int setup_deadline_s(const exchange_setup& s, int count, double cap) {
    const double d = default_deadline_s(s.level, s.loss, count, s.timeout, s.rto_ceiling) *
                     channel_slowdown(s.channel, s.timeout);
    // The cap comes after the channel's slowdown, which can lift the product above the 3600 s of
    // default_deadline_s.
    return static_cast<int>(std::min(cap, d));
}

bool own_netns_available(std::string* why) {
    // For tests of the fallback on a machine that has namespaces: the answer a
    // machine without them gives, and nothing else changes.
    const char* no_netns = std::getenv("IXOLAB_NO_NETNS");
    if (no_netns != nullptr && *no_netns != '\0') {
        *why = "IXOLAB_NO_NETNS is set";
        return false;
    }
    int p[2];
    if (pipe(p) != 0) {
        *why = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    // The attempt is made in a child because entering a namespace would move the caller itself.
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        std::string reason;
        bool ok = enter_own_netns(&reason);
        if (!ok) (void)!write(p[1], reason.data(), reason.size());
        _exit(ok ? 0 : 1);
    }
    // While the parent held a write end open, the read loop below would never see the end of the
    // pipe.
    close(p[1]);
    if (pid < 0) {
        close(p[0]);
        *why = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    std::string reason;
    char buf[256];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) reason.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // A child that was killed or crashed sends no reason, so its wait status is reported instead.
    if (!ok) *why = reason.empty() ? "the probe failed (" + describe(status) + ")" : reason;
    return ok;
}

pid_t start_exchange(const exchange_setup& setup, bool own_netns) {
    // Output still buffered would be copied into the child and could come out twice.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) runner(setup, own_netns);
    if (pid > 0) setpgid(pid, pid);  // also here, so that a kill right away finds the group
    return pid;
}

void kill_exchange(pid_t runner_pid) {
    // A pid of 0 would turn the group kill on the caller's own group, and -1 would signal every
    // process it may reach.
    if (runner_pid <= 0) return;
    kill(-runner_pid, SIGKILL);
    // Reaches the runner even if its group does not exist yet.
    kill(runner_pid, SIGKILL);
    int status = 0;
    waitpid(runner_pid, &status, 0);
    // The programs die with the runner (parent-death signal) if the group kill missed them.
}

// The outermost of three limits: with a deadline of 30 s the programs get 30, the runner stops
// them at 33 counted from its t0, and the parent gives up at 40.
double runner_limit_s(const exchange_setup& setup) { return setup.deadline_s + 10.0; }

// The checks go from the outside in: the runner, its status word, the kill, an early end, the
// watchdogs, the reports. Each failure returns with its problem set and finished not yet true, so
// the reports are judged only after a run that got through them all.
exchange_result collect_exchange(const exchange_setup& setup, int runner_status, bool killed) {
    exchange_result r;
    const exchange_files f = files_of(setup.dir);
    std::ifstream in(f.status);
    std::string word;
    if (killed || !in || !(in >> word)) {
        r.overran = killed;
        r.problem = killed ? "overran its deadline (" + std::to_string(setup.deadline_s) + " s): killed"
                           : "the runner ended without a status (" + describe(runner_status) + ")";
        return r;
    }
    if (word != "ran") {
        std::string rest;
        std::getline(in, rest);
        // Drops the space after the first word: "error no capture: ..." becomes "no capture: ...".
        r.problem = rest.empty() ? word : rest.substr(1);
        return r;
    }
    int ss = -1, cs = -1, k = 0;
    std::string w1, w2, w3, w4, w5, early;
    in >> w1 >> ss >> w2 >> cs >> w3 >> k >> w4 >> r.wall_s >> w5 >> early;
    for (std::string tag; in >> tag;) {
        if (tag == "capture") {
            // True only when both counts could be read.
            r.captured = static_cast<bool>(in >> r.capture_frames >> r.capture_datagrams);
        } else if (tag == "capture-failed") {
            std::getline(in, r.capture_problem);
            if (!r.capture_problem.empty()) r.capture_problem.erase(0, 1);
        }
    }
    // Looked at before the wait statuses, which then show the runner's own SIGKILL and not how a
    // program failed.
    if (k != 0) {
        r.overran = true;
        r.problem = "overran its deadline (" + std::to_string(setup.deadline_s) + " s): killed";
        return r;
    }
    if (early == "client" || early == "server") {
        // Only the side that ended first is described; the other was killed by the runner.
        const int st = early == "client" ? cs : ss;
        r.problem = "exchange_" + early + " ended early (" + describe(st) + ")" +
                    side_message(early == "client" ? f.client_err : f.server_err);
        return r;
    }
    auto own_deadline = [](int st) { return WIFEXITED(st) && WEXITSTATUS(st) == 3; };
    if (own_deadline(cs) || own_deadline(ss)) {
        r.overran = true;
        r.problem = "overran its deadline (" + std::to_string(setup.deadline_s) + " s): stopped by its own watchdog";
        return r;
    }
    std::string err;
    if (!read_client_report(f.client_report, &r.client, &err) || !read_server_report(f.server_report, &r.server, &err)) {
        r.problem = err + " (client " + describe(cs) + ", server " + describe(ss) + ")";
        return r;
    }
    r.violations = check_exchange(r.client, r.server, &r.stats, &r.rules);
    r.finished = true;
    // After the reports, because the send cycles are matched against the client's messages.
    observe(f, &r);
    if (!(WIFEXITED(cs) && WEXITSTATUS(cs) == 0) || !(WIFEXITED(ss) && WEXITSTATUS(ss) == 0)) {
        // Added as a pair with the rule below. The run still counts as finished, since both
        // reports were read.
        r.violations.push_back("client " + describe(cs) + ", server " + describe(ss));
        r.rules.push_back("exit-status");
    }
    return r;
}

exchange_result run_exchange(const exchange_setup& setup, bool own_netns) {
    pid_t pid = start_exchange(setup, own_netns);
    if (pid < 0) {
        exchange_result r;
        r.problem = std::string("fork: ") + std::strerror(errno);
        return r;
    }
    const double limit = now_s() + runner_limit_s(setup);
    int status = 0;
    for (;;) {
        pid_t w = waitpid(pid, &status, WNOHANG);
        // Asked before the limit is checked, so a runner that ended just in time still gets its
        // result read.
        if (w == pid) return collect_exchange(setup, status, false);
        if (lab_interrupted || now_s() > limit) {
            kill_exchange(pid);
            // The status 0 is not looked at, because killed is decided first.
            exchange_result r = collect_exchange(setup, 0, true);
            if (lab_interrupted) r.problem = "interrupted";
            return r;
        }
        // Bounds how late an interrupt or the limit is noticed, and keeps the loop going even
        // where the caller has not blocked SIGCHLD.
        wait_child_signal(100);
    }
}
