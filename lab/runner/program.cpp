/*
 * Looks programs up on PATH and runs them to their end while collecting their output. The child's
 * stdout and stderr go into two pipes, which the parent empties side by side before it reaps the
 * child and hands over the texts.
 */
#include "program.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string d;
    // Empty PATH entries, which a shell takes as the current directory, are skipped.
    while (std::getline(dirs, d, ':'))
        if (!d.empty() && access((d + "/" + name).c_str(), X_OK) == 0) return d + "/" + name;
    return "";
}

int run_program(const std::vector<std::string>& argv, std::string* out, std::string* err_text) {
    if (argv.empty()) return -1;
    int o[2], e[2];
    if (pipe(o) != 0) return -1;
    if (pipe(e) != 0) {
        close(o[0]);
        close(o[1]);
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {o[0], o[1], e[0], e[1]}) close(fd);
        return -1;
    }
    if (pid == 0) {
        dup2(o[1], 1);
        dup2(e[1], 2);
        for (int fd : {o[0], o[1], e[0], e[1]}) close(fd);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Standard error is already the pipe here, so this message reaches the caller in
        // *err_text, together with status 127.
        std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
        _exit(127);
    }
    // The pipes report their end only when no write end is left, the parent's own included.
    close(o[1]);
    close(e[1]);
    std::string text[2];
    pollfd fds[2] = {{o[0], POLLIN, 0}, {e[0], POLLIN, 0}};
    int open_fds = 2;
    // Reading one pipe to its end first could hang: the child would block on the other once that
    // was full.
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; i++) {
            // poll ignores negative descriptors, so a finished pipe stays in the array as -1. A
            // hang-up without data also comes through here, and read then returns 0.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[65536];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                text[i].append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_fds--;
            }
        }
    }
    for (pollfd& p : fds)
        if (p.fd >= 0) close(p.fd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (out != nullptr) *out = text[0];
    if (err_text != nullptr) *err_text = text[1];
    // Killed by a signal, the program has no exit status; the text collected so far is still
    // handed over.
    if (!WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

