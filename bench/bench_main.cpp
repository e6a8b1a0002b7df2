// main() of the benchmark programs. The library prints its trace on stdout, and
// that printing is part of what is measured: it still runs, into /dev/null, while
// the report goes to the original stdout in the format --benchmark_format asks
// for (console, json or csv); --benchmark_out writes a file beside it.
#include <benchmark/benchmark.h>
#include <ext/stdio_filebuf.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <ostream>
#include <string_view>

namespace {

// The library answers a format it does not know with its usage and status 0.
bool formats_known(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        std::string_view arg = argv[i];
        for (std::string_view flag : {"--benchmark_format=", "--benchmark_out_format="}) {
            if (!arg.starts_with(flag)) continue;
            std::string_view value = arg.substr(flag.size());
            if (value != "console" && value != "json" && value != "csv") {
                std::cerr << argv[0] << ": " << flag << " takes console, json or csv, not '" << value << "'\n";
                return false;
            }
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (!formats_known(argc, argv)) return 2;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    // Made while stdout is still the terminal, so that the console's colours follow it.
    benchmark::BenchmarkReporter* display = benchmark::CreateDefaultDisplayReporter();
    std::fflush(stdout);
    int report_fd = dup(STDOUT_FILENO);
    if (report_fd < 0 || std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::cerr << "cannot set the trace aside\n";
        return 1;
    }
    __gnu_cxx::stdio_filebuf<char> report_buf(report_fd, std::ios::out);
    std::ostream report(&report_buf);
    display->SetOutputStream(&report);
    display->SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(display);
    benchmark::Shutdown();
    report.flush();
    return 0;
}
