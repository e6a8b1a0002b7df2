#include "case_run.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "capture.h"
#include "case_view.h"
#include "exchange_common.h"
#include "exchange_report.h"
#include "interop.h"
#include "netns.h"
#include "sandbox.h"
#include "verdict.h"

namespace {

// Microseconds since the epoch. Start times, deadlines and a child's end_us are all on this clock,
// so they can be subtracted from one another.
int64_t realtime_us() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// tv_nsec has to stay below one second, hence the split: 2500000 becomes 2 s and 500000000 ns. A
// signal can end the sleep early, and the rest is not slept.
void sleep_us(int64_t us) {
    if (us <= 0) return;
    timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    nanosleep(&ts, nullptr);
}

// A file that cannot be opened reads as empty text, which read_case_result takes as "no result".
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// A started program: its own process group, its output into pipes or files.
struct child {
    pid_t pid = -1;
    bool running = false;
    int status = 0;
    rusage used{};           // what it and the processes it waited for used
    // Set by reap alone: a process collected by kill_group leaves it as it was.
    int64_t end_us = 0;
    int out = -1, err = -1;  // pipes, or -1
    std::string out_text, err_text;
    // Bytes read, counting those dropped beyond the limit, so an overflow shows even though the
    // kept text stops growing.
    size_t out_total = 0, err_total = 0;
};

// What to start: argv (found on PATH when it has no slash) in cwd, with stdin
// from in_path, stdout and stderr into pipes (out_path empty) or files; in a
// sandbox when box is set.
struct launch {
    std::vector<std::string> argv;
    std::string cwd, in_path, out_path, err_path;
    const sandbox_settings* box_settings = nullptr;
    const sandbox* box = nullptr;
};

// The forked side of spawn; never returns.
[[noreturn]] void exec_child(const launch& l, int report_fd, const int out[2], const int err[2]) {
    int report = report_fd;
    std::vector<char*> args;
    for (const std::string& a : l.argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (l.box_settings != nullptr && l.box_settings->mode == sandbox_mode::container) setsid();
    else setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD}) sigaction(sig, &dfl, nullptr);
    auto fail = [&](const std::string& what) {
        std::string msg = what + ": " + std::strerror(errno);
        (void)!write(report, msg.data(), msg.size());
        _exit(127);
    };
    int in = open(l.in_path.c_str(), O_RDONLY);
    if (in < 0) fail(l.in_path);
    const bool piped = l.out_path.empty();
    int o = piped ? out[1] : open(l.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = piped ? err[1] : open(l.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) fail("redirecting");
    if (!l.cwd.empty() && chdir(l.cwd.c_str()) != 0) fail("chdir " + l.cwd);
    // Nothing of the runner's stays open in the program but its report pipe (closed by the exec).
    if (report != 3 && dup2(report, 3) < 0) fail("redirecting");
    report = 3;
    fcntl(report, F_SETFD, FD_CLOEXEC);
    close_range(4, ~0U, 0);
    if (l.box != nullptr && !sandbox_enter(*l.box_settings, *l.box)) fail("entering the sandbox");
    execvp(args[0], args.data());
    fail("cannot run " + l.argv[0]);
    _exit(127);
}

// Starts l; false, with the reason, when it could not be started: the exec's
// own error comes back through a pipe that the exec closes.
bool spawn(const launch& l, child* c, std::string* why) {
    int report[2], out[2] = {-1, -1}, err[2] = {-1, -1};
    if (pipe2(report, O_CLOEXEC) != 0 || (l.out_path.empty() && (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0))) {
        *why = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    pid_t pid = fork();
    if (pid < 0) {
        *why = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    if (pid == 0) exec_child(l, report[1], out, err);
    close(report[1]);
    if (l.out_path.empty()) {
        close(out[1]);
        close(err[1]);
        c->out = out[0];
        c->err = err[0];
        fcntl(c->out, F_SETFL, O_NONBLOCK);
        fcntl(c->err, F_SETFL, O_NONBLOCK);
    }
    std::string msg;
    char buf[512];
    for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) msg.append(buf, static_cast<size_t>(n));
    close(report[0]);
    c->pid = pid;
    c->running = true;
    if (!msg.empty()) {
        *why = msg;
        waitpid(pid, &c->status, 0);
        c->running = false;
        return false;
    }
    return true;
}

// Reads what the pipes hold; keeps up to limit bytes of each.
void drain(child* c, size_t limit) {
    // Reading goes on past the limit so that a talkative program does not block on a full pipe.
    // With 8 bytes of room left and 100 read, 8 are kept and the total grows by 100.
    char buf[65536];
    for (auto [fd, text, total] : {std::tuple{c->out, &c->out_text, &c->out_total},
                                   std::tuple{c->err, &c->err_text, &c->err_total}}) {
        if (fd < 0) continue;
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
            *total += static_cast<size_t>(n);
            if (text->size() < limit) text->append(buf, std::min(static_cast<size_t>(n), limit - text->size()));
        }
    }
}

bool reap(child* c) {
    if (!c->running) return true;
    if (wait4(c->pid, &c->status, WNOHANG, &c->used) != c->pid) return false;
    c->running = false;
    c->end_us = realtime_us();
    return true;
}

// Times add up; the peak is the larger one's.
void add_usage(rusage* to, const rusage& more) {
    timeradd(&to->ru_utime, &more.ru_utime, &to->ru_utime);
    timeradd(&to->ru_stime, &more.ru_stime, &to->ru_stime);
    to->ru_maxrss = std::max(to->ru_maxrss, more.ru_maxrss);
}

void kill_group(child* c) {
    if (c->pid > 0) kill(-c->pid, SIGKILL);
    if (c->running) {
        wait4(c->pid, &c->status, 0, &c->used);
        c->running = false;
    }
}

// Whether a socket of this namespace is bound to the UDP port.
bool udp_port_bound(int port) {
    // The kernel lists ports as four uppercase hex digits after the address: 13487 becomes
    // ":34AF", as in 0100007F:34AF.
    char want[8];
    std::snprintf(want, sizeof want, ":%04X", port);
    std::ifstream in("/proc/net/udp");
    std::string line;
    // The first line holds the column titles.
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string slot, local;
        words >> slot >> local;
        if (local.size() > 5 && local.substr(local.size() - 5) == want) return true;
    }
    return false;
}

