/*
 * Starts a program as a child process, feeds its standard input, collects what it prints and tells
 * how it ended; it also renders datagrams as comparable text. The constructor forks and leaves two
 * threads running, one writing the input and one appending output to out_ under m_. The wait
 * functions poll that text or the child's state every 2 ms. reap() is the single place that
 * collects the exit status, and the exit accessors and send_signal go by the reaped_ flag it sets.
 */
#include "program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

program::program(const std::vector<std::string>& argv, const std::string& input) {
    // By default SIGPIPE would kill the whole test process; once ignored, write() returns -1 and
    // the writer thread stops.
    signal(SIGPIPE, SIG_IGN);  // a child that ends before reading all its input
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("program: pipe");
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("program: pipe");
    std::vector<char*> args;
    // args only borrows argv's strings, and is filled before the fork because allocating in the
    // child would not be async-signal-safe.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t parent = getpid();

    started_ = test_clock::now();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("program: fork");
    if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, the death signal would never come; a
        // changed parent pid reveals that.
        if (getppid() != parent) _exit(127);
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        close_range(3, ~0u, 0);  // nothing of the test process, its UDP peer included
        // An ignored signal stays ignored across exec: the server must stop on them.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigaction(SIGINT, &dfl, nullptr);
        sigaction(SIGTERM, &dfl, nullptr);
        sigaction(SIGPIPE, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    // While the parent held this write end, the reader would never see the end of output.
    close(out[1]);
    out_fd_ = out[0];
    int in_fd = in[1];
    // input is captured by copy since the thread outlives the constructor; a separate thread keeps
    // input larger than the pipe from blocking here.
    writer_ = std::thread([in_fd, input] {
        size_t done = 0;
        while (done < input.size()) {
            ssize_t n = write(in_fd, input.data() + done, input.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        close(in_fd);
    });
    reader_ = std::thread([this] { read_output(); });
}

program::~program() {
    if (!reaped_) {
        // Killing comes before the joins: the threads end once the child's ends of the pipes
        // close.
        kill(pid_, SIGKILL);
        reap(true);
    }
    if (reader_.joinable()) reader_.join();
    if (writer_.joinable()) writer_.join();
    close(out_fd_);
}

void program::read_output() {
    char buf[4096];
    for (;;) {
        ssize_t n = read(out_fd_, buf, sizeof buf);
        if (n <= 0) return;  // end of output: the child has ended
        std::lock_guard<std::mutex> g(m_);
        out_.append(buf, static_cast<size_t>(n));
    }
}

bool program::reap(bool block) {
    if (reaped_) return true;
    pid_t r = waitpid(pid_, &status_, block ? 0 : WNOHANG);
    if (r != pid_) return false;
    // The time the end was noticed, which can trail the real one by a polling pause or more.
    ended_ = test_clock::now();
    reaped_ = true;
    return true;
}

std::string program::output() {
    std::lock_guard<std::mutex> g(m_);
    return out_;
}

bool program::wait_output(const std::string& needle, std::chrono::milliseconds limit, size_t count) {
    auto end = test_clock::now() + limit;
    while (count_of(output(), needle) < count) {
        if (test_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool program::wait_exit(std::chrono::milliseconds limit) {
    auto end = test_clock::now() + limit;
    while (!reap(false)) {
        if (test_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (reader_.joinable()) reader_.join();  // the rest of the output
    return true;
}

bool program::running() { return !reap(false); }

void program::send_signal(int sig) {
    // A reaped pid may already belong to another process.
    if (!reaped_) kill(pid_, sig);
}

bool program::exited_normally() const { return reaped_ && WIFEXITED(status_); }
int program::exit_code() const { return exited_normally() ? WEXITSTATUS(status_) : -1; }
int program::term_signal() const { return reaped_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }

std::string describe(const std::vector<uint8_t>& bytes) {
    if (bytes.size() < 15) return "short datagram of " + std::to_string(bytes.size()) + " bytes";
    ixo_tcp_header h = header_of(datagram{bytes, {}});
    char head[160];
    std::snprintf(head, sizeof head, "sp=%u dp=%u seq=%u ack_num=%u syn=%u ack=%u fin=%u payload[%zu]=",
                  h.source_port, h.dest_port, h.seq_num, h.ack_num, h.syn, h.ack, h.fin, bytes.size() - 15);
    std::string s = head;
    for (size_t i = 15; i < bytes.size(); i++) {
        uint8_t c = bytes[i];
        // The backslash is escaped too, as \x5c, so a literal \x00 in the text cannot pass for a
        // NUL byte; "hi\n" and its NUL give hi\x0a\x00.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            s += static_cast<char>(c);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            s += esc;
        }
    }
    return s;
}

std::vector<std::string> describe_all(const std::vector<datagram>& got) {
    std::vector<std::string> out;
    for (const datagram& d : got) out.push_back(describe(d.bytes));
    return out;
}

double seconds_between(test_clock::time_point a, test_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}
