// ixoline: sends a text file line by line over IXO-TCP, or receives lines and
// prints them. An example of a program built against the installed library.
//
//   ixoline [options] recv COUNT   server: prints COUNT messages, one per line, then exits
//   ixoline [options] send FILE    client: sends each line of FILE (without its newline), then closes
//
// Start the receiver first (or within a few seconds: the sender re-sends its
// connection request every timeout). Both must use the same --timeout-us.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "api/ixotcp_core.h"  // IXO_RECV_PAYLOAD_SIZE: the receiver's room per message
#include "ixotcp.h"

namespace {

const char usage[] =
    "usage: ixoline [--timeout-us N] [--trace] recv COUNT\n"
    "       ixoline [--timeout-us N] [--trace] send FILE\n"
    "  recv COUNT      accept one connection, print COUNT messages (one per line), exit\n"
    "  send FILE       connect, send each line of FILE as one message, close\n"
    "  --timeout-us N  the protocol's timeout in microseconds (default 1000000)\n"
    "  --trace         the library's trace on stderr (default: discarded)\n";

ixo_tcp_sock_addr server_addr() { return ixo_tcp_sock_addr{"127.0.0.1", 10, 1234}; }

int bad_usage(const char* what) {
    std::fprintf(stderr, "ixoline: %s\n%s", what, usage);
    return 2;
}

bool parse_positive(const char* text, long* out) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v <= 0 || v > 1000000000L) return false;
    *out = v;
    return true;
}

int receive(long count, FILE* out) {
    int s = ixo_tcp_socket(SERVER);
    if (s < 0 || ixo_tcp_bind(s, server_addr()) != 0) {
        std::fprintf(stderr, "ixoline: cannot open the server socket (is another server running?)\n");
        return 1;
    }
    ixo_tcp_sock_addr peer{};
    if (ixo_tcp_accept(s, &peer) != 0) {
        std::fprintf(stderr, "ixoline: accept failed\n");
        return 1;
    }
    static char buf[IXO_RECV_PAYLOAD_SIZE];
    for (long i = 0; i < count; i++) {
        int n = ixo_tcp_recv(s, buf, sizeof buf);
        if (n < 0) {
            std::fprintf(stderr, "ixoline: receive failed\n");
            return 1;
        }
        std::fwrite(buf, 1, static_cast<size_t>(n), out);
        std::fputc('\n', out);
        std::fflush(out);
    }
    // The sender's close still needs our FIN-ACK, which the reception thread sends
    // on its own: stay a few timeouts so that it completes.
    std::this_thread::sleep_for(std::chrono::microseconds(10L * timeout));
    return 0;
}

int send_file(const char* path) {
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "ixoline: cannot read %s\n", path);
        return 1;
    }
    int s = ixo_tcp_socket(CLIENT);
    if (s < 0 || ixo_tcp_connect(s, server_addr()) != 0) {
        std::fprintf(stderr, "ixoline: cannot connect\n");
        return 1;
    }
    std::string line;
    long number = 0;
    while (std::getline(in, line)) {
        number++;
        if (line.size() > IXO_RECV_PAYLOAD_SIZE) {
            std::fprintf(stderr, "ixoline: %s:%ld: longer than %d bytes\n", path, number, IXO_RECV_PAYLOAD_SIZE);
            ixo_tcp_close(s);
            return 1;
        }
        if (ixo_tcp_send(s, line.data(), static_cast<int>(line.size())) < 0) {
            std::fprintf(stderr, "ixoline: sending line %ld failed\n", number);
            return 1;
        }
    }
    if (ixo_tcp_close(s) != 0) {
        std::fprintf(stderr, "ixoline: close failed\n");
        return 1;
    }
    std::fprintf(stderr, "ixoline: sent %ld lines\n", number);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool trace = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        std::string opt = argv[i];
        long v = 0;
        if (opt == "--help" || opt == "-h") {
            std::fputs(usage, stdout);
            return 0;
        } else if (opt == "--trace") {
            trace = true;
        } else if (opt == "--timeout-us" && i + 1 < argc) {
            if (!parse_positive(argv[++i], &v)) return bad_usage("--timeout-us needs a positive number");
            timeout = static_cast<int>(v);
        } else {
            return bad_usage(("unknown option " + opt).c_str());
        }
    }
    if (argc - i != 2) return bad_usage("expected: recv COUNT, or send FILE");
    std::string mode = argv[i];
    long count = 0;
    if (mode == "recv" && !parse_positive(argv[i + 1], &count)) return bad_usage("COUNT must be a positive number");
    if (mode != "recv" && mode != "send") return bad_usage(("unknown mode " + mode).c_str());

    // The library traces on stdout; move it away so that our output stays clean.
    int out_fd = dup(STDOUT_FILENO);
    int trace_fd = trace ? dup(STDERR_FILENO) : open("/dev/null", O_WRONLY);
    FILE* out = out_fd >= 0 ? fdopen(out_fd, "w") : nullptr;
    if (out == nullptr || trace_fd < 0 || dup2(trace_fd, STDOUT_FILENO) < 0) {
        std::fprintf(stderr, "ixoline: cannot set up the output\n");
        return 1;
    }
    close(trace_fd);

    int status = mode == "recv" ? receive(count, out) : send_file(argv[i + 1]);
    std::fflush(stdout);
    std::fclose(out);
    return status;
}