// Binds the source port first, so the datagram arrives as if from a peer on that port. The socket
// is closed at once, which leaves the port free for the next sender.
bool send_from(uint16_t from_port, const std::string& bytes) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(from_port);
    sockaddr_in to = a;
    to.sin_port = htons(13487);
    bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                  static_cast<ssize_t>(bytes.size());
    close(s);
    return ok;
}

struct case_files {
    std::string result, capture, input, output, errors, ref_report, ref_trace, ref_err, ref_events, ready, empty;
};

// Filled by position: the order here must match the members of case_files. The last one,
// /dev/null, serves as empty standard input.
case_files files_in(const std::string& dir) {
    return {dir + "/result.json", dir + "/capture.pcap",     dir + "/input.txt",     dir + "/output.txt",
            dir + "/errors.txt",  dir + "/reference.txt",    dir + "/reference.trace", dir + "/reference.err",
            dir + "/reference.ev", dir + "/reference.ready", "/dev/null"};
}

// The reference plays the side the candidate does not. The deadline is rounded up to whole
// seconds: 12.5 becomes 13, so the reference does not give up before the case's own deadline.
std::vector<std::string> reference_args(const conform_case& c, const run_settings& s, const case_files& f,
                                        double deadline_s) {
    const bool candidate_client = c.side == tested_side::client;
    std::vector<std::string> a = {s.bin_dir + (candidate_client ? "/exchange_server" : "/exchange_client"),
                                  "--level", "4",
                                  "--timeout", std::to_string(s.timeout_us),
                                  "--debug", "0",
                                  "--deadline", std::to_string(static_cast<int>(std::ceil(deadline_s))),
                                  "--out", f.ref_report,
                                  "--events", f.ref_events};
    // A server announces itself through the ready file, which run_inside waits for; a client gets
    // the text to send instead.
    if (candidate_client) a.insert(a.end(), {"--ready", f.ready, "--closing-cycles", "3"});
    else a.insert(a.end(), {"--input", f.input});
    // A scenario line is passed on only when reference_impairment yields something for it.
    for (const std::string& d : c.scenario) {
        std::string line;
        if (reference_impairment(c, d, s.timeout_us, &line)) a.insert(a.end(), {"--impair", line});
    }
    return a;
}

}  // namespace

