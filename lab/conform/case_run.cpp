#include "case_run.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
#include "verdict.h"

namespace {

int64_t realtime_us() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void sleep_us(int64_t us) {
    if (us <= 0) return;
    timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    nanosleep(&ts, nullptr);
}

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
    int64_t end_us = 0;
    int out = -1, err = -1;  // pipes, or -1
    std::string out_text, err_text;
    size_t out_total = 0, err_total = 0;
};

// Forks and executes argv (found on PATH when it has no slash) in cwd, with
// stdin from in_path, stdout and stderr into pipes (out_path empty) or files.
// False, with the reason, when it could not be started: the exec's own error
// comes back through a pipe that the exec closes.
bool spawn(const std::vector<std::string>& argv, const std::string& cwd, const std::string& in_path,
           const std::string& out_path, const std::string& err_path, child* c, std::string* why) {
    int report[2], out[2] = {-1, -1}, err[2] = {-1, -1};
    if (pipe2(report, O_CLOEXEC) != 0 || (out_path.empty() && (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0))) {
        *why = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        *why = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    if (pid == 0) {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD}) sigaction(sig, &dfl, nullptr);
        auto fail = [&](const char* what) {
            std::string msg = std::string(what) + ": " + std::strerror(errno);
            (void)!write(report[1], msg.data(), msg.size());
            _exit(127);
        };
        int in = open(in_path.c_str(), O_RDONLY);
        if (in < 0) fail(in_path.c_str());
        int o = out_path.empty() ? out[1] : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = out_path.empty() ? err[1] : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || e < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) fail("redirecting");
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) fail(("chdir " + cwd).c_str());
        // Nothing of the runner's stays open in the program but its report pipe (closed by the exec).
        for (int fd = 3; fd < 1024; fd++)
            if (fd != report[1]) close(fd);
        execvp(args[0], args.data());
        fail(("cannot run " + argv[0]).c_str());
    }
    close(report[1]);
    if (out_path.empty()) {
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
    if (waitpid(c->pid, &c->status, WNOHANG) != c->pid) return false;
    c->running = false;
    c->end_us = realtime_us();
    return true;
}

void kill_group(child* c) {
    if (c->pid > 0) kill(-c->pid, SIGKILL);
    if (c->running) {
        waitpid(c->pid, &c->status, 0);
        c->running = false;
    }
}

// Whether a socket of this namespace is bound to the UDP port.
bool udp_port_bound(int port) {
    char want[8];
    std::snprintf(want, sizeof want, ":%04X", port);
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string slot, local;
        words >> slot >> local;
        if (local.size() > 5 && local.substr(local.size() - 5) == want) return true;
    }
    return false;
}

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

case_files files_in(const std::string& dir) {
    return {dir + "/result.json", dir + "/capture.pcap",     dir + "/input.txt",     dir + "/output.txt",
            dir + "/errors.txt",  dir + "/reference.txt",    dir + "/reference.trace", dir + "/reference.err",
            dir + "/reference.ev", dir + "/reference.ready", "/dev/null"};
}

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
    if (candidate_client) a.insert(a.end(), {"--ready", f.ready, "--closing-cycles", "3"});
    else a.insert(a.end(), {"--input", f.input});
    for (const std::string& d : c.scenario) {
        std::string line;
        if (reference_impairment(c, d, s.timeout_us, &line)) a.insert(a.end(), {"--impair", line});
    }
    return a;
}

}  // namespace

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

