// main() of the benchmark programs. The library prints its trace on stdout, and
// that printing is part of what is measured: it still runs, into /dev/null, while
// the report goes to the original stdout.
#include <benchmark/benchmark.h>
#include <ext/stdio_filebuf.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <ostream>

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    std::fflush(stdout);
    int report_fd = dup(STDOUT_FILENO);
    if (report_fd < 0 || std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::cerr << "cannot set the trace aside\n";
        return 1;
    }
    __gnu_cxx::stdio_filebuf<char> report_buf(report_fd, std::ios::out);
    std::ostream report(&report_buf);
    benchmark::ConsoleReporter console(isatty(report_fd) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                         : benchmark::ConsoleReporter::OO_Tabular);
    console.SetOutputStream(&report);
    console.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&console);
    benchmark::Shutdown();
    report.flush();
    return 0;
}