// Marks a case the runner itself could not carry out, kept apart from a failed one, which is the
// candidate's doing.
case_result not_run(const conform_case& c, const candidate& who, const std::string& dir, const std::string& why) {
    case_result r;
    r.candidate = who.name;
    r.case_name = c.name;
    r.side = side_name(c.side);
    r.result = outcome::not_run;
    r.reason = why;
    r.dir = dir;
    return r;
}

namespace {

// One case while it runs: what it started and what it has seen.
struct case_state {
    const conform_case& c;
    const candidate& who;
    const run_settings& s;
    const std::string& dir;
    case_files f = files_in(dir);
    bool candidate_client = c.side == tested_side::client;
    double T = s.timeout_us;
    int64_t t_start = realtime_us();
    int64_t deadline = t_start + static_cast<int64_t>(case_deadline_s(c, s.timeout_us) * 1e6);
    pid_t capture = -1;
    bool captured = false;
    bool boxed = s.box.mode != sandbox_mode::none;
    sandbox box{};
    case_evidence e{};
    child cand{}, ref{};
    bool ref_started = false;
    sandbox pbox{};          // candidates against each other: the client's own sandbox
    bool partner_ended = false;
    int64_t next_watch = 0;
    std::string why{};
    std::string problem{};  // the runner's own: the case could not run
};

// The case's input, clocks, capture and sandbox; the reason when one is missing.
std::string prepare(case_state& r) {
    if (!write_file_whole(r.f.input, r.c.input)) return "cannot write " + r.f.input;
    if (!write_case_clocks(r.dir)) return "cannot write in " + r.dir;
    r.capture = start_capture_process(r.f.capture, &r.why);
    if (r.capture < 0) return "no capture: " + r.why;
    const std::vector<std::string>& argv = r.candidate_client ? r.who.client : r.who.server;
    if (r.boxed && !sandbox_open(r.s.box, submission_folder(argv, r.who.cwd), r.dir, &r.box, &r.why))
        return "no sandbox: " + r.why;
    // The other candidate's client gets a sandbox, and a uid, of its own.
    const std::string partner_dir = r.dir + "/client-sandbox";
    if (r.boxed && r.s.partner != nullptr &&
        ((mkdir(partner_dir.c_str(), 0750) != 0 && errno != EEXIST) ||
         !sandbox_open(r.s.box, submission_folder(r.s.partner->client, r.s.partner->cwd), partner_dir, &r.pbox, &r.why)))
        return "no sandbox for the client: " + r.why;
    return "";
}

bool start_reference(case_state& r) {
    launch l{reference_args(r.c, r.s, r.f, case_deadline_s(r.c, r.s.timeout_us)), "", r.f.empty, r.f.ref_trace,
             r.f.ref_err};
    if (r.s.partner != nullptr) {  // the other candidate's client, with the case's input, sandboxed as a candidate
        l = {r.s.partner->client, r.s.partner->cwd, r.f.input, "", ""};
        if (r.boxed) {
            l.argv = sandbox_argv(r.s.box, r.pbox, r.s.partner->client);
            l.cwd.clear();
            l.box_settings = &r.s.box;
            l.box = &r.pbox;
        }
    }
    r.ref_started = spawn(l, &r.ref, &r.why);
    return r.ref_started;
}

bool start_candidate(case_state& r) {
    const std::string& missing = r.candidate_client ? r.who.client_problem : r.who.server_problem;
    const std::vector<std::string>& argv = r.candidate_client ? r.who.client : r.who.server;
    launch l{argv, r.who.cwd, r.candidate_client ? r.f.input : r.f.empty, "", ""};
    if (r.boxed) {
        l.argv = sandbox_argv(r.s.box, r.box, argv);
        l.cwd.clear();
        l.box_settings = &r.s.box;
        l.box = &r.box;
    }
    if (!missing.empty()) {
        r.e.started = false;
        r.e.start_error = missing;
    } else if (!spawn(l, &r.cand, &r.why)) {
        r.e.started = false;
        r.e.start_error = r.why;
    }
    return r.e.started;
}

// The candidate's output so far; now and then, what its uid holds.
void keep_watch(case_state& r) {
    drain(&r.cand, r.s.output_limit);
    if (!r.boxed || realtime_us() < r.next_watch) return;
    sandbox_watch(&r.box);
    r.next_watch = realtime_us() + 100000;
}

// A candidate client comes once the reference server is ready.
void start_for_client(case_state& r) {
    if (!start_reference(r)) {
        r.problem = "cannot start the reference server: " + r.why;
        return;
    }
    struct stat st {};
    while (stat(r.f.ready.c_str(), &st) != 0 && !reap(&r.ref) && realtime_us() < r.t_start + 10000000) sleep_us(1000);
    if (stat(r.f.ready.c_str(), &st) != 0) r.problem = "the reference server did not come up: " + read_file(r.f.ref_err);
    else start_candidate(r);
}

// A candidate server first; the reference client once it is up, after the case's hostile datagrams.
void start_for_server(case_state& r) {
    if (!start_candidate(r)) return;
    // The server is up once something here holds UDP port 13487.
    while (!udp_port_bound(13487) && !reap(&r.cand) && realtime_us() < r.t_start + 5000000 &&
           r.cand.out_total <= r.s.output_limit) {
        keep_watch(r);
        sleep_us(2000);
    }
    r.e.bound = udp_port_bound(13487);
    if (!r.cand.running || !r.e.bound) return;
    // The port is bound in socket, before bind and accept: a SYN sent at once can
    // come before the server listens, and be ignored by a server that would answer it.
    sleep_us(100000);
    for (const hostile_datagram& h : r.c.hostile) {
        if (!send_from(h.from_udp_port, h.bytes)) r.problem = "cannot send a hostile datagram";
        sleep_us(20000);
    }
    // Room for an answer to the hostile datagrams, and for the server to wait for a SYN.
    sleep_us(static_cast<int64_t>(std::max(100000.0, r.T / 4)));
    if (r.problem.empty() && !start_reference(r)) r.problem = "cannot start the reference client: " + r.why;
}

// Until the exchange is over, the deadline comes or the output overflows.
void wait_exchange(case_state& r) {
    int64_t over_since = -1;
    const int64_t linger = static_cast<int64_t>(r.T / 2) + 100000;
    while (r.problem.empty() && r.e.started) {
        keep_watch(r);
        if (r.s.partner != nullptr) drain(&r.ref, r.s.output_limit);
        reap(&r.cand);
        if (r.ref_started) reap(&r.ref);
        const int64_t now = realtime_us();
        if (r.cand.out_total > r.s.output_limit) {
            r.e.output_over_limit = true;
            return;
        }
        if (now >= r.deadline) {
            r.e.overran = true;
            return;
        }
        bool over = r.candidate_client
                        ? !r.cand.running && (!r.ref.running || static_cast<double>(now - r.cand.end_us) > 4 * r.T + 500000)
                        : !r.cand.running || !r.ref_started || !r.ref.running;
        if (over && over_since < 0) over_since = now;
        if (over && (r.candidate_client || !r.cand.running || now - over_since >= linger)) return;
        pollfd p[2] = {{r.cand.out, POLLIN, 0}, {r.cand.err, POLLIN, 0}};
        poll(p, r.cand.out >= 0 ? 2 : 0, 10);
    }
}

// The first process of the case's own PID namespace (or, in a container, the
// reaper of what the candidate left) ends whatever is left. What is left is the
// candidate's (the sandbox's first process among them): what it used counts.
void reap_leftovers(case_state& r) {
    const bool first = getpid() == 1;
    if (!first && r.s.box.mode != sandbox_mode::container) return;
    if (first) kill(-1, SIGKILL);
    const int64_t until = realtime_us() + 2000000;
    rusage ru{};
    for (pid_t p; realtime_us() < until;) {
        p = wait4(-1, nullptr, WNOHANG, &ru);
        if (p > 0) {
            add_usage(&r.cand.used, ru);
        } else if (p == 0) {
            if (first) kill(-1, SIGKILL);
            else sandbox_signal(&r.box, SIGKILL);
            sleep_us(5000);
        } else if (errno != EINTR) {
            break;
        }
    }
}

// Every process of the case stopped, its output kept; a candidate server is
// first interrupted, as its user would (Ctrl+C).
void stop_all(case_state& r) {
    if (r.e.started && r.cand.running && !r.candidate_client) {
        if (r.boxed) sandbox_signal(&r.box, SIGINT);
        else kill(-r.cand.pid, SIGINT);
        const int64_t until = realtime_us() + 1000000;
        while (!reap(&r.cand) && realtime_us() < until) {
            keep_watch(r);
            sleep_us(2000);
        }
        r.e.ended = false;
    } else {
        r.e.ended = r.e.started && !r.cand.running;
    }
    if (r.e.started) {
        r.e.end_us = r.cand.running ? realtime_us() : r.cand.end_us;
        drain(&r.cand, r.s.output_limit);
        kill_group(&r.cand);
        drain(&r.cand, r.s.output_limit);
        r.e.status = r.boxed ? sandbox_status(r.s.box, r.cand.status) : r.cand.status;
    }
    if (r.boxed) sandbox_end(&r.box);
    r.partner_ended = r.ref_started && !r.ref.running;
    if (r.ref_started && r.s.partner != nullptr) {
        drain(&r.ref, r.s.output_limit);
        if (r.boxed) sandbox_end(&r.pbox);
    }
    if (r.ref_started) kill_group(&r.ref);
    r.captured = r.capture >= 0 && stop_capture_process(r.capture);
    reap_leftovers(r);
    if (r.cand.out >= 0) close(r.cand.out), close(r.cand.err);
    write_file_whole(r.f.output, r.cand.out_text);
    write_file_whole(r.f.errors, r.cand.err_text);
}

// In the sandbox the candidate's own exec comes last, after the sandbox's
// programs: its failure is theirs to tell, first on the candidate's standard error.
void read_sandbox_start(case_state& r) {
    const std::string said = "setpriv: failed to execute ";
    if (!r.boxed || !r.e.started || !WIFEXITED(r.e.status) || WEXITSTATUS(r.e.status) != 127 ||
        r.cand.err_text.rfind(said, 0) != 0)
        return;
    r.e.started = false;
    r.e.start_error = "cannot run " + r.cand.err_text.substr(said.size(), r.cand.err_text.find('\n') - said.size());
}

// What the reference side says of the exchange.
void read_reference(case_state& r) {
    if (r.candidate_client) {
        server_report sr;
        r.e.reference_finished = read_server_report(r.f.ref_report, &sr, &r.why);
        if (r.e.reference_finished) r.e.delivered = sr.delivered;
        else r.e.reference_problem = r.why;
        return;
    }
    client_report cr;
    if (!read_client_report(r.f.ref_report, &cr, &r.why)) {
        r.e.reference_problem = r.why + (r.ref_started ? "" : " (it never started: the server was not up)");
    } else if (cr.end != "complete" || !cr.closed || cr.close_result != 0) {
        r.e.reference_problem = cr.end == "deadline" ? "it overran its deadline" : "it did not close the connection";
    } else {
        r.e.reference_finished = true;
    }
}

case_result result_of(case_state& r) {
    verdict v = judge(r.c, r.e, r.s.timeout_us);
    if (r.e.overran)
        v.failures.push_back({"the case over within its deadline of " +
                                  std::to_string(static_cast<int>(case_deadline_s(r.c, r.s.timeout_us))) + " s",
                              "still running: every process was killed", "the case's deadline"});
    // A limit it hit comes first: it is why the rest went wrong.
    std::vector<failure> hit = sandbox_limits_hit(r.s.box, r.box, r.e.ended, r.e.status, r.cand.used);
    v.failures.insert(v.failures.begin(), hit.begin(), hit.end());
    case_result res;
    res.candidate = r.who.name;
    res.case_name = r.c.name;
    res.side = side_name(r.c.side);
    res.result = v.failures.empty() ? outcome::passed : outcome::failed;
    res.failures = v.failures;
    res.reason = v.failures.empty() ? "" : failure_text(v.failures.front());
    res.seconds = static_cast<double>(realtime_us() - r.t_start) / 1e6;
    res.timeout_us = r.s.timeout_us;
    res.dir = r.dir;
    return res;
}

// Candidates against each other: the client's evidence beside the server's, judged by both sides' rules.
case_result interop_result(case_state& r) {
    if (r.ref.out >= 0) close(r.ref.out), close(r.ref.err);
    write_file_whole(r.dir + "/client-output.txt", r.ref.out_text);
    write_file_whole(r.dir + "/client-errors.txt", r.ref.err_text);
    case_evidence ce;
    ce.frames = r.e.frames;
    ce.output = r.ref.out_text;
    ce.output_over_limit = r.ref.out_total > r.s.output_limit;
    ce.started = r.ref_started;
    ce.start_error = r.ref_started ? "" : r.why;
    ce.ended = r.partner_ended;
    ce.status = r.boxed ? sandbox_status(r.s.box, r.ref.status) : r.ref.status;
    ce.end_us = r.partner_ended ? r.ref.end_us : r.e.end_us;
    ce.overran = r.e.overran;
    case_result res = judge_interop(r.c.name.substr(r.c.name.find('-') + 1), r.s.partner->name, r.who.name, ce, r.e,
                                    r.s.timeout_us);
    // A limit either side hit comes first: it is why the rest went wrong.
    std::vector<failure> hit;
    for (auto [b, used, ended, status, who] :
         {std::tuple{&r.pbox, &r.ref.used, ce.ended, ce.status, "the client's sandbox, "},
          std::tuple{&r.box, &r.cand.used, r.e.ended, r.e.status, "the server's sandbox, "}})
        for (failure f : sandbox_limits_hit(r.s.box, *b, ended, status, *used)) {
            f.where = who + f.where;
            hit.push_back(f);
        }
    if (!hit.empty()) {
        res.failures.insert(res.failures.begin(), hit.begin(), hit.end());
        res.result = outcome::failed;
        res.reason = failure_text(res.failures.front());
        if (res.blame.empty()) res.blame = hit.front().where.rfind("the client", 0) == 0 ? "client" : "server";
    }
    res.seconds = static_cast<double>(realtime_us() - r.t_start) / 1e6;
    res.dir = r.dir;
    return res;
}

// The case itself, in its namespaces; returns its result.
case_result run_inside(const conform_case& c, const candidate& who, const run_settings& s, const std::string& dir) {
    case_state r{c, who, s, dir};
    std::string missing = prepare(r);
    if (missing.empty()) {
        if (r.candidate_client) start_for_client(r);
        else start_for_server(r);
        wait_exchange(r);
    }
    stop_all(r);
    if (r.boxed) sandbox_close(&r.box);
    if (r.boxed && s.partner != nullptr) sandbox_close(&r.pbox);
    if (!missing.empty()) return not_run(c, who, dir, missing);
    if (!r.problem.empty()) return not_run(c, who, dir, r.problem);
    if (!r.captured || !read_pcap(r.f.capture, &r.e.frames, &r.why))
        return not_run(c, who, dir, "the capture was not written: " + r.why);
    r.e.output = r.cand.out_text;
    read_sandbox_start(r);
    if (s.partner != nullptr) return interop_result(r);
    read_reference(r);
    if (r.e.overran && r.candidate_client && r.cand.running) r.e.ended = false;
    return result_of(r);
}

}  // namespace

