// ixolab run: one exchange, its figures beside the model's, both traces kept.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"
#include "figures.h"
#include "commands.h"
#include "events.h"
#include "lab_model.h"
#include "ladder.h"
#include "qlog.h"
#include "runner.h"
#include "view.h"

namespace {

const char* const run_usage =
    "usage: ixolab run [--level L] [--loss P] [--timeout US] [--count N] [--seed S]\n"
    "                  [--trace] [--input FILE|-] [--ladder FILE [--from S] [--to S]]\n"
    "                  [--qlog FILE] [--html FILE] [--keep DIR] [--deadline S]\n"
    "\n"
    "Runs one exchange (exchange_server and exchange_client, in a network namespace\n"
    "of their own when the machine allows it) and prints its figures beside the\n"
    "model's: the measurement, the model's mean (and standard deviation over one\n"
    "run), and their difference in standard deviations.\n"
    "\n"
    "  --level L      protocol level 1..5 (default 4)\n"
    "  --loss P       percent of its own datagrams each process drops, 0..100 (default 0)\n"
    "  --timeout US   wait cycle in microseconds (default 2000)\n"
    "  --count N      messages \"msg 000000\", ... to send (default 100)\n"
    "  --seed S       the run's seed, 0..4294967295 (default 1); each process\n"
    "                 draws from its own seed derived from it\n"
    "  --trace        both sides at debug 1; prints the full trace of both\n"
    "  --input FILE   send the lines of FILE (- : standard input) as `client`\n"
    "                 does, in place of --count numbered messages\n"
    "  --ladder FILE  draw the run as a ladder diagram: FILE (SVG) and a PNG beside it\n"
    "  --from S, --to S  the ladder's window, seconds from the start\n"
    "  --qlog FILE    write the event log of both sides (JSON-SEQ, qlog style):\n"
    "                 every event in time order, both traces and the figures\n"
    "  --html FILE    write the run as one interactive page (see ixolab view)\n"
    "  --keep DIR     put the run's files in DIR (default: a new /tmp/ixolab-run-*)\n"
    "  --deadline S   stop the run after S seconds (default: from its size)\n"
    "\n"
    "Exit status: 0 when the run finished and kept every rule, 1 when not, 2 on bad usage.\n";

bool copy_stream_to(std::istream& in, const std::string& path) {
    std::ostringstream all;
    all << in.rdbuf();
    return write_whole(path, all.str());
}

void print_file(const std::string& heading, const std::string& path) {
    std::printf("==== %s (%s)\n", heading.c_str(), path.c_str());
    std::fflush(stdout);
    std::ifstream in(path, std::ios::binary);
    std::cout << in.rdbuf();
    std::cout.flush();
    std::printf("==== end of %s\n", heading.c_str());
}

}  // namespace

