// ixolab run: one exchange, its figures beside the model's, both traces kept.
//
// The steps: parse and check everything (inputs, outputs, values) before the
// work; run the exchange; print its table; draw its ladder; keep its files only
// when asked or when something went wrong.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "arrivals.h"
#include "channel_options.h"
#include "cli.h"
#include "commands.h"
#include "printable.h"
#include "run_views.h"
#include "events.h"
#include "lab_model.h"
#include "ladder.h"
#include "runner.h"

namespace {

// Printed as a printf format with channel_options_usage for its one %s, so a literal percent sign
// added to it would need doubling.
const char* const run_usage =
    "usage: ixolab run [--level L] [--loss P] [--timeout US] [--count N] [--seed S]\n"
    "                  [--rto-floor US] [--rto-ceiling US]\n"
    "                  [--window W] [--mode gbn|sr] [--seq-bits K] [--unsafe-window]\n"
    "                  [--trace] [--input FILE|-] [--ladder FILE [--from S] [--to S]]\n"
    "                  [--pcap FILE] [--qlog FILE] [--html FILE] [--keep DIR [--force]]\n"
    "                  [--deadline S] [channel options]\n"
    "\n"
    "Runs one exchange (exchange_server and exchange_client, in a network namespace\n"
    "of their own when the machine allows it) and prints its figures beside the\n"
    "model's: the measurement, the model's mean (and standard deviation over one\n"
    "run), and their difference in standard deviations. At level 7 it adds the\n"
    "utilisation measured from the first data send to the last ACK (messages\n"
    "delivered over those the client's rate could carry), beside the window rules\n"
    "simulated and the textbook's bound, each named (ixolab model --level 7).\n"
    "\n"
    "  --level L      protocol level 1..7 (default 4; 6: the wait ends on the reply,\n"
    "                 and the timeout adapts to the round trip; 7: a window of\n"
    "                 messages in flight)\n"
    "  --loss P       percent of its own datagrams each process drops, 0..99 (default 0)\n"
    "  --timeout US   wait cycle in microseconds (default 2000); level 6: the first RTO\n"
    "  --rto-floor US, --rto-ceiling US  levels 6 and 7: the RTO's limits (default\n"
    "                 the library's floor, 1000, and twice --timeout)\n"
    "  --window W     level 7: messages in flight at once, 1..1024 (default 8)\n"
    "  --mode M       level 7: gbn (go-back-N) or sr (selective repeat, the default)\n"
    "  --seq-bits K   level 7: numbers modulo 2^K on the wire, 1..32 (default 32)\n"
    "  --unsafe-window  level 7: let a window through that its mode's rule forbids\n"
    "                 (gbn: W <= 2^K - 1, sr: W <= 2^(K-1)), to show what breaks\n"
    "  --count N      messages \"msg 000000\", ... to send (default 100)\n"
    "  --seed S       the run's seed, 0..4294967295 (default 1); each process\n"
    "                 draws from its own seed derived from it\n"
    "  --trace        both sides at debug 1; prints the full trace of both\n"
    "  --input FILE   send the lines of FILE (- : standard input) as `client`\n"
    "                 does, in place of --count numbered messages\n"
    "  --ladder FILE  draw the run as a ladder diagram, FILE.svg or FILE.png, and\n"
    "                 the other format beside it (from both event logs, also when\n"
    "                 the run overran)\n"
    "  --from S, --to S  the ladder's window, seconds from the start\n"
    "  --pcap FILE    capture the run's datagrams into FILE (pcap), inside its\n"
    "                 network namespace, for tshark, Wireshark and ixolab ladder\n"
    "  --qlog FILE    write the event log of both sides (JSON-SEQ, qlog style):\n"
    "                 every event in time order, both traces and the figures\n"
    "  --html FILE    write the run as one interactive page (see ixolab view);\n"
    "                 both also for a run that overran, with what it did until then\n"
    "  --keep DIR     keep the run's files (traces, reports, event logs) in DIR;\n"
    "                 without it they go in a new $TMPDIR/ixolab-run-* (TMPDIR:\n"
    "                 /tmp by default), removed after a run that finished and kept\n"
    "                 every rule. A DIR that holds files is refused without --force\n"
    "  --force        DIR may hold files: the run's own are replaced, others stay\n"
    "  --deadline S   stop the run after S seconds (default: from its size)\n"
    "\n"
    "Channel options (each side's layer impairs what it sends; see docs/scenarios.md):\n"
    "%s"
    "\n"
    "A run keeps every rule when every message was sent and the connection closed\n"
    "at both ends, and what the server delivered is what the client sent, in order,\n"
    "none twice, less what the level allows to be lost (docs/lab.md lists the rules).\n"
    "Exit status: 0 when the run finished and kept every rule, 1 when not (or when\n"
    "--ladder, --pcap, --qlog or --html could not be written), 2 on bad usage, 130\n"
    "when interrupted.\n";

// Reads to the end of the stream before writing, so the whole input is held in memory. An empty
// stream is written as an empty file.
bool copy_stream_to(std::istream& in, const std::string& path) {
    std::ostringstream all;
    all << in.rdbuf();
    return write_whole(path, all.str());
}

// stdio and iostream both write to standard output here, so each is flushed before the other takes
// over; otherwise the heading or the end mark could land in the wrong place.
void print_file(const std::string& heading, const std::string& path) {
    std::printf("==== %s (%s)\n", heading.c_str(), path.c_str());
    std::fflush(stdout);
    std::ifstream in(path, std::ios::binary);
    std::cout << in.rdbuf();
    std::cout.flush();
    std::printf("==== end of %s\n", heading.c_str());
}

// How many messages the client will make of FILE: fgets into 1000 bytes, as it cuts them.
int lines_of(const std::string& path) {
    // fgets takes at most 999 characters at a time, so a line of 1500 counts as two messages, and
    // a last line without a newline still counts. A file that cannot be opened counts as 0. The
    // buffer size has to follow the client's, or the count and the deadline built on it go wrong.
    int lines = 0;
    FILE* f = std::fopen(path.c_str(), "r");
    char chaine[1000];
    while (f != nullptr && std::fgets(chaine, sizeof chaine, f) != nullptr) lines++;
    if (f != nullptr) std::fclose(f);
    return lines;
}

// What parse_run and prepare_run fill for run_main. An empty string or a negative from_s or to_s
// means the option was not given, and a deadline of 0 makes prepare_run work one out. After
// prepare_run, s.dir names the run's folder, and s.input is either empty or the path of a file, no
// longer "-".
struct run_options {
    exchange_setup s;
    std::string ladder, keep, qlog, html;
    double from_s = -1, to_s = -1;
    int deadline = 0;
    bool force = false;  // the run's own files in --keep DIR go first
};

// The options, each value and path checked; -1 to go on, else the exit status.
int parse_run(int argc, char** argv, run_options* o) {
    // The run's folder is made, and with --force cleared, in prepare_run, after every check here
    // has passed.
    cli_args a;
    std::vector<std::string> options = {"--level", "--loss", "--timeout", "--count",    "--seed",
                                        "--input", "--ladder", "--from",  "--to",       "--keep",
                                        "--deadline", "--pcap", "--qlog", "--html", "--rto-floor", "--rto-ceiling",
                                        "--window", "--mode", "--seq-bits"};
    for (const std::string& name : channel_option_names()) options.push_back(name);
    if (!parse_cli("run", argc, argv, options, {"--trace", "--force", "--unsafe-window"}, &a)) return usage_error(a);
    if (a.has("--help")) {
        std::printf(run_usage, channel_options_usage);
        return 0;
    }
    exchange_setup& s = o->s;
    long long seed = 1;
    // The first bad value ends the chain, and usage_error takes the reason from a. An option left
    // out keeps the value exchange_setup started with; for the window, the sequence bits and the
    // RTO limits a negative value means not given.
    if (!a.get_int("--level", 1, 7, &s.level) || !a.get_int("--window", 1, 1024, &s.window) ||
        !a.get_int("--seq-bits", 1, 32, &s.seq_bits) || !a.get_text("--mode", &s.mode) || !a.get_int("--loss", 0, 100, &s.loss) ||
        !a.get_int("--timeout", 1, 10000000, &s.timeout) || !a.get_int("--count", 0, 999999, &s.count) ||
        !a.get_int("--seed", 0LL, 4294967295LL, &seed) || !a.get_text("--input", &s.input) ||
        !a.get_text("--ladder", &o->ladder) || !a.get_double("--from", 0, 1e9, &o->from_s) ||
        !a.get_double("--to", 0, 1e9, &o->to_s) || !a.get_text("--keep", &o->keep) ||
        !a.get_int("--deadline", 1, 86400, &o->deadline) || !a.get_text("--pcap", &s.pcap) ||
        !a.get_text("--qlog", &o->qlog) || !a.get_text("--html", &o->html) ||
        !a.get_int("--rto-floor", 1, 10000000, &s.rto_floor) || !a.get_int("--rto-ceiling", 1, 10000000, &s.rto_ceiling))
        return usage_error(a);
    if ((a.has("--rto-floor") || a.has("--rto-ceiling")) && s.level < 6)
        return usage_error("run", "--rto-floor and --rto-ceiling set level 6's timer (and level 7's); give --level 6 or 7");
    // An empty mode is left empty and read as sr further on, both in the window rule's message and
    // in print_window_beside.
    if (!s.mode.empty() && s.mode != "gbn" && s.mode != "sr")
        return usage_error("run", "bad value for --mode: \"" + s.mode + "\" (gbn or sr)");
    s.unsafe_window = a.has("--unsafe-window");
    if ((s.window >= 0 || !s.mode.empty() || s.seq_bits >= 0 || s.unsafe_window) && s.level != 7)
        return usage_error("run", "--window, --mode, --seq-bits and --unsafe-window set level 7's window; give --level 7");
    // The rule is checked on the values that will apply, so 8 messages and 32 bits stand in for
    // what was not given. At --seq-bits 3 the default window fails in both modes, as gbn allows
    // 2^3 - 1 = 7 and sr 2^2 = 4; at 4 bits it passes in both, with limits of 15 and 8.
    if (s.level == 7 && !s.unsafe_window) {
        long long w = s.window >= 0 ? s.window : 8;
        int k = s.seq_bits >= 0 ? s.seq_bits : 32;
        const std::string rule = window_rule_broken(w, s.mode, k);
        if (!rule.empty())
            return usage_error("run", "--window " + std::to_string(w) + " breaks the rule of --mode " +
                                          (s.mode == "gbn" ? "gbn" : "sr") + " at --seq-bits " + std::to_string(k) +
                                          " (" + rule + "); --unsafe-window lets it through");
    }
    // Has to come before the next test, which compares the floor with this default: --timeout 2000
    // gives a ceiling of 4000, so --rto-floor 5000 is refused.
    if (s.level >= 6 && !a.has("--rto-ceiling")) s.rto_ceiling = 2 * s.timeout;
    if (s.level >= 6 && s.rto_floor > (s.rto_ceiling > 0 ? s.rto_ceiling : 1000000))
        return usage_error("run", "--rto-floor must not be above --rto-ceiling");
    // The range above lets 100 through so that this message can say why it is refused.
    if (s.loss == 100)
        return usage_error("run", "--loss 100: at 100 % loss nothing arrives and the run could never end (0..99)");
    if ((a.has("--from") || a.has("--to")) && o->ladder.empty())
        return usage_error("run", "--from and --to choose the window of --ladder; give --ladder FILE");
    // With one of the two left negative there is no pair to compare. Equal times are refused as
    // well, since the window between them would be empty.
    if (o->from_s >= 0 && o->to_s >= 0 && o->to_s <= o->from_s)
        return usage_error("run", "--to must be after --from");
    // The number of messages comes from the file when there is one, so a --count beside it would
    // have nothing to set.
    if (a.has("--input") && a.has("--count")) return usage_error("run", "--input and --count exclude each other");
    std::string why;
    if (!channel_from_options(a.values, &s.channel, &why)) return usage_error("run", why);
    if (!s.input.empty() && !check_input_file("--input", s.input, true, &why)) return usage_error("run", why);
    // Called here without a place for the result, as a check of the name alone.
    if (!o->ladder.empty() && !ladder_files_of(o->ladder, nullptr, &why, o->keep)) return usage_error("run", why);
    // Each path travels with the name of its option, so the message can say which of the three was
    // refused.
    for (const auto& [option, path] : {std::pair{"--pcap", &s.pcap}, std::pair{"--qlog", &o->qlog},
                                       std::pair{"--html", &o->html}})
        if (!path->empty() && !check_output_file(option, *path, &why, o->keep)) return usage_error("run", why);
    if (!o->keep.empty() && !check_output_dir("--keep", o->keep, &why)) return usage_error("run", why);
    ladder_files lf;
    // The name has passed its check already; this call is for the two paths it stands for, which
    // the next test needs.
    if (!o->ladder.empty()) ladder_files_of(o->ladder, &lf, nullptr);
    // One --ladder yields two files, so --qlog out.svg beside --ladder out.png is a clash that the
    // names as typed do not show. Options left out go in as empty strings.
    if (!check_distinct({{"--input", s.input}, {"--pcap", s.pcap}, {"--qlog", o->qlog}, {"--html", o->html},
                         {"--ladder", lf.svg}, {"--ladder", lf.png}},
                        &why))
        return usage_error("run", why);
    o->force = a.has("--force");
    if (o->force && o->keep.empty()) return usage_error("run", "--force replaces the files of --keep DIR; give --keep DIR");
    // An occupied folder is refused now, before time is spent on an exchange. --force waives this
    // test; the removal itself is left to prepare_run.
    if (!o->keep.empty() && !o->force && !entries_of(o->keep).empty())
        return usage_error("run", "--keep " + printable(o->keep) + " holds files: --force replaces the run's own in it");
    // The range checked above is that of a 32-bit unsigned number, so the seed is kept whole.
    s.seed = static_cast<unsigned>(seed);
    s.trace = a.has("--trace");
    // Event logs are turned on for every run, whatever was asked: the ladder is drawn from them
    // once the exchange is over, even if it overran.
    s.events = true;
    s.bin_dir = exchange_programs_dir();
    return -1;
}

// The run's folder (--keep DIR, or a new one in /tmp) and its input; -1 to go on.
int prepare_run(run_options* o) {
    exchange_setup& s = o->s;
    if (o->keep.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset. mkdtemp replaces the six X in place, so it needs the
        // string's own writable buffer, and tmpl holds the real name once it has returned.
        std::string tmpl = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/ixolab-run-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) {
            std::fprintf(stderr, "ixolab run: cannot make a folder %s: %s\n", printable(tmpl).c_str(), std::strerror(errno));
            return 1;
        }
        s.dir = tmpl;
    } else {
        // Comes before mkdir because it may take the folder itself away. Without --force nothing
        // is removed, and parse_run has already refused a folder with files in it.
        if (o->force) remove_run_dir(o->keep);  // its folder too, when nothing else was in it
        // EEXIST is no failure: the folder may have been there before, empty or with files that
        // are not the run's.
        if (mkdir(o->keep.c_str(), 0755) != 0 && errno != EEXIST)
            return usage_error("run", "cannot create --keep " + printable(o->keep) + ": " + std::strerror(errno));
        s.dir = o->keep;
    }
    // Standard input can be read once, but the messages are counted here, counted again in
    // run_main and read by the client. The copy goes into the run's folder, so s.dir has to be set
    // first; from then on s.input is treated like a file named on the command line.
    if (s.input == "-") {
        s.input = files_of(s.dir).input_copy;
        if (!copy_stream_to(std::cin, s.input)) {
            std::fprintf(stderr, "ixolab run: cannot write %s\n", printable(s.input).c_str());
            return 1;
        }
    }
    // Without --deadline the limit is worked out from the number of messages, so the input has to
    // be on disk and countable by now.
    const int count = s.input.empty() ? s.count : lines_of(s.input);
    s.deadline_s = o->deadline > 0 ? o->deadline : setup_deadline_s(s, count, 3600);
    return -1;
}