// Three cycles of 1000000 us give 3 + 8 = 11 s.
double case_deadline_s(const conform_case& c, int timeout_us) { return c.cycles * timeout_us / 1e6 + 8; }

pid_t start_case(const conform_case& c, const candidate& who, const run_settings& s, const std::string& dir) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid != 0) {
        if (pid > 0) setpgid(pid, pid);
        return pid;
    }
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    const std::string result_path = files_in(dir).result;
    auto finish = [&](case_result r) {
        if (s.partner != nullptr) as_interop_cell(&r, s.partner->name, who.name);
        write_file_whole(result_path, result_json(r));
        _exit(0);
    };
    // No candidate may enter: in a container, its files show as they are.
    if (mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) finish(not_run(c, who, dir, "cannot create " + dir));
    // A container's own network, and no namespace to make: one case at a time.
    if (s.box.mode == sandbox_mode::container) {
        prctl(PR_SET_CHILD_SUBREAPER, 1);  // what leaves the candidate's process group comes back here
        finish(run_inside(c, who, s, dir));
    }
    std::string why;
    if (!enter_own_netns(&why)) finish(not_run(c, who, dir, "no network namespace: " + why));
    // The candidate's scratch folder is mounted where only this case sees it.
    if (s.box.mode == sandbox_mode::full &&
        (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0))
        finish(not_run(c, who, dir, std::string("no mount namespace: ") + std::strerror(errno)));
    if (unshare(CLONE_NEWPID) != 0) {
        // Without one, process groups alone end what the candidate started.
        finish(run_inside(c, who, s, dir));
    }
    pid_t init = fork();
    if (init == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        finish(run_inside(c, who, s, dir));
    }
    if (init < 0) finish(not_run(c, who, dir, std::string("fork: ") + std::strerror(errno)));
    int status = 0;
    while (waitpid(init, &status, 0) < 0 && errno == EINTR) {
    }
    _exit(0);
}