// The case itself, in its namespaces; returns its result.
case_result run_inside(const conform_case& c, const candidate& who, const run_settings& s, const std::string& dir) {
    const case_files f = files_in(dir);
    const double T = s.timeout_us;
    const int64_t t_start = realtime_us();
    const int64_t deadline = t_start + static_cast<int64_t>(case_deadline_s(c, s.timeout_us) * 1e6);
    const bool candidate_client = c.side == tested_side::client;
    const std::vector<std::string>& argv = candidate_client ? who.client : who.server;
    if (!write_file_whole(f.input, c.input)) return not_run(c, who, dir, "cannot write " + f.input);

    std::string why;
    if (!write_case_clocks(dir)) return not_run(c, who, dir, "cannot write in " + dir);
    pid_t capture = start_capture_process(f.capture, &why);
    if (capture < 0) return not_run(c, who, dir, "no capture: " + why);

    case_evidence e;
    child cand, ref;
    bool ref_started = false;
    auto start_reference = [&] {
        if (s.partner != nullptr)  // the other candidate's client, with the case's input
            ref_started = spawn(s.partner->client, s.partner->cwd, f.input, "", "", &ref, &why);
        else
            ref_started = spawn(reference_args(c, s, f, case_deadline_s(c, s.timeout_us)), "", f.empty, f.ref_trace,
                                f.ref_err, &ref, &why);
        return ref_started;
    };
    auto start_candidate = [&] {
        const std::string& missing = candidate_client ? who.client_problem : who.server_problem;
        if (!missing.empty()) {
            e.started = false;
            e.start_error = missing;
        } else if (!spawn(argv, who.cwd, candidate_client ? f.input : f.empty, "", "", &cand, &why)) {
            e.started = false;
            e.start_error = why;
        }
        return e.started;
    };
    std::string problem;  // the runner's own: the case could not run
    if (candidate_client) {
        if (!start_reference()) {
            problem = "cannot start the reference server: " + why;
        } else {
            struct stat st {};
            while (stat(f.ready.c_str(), &st) != 0 && !reap(&ref) && realtime_us() < t_start + 10000000) sleep_us(1000);
            if (stat(f.ready.c_str(), &st) != 0) problem = "the reference server did not come up: " + read_file(f.ref_err);
            else start_candidate();
        }
    } else if (start_candidate()) {
        // The server is up once something here holds UDP port 13487.
        while (!udp_port_bound(13487) && !reap(&cand) && realtime_us() < t_start + 5000000 &&
               cand.out_total <= s.output_limit) {
            drain(&cand, s.output_limit);
            sleep_us(2000);
        }
        e.bound = udp_port_bound(13487);
        if (cand.running && e.bound) {
            // The port is bound in socket, before bind and accept: a SYN sent at once can
            // come before the server listens, and be ignored by a server that would answer it.
            sleep_us(100000);
            for (const hostile_datagram& h : c.hostile) {
                if (!send_from(h.from_udp_port, h.bytes)) problem = "cannot send a hostile datagram";
                sleep_us(20000);
            }
            // Room for an answer to the hostile datagrams, and for the server to wait for a SYN.
            sleep_us(static_cast<int64_t>(std::max(100000.0, T / 4)));
            if (problem.empty() && !start_reference()) problem = "cannot start the reference client: " + why;
        }
    }

    // Until the exchange is over, the deadline comes or the output overflows.
    int64_t over_since = -1;
    const int64_t linger = static_cast<int64_t>(T / 2) + 100000;
    while (problem.empty() && e.started) {
        drain(&cand, s.output_limit);
        if (ref_started) drain(&ref, s.output_limit);
        reap(&cand);
        if (ref_started) reap(&ref);
        const int64_t now = realtime_us();
        if (cand.out_total > s.output_limit) {
            e.output_over_limit = true;
            break;
        }
        if (now >= deadline) {
            e.overran = true;
            break;
        }
        bool over = candidate_client ? !cand.running && (!ref.running || static_cast<double>(now - cand.end_us) > 4 * T + 500000)
                                     : !cand.running || !ref_started || !ref.running;
        if (over && over_since < 0) over_since = now;
        if (over && (candidate_client || !cand.running || now - over_since >= linger)) break;
        pollfd p[2] = {{cand.out, POLLIN, 0}, {cand.err, POLLIN, 0}};
        poll(p, cand.out >= 0 ? 2 : 0, 10);
    }
    // A candidate server is interrupted, as its user would (Ctrl+C), and then killed.
    if (e.started && cand.running && !candidate_client) {
        kill(-cand.pid, SIGINT);
        const int64_t until = realtime_us() + 1000000;
        while (!reap(&cand) && realtime_us() < until) {
            drain(&cand, s.output_limit);
            sleep_us(2000);
        }
        e.ended = false;
    } else {
        e.ended = e.started && !cand.running;
    }
    if (e.started) {
        e.end_us = cand.running ? realtime_us() : cand.end_us;
        drain(&cand, s.output_limit);
        kill_group(&cand);
        drain(&cand, s.output_limit);
        e.status = cand.status;
    }
    const bool partner_ended = ref_started && !ref.running;
    if (ref_started) {
        if (s.partner != nullptr) drain(&ref, s.output_limit);
        kill_group(&ref);
    }
    const bool captured = stop_capture_process(capture);
    if (getpid() == 1) {  // the first process of the case's own PID namespace: end whatever is left in it
        kill(-1, SIGKILL);
        while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
        }
    }
    if (cand.out >= 0) close(cand.out), close(cand.err);
    write_file_whole(f.output, cand.out_text);
    write_file_whole(f.errors, cand.err_text);
    if (!problem.empty()) return not_run(c, who, dir, problem);
    if (!captured || !read_pcap(f.capture, &e.frames, &why))
        return not_run(c, who, dir, "the capture was not written: " + why);
    e.output = cand.out_text;
    if (s.partner != nullptr) {
        if (ref.out >= 0) close(ref.out), close(ref.err);
        write_file_whole(dir + "/client-output.txt", ref.out_text);
        write_file_whole(dir + "/client-errors.txt", ref.err_text);
        case_evidence ce;
        ce.frames = e.frames;
        ce.output = ref.out_text;
        ce.output_over_limit = ref.out_total > s.output_limit;
        ce.started = ref_started;
        ce.start_error = ref_started ? "" : why;
        ce.ended = partner_ended;
        ce.status = ref.status;
        ce.end_us = partner_ended ? ref.end_us : e.end_us;
        ce.overran = e.overran;
        case_result r = judge_interop(c.name.substr(c.name.find('-') + 1), s.partner->name, who.name, ce, e,
                                      s.timeout_us);
        r.seconds = static_cast<double>(realtime_us() - t_start) / 1e6;
        r.dir = dir;
        return r;
    }

    if (candidate_client) {
        server_report sr;
        e.reference_finished = read_server_report(f.ref_report, &sr, &why);
        if (e.reference_finished) e.delivered = sr.delivered;
        else e.reference_problem = why;
    } else {
        client_report cr;
        if (!read_client_report(f.ref_report, &cr, &why)) {
            e.reference_problem = why + (ref_started ? "" : " (it never started: the server was not up)");
        } else if (cr.end != "complete" || !cr.closed || cr.close_result != 0) {
            e.reference_problem = cr.end == "deadline" ? "it overran its deadline" : "it did not close the connection";
        } else {
            e.reference_finished = true;
        }
    }
    if (e.overran && candidate_client && cand.running) e.ended = false;

    verdict v = judge(c, e, s.timeout_us);
    if (e.overran)
        v.failures.push_back({"the case over within its deadline of " +
                                  std::to_string(static_cast<int>(case_deadline_s(c, s.timeout_us))) + " s",
                              "still running: every process was killed", "the case's deadline"});
    case_result r;
    r.candidate = who.name;
    r.case_name = c.name;
    r.side = side_name(c.side);
    r.result = v.failures.empty() ? outcome::passed : outcome::failed;
    r.failures = v.failures;
    r.reason = v.failures.empty() ? "" : failure_text(v.failures.front());
    r.seconds = static_cast<double>(realtime_us() - t_start) / 1e6;
    r.timeout_us = s.timeout_us;
    r.dir = dir;
    return r;
}

}  // namespace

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
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) finish(not_run(c, who, dir, "cannot create " + dir));
    std::string why;
    if (!enter_own_netns(&why)) finish(not_run(c, who, dir, "no network namespace: " + why));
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

