// The command line of client and server. With no argument a program runs as it
// always has; --help and --version print and end; any other argument is bad
// usage. Nothing here touches the protocol, so a refused or answered command
// line binds no port and prints no trace.
#ifndef IXOTCP_APPS_PROGRAM_ARGS_H
#define IXOTCP_APPS_PROGRAM_ARGS_H

#include <cstdio>
#include <cstring>

#ifndef IXOTCP_VERSION
#define IXOTCP_VERSION "unknown"
#endif

// -1 when the program is to run; otherwise the exit status to end with at once.
// --help prints the usage line, `about`, the two options and `statuses`.
inline int program_args(int argc, char** argv, const char* name, const char* about, const char* statuses) {
    if (argc <= 1) return -1;
    const char* first = argv[1];
    if (argc == 2 && std::strcmp(first, "--help") == 0) {
        std::printf("usage: %s [--help | --version]\n\n%s", name, about);
        std::fputs("  --help     this text\n"
                   "  --version  the version\n",
                   stdout);
        std::fputs(statuses, stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(first, "--version") == 0) {
        std::printf("%s (IXO-TCP) %s\n", name, IXOTCP_VERSION);
        return 0;
    }
    bool known = std::strcmp(first, "--help") == 0 || std::strcmp(first, "--version") == 0;
    const char* wrong = known ? argv[2] : first;
    std::fprintf(stderr, "%s: unexpected argument '%s': %s takes no argument but --help or --version\n", name,
                 wrong, name);
    return 2;
}

#endif