// The ladder from both event logs; false when it could not be drawn.
bool draw_run_ladder(const run_options& o, const exchange_result& r) {
    // The final statistics are passed when the run finished; a run that overran hands over null
    // instead, and is drawn without them. The folder must still be there, since both event logs
    // are read from it.
    const exchange_files f = files_of(o.s.dir);
    std::string err;
    ladder_drawn n;
    if (!draw_ladder_of_run(f.client_events, f.server_events, r.client, r.finished ? &r.stats : nullptr, o.ladder,
                            o.from_s, o.to_s, &err, &n)) {
        std::fprintf(stderr, "ixolab run: no ladder: %s\n", err.c_str());
        return false;
    }
    std::printf("ladder: %s (%s)\n", ladder_files_text(o.ladder).c_str(), ladder_drawn_text(n).c_str());
    return true;
}

// What became of --pcap; false when there is no capture.
bool report_capture(const exchange_setup& s, const exchange_result& r) {
    // With no capture and no reason recorded for that, the run ended before one could be made, and
    // this is what gets reported. The false return turns run_main's exit status to 1.
    if (!r.captured) {
        std::fprintf(stderr, "ixolab run: no capture: %s\n",
                     r.capture_problem.empty() ? "the run ended before it" : r.capture_problem.c_str());
        return false;
    }
    // The datagrams are counted among the frames, which this unsigned subtraction relies on: 12
    // frames with 10 datagrams leave 2 others.
    const size_t others = r.capture_frames - r.capture_datagrams;
    // Mostly the ICMP errors of datagrams sent to a side that had ended.
    const std::string rest = others == 0   ? ""
                             : others == 1 ? ", and 1 other frame"
                                           : ", and " + std::to_string(others) + " other frames";
    std::printf("capture: %s (%zu datagrams%s)\n", s.pcap.c_str(), r.capture_datagrams, rest.c_str());
    // A short capture is reported but still counts as one: the function returns true and the exit
    // status is not touched.
    if (r.capture_datagrams < r.capture_expected)
        std::fprintf(stderr, "ixolab run: the capture holds %zu of the %zu datagrams sent\n", r.capture_datagrams,
                     r.capture_expected);
    return true;
}