void kill_case(pid_t pid) {
    if (pid <= 0) return;
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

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
    bool in_word = false;
    char quote = 0;
    for (size_t i = 0; i < line.size(); i++) {
        char ch = line[i];
        if (quote == '\'') {
            if (ch == '\'') quote = 0;
            else w += ch;
        } else if (quote == '"') {
            if (ch == '"') quote = 0;
            else if (ch == '\\' && i + 1 < line.size() && std::strchr("\\\"$`", line[i + 1])) w += line[++i];
            else w += ch;
        } else if (ch == '\'' || ch == '"') {
            quote = ch;
            in_word = true;
        } else if (ch == '\\' && i + 1 < line.size()) {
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
    if (in_word) words->push_back(w);
    if (words->empty()) {
        *why = "an empty command";
        return false;
    }
    return true;
}

std::string find_program(const std::string& word, const std::string& cwd) {
    auto runnable = [](const std::string& p) {
        struct stat st {};
        return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
    };
    if (word.find('/') != std::string::npos) {
        std::string p = word[0] == '/' || cwd.empty() ? word : cwd + "/" + word;
        return runnable(p) ? p : "";
    }
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string d; std::getline(dirs, d, ':');)
        if (!d.empty() && runnable(d + "/" + word)) return d + "/" + word;
    return "";
}