int run_main(int argc, char** argv) {
    cli_args a;
    if (!parse_cli("run", argc, argv,
                   {"--level", "--loss", "--timeout", "--count", "--seed", "--input", "--ladder", "--from", "--to",
                    "--keep", "--deadline", "--qlog", "--html"},
                   {"--trace"}, &a))
        return usage_error(a);
    if (a.has("--help")) {
        std::fputs(run_usage, stdout);
        return 0;
    }
    exchange_setup s;
    long long seed = 1;
    double from_s = -1, to_s = -1;
    std::string ladder_path, keep, qlog_path, html_path;
    int deadline = 0;
    if (!a.get_int("--level", 1, 5, &s.level) || !a.get_int("--loss", 0, 100, &s.loss) ||
        !a.get_int("--timeout", 1, 10000000, &s.timeout) || !a.get_int("--count", 0, 999999, &s.count) ||
        !a.get_int("--seed", 0LL, 4294967295LL, &seed) || !a.get_text("--input", &s.input) ||
        !a.get_text("--ladder", &ladder_path) || !a.get_double("--from", 0, 1e9, &from_s) ||
        !a.get_double("--to", 0, 1e9, &to_s) || !a.get_text("--keep", &keep) ||
        !a.get_int("--deadline", 1, 86400, &deadline) || !a.get_text("--qlog", &qlog_path) ||
        !a.get_text("--html", &html_path))
        return usage_error(a);
    for (const auto& [option, path] : {std::pair{"--qlog", qlog_path}, std::pair{"--html", html_path}}) {
        std::string why;
        if (a.has(option) && !output_path_ok(path, &why))
            return usage_error("run", std::string("cannot write ") + option + " " + path + ": " + why);
    }
    if ((a.has("--from") || a.has("--to")) && ladder_path.empty())
        return usage_error("run", "--from and --to choose the window of --ladder; give --ladder FILE");
    if (from_s >= 0 && to_s >= 0 && to_s <= from_s) return usage_error("run", "--to must be after --from");
    if (a.has("--input") && a.has("--count")) return usage_error("run", "--input and --count exclude each other");
    if (!s.input.empty() && s.input != "-" && access(s.input.c_str(), R_OK) != 0)
        return usage_error("run", "cannot read --input " + s.input + ": " + std::strerror(errno));
    s.seed = static_cast<unsigned>(seed);
    s.trace = a.has("--trace");
    s.events = true;
    s.bin_dir = exchange_programs_dir();

    if (keep.empty()) {
        char tmpl[] = "/tmp/ixolab-run-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            std::perror("ixolab run: mkdtemp");
            return 1;
        }
        s.dir = tmpl;
    } else {
        if (mkdir(keep.c_str(), 0755) != 0 && errno != EEXIST)
            return usage_error("run", "cannot create --keep " + keep + ": " + std::strerror(errno));
        s.dir = keep;
    }
    if (s.input == "-") {
        s.input = s.dir + "/input.txt";
        if (!copy_stream_to(std::cin, s.input)) {
            std::fprintf(stderr, "ixolab run: cannot write %s\n", s.input.c_str());
            return 1;
        }
    }
    int lines = 0;
    if (!s.input.empty()) {  // as the client will cut them: pieces of at most 999 bytes
        FILE* f = std::fopen(s.input.c_str(), "r");
        char chaine[1000];
        while (f != nullptr && std::fgets(chaine, sizeof chaine, f) != nullptr) lines++;
        if (f != nullptr) std::fclose(f);
    }
    const int count = s.input.empty() ? s.count : lines;
    s.deadline_s = deadline > 0 ? deadline : default_deadline_s(s.level, s.loss, count, s.timeout);

    catch_interrupts();
    block_child_signal();
    std::string why;
    bool netns = own_netns_available(&why);
    if (!netns) std::fprintf(stderr, "ixolab run: in the host's network namespace (%s)\n", why.c_str());
    std::fprintf(stderr, "ixolab run: level %d, loss %d %%, timeout %d us, %d messages, seed %u...\n", s.level,
                 s.loss, s.timeout, count, s.seed);
    exchange_result r = run_exchange(s, netns);
    const exchange_files f = files_of(s.dir);

    if (s.trace) {
        print_file("server trace", f.server_trace);
        print_file("client trace", f.client_trace);
    }
    if (lab_interrupted) {
        std::fprintf(stderr, "ixolab run: interrupted; files in %s\n", s.dir.c_str());
        return 130;
    }
    if (!r.finished) {
        std::fprintf(stderr, "ixolab run: the run did not finish: %s\nixolab run: files in %s\n", r.problem.c_str(),
                     s.dir.c_str());
        return 1;
    }

    std::printf("level %d, loss %d %%, timeout %d us, %d messages, seed %u (client %u, server %u)%s\n", s.level,
                s.loss, s.timeout, count, s.seed, side_seed(s.seed, 0), side_seed(s.seed, 1),
                netns ? "" : ", host namespace");
    std::vector<std::string> notes;
    const std::vector<table_row> rows = run_figures(s, count, r, &notes);
    print_table(rows);
    for (const std::string& line : notes) std::printf("%s\n", line.c_str());
    std::printf("traces: %s (server), %s (client)\n", f.server_trace.c_str(), f.client_trace.c_str());
    std::printf("reports: %s, %s; event logs: %s, %s\n", f.server_report.c_str(), f.client_report.c_str(),
                f.server_events.c_str(), f.client_events.c_str());

    int status = r.violations.empty() ? 0 : 1;
    if (!ladder_path.empty()) {
        event_log cl, sv;
        std::string err;
        std::vector<std::pair<int64_t, int64_t>> spans;
        for (const sent_message& msg : r.client.messages)
            if (msg.given_up) spans.emplace_back(msg.start_us, msg.end_us);
        if (!read_event_log(f.client_events, &cl, &err) || !read_event_log(f.server_events, &sv, &err) ||
            !draw_ladder_from_logs(cl, sv, spans, ladder_path, from_s, to_s, &err)) {
            std::fprintf(stderr, "ixolab run: no ladder: %s\n", err.c_str());
            status = 1;
        } else {
            std::printf("ladder: %s\n", ladder_path.c_str());
        }
    }
    if (!qlog_path.empty() || !html_path.empty()) {
        std::string err;
        if (!write_run_views(s, count, r, rows, notes, qlog_path, html_path, &err)) {
            std::fprintf(stderr, "ixolab run: %s\n", err.c_str());
            status = 1;
        }
        if (!qlog_path.empty() && err.empty()) std::printf("event log: %s\n", qlog_path.c_str());
        if (!html_path.empty() && err.empty()) std::printf("page: %s\n", html_path.c_str());
    }
    return status;
}