// Level 7: the utilisation measured over the data phase, beside the window
// rules simulated and the textbook's bound, each said for what it is.
void print_window_beside(const exchange_setup& s, int count, const exchange_result& r) {
    // Repeats the run's settings for the simulation, then hands both sides to window_beside_run.
    // The number of simulated runs is 2000000 divided by the count, held within 20..200: 100
    // messages get 200 runs, 20000 get 100, and 500000 get 20 instead of 4. The seed is the lab's
    // fixed one, not the run's, so the simulated figures do not change with --seed.
    model_channel mc;
    std::string why;
    // why stays empty when the conversion worked and the second test failed, which is how the
    // message picks its reason. A channel without a model is no error: the measured table stands
    // and the exit status is unchanged.
    if (!model_channel_of(s.channel, s.loss, &mc, &why) || !window_channel_is_followed(mc)) {
        std::printf("(level 7's model: none for this channel: %s)\n",
                    why.empty() ? "it follows loss, delay, rate and queue only" : why.c_str());
        return;
    }
    // These fallbacks have to agree with what the run itself used: a window of 8 as in parse_run,
    // the floor of 1000 us and a ceiling of twice the timeout as the usage text gives them.
    // Otherwise measurement and simulation would be compared under different rules.
    window_settings w;
    w.window = s.window >= 0 ? s.window : 8;
    w.mode = s.mode == "gbn" ? WINDOW_GO_BACK_N : WINDOW_SELECTIVE_REPEAT;
    w.first_rto_us = s.timeout;
    w.rto_floor_us = s.rto_floor >= 0 ? s.rto_floor : 1000;
    w.rto_ceiling_us = s.rto_ceiling >= 0 ? s.rto_ceiling : 2.0 * s.timeout;
    // Fewer runs for a long exchange: the simulation stays within seconds.
    const int runs = std::max(20, std::min(lab_simulated_runs, 2000000 / std::max(count, 1)));
    window_prediction p;
    // A count of 0 stops before the simulation starts, and the message tests the count again to
    // tell that case from a run without end.
    if (count < 1 || !lab_window_predict(mc, w, count, runs, lab_simulation_seed, &p)) {
        std::printf("(level 7's simulation: no figures: %s)\n",
                    count < 1 ? "no message" : "a simulated run never ended (an RTO below the round trip)");
        return;
    }
    // The measurement goes in as a count and a time in microseconds; window_beside_run turns them
    // into a utilisation with the same t_us the prediction uses.
    std::fputs(window_beside_run(p, r.stats.delivered, r.data_span_us).c_str(), stdout);
}

}  // namespace