// The guard matters: 0 would signal the caller's own group, and -1, a failed fork, would signal
// everything within reach. The second kill covers a process whose group is not set up yet.
void kill_case(pid_t pid) {
    if (pid <= 0) return;
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// A readable result wins even when why_missing is given; that text only replaces the general
// message when there is none.
case_result read_case_result(const conform_case& c, const candidate& who, const std::string& dir,
                             const std::string& why_missing) {
    case_result r;
    std::string err;
    std::string text = read_file(files_in(dir).result);
    if (text.empty() || !parse_result_json(text, &r, &err))
        return not_run(c, who, dir, why_missing.empty() ? "the case left no result (" + err + ")" : why_missing);
    return r;
}

bool split_command(const std::string& line, std::vector<std::string>* words, std::string* why) {
    words->clear();
    std::string w;
    // Tells an empty quoted word from no word: a '' b gives three words, the middle one empty,
    // while a run of spaces gives none.
    bool in_word = false;
    char quote = 0;
    for (size_t i = 0; i < line.size(); i++) {
        char ch = line[i];
        if (quote == '\'') {
            // Inside single quotes a backslash is an ordinary character.
            if (ch == '\'') quote = 0;
            else w += ch;
        } else if (quote == '"') {
            // Inside double quotes a backslash escapes only a backslash, a double quote, $ or a
            // backquote; before anything else it stays in the word.
            if (ch == '"') quote = 0;
            else if (ch == '\\' && i + 1 < line.size() && std::strchr("\\\"$`", line[i + 1])) w += line[++i];
            else w += ch;
        } else if (ch == '\'' || ch == '"') {
            // A quote does not end the word, so a"b c"d is the single word ab cd.
            quote = ch;
            in_word = true;
        } else if (ch == '\\' && i + 1 < line.size()) {
            // The next character is taken literally, so an escaped space joins the word. A
            // backslash at the very end of the line is kept as itself.
            w += line[++i];
            in_word = true;
        } else if (ch == ' ' || ch == '\t' || ch == '\n') {
            if (in_word) words->push_back(w);
            w.clear();
            in_word = false;
        } else {
            w += ch;
            in_word = true;
        }
    }
    if (quote != 0) {
        *why = std::string("an open ") + (quote == '\'' ? "single" : "double") + " quote";
        return false;
    }
    // The last word has no blank after it to push it.
    if (in_word) words->push_back(w);
    if (words->empty()) {
        *why = "an empty command";
        return false;
    }
    return true;
}

std::string find_program(const std::string& word, const std::string& cwd) {
    // Folders also pass an X_OK test, hence the check for a regular file.
    auto runnable = [](const std::string& p) {
        struct stat st {};
        return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
    };
    if (word.find('/') != std::string::npos) {
        // Relative to cwd because spawn changes into it before the exec.
        std::string p = word[0] == '/' || cwd.empty() ? word : cwd + "/" + word;
        return runnable(p) ? p : "";
    }
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string d; std::getline(dirs, d, ':');)
        if (!d.empty() && runnable(d + "/" + word)) return d + "/" + word;
    return "";
}