// Runs the stages in order and carries one exit status through the later ones. It starts at 0; a
// run that did not finish, a broken rule, or a ladder, capture, event log or page that failed sets
// it to 1 without stopping the rest. The same status decides at the end whether the files are
// removed.
int run_main(int argc, char** argv) {
    run_options o;
    // Zero or more is an exit status, the 0 of --help included, and -1 means go on. prepare_run
    // follows the same convention and comes second, because it creates a folder that a refused
    // option should not leave behind.
    if (int status = parse_run(argc, argv, &o); status >= 0) return status;
    if (int status = prepare_run(&o); status >= 0) return status;
    exchange_setup& s = o.s;
    // Counted after prepare_run, when "-" has been replaced by the copy on disk; before it there
    // would be no file to count.
    const int count = s.input.empty() ? s.count : lines_of(s.input);

    // Both are in place before the exchange starts, so an interrupt during it can be answered by
    // the test of lab_interrupted below, which says where the files are.
    catch_interrupts();
    block_child_signal();
    std::string why;
    // Without a namespace of its own the run uses fixed UDP ports of the host, so the user is told
    // which ones and why.
    bool netns = own_netns_available(&why);
    if (!netns)
        std::fprintf(stderr, "ixolab run: in the host's network namespace, on its UDP ports 13487/13488 (%s)\n",
                     why.c_str());
    const std::string channel_text = describe_channel(s.channel);
    // Progress and problems go to standard error and the results to standard output, so the
    // results can be redirected without them.
    std::fprintf(stderr, "ixolab run: level %d, loss %d %%, timeout %d us, %d messages, seed %u%s%s...\n", s.level,
                 s.loss, s.timeout, count, s.seed, channel_text.empty() ? "" : ", channel ", channel_text.c_str());
    const exchange_result r = run_exchange(s, netns);
    const exchange_files f = files_of(s.dir);

    // Comes before the tests of how the run ended, so an interrupted or unfinished run shows its
    // traces too.
    if (s.trace) {
        print_file("server trace", f.server_trace);
        print_file("client trace", f.client_trace);
    }
    // Leaves at once: there is no table, ladder or capture report, and the folder is kept even
    // when it is a temporary one.
    if (lab_interrupted) {
        std::fprintf(stderr, "ixolab run: interrupted; files in %s\n", printable(s.dir).c_str());
        return 130;
    }
    int status = 0;
    if (!r.finished) {
        std::fprintf(stderr, "ixolab run: the run did not finish: %s\n", r.problem.c_str());
        status = 1;
    } else {
        std::printf("level %d, loss %d %%, timeout %d us, %d messages, seed %u (client %u, server %u)%s\n", s.level,
                    s.loss, s.timeout, count, s.seed, side_seed(s.seed, 0), side_seed(s.seed, 1),
                    netns ? "" : ", host namespace");
        if (!channel_text.empty()) std::printf("channel: %s\n", channel_text.c_str());
        // run_figures returns the rows and puts its remarks in notes. The two loops split these by
        // prefix: warnings stand above the table and the rest below it, each group in its own
        // order. rfind from position 0 is a test of how the line begins.
        std::vector<std::string> notes;
        const std::vector<table_row> rows = run_figures(s, count, r, &notes);
        for (const std::string& line : notes)
            if (line.rfind("warning: ", 0) == 0) std::printf("%s\n", line.c_str());
        print_table(rows);
        for (const std::string& line : notes)
            if (line.rfind("warning: ", 0) != 0) std::printf("%s\n", line.c_str());
        if (s.level == 7) print_window_beside(s, count, r);
        // A broken rule leaves the table printed and changes the status alone, which in turn keeps
        // a temporary folder from being removed.
        if (!r.violations.empty()) status = 1;
        // Stands inside this branch because the views take the table's rows and notes. A run that
        // overran has neither and is handled further down.
        if (!o.qlog.empty() || !o.html.empty()) {
            std::string err;
            if (!write_run_views(s, count, r, rows, notes, o.qlog, o.html, &err)) {
                std::fprintf(stderr, "ixolab run: %s\n", err.c_str());
                status = 1;
            } else {
                if (!o.qlog.empty()) std::printf("event log: %s\n", o.qlog.c_str());
                if (!o.html.empty()) std::printf("page: %s\n", o.html.c_str());
            }
        }
    }
    // The event logs are written at the programs' deadline too: an overrun can be drawn.
    if (!o.ladder.empty() && (r.finished || r.overran) && !draw_run_ladder(o, r)) status = 1;
    // The status is already 1 on this path, so a failure here is just reported. The views get no
    // rows, and the problem as their single note. A run that failed without overrunning gets no
    // views.
    if (!r.finished && r.overran && (!o.qlog.empty() || !o.html.empty())) {
        std::string err;
        if (!write_run_views(s, count, r, {}, {"the run did not finish: " + r.problem}, o.qlog, o.html, &err))
            std::fprintf(stderr, "ixolab run: no event log or page: %s\n", err.c_str());
        else
            std::fprintf(stderr, "ixolab run: what the run did until then: %s\n",
                         (o.html.empty() ? o.qlog : o.html).c_str());
    }
    // Asked for finished and unfinished runs alike, since a capture may exist in both cases.
    if (!s.pcap.empty() && !report_capture(s, r)) status = 1;
    // Has to come after the ladder and the views, which are made from the run's files. Removal
    // needs a temporary folder and a status of 0, so a ladder that could not be drawn leaves
    // behind the event logs it was to be drawn from.
    if (o.keep.empty() && status == 0) {
        remove_run_dir(s.dir);
        std::printf("(the run's files are removed: --keep DIR keeps them)\n");
    } else if (r.finished && status == 0) {
        std::printf("traces: %s (server), %s (client)\n", f.server_trace.c_str(), f.client_trace.c_str());
        std::printf("reports: %s, %s; event logs: %s, %s\n", f.server_report.c_str(), f.client_report.c_str(),
                    f.server_events.c_str(), f.client_events.c_str());
    } else {
        // Reached with a status of 1, for a temporary folder as well as for --keep DIR. The files
        // are what is left to find the cause in, so their place is printed.
        std::fprintf(stderr, "ixolab run: files in %s\n", printable(s.dir).c_str());
    }
    return status;
}
