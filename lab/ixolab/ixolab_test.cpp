// ixolab as a user runs it: bad usage, one run and its table, one's own lines
// through --input, a small sweep with its files, an overrun and an interrupt.
// Every exchange runs in a network namespace of its own (the tests skip where
// there is none), so none of them takes the UDP ports of the host.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "arrivals.h"
#include "capture.h"
#include "events.h"
#include "exchange_report.h"
#include "model.h"
#include "window.h"
#include "netns.h"
#include "program.h"
#include "scratch_dir.h"

namespace {

using std::chrono::seconds;

// Takes the file as raw bytes, with no newline translation, so PNG signatures and NUL-separated
// /proc files compare exactly. A file that cannot be opened gives an empty string, the same as an
// empty file: a test that must tell the two apart calls exists() as well.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Follows symbolic links, so a link to nothing counts as absent. A failure of stat for another
// reason, such as a folder on the way that may not be searched, gives false too.
bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// The tests use distinct names here, so no two of them work in one folder. The result is treated
// as a path relative to the working directory: tests that need an absolute path put getcwd() in
// front of it.
std::string fresh(const std::string& name) { return scratch_dir("ixolab-" + name); }

// A macro and not a function because GTEST_SKIP returns from the function it stands in: inside a
// helper it would leave the helper while the test went on. For the same reason it belongs directly
// in a test's body, before the first exchange starts.
#define NEED_NETNS()                                                                                      \
    if (!own_netns_possible()) GTEST_SKIP() << "no network namespace of its own here (needs root or user " \
                                               "namespaces): ixolab would take the host's UDP ports"

// What one call of ixolab() brings back. The code stays -1 when the program overran the caller's
// limit; a process exits with 0 to 255, so -1 matches no status that a test expects.
struct tool_run {
    int code = -1;
    std::string output;
};

// Runs the tool to its end with input on its standard input. Nothing is asserted in here: a
// time-out comes back as code -1 with a note at the end of the output, so the caller's own check
// fails and prints what the tool had said until then. Give a longer limit to commands that make
// several runs.
tool_run ixolab(const std::vector<std::string>& args, const std::string& input = "", seconds limit = seconds(120)) {
    std::vector<std::string> argv = {IXOLAB};
    argv.insert(argv.end(), args.begin(), args.end());
    program p(argv, input);
    tool_run r;
    if (!p.wait_exit(limit)) {
        r.output = p.output() + "\n[test: ixolab did not end in time]";
        return r;
    }
    r.code = p.exit_code();
    r.output = p.output();
    // A death by signal is written into the output, because the tests print that text when a check
    // fails and the exit code would not say which signal it was.
    if (p.term_signal() != 0) r.output += "\n[test: ixolab ended by signal " + std::to_string(p.term_signal()) + "]";
    return r;
}

// ---- bad usage: exit 2, a message that names the fault, no file written ----

struct usage_case {
    // Serves as the googletest parameter name and as part of the scratch folder's name, so it must
    // be unique in the table and hold letters, digits and underscores only.
    const char* name;
    // "@" stands for the test's output path, "DIR" for its folder, "SCN" for a
    // good scenario file in it
    std::vector<std::string> args;
    // A piece of the expected message, looked up anywhere in the output. It has to be specific
    // enough to tell this fault from another one that also exits with 2.
    const char* message;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// usage_case. Without it a failing case would be shown as a dump of the struct's bytes.
void PrintTo(const usage_case& c, std::ostream* os) { *os << c.name; }

// Some rows sit just past a computed limit. With 3 sequence bits selective repeat allows W <=
// 2^(3-1) = 4, so the grid 4:7:1 first breaks the rule at 5, the window its message names; with 2
// bits the limit is 2 and window 3 is refused. Bursts that lose 60 % on average need a mean length
// of at least 0.6 / 0.4 = 1.5 datagrams, so a grid that begins at length 1 fails.
const usage_case usage_cases[] = {
    {"no_command", {}, "usage: ixolab COMMAND"},
    {"unknown_command", {"frob"}, "unknown command \"frob\""},
    {"run_level_8", {"run", "--keep", "@", "--level", "8"}, "bad value for --level: \"8\""},
    {"run_window_below_level_7", {"run", "--keep", "@", "--level", "6", "--window", "4"},
     "set level 7's window; give --level 7"},
    {"run_window_1025", {"run", "--keep", "@", "--level", "7", "--window", "1025"}, "bad value for --window"},
    {"run_mode_unknown", {"run", "--keep", "@", "--level", "7", "--mode", "tcp"}, "bad value for --mode: \"tcp\""},
    {"run_window_breaks_its_rule", {"run", "--keep", "@", "--level", "7", "--mode", "sr", "--seq-bits", "2", "--window", "3"},
     "--window 3 breaks the rule of --mode sr at --seq-bits 2"},
    {"run_rto_below_level_6", {"run", "--keep", "@", "--level", "5", "--rto-floor", "500"},
     "--rto-floor and --rto-ceiling set level 6's timer"},
    {"run_rto_floor_above_ceiling", {"run", "--keep", "@", "--level", "6", "--rto-floor", "9000", "--rto-ceiling", "4000"},
     "--rto-floor must not be above --rto-ceiling"},
    {"run_loss_101", {"run", "--keep", "@", "--loss", "101"}, "bad value for --loss"},
    {"run_loss_percent_sign", {"run", "--keep", "@", "--loss", "20%"}, "bad value for --loss: \"20%\""},
    {"run_timeout_0", {"run", "--keep", "@", "--timeout", "0"}, "bad value for --timeout"},
    {"run_count_negative", {"run", "--keep", "@", "--count", "-1"}, "bad value for --count"},
    {"run_seed_text", {"run", "--keep", "@", "--seed", "one"}, "bad value for --seed"},
    {"run_unknown_option", {"run", "--keep", "@", "--speed", "3"}, "unknown option --speed"},
    {"run_missing_value", {"run", "--keep", "@", "--level"}, "missing value after --level"},
    {"run_stray_word", {"run", "--keep", "@", "fast"}, "unexpected argument \"fast\""},
    {"run_from_without_ladder", {"run", "--keep", "@", "--from", "1"}, "give --ladder FILE"},
    {"run_input_missing", {"run", "--keep", "@", "--input", "/no/such/file"}, "cannot read --input /no/such/file"},
    {"run_input_and_count", {"run", "--keep", "@", "--input", "/dev/null", "--count", "3"}, "exclude each other"},
    {"run_twice", {"run", "--keep", "@", "--loss", "1", "--loss", "2"}, "--loss given twice"},
    {"run_loss_100", {"run", "--keep", "@", "--loss", "100"}, "at 100 % loss nothing arrives"},
    {"run_force_without_keep", {"run", "--force"}, "give --keep DIR"},
    {"run_input_folder", {"run", "--keep", "@", "--input", "/"}, "cannot read --input /: a folder, not a file"},
    {"run_keep_a_file", {"run", "--keep", "/etc/passwd"}, "--keep /etc/passwd: not a folder"},
    {"run_ladder_no_folder", {"run", "--keep", "@", "--ladder", "/proc/nope/x.svg"}, "no folder /proc/nope"},
    {"run_ladder_jpg", {"run", "--keep", "@", "--ladder", "/tmp/x.jpg"}, "drawn as .svg or .png"},
    {"run_pcap_no_folder", {"run", "--keep", "@", "--pcap", "/proc/nope/x.pcap"}, "cannot write --pcap /proc/nope"},
    {"sweep_no_out", {"sweep", "--count", "10"}, "--out DIR is required"},
    {"sweep_out_a_file", {"sweep", "--out", "/etc/passwd"}, "--out /etc/passwd: not a folder"},
    {"sweep_out_no_folder", {"sweep", "--out", "/proc/nope/out"}, "no folder /proc/nope"},
    {"sweep_loss_to_100", {"sweep", "--out", "@", "--loss", "90:100:10"}, "reaches 100 %"},
    {"sweep_force_and_resume", {"sweep", "--out", "@", "--force", "--resume"}, "exclude each other"},
    {"sweep_resume_with_grid", {"sweep", "--out", "@", "--resume", "--seeds", "2"}, "--resume takes the grid"},
    {"sweep_resume_nothing", {"sweep", "--out", "@", "--resume"}, "holds no sweep to resume"},
    {"sweep_vary_unknown", {"sweep", "--out", "@", "--vary", "speed=1:2:1"}, "bad value for --vary: \"speed=1:2:1\""},
    {"sweep_vary_backwards", {"sweep", "--out", "@", "--vary", "delay=4000:0:1000"}, "FROM <= TO and STEP > 0"},
    {"sweep_vary_step_0", {"sweep", "--out", "@", "--vary", "client-reorder=0:10:0"}, "FROM <= TO and STEP > 0"},
    {"sweep_vary_half_us", {"sweep", "--out", "@", "--vary", "jitter=0.5:2:1"}, "whole numbers 0..600000000"},
    {"sweep_vary_percent_101", {"sweep", "--out", "@", "--vary", "server-loss=0:101:1"}, "numbers 0..100"},
    {"sweep_vary_and_loss_grid", {"sweep", "--out", "@", "--vary", "delay=0:1000:500", "--loss", "0:20:10"},
     "give --loss one value"},
    {"sweep_vary_short_bursts", {"sweep", "--out", "@", "--vary", "burst-length=1:4:1", "--loss", "60"},
     "bursts of mean length 1 cannot lose 60 % on average (at least 1.5 datagrams)"},
    {"sweep_level_9", {"sweep", "--out", "@", "--levels", "2,9"}, "bad value for --levels"},
    {"sweep_vary_window_no_7", {"sweep", "--out", "@", "--levels", "6", "--vary", "window=1:8:1"},
     "--vary window varies level 7's window, and --levels 6 has no level 7"},
    {"sweep_mode_no_7", {"sweep", "--out", "@", "--levels", "5,6", "--mode", "gbn,sr"},
     "--mode sets level 7's window, and --levels 5,6 has no level 7"},
    {"sweep_mode_unknown", {"sweep", "--out", "@", "--levels", "7", "--mode", "gbn,xx"}, "bad value for --mode"},
    {"sweep_vary_client_window", {"sweep", "--out", "@", "--levels", "7", "--vary", "client-window=1:2:1"},
     "bad value for --vary"},
    {"sweep_window_and_vary_window", {"sweep", "--out", "@", "--levels", "7", "--window", "4", "--vary",
                                      "window=1:2:1"},
     "--window and --vary window exclude each other"},
    {"sweep_window_breaks_sr_rule", {"sweep", "--out", "@", "--levels", "7", "--seq-bits", "3", "--mode", "gbn,sr",
                                     "--vary", "window=4:7:1"},
     "window 5 breaks the rule of --mode sr with --seq-bits 3 (W <= 2^(k-1) = 4)"},
    {"sweep_levels_empty_item", {"sweep", "--out", "@", "--levels", "2,"}, "bad value for --levels"},
    {"sweep_loss_two_parts", {"sweep", "--out", "@", "--loss", "0:60"}, "bad value for --loss"},
    {"sweep_loss_backwards", {"sweep", "--out", "@", "--loss", "60:0:5"}, "bad value for --loss"},
    {"sweep_loss_step_0", {"sweep", "--out", "@", "--loss", "0:60:0"}, "bad value for --loss"},
    {"sweep_seeds_0", {"sweep", "--out", "@", "--seeds", "0"}, "bad value for --seeds"},
    {"sweep_jobs_0", {"sweep", "--out", "@", "--jobs", "0"}, "bad value for --jobs"},
    {"run_qlog_no_folder", {"run", "--keep", "@", "--qlog", "/no/such/dir/x.qlog"}, "cannot write --qlog"},
    {"run_html_a_folder", {"run", "--keep", "@", "--html", "/tmp"}, "cannot write --html /tmp"},
    {"sweep_html_no_folder", {"sweep", "--out", "@", "--html", "/no/such/dir/i.html"}, "cannot write --html"},
    {"model_level_1", {"model", "--level", "1", "--loss", "20"}, "bad value for --level"},
    {"model_no_level", {"model", "--loss", "20"}, "--level and --loss are required"},
    {"model_loss_150", {"model", "--level", "4", "--loss", "150"}, "bad value for --loss"},
    {"model_one_side_loss", {"model", "--level", "4", "--client-loss", "10"},
     "--loss may be left out when each side has its own loss or a burst"},
    {"model_loss_100", {"model", "--level", "4", "--loss", "100"}, "at 100 % loss a message never ends"},
    {"conform_no_candidate", {"conform", "--out", "@"}, "give --server CMD, --client CMD, --submission DIR or --candidates DIR"},
    {"conform_missing_program", {"conform", "--out", "@", "--server", "/no/such/server"},
     "--server: no program /no/such/server"},
    {"conform_open_quote", {"conform", "--out", "@", "--client", "sh -c 'true"}, "--client: an open single quote"},
    {"conform_unknown_case", {"conform", "--out", "@", "--server", "/bin/true", "--cases", "server-lines,nope"},
     "no case nope"},
    {"conform_case_of_the_other_side", {"conform", "--out", "@", "--server", "/bin/true", "--cases", "client-lines"},
     "no case tests the side given"},
    {"conform_no_class", {"conform", "--out", "@", "--candidates", "/no/such/class"},
     "--candidates /no/such/class: no such folder"},
    {"conform_class_and_server", {"conform", "--out", "@", "--candidates", "/tmp", "--server", "/bin/true"},
     "--candidates excludes --server and --client"},
    {"conform_jobs_0", {"conform", "--out", "@", "--server", "/bin/true", "--jobs", "0"}, "bad value for --jobs"},
    {"conform_timeout_10", {"conform", "--out", "@", "--server", "/bin/true", "--timeout-us", "10"},
     "bad value for --timeout-us"},
    {"conform_unwritable_matrix", {"conform", "--out", "@", "--server", "/bin/true", "--junit", "/no/such/dir/j.xml"},
     "cannot write --junit /no/such/dir/j.xml"},
    {"conform_plan_without_out", {"conform", "--server", "/bin/true", "--plan", "@"}, "--plan needs --out DIR"},
    {"conform_collect_nothing", {"conform", "--collect", "/no/such/results"}, "--collect /no/such/results: no such folder"},
    {"conform_cpu_0", {"conform", "--out", "@", "--server", "/bin/true", "--cpu-s", "0"}, "bad value for --cpu-s"},
    {"conform_no_sandbox_in_container", {"conform", "--out", "@", "--server", "/bin/true", "--no-sandbox", "--in-container"},
     "--no-sandbox and --in-container exclude each other"},
    {"run_delay_negative", {"run", "--keep", "@", "--delay", "-5"}, "bad value for --delay: bad time in µs \"-5\""},
    {"run_client_burst_short", {"run", "--keep", "@", "--client-burst", "1:2"}, "bad value for --client-burst"},
    {"sweep_server_reorder_101", {"sweep", "--out", "@", "--server-reorder", "101"}, "bad value for --server-reorder"},
    {"scenario_no_file", {"scenario", "--junit", "@"}, "no scenario file given"},
    {"scenario_unknown_option", {"scenario", "--junit", "@", "--fast", "x.scn"}, "unknown option --fast"},
    {"scenario_ladder_of_two", {"scenario", "--ladder", "@", "a.scn", "b.scn"}, "--ladder draws one scenario"},
    {"scenario_missing_file", {"scenario", "--junit", "@", "/no/such.scn"},
     "cannot read the scenario /no/such.scn: No such file or directory"},
    {"scenario_a_folder", {"scenario", "--junit", "@", "/tmp"}, "cannot read the scenario /tmp: a folder, not a file"},
    {"scenario_not_a_regular_file", {"scenario", "--junit", "@", "/dev/null"}, "/dev/null: not a regular file"},
    {"scenario_ladder_jpg", {"scenario", "--junit", "@", "--ladder", "/tmp/x.jpg", "SCN"}, "drawn as .svg or .png"},
    {"scenario_keep_holds_files", {"scenario", "--junit", "@", "--keep", "DIR", "SCN"},
     "holds files: --force replaces each run's own in it"},
    {"scenario_force_without_keep", {"scenario", "--junit", "@", "--force", "SCN"}, "give --keep DIR"},
    {"scenario_qlog_of_two", {"scenario", "--qlog", "@", "SCN", "SCN"}, "--qlog and --html write one scenario's"},
    {"scenario_html_of_two", {"scenario", "--html", "@", "SCN", "SCN"}, "--qlog and --html write one scenario's"},
    {"scenario_qlog_no_folder", {"scenario", "--junit", "@", "--qlog", "/no/such/dir/x.qlog", "SCN"},
     "cannot write --qlog /no/such/dir/x.qlog"},
    {"scenario_html_a_folder", {"scenario", "--junit", "@", "--html", "/tmp", "SCN"}, "cannot write --html /tmp"},
    {"scenario_qlog_is_html", {"scenario", "--qlog", "@", "--html", "@", "SCN"}, "--qlog and --html are one file"},
    {"scenario_junit_is_the_scenario", {"scenario", "--junit", "SCN", "SCN"}, "--junit and the scenario are one file"},
    {"model_bad_delay", {"model", "--level", "4", "--loss", "0", "--server-delay", "-5"}, "bad value for --server-delay"},
    {"model_runs_exact", {"model", "--level", "4", "--loss", "20", "--runs", "50"}, "--runs and --seed are for a"},
    {"model_runs_1", {"model", "--level", "4", "--loss", "0", "--delay", "10", "--runs", "1"}, "bad value for --runs"},
    {"model_window_0", {"model", "--level", "7", "--loss", "0", "--window", "0"}, "bad value for --window"},
    {"model_window_1025", {"model", "--level", "7", "--loss", "0", "--window", "1025"}, "bad value for --window"},
    {"model_mode_unknown", {"model", "--level", "7", "--loss", "0", "--mode", "arq"}, "--mode arq: gbn or sr"},
    {"model_window_at_level_5", {"model", "--level", "5", "--loss", "0", "--window", "4"}, "are level 7's"},
    {"model_rate_at_level_5", {"model", "--level", "5", "--loss", "0", "--rate", "100/s"}, "level 7 only"},
    {"model_jitter_at_level_7", {"model", "--level", "7", "--loss", "0", "--jitter", "5"},
     "follows loss, delay, rate and queue only"},
    {"model_rate_0", {"model", "--level", "7", "--loss", "0", "--rate", "0/s"}, "bad value for --rate: bad rate \"0/s\""},
    {"model_rate_gbit", {"model", "--level", "7", "--loss", "0", "--client-rate", "1Gbit"},
     "bad value for --client-rate: bad rate \"1Gbit\": the unit is /s, bit, kbit or Mbit"},
    {"run_queue_0", {"run", "--keep", "@", "--client-queue", "0"}, "bad value for --client-queue: bad queue \"0\""},
    {"sweep_rate_no_unit", {"sweep", "--out", "@", "--server-rate", "100"}, "bad value for --server-rate"},
    {"run_stray_escape", {"run", "--keep", "@", "\x1b]0;x\x07"}, "unexpected argument \"\\x1b]0;x\\x07\""},
    {"run_level_escape", {"run", "--keep", "@", "--level", "\x1b[2J"}, "bad value for --level: \"\\x1b[2J\""},
    {"run_keep_escape", {"run", "--keep", "/no/such/\x1b[2J/k"}, "no folder /no/such/\\x1b[2J"},
    {"sweep_html_two_deep", {"sweep", "--out", "@", "--html", "@/sub/index.html"}, "no folder"},
    {"scenario_expects_nothing", {"scenario", "--junit", "@", "EMPTY"}, "expects nothing (no expect line)"},
};

// Carries no state of its own. A row added to usage_cases becomes a test without further code, as
// the suite below is instantiated from the whole table.
class UsageErrors : public ::testing::TestWithParam<usage_case> {};

// Works without a network namespace, since a refused command line must not get as far as an
// exchange. Four things are asked of each row: exit code 2, the message, no output path created,
// and no raw control byte in what is printed.
TEST_P(UsageErrors, ExitTwoWithAMessageAndWriteNothing) {
    const usage_case& c = GetParam();
    std::string dir = fresh(std::string("usage-") + c.name);
    // The folder exists but target does not, so its presence after the call proves that the tool
    // wrote something. The scenario file lies beside it, and that also makes the folder a
    // non-empty one for the row that passes DIR to --keep.
    std::string target = dir + "/out", good = dir + "/one.scn";
    std::vector<std::string> args;
    const std::string empty = dir + "/empty.scn";
    // Each argument is copied, not referenced, because the placeholder is replaced in place and
    // the table is const.
    for (std::string a : c.args) {
        // rfind with position 0 can match at the start only, so this is a starts-with test, a form
        // used throughout these tests. What follows the sign is kept: "@/sub/index.html" becomes
        // the target path followed by "/sub/index.html", two folders that do not exist.
        if (a.rfind("@", 0) == 0) a = target + a.substr(1);
        // DIR, SCN and EMPTY are replaced only when they are the whole argument, unlike the "@"
        // prefix above.
        args.push_back(a == "DIR" ? dir : a == "SCN" ? good : a == "EMPTY" ? empty : a);
    }
    // A valid scenario, so that a row using it fails for its options and not for the file. Both
    // files must be there before ixolab starts, while the argument list above needs their paths
    // only.
    std::ofstream(good) << "messages 1\ntimeout 20000\nexpect delivered 1\n";
    // Holds a comment line and no expect line, which is the fault the EMPTY row is about. The
    // leading bytes check that such a start of file does not turn into another error.
    std::ofstream(empty) << "\xef\xbb\xbf# nothing\n";
    tool_run r = ixolab(args);
    EXPECT_EQ(r.code, 2) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    EXPECT_FALSE(exists(target)) << "written despite the bad usage: " << target;
    // The unsigned type matters: messages hold UTF-8 such as the "µ" of "µs", whose bytes lie
    // above 0x7f and would be negative, hence below 0x20, in a signed char. The rows that pass an
    // escape byte rely on this loop: 0x1b must come back as the four visible characters \x1b.
    for (unsigned char b : r.output) EXPECT_TRUE(b >= 0x20 || b == '\n') << "a control byte " << int(b) << ": " << r.output;
    std::remove(good.c_str());
    std::remove(empty.c_str());
    // rmdir removes an empty folder only. If the tool left a file behind, the folder stays and
    // shows it.
    rmdir(dir.c_str());
}

// The lambda gives the tests the rows' names instead of running numbers, so one case can be picked
// with a filter and keeps its name when rows are added before it.
INSTANTIATE_TEST_SUITE_P(Cases, UsageErrors, ::testing::ValuesIn(usage_cases),
                         [](const ::testing::TestParamInfo<usage_case>& i) { return std::string(i.param.name); });

// The last argument list puts -h after a valid option: asking for help must win over starting the
// run that the earlier options describe.
TEST(Help, EveryCommandAnswersHelpOnStandardOutput) {
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"--help"}, {"run", "--help"}, {"sweep", "--help"}, {"model", "--help"}, {"ladder", "--help"},
             {"conform", "--help"},
             {"scenario", "--help"},
             {"run", "--loss", "3", "-h"}}) {
        tool_run r = ixolab(args);
        EXPECT_EQ(r.code, 0) << args[0];
        // The usage text has to open the output, not just occur in it, so nothing may be printed
        // ahead of it.
        EXPECT_EQ(r.output.rfind("usage: ixolab", 0), 0u) << r.output;
    }
}

// ---- one run ----
// A run whose figures are not the point takes a timeout well above a busy
// machine's scheduling delay: at the default 2 ms a SYN-ACK that comes late
// has the server take the re-sent SYN as data (level 4), and the run fails.

// The cell of a table row: the text after the row's name, split on 2+ spaces.
std::vector<std::string> row_cells(const std::string& output, const std::string& name) {
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        // The two spaces after the name keep one row from being taken for another whose name
        // begins alike: "sends" does not match "sends per message", nor "given up" the row "given
        // up, delivered".
        if (line.rfind(name + "  ", 0) != 0) continue;
        std::vector<std::string> cells;
        size_t at = name.size();
        while (at < line.size()) {
            // Cells are separated by two or more spaces, so one that holds single spaces stays
            // whole. For "given up  3  0.0 (sd 0.0)" the scan starts at 8, takes "3" from 10 to
            // 11, then finds no further double space from 13 on and takes "0.0 (sd 0.0)" as the
            // last cell.
            size_t start = line.find_first_not_of(' ', at);
            // Reached when only spaces are left after the last cell; without the break an invalid
            // start would go to the next search.
            if (start == std::string::npos) break;
            size_t end = line.find("  ", start);
            cells.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
            at = end == std::string::npos ? line.size() : end;
        }
        return cells;
    }
    // An absent row gives an empty vector, and tests use that both ways: some assert that a row
    // must not be printed, others check the size before they index the cells.
    return {};
}

// `ixolab model` prints the chain's figures: checked against closed forms worked
// out by hand (docs/lab.md): level 2 is geometric with success q², and at levels
// 3 to 5 the first nine messages are retried until acknowledged, so the tenth and
// the eleventh are the first that can be given up (or lost silently).
TEST(Model, PrintsTheFiguresOfTheChainsClosedForms) {
    // One line of the expected table: its mean and its standard deviation. A negative sd means
    // that only the mean is checked.
    struct expected_row {
        const char* row;
        double mean, sd;
    };
    struct model_case {
        std::vector<std::string> args;
        const char* title;
        std::vector<expected_row> rows;
    };
    // At level 2 a try succeeds when the data and its ACK both pass, 0.8 x 0.8 = 0.64. The tries
    // of one message are geometric, so 1000 messages take 1000 / 0.64 = 1562.5 sends on average,
    // with a standard deviation of sqrt(1000 x 0.36) / 0.64, about 29.65.
    const double s2 = 0.8 * 0.8;                       // level 2 at 20 %: a try gets through
    // A try fails when the data or its ACK is lost: 1 - 0.7 x 0.7 = 0.51. That is the chance that
    // the tenth message is given up, being the first one that may be.
    const double p = 0.3, q = 0.7, fail = 1 - q * q;   // levels 3 to 5 at 30 %
    // The product is 0.7 x 0.3 x 0.49 = 0.1029: the tenth message's data arrives, its ACK is lost,
    // then both data and ACK of the eleventh pass. The level 4 case expects this figure as the
    // mean of messages lost silently.
    const double silent = q * p * q * q;               // the tenth given up after its data, the eleventh through
    const auto sd = [](double x) { return std::sqrt(x * (1 - x)); };  // of one yes-or-no
    // Traced for level 3 with 10 messages: nine are retried until acknowledged at 1 / 0.49 sends
    // each and the tenth goes once, 9 / 0.49 + 1 = 19.3673 sends. Delivered is 9 + 0.7, since the
    // tenth arrives if its data does. It is given up yet delivered when the data passes and the
    // ACK does not, 0.7 x 0.3 = 0.21.
    const model_case cases[] = {
        {{"--level", "2", "--loss", "20", "--count", "1000"},
         "model: level 2, loss 20 %, 1000 messages",
         {{"delivered", 1000, 0}, {"given up", 0, 0}, {"lost silently", 0, 0},
          {"sends", 1000 / s2, std::sqrt(1000 * (1 - s2)) / s2},
          {"wait cycles", 1000 / s2, std::sqrt(1000 * (1 - s2)) / s2}}},
        {{"--level", "3", "--loss", "30", "--count", "10"},
         "model: level 3, loss 30 %, 10 messages",
         {{"delivered", 9 + q, sd(q)}, {"given up", fail, sd(fail)}, {"given up, delivered", q * p, sd(q * p)},
          {"lost silently", 0, 0}, {"sends", 9 / (q * q) + 1, std::sqrt(9 * fail) / (q * q)}}},
        {{"--level", "4", "--loss", "30", "--count", "11"},
         "model: level 4, loss 30 %, 11 messages",
         {{"lost silently", silent, sd(silent)}, {"given up", 2 * fail, -1}}},
        {{"--level", "5", "--loss", "30", "--count", "11"},
         "model: level 5, loss 30 %, 11 messages",
         {{"gaps", p * q, sd(p * q)}, {"lost silently", 0, 0}, {"delivered", 9 + 2 * q, -1}}},
    };
    for (const model_case& c : cases) {
        std::vector<std::string> args = {"model"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        tool_run r = ixolab(args);
        SCOPED_TRACE(c.title);
        ASSERT_EQ(r.code, 0) << r.output;
        EXPECT_EQ(r.output.rfind(std::string(c.title) + "\n", 0), 0u) << r.output;
        // The model's table has two cells a row, mean and sd, and the size is asserted before
        // either is read. Rounding to four decimals moves a figure by at most 5e-5, so the
        // tolerance of 6e-5 lets nothing through but that rounding.
        for (const expected_row& e : c.rows) {
            std::vector<std::string> cells = row_cells(r.output, e.row);
            ASSERT_EQ(cells.size(), 2u) << e.row << " in\n" << r.output;
            // Printed with four decimals.
            EXPECT_NEAR(std::stod(cells[0]), e.mean, 6e-5) << e.row;
            if (e.sd >= 0) {
                EXPECT_NEAR(std::stod(cells[1]), e.sd, 6e-5) << e.row << " sd";
            }
        }
    }
}

// Level 7 on a bottleneck: the utilisation measured over the data phase,
// beside the simulation and the textbook's bound. A real machine only adds
// time to the model's round trip: the measurement is at most the simulation's.
TEST(Run, LevelSevenMeasuresItsUtilisationBesideTheModel) {
    NEED_NETNS();
    // At 1000 datagrams a second one takes 1 ms on the link, and 4 ms of delay each way make 9 ms
    // from the start of a send to its ACK. Four sends in those 9 ms give 4 / 9 = 0.4444, the bound
    // expected below. The RTO floor of 50 ms lies far above that round trip, which keeps needless
    // re-sends out of the measurement.
    tool_run r = ixolab({"run", "--level", "7", "--window", "4", "--count", "60", "--client-rate", "1000/s", "--delay",
                         "4000", "--timeout", "100000", "--rto-floor", "50000"});
    ASSERT_EQ(r.code, 0) << r.output;
    for (const char* says : {"utilisation: measured", "60 delivered in", "textbook: Stallings' fully reliable bound",
                             "selective repeat     U = 0.4444 (W = 4)", "simulation: this protocol's rules"})
        EXPECT_NE(r.output.find(says), std::string::npos) << says << " in\n" << r.output;
    // The offsets used with stod are the lengths of the labels: 22 for "utilisation: measured "
    // and 10 for "simulated ". stod stops at the first character that is not part of a number. The
    // second search starts at the first label, so an earlier "simulated " cannot be picked up.
    const size_t at = r.output.find("utilisation: measured ");
    ASSERT_NE(at, std::string::npos);
    const double measured = std::stod(r.output.substr(at + 22));
    const size_t sim = r.output.find("simulated ", at);
    ASSERT_NE(sim, std::string::npos);
    const double simulated = std::stod(r.output.substr(sim + 10));
    // The sum is 60 / (126 + 12) = 0.4348, a little under the steady 0.4444, because the last
    // window has to wait for its final ACK with nothing more to send.
    EXPECT_NEAR(simulated, 60.0 / (14 * 9 + 4 + 8), 1e-3);  // 15 windows of 4 at 9 ms, the last 4 + 8 ms
    // The 1 % leaves room for rounding and timing around the simulated figure. The lower bound is
    // loose on purpose of scale: it catches a wrong denominator, not a slow machine, which may
    // well lengthen the data phase.
    EXPECT_LE(measured, simulated * 1.01);
    EXPECT_GE(measured, simulated * 0.5) << "the data phase spans more than the data";
    // A window's ACKs come after later sends by design: neither a late reply
    // nor a floor of cycles x timeout, which its pipelined sends run far below.
    EXPECT_TRUE(row_cells(r.output, "floor of this run").empty()) << r.output;
    EXPECT_TRUE(row_cells(r.output, "late replies").empty()) << r.output;
    EXPECT_EQ(r.output.find("late repl"), std::string::npos) << r.output;
}

TEST(Run, PrintsItsTableAndKeepsBothSidesFiles) {
    NEED_NETNS();
    std::string dir = fresh("run");
    // Loss of 20 % makes give-ups and drops likely, so the rows compared below are not all
    // trivially zero, and the fixed seed makes the draws repeatable. The table printed by the tool
    // is then checked against the files it kept.
    tool_run r = ixolab({"run", "--count", "20", "--loss", "20", "--seed", "5", "--timeout", "20000", "--keep", dir});
    ASSERT_EQ(r.code, 0) << r.output;
    client_report c;
    server_report s;
    std::string err;
    ASSERT_TRUE(read_client_report(dir + "/client.txt", &c, &err)) << err;
    ASSERT_TRUE(read_server_report(dir + "/server.txt", &s, &err)) << err;
    exchange_stats st;
    // check_exchange fills the statistics and returns the rules that were broken; an empty result
    // means that both reports agree with the protocol's rules.
    EXPECT_TRUE(check_exchange(c, s, &st).empty());
    EXPECT_EQ(c.count, 20);

    // The measured column is what the reports say.
    std::vector<std::string> delivered = row_cells(r.output, "delivered");
    ASSERT_GE(delivered.size(), 2u) << r.output;
    // The cell may carry more text after the figure, so only the part before the first space is
    // compared. Without a space find gives npos, and substr then takes the whole cell.
    EXPECT_EQ(delivered[0].substr(0, delivered[0].find(' ')), std::to_string(st.delivered));
    std::vector<std::string> given_up = row_cells(r.output, "given up");
    ASSERT_GE(given_up.size(), 2u) << r.output;
    EXPECT_EQ(given_up[0], std::to_string(st.given_up));
    ASSERT_GE(row_cells(r.output, "lost silently").size(), 2u) << r.output;
    std::vector<std::string> sends = row_cells(r.output, "sends per message");
    ASSERT_GE(sends.size(), 2u);
    // The mean of the sends per message, built up as sum / 20; dividing by 20.0 keeps the
    // fractions. The table shows three decimals, hence the tolerance of 0.0005.
    double per = 0;
    for (const sent_message& m : c.messages) per += m.sends / 20.0;
    EXPECT_NEAR(std::stod(sends[0]), per, 0.0005);
    // The run's own floor (its wait cycles times the timeout) is never above its time.
    std::vector<std::string> ms = row_cells(r.output, "ms per message");
    ASSERT_GE(ms.size(), 2u) << r.output;
    EXPECT_EQ(ms[1].rfind("model: ", 0), 0u) << "the model's figure is named for what it is";
    std::vector<std::string> floor = row_cells(r.output, "floor of this run");
    ASSERT_GE(floor.size(), 1u) << r.output;
    EXPECT_LE(std::stod(floor[0]), std::stod(ms[0])) << r.output;
    EXPECT_TRUE(row_cells(r.output, "gaps").empty()) << "gaps are a level-5 figure";
    EXPECT_NE(r.output.find("seed 5 (client "), std::string::npos);

    // Each side drew from its own seed, the one the table names.
    std::istringstream header(read_file(dir + "/server.txt"));
    // Reads the server report's first line, "server level L loss P timeout US seed S". Its first
    // eight words end with "seed", so the ninth item is the number. The check of w[7] catches a
    // changed line before a wrong field is taken for the seed.
    std::string w[8];
    long long server_seed = -1;
    header >> w[0] >> w[1] >> w[2] >> w[3] >> w[4] >> w[5] >> w[6] >> w[7] >> server_seed;
    ASSERT_EQ(w[7], "seed");
    // With one seed for both, the two processes would draw alike from equal generators; the losses
    // of data and ACKs are meant to be separate draws.
    EXPECT_NE(c.seed, server_seed);
    EXPECT_NE(r.output.find("(client " + std::to_string(c.seed) + ", server " + std::to_string(server_seed) + ")"),
              std::string::npos)
        << r.output;

    // Where the traces and event logs are; the logs agree with the counters.
    EXPECT_NE(r.output.find(dir + "/server.trace"), std::string::npos);
    EXPECT_NE(r.output.find(dir + "/client.ev"), std::string::npos);
    event_log cl, sv;
    ASSERT_TRUE(read_event_log(dir + "/client.ev", &cl, &err)) << err;
    ASSERT_TRUE(read_event_log(dir + "/server.ev", &sv, &err)) << err;
    // Counts the datagram events of one kind; the comparison gives 0 or 1 and is added as a
    // number.
    auto count_kind = [](const event_log& l, ixo_layer_event k) {
        uint64_t n = 0;
        for (const layer_event& e : l.datagrams) n += e.kind == k;
        return n;
    };
    // A dropped datagram is a "dropped" event only; the counter counts it as sent too.
    EXPECT_EQ(count_kind(cl, IXO_EVENT_SENT) + count_kind(cl, IXO_EVENT_DROPPED), c.counters["datagrams_sent"]);
    EXPECT_EQ(count_kind(cl, IXO_EVENT_DROPPED), c.counters["datagrams_dropped"]);
    EXPECT_EQ(count_kind(sv, IXO_EVENT_RECEIVED), s.counters["datagrams_received"]);
    EXPECT_GE(cl.cycles.size(), 20u) << "one wait cycle at least per message";
    EXPECT_TRUE(sv.cycles.empty()) << "the server has no wait cycles";
    // The late replies it prints are those of both event logs.
    std::vector<std::string> late = row_cells(r.output, "late replies");
    ASSERT_GE(late.size(), 2u) << r.output;
    // late_replies needs both logs: the client's and the server's events are matched to find
    // replies that came after their wait cycle.
    EXPECT_EQ(late[0], std::to_string(late_replies(cl, sv).size()));
    EXPECT_EQ(late[1], "0 (assumed)");
}

// Level 6 at 0 % loss with the lab's defaults, on a machine the test loads
// itself: the run is held to two cores, and twice as many threads of ours spin
// on them. A clean run gives nothing up; a busy machine can make replies late
// (no default RTO floor rules that out), and then the output says so before
// the figures it spoils, not in a note under them.
TEST(Run, LevelSixUnderLoadIsCleanOrSaysWhyFirst) {
    // The order in this test carries its result: the affinity is narrowed first because threads
    // and child processes inherit it when they are created, then the spinning threads start, then
    // the run. Afterwards the threads are joined before a check that may leave the test.
    NEED_NETNS();
    cpu_set_t all, two;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    // Takes the first two cores that this thread may use, not cores 0 and 1, since a container or
    // a taskset may exclude those. On a machine with one permitted core the set holds just that
    // one, and two threads spin instead of four.
    CPU_ZERO(&two);
    int cores = 0;
    for (int c = 0; c < CPU_SETSIZE && cores < 2; c++)
        if (CPU_ISSET(c, &all)) {
            CPU_SET(c, &two);
            cores++;
        }
    // This thread's mask: the spinning threads and the run's processes inherit it.
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
    // Relaxed order is enough for the flag: no other data is handed over through it, the threads
    // just have to see the change at some time.
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int k = 0; k < 2 * cores; k++)
        busy.emplace_back([&stop] {
            while (!stop.load(std::memory_order_relaxed)) {
            }
        });
    tool_run r = ixolab({"run", "--level", "6", "--loss", "0", "--count", "1000"}, "", seconds(120));
    // Has to come before the joins, which would otherwise wait for ever. Both must precede the
    // ASSERT below: a failed ASSERT returns at once, and destroying a thread that is still
    // joinable terminates the whole test program.
    stop = true;
    for (std::thread& t : busy) t.join();
    // Gives this thread its former cores back, as the following tests in the same process would
    // otherwise run, and start their programs, on two cores.
    sched_setaffinity(0, sizeof all, &all);
    ASSERT_EQ(r.code, 0) << r.output;
    std::printf("[ load     ] %s\n", r.output.substr(0, r.output.find("sends per message")).c_str());
    const std::vector<std::string> given_up = row_cells(r.output, "given up"), late = row_cells(r.output, "late replies");
    ASSERT_FALSE(given_up.empty() || late.empty()) << r.output;
    // A find that fails gives npos, the largest value of size_t. So if replies were late and no
    // warning was printed, the comparison of the warning's position with the table's fails, as it
    // should.
    const size_t warning = r.output.find("warning: "), table = r.output.find("measured");
    ASSERT_NE(table, std::string::npos) << r.output;
    // Two outcomes are accepted. Without late replies the run must be perfect and print no
    // warning. With late ones it may have given messages up, but the warning has to stand above
    // the table and account for them.
    if (late[0] == "0") {
        EXPECT_EQ(given_up[0], "0") << "at 0 % loss and no late reply nothing is given up\n" << r.output;
        EXPECT_EQ(warning, std::string::npos) << r.output;
    } else {
        EXPECT_LT(warning, table) << "late replies said before the figures\n" << r.output;
        if (given_up[0] != "0") {
            EXPECT_NE(r.output.find("every message given up is one of them"), std::string::npos) << r.output;
        }
    }
}

TEST(Run, LevelOneEndsAndTheModelHasNothingToSay) {
    NEED_NETNS();
    std::string dir = fresh("level1");
    // Nothing is acknowledged at level 1: the server ends once the client is quiet.
    tool_run r = ixolab({"run", "--level", "1", "--loss", "20", "--count", "30", "--keep", dir}, "", seconds(60));
    ASSERT_EQ(r.code, 0) << r.output;
    for (const char* row : {"delivered", "given up", "lost silently", "sends per message"}) {
        std::vector<std::string> cells = row_cells(r.output, row);
        // Beside a channel or at a level of its own, a row of the run's table has three cells:
        // measured, model and z. At level 1 the last two hold the placeholder for a figure that
        // does not exist.
        ASSERT_EQ(cells.size(), 3u) << row << "\n" << r.output;
        EXPECT_EQ(cells[1], "\xe2\x80\x94") << row << ": the model column";
        EXPECT_EQ(cells[2], "\xe2\x80\x94") << row << ": no z";
    }
    EXPECT_NE(r.output.find("(model: none at level 1)"), std::string::npos);
    EXPECT_EQ(row_cells(r.output, "sends per message")[0], "1.000") << "one send each, never a re-send";
}

TEST(Run, TheSameSeedGivesTheSameDraws) {
    NEED_NETNS();
    std::string a = fresh("seed-a"), b = fresh("seed-b");
    // A 40 ms wait cycle: a reply read late (a loaded machine) can make a stale SYN-ACK
    // pass for the first message's ACK, which breaks a rule; the draws do not depend on it.
    const std::vector<std::string> run = {"run", "--count", "20", "--loss", "30", "--timeout", "40000", "--seed"};
    // The common arguments end with --seed, so the first string handed in must be the seed's
    // value: with({"9", "--keep", a}) completes it and then adds the folder.
    auto with = [&run](std::vector<std::string> more) {
        std::vector<std::string> args = run;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    ASSERT_EQ(ixolab(with({"9", "--keep", a})).code, 0);
    ASSERT_EQ(ixolab(with({"9", "--keep", b})).code, 0);
    client_report ca, cb;
    std::string err;
    ASSERT_TRUE(read_client_report(a + "/client.txt", &ca, &err)) << err;
    ASSERT_TRUE(read_client_report(b + "/client.txt", &cb, &err)) << err;
    // The client's first draws decide its drops: the same seed, the same drops.
    EXPECT_EQ(ca.seed, cb.seed);
    // Guards the comparison below against being empty: two logs without a single drop would be
    // equal whatever the seeds were.
    EXPECT_GT(ca.counters["datagrams_dropped"], 0u);
    event_log la, lb;
    ASSERT_TRUE(read_event_log(a + "/client.ev", &la, &err));
    ASSERT_TRUE(read_event_log(b + "/client.ev", &lb, &err));
    // Which of its first 40 outgoing datagrams a side dropped (timing may add a
    // re-send near the end, so only the start is compared).
    auto drops = [](const event_log& l) {
        // Holds the positions, counted from 0 among outgoing datagrams, of those that were
        // dropped. For the events sent, dropped, received, sent the result is {1}: the position is
        // stored before the counter moves on, and a received datagram does not advance it.
        std::vector<size_t> at;
        size_t outgoing = 0;
        for (const layer_event& e : l.datagrams) {
            // Stops after 40 outgoing datagrams, sent or dropped, not after 40 events; how many
            // replies lie between them depends on timing and must not shift the window that is
            // compared.
            if (outgoing >= 40) break;
            if (e.kind == IXO_EVENT_DROPPED) at.push_back(outgoing);
            outgoing += e.kind == IXO_EVENT_SENT || e.kind == IXO_EVENT_DROPPED;
        }
        return at;
    };
    EXPECT_EQ(drops(la), drops(lb));
    std::string c = fresh("seed-c");
    ASSERT_EQ(ixolab(with({"10", "--keep", c})).code, 0);
    event_log lc;
    ASSERT_TRUE(read_event_log(c + "/client.ev", &lc, &err));
    EXPECT_NE(drops(la), drops(lc)) << "another seed, other draws";
}

// Declared ahead of its definition, which stands with on_path among the sweep helpers; the ladder
// tests need it sooner.
bool gnuplot_present();

TEST(Run, DrawsItsLadderFromBothEventLogs) {
    NEED_NETNS();
    // The skip comes before the folder is made and the run is started: without gnuplot there would
    // be no drawing to check.
    if (!gnuplot_present()) GTEST_SKIP() << "gnuplot is missing (Debian package gnuplot-nox): no ladder to draw";
    std::string dir = fresh("ladder");
    tool_run r = ixolab({"run", "--count", "10", "--loss", "30", "--seed", "4", "--timeout", "10000", "--keep", dir + "/run",
                         "--ladder", dir + "/run.svg", "--from", "0", "--to", "0.05"});
    ASSERT_EQ(r.code, 0) << r.output;
    // One --ladder path yields two drawings, the .svg named in the option and a .png beside it
    // with the same stem. The PNG is checked by the start of its signature, the SVG by its closing
    // tag, which would be missing from a file cut short.
    EXPECT_NE(r.output.find("ladder: " + dir + "/run.svg"), std::string::npos) << r.output;
    EXPECT_NE(read_file(dir + "/run.svg").find("</svg>"), std::string::npos);
    EXPECT_EQ(read_file(dir + "/run.png").substr(0, 4), "\x89PNG");
}

// An overrun's page: the logs of both sides as the programs wrote them at their deadline.
TEST(Run, MakesThePageOfARunThatOverran) {
    NEED_NETNS();
    std::string dir = fresh("overran-page");
    // A hundred thousand messages against a deadline of one second: the overrun is certain on any
    // machine, as at this level a message waits for its reply before the next one goes.
    tool_run r = ixolab({"run", "--count", "100000", "--deadline", "1", "--keep", dir + "/run", "--qlog",
                         dir + "/run.qlog", "--html", dir + "/run.html"});
    // An overrun exits with 1, a run that failed, and not with 2, which stands for bad usage. The
    // event log and the page are written all the same.
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_NE(r.output.find("what the run did until then: " + dir + "/run.html"), std::string::npos) << r.output;
    qlog_file log;
    std::string err;
    ASSERT_TRUE(read_qlog(dir + "/run.qlog", &log, &err)) << err;
    EXPECT_GT(log.events.size(), 100u);
    // Exactly one note is expected, the one that says the run did not finish. The ASSERT on the
    // size protects the index that follows.
    ASSERT_EQ(log.header.summary.find("notes")->items.size(), 1u);
    EXPECT_NE(log.header.summary.find("notes")->items[0].text.find("did not finish"), std::string::npos);
    EXPECT_NE(read_file(dir + "/run.html").find("id=\"ixotcp-data\""), std::string::npos);
}

TEST(Run, DrawsTheLadderOfARunThatOverran) {
    NEED_NETNS();
    if (!gnuplot_present()) GTEST_SKIP() << "gnuplot is missing (Debian package gnuplot-nox): no ladder to draw";
    std::string dir = fresh("overran-ladder");
    // 100,000 messages cannot go in 1 s: the programs stop at their deadline and write their event logs.
    tool_run r = ixolab({"run", "--count", "100000", "--deadline", "1", "--keep", dir + "/run", "--ladder",
                         dir + "/run.svg", "--to", "0.05"});
    EXPECT_EQ(r.code, 1) << r.output;
    // The message about the overrun, the two drawings and the folder with the kept files must all
    // be reported by the same command: the failure may not hide where its evidence is.
    EXPECT_NE(r.output.find("overran its deadline (1 s)"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("ladder: " + dir + "/run.svg and " + dir + "/run.png"), std::string::npos) << r.output;
    EXPECT_NE(read_file(dir + "/run.svg").find("SYN seq=0"), std::string::npos);
    EXPECT_NE(r.output.find("files in " + dir + "/run"), std::string::npos) << r.output;
}

TEST(Run, CapturesItsDatagramsInsideItsOwnNamespace) {
    NEED_NETNS();
    std::string dir = fresh("pcap");
    tool_run r = ixolab({"run", "--count", "8", "--loss", "20", "--seed", "2", "--timeout", "20000", "--keep", dir + "/run", "--pcap",
                         dir + "/run.pcap"});
    ASSERT_EQ(r.code, 0) << r.output;
    // What each side put on the wire by its event log (a dropped datagram never reaches it)...
    std::vector<std::string> logged[2];  // 0: to the server, 1: to the client
    // Collects the payloads of "sent" events only, in the order of each log. Index 0 comes from
    // the client's log and so holds what went to the server, matching the index that the capture
    // uses.
    for (int side = 0; side < 2; side++) {
        event_log l;
        std::string err;
        ASSERT_TRUE(read_event_log(dir + (side == 0 ? "/run/client.ev" : "/run/server.ev"), &l, &err)) << err;
        for (const layer_event& e : l.datagrams)
            if (e.kind == IXO_EVENT_SENT) logged[side].emplace_back(e.bytes.begin(), e.bytes.end());
    }
    // ...is in the capture, in order; a resender may add a few once its side's log was written.
    std::vector<wire_frame> frames;
    std::string err;
    ASSERT_TRUE(read_pcap(dir + "/run.pcap", &frames, &err)) << err;
    std::vector<std::string> captured[2];
    // The comparison serves as the index: a frame whose source port is 13487 comes from the server
    // and goes to list 1, the others to list 0. UDP frames that do not touch that port are left
    // out.
    for (const wire_frame& f : frames)
        if (f.udp && (f.dst_port == 13487 || f.src_port == 13487)) captured[f.src_port == 13487].push_back(f.payload);
    for (int side = 0; side < 2; side++) {
        // This has to be an ASSERT: std::equal with three iterators reads as many elements from
        // the second range as the first one has, so a shorter capture would be read past its end.
        // The comparison then covers the logged part, and extra frames at the end are allowed.
        ASSERT_GE(captured[side].size(), logged[side].size()) << side;
        EXPECT_TRUE(std::equal(logged[side].begin(), logged[side].end(), captured[side].begin())) << side;
    }
    // The count in the message is that of both directions together, including any late re-sends
    // that the event logs do not hold.
    EXPECT_NE(r.output.find("capture: " + dir + "/run.pcap (" +
                            std::to_string(captured[0].size() + captured[1].size()) + " datagrams"),
              std::string::npos)
        << r.output;
    struct stat st {};
    ASSERT_EQ(stat((dir + "/run.pcap").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "readable by whoever opens it in Wireshark";
    EXPECT_FALSE(exists(dir + "/run.pcap.tmp"));
}

// A run's folder, when no --keep is given, goes in $TMPDIR: this test's own.
struct tmpdir_of_test {
    std::string dir;
    // The variable is set in the test's own environment, which the programs started afterwards
    // inherit. Keep the object alive for as long as runs are started that should use the folder.
    explicit tmpdir_of_test(const std::string& d) : dir(d) { setenv("TMPDIR", d.c_str(), 1); }
    // Runs also when a failed ASSERT leaves the test early, so the following tests do not inherit
    // a folder meant for this one.
    ~tmpdir_of_test() { unsetenv("TMPDIR"); }
    // Lists the run folders that are in the directory now, by the prefix "ixolab-run-". It reads
    // the directory at each call, so it can be asked again after every run; a directory that
    // cannot be opened gives an empty list.
    std::vector<std::string> runs() const {
        std::vector<std::string> found;
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d))
                if (std::string(e->d_name).rfind("ixolab-run-", 0) == 0) found.push_back(dir + "/" + e->d_name);
            closedir(d);
        }
        return found;
    }
};

TEST(Run, LeavesNoFolderBehindUnlessItFailed) {
    NEED_NETNS();
    tmpdir_of_test tmp(fresh("litter"));
    tool_run ok = ixolab({"run", "--count", "5", "--timeout", "20000"});
    ASSERT_EQ(ok.code, 0) << ok.output;
    // The message after << is evaluated only when the check fails, that is when the list has an
    // element, so front() is not called on an empty list.
    EXPECT_TRUE(tmp.runs().empty()) << tmp.runs().front();
    EXPECT_NE(ok.output.find("--keep DIR keeps them"), std::string::npos) << ok.output;
    // A run that fails keeps its files, and says where.
    tool_run bad = ixolab({"run", "--count", "100000", "--deadline", "1"});
    EXPECT_EQ(bad.code, 1) << bad.output;
    std::vector<std::string> left = tmp.runs();
    // Exactly one folder may be left, that of the failed run. The successful one before it must
    // have removed its own, and left[0] is needed just below.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_NE(bad.output.find("files in " + left[0]), std::string::npos) << bad.output;
    EXPECT_TRUE(exists(left[0] + "/client.trace"));
}

// A folder that holds files is the sibling of sweep's --out: refused before the
// run, or with --force the run's own files are replaced and the rest left alone.
TEST(Run, KeepRefusesAFolderThatHoldsFilesUnlessForced) {
    NEED_NETNS();
    const std::string dir = fresh("keep-full");
    // Two kinds of file are put there: notes.txt, which no run writes, and client.txt, a name that
    // a run does write. With --force the first must survive and the second must be replaced.
    std::ofstream(dir + "/notes.txt") << "mine\n";
    std::ofstream(dir + "/client.txt") << "an earlier run's report\n";
    tool_run refused = ixolab({"run", "--count", "3", "--keep", dir});
    EXPECT_EQ(refused.code, 2) << refused.output;
    EXPECT_NE(refused.output.find("--keep " + dir + " holds files: --force"), std::string::npos) << refused.output;
    // The exit code alone would not show when the refusal came. The missing headline and the
    // missing server.txt prove that no exchange was started.
    EXPECT_EQ(refused.output.find("ixolab run: level"), std::string::npos) << "refused before the run";
    EXPECT_EQ(read_file(dir + "/client.txt"), "an earlier run's report\n");
    EXPECT_FALSE(exists(dir + "/server.txt"));

    // The longer timeout keeps late replies out of a run whose success is asserted; the refused
    // call above did not need one.
    tool_run forced = ixolab({"run", "--count", "3", "--timeout", "20000", "--keep", dir, "--force"});
    ASSERT_EQ(forced.code, 0) << forced.output;
    EXPECT_EQ(read_file(dir + "/notes.txt"), "mine\n");
    EXPECT_EQ(read_file(dir + "/client.txt").find("an earlier run's report"), std::string::npos);
    client_report r;
    std::string err;
    ASSERT_TRUE(read_client_report(dir + "/client.txt", &r, &err)) << err;
    EXPECT_EQ(r.count, 3);
}

// An output never replaces an input, nor another output, whole.
TEST(Run, RefusesTwoOptionsThatNameOneFile) {
    const std::string dir = fresh("one-file");
    const std::string input = dir + "/lines.txt";
    std::ofstream(input) << "bonjour\n";
    // The same file written in two ways: from "d" the second path is "d/../d/lines.txt". Comparing
    // the option strings would miss it, so the tool has to compare what the paths lead to. This
    // spelling works because dir is a single folder name relative to the working directory.
    tool_run r = ixolab({"run", "--input", input, "--html", dir + "/../" + dir + "/lines.txt"});
    EXPECT_EQ(r.code, 2) << r.output;
    EXPECT_NE(r.output.find("--input and --html are one file"), std::string::npos) << r.output;
    EXPECT_EQ(read_file(input), "bonjour\n");
    // Neither of these outputs exists yet, so the clash must also be found for files that cannot
    // be looked up. The last check shows that the refusal came before anything was created.
    r = ixolab({"run", "--qlog", dir + "/run.out", "--pcap", dir + "/run.out"});
    EXPECT_EQ(r.code, 2) << r.output;
    EXPECT_NE(r.output.find("--pcap and --qlog are one file"), std::string::npos) << r.output;
    EXPECT_FALSE(exists(dir + "/run.out"));
}

// ---- a side that dies ----

// ixolab with stand-ins for its exchange programs beside it: a script, or the real program.
struct stand_in {
    const char* name;
    const char* client;  // a shell script's body, or "" for the real program
    // The server's side, by the same rule as the client's: a script body, or an empty string for
    // the real program. In each row just one side is replaced.
    const char* server;
    // Contains the exit status as ixolab words it and then the line that the script printed on
    // standard error: the dead side's own reason has to reach the user.
    const char* message;
};

void PrintTo(const stand_in& c, std::ostream* os) { *os << c.name; }

// The third script walks through its arguments and, when it meets --ready, creates the file named
// after it. ixolab thus takes the server for ready and goes on, and 0.3 s later the server dies.
// The second row dies without creating that file, which is why its message speaks of the time
// before it was ready.
const stand_in stand_ins[] = {
    {"client_cannot_start", "echo 'exchange_client: cannot read /gone' >&2; exit 64", "",
     "exchange_client ended early (exit 64): exchange_client: cannot read /gone"},
    {"server_dies_before_ready", "", "echo 'exchange_server: no socket: UDP port 13487 is taken' >&2; exit 1",
     "exchange_server ended before it was ready (exit 1): exchange_server: no socket: UDP port 13487 is taken"},
    {"server_dies_once_ready", "",
     "while [ $# -gt 0 ]; do [ \"$1\" = --ready ] && : > \"$2\"; shift; done; sleep 0.3; "
     "echo 'exchange_server: gone' >&2; exit 1",
     "exchange_server ended early (exit 1): exchange_server: gone"},
};

// As with UsageErrors, the rows of the table are the tests, and a new way to die needs just a new
// row.
class SideDies : public ::testing::TestWithParam<stand_in> {};

TEST_P(SideDies, IsSeenAtOnceWithItsOwnMessage) {
    NEED_NETNS();
    const stand_in& c = GetParam();
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    const std::string dir = std::string(cwd) + "/" + fresh(std::string("dies-") + c.name);
    // The folder of the real programs, cut from the path of ixolab. It has to be absolute, because
    // a symbolic link with a relative target is resolved from the folder in which the link lies,
    // not from the working directory.
    const std::string real = std::string(IXOLAB).substr(0, std::string(IXOLAB).rfind('/'));
    std::filesystem::copy_file(IXOLAB, dir + "/ixolab");
    // Fills the folder with both programs, a script or a link for each, under the names that
    // ixolab looks for.
    for (const auto& [program, script] : {std::pair{"exchange_client", c.client}, std::pair{"exchange_server", c.server}}) {
        const std::string path = dir + "/" + program;
        if (std::string(script).empty()) {
            std::filesystem::create_symlink(real + "/" + program, path);
        } else {
            // The stream is a temporary and closes at the end of this statement, so the script is
            // complete on disk before it is made executable and started.
            std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
            chmod(path.c_str(), 0755);
        }
    }
    program p({dir + "/ixolab", "run", "--count", "5", "--keep", dir + "/run"});
    // Without the check, the other side would wait for its 30-second deadline.
    ASSERT_TRUE(p.wait_exit(seconds(15))) << p.output();
    EXPECT_EQ(p.exit_code(), 1) << p.output();
    EXPECT_NE(p.output().find(c.message), std::string::npos) << p.output();
    // A narrower limit than the wait above: the wait keeps a hanging tool from blocking the tests,
    // and this one demands that the death was noticed well before the other side's deadline.
    EXPECT_LT(seconds_between(p.started(), p.ended()), 10.0) << p.output();
    EXPECT_NE(p.output().find("files in " + dir + "/run"), std::string::npos) << p.output();
}

INSTANTIATE_TEST_SUITE_P(Cases, SideDies, ::testing::ValuesIn(stand_ins),
                         [](const ::testing::TestParamInfo<stand_in>& i) { return std::string(i.param.name); });

// On a host without namespaces a client of one's own may hold UDP port 13488.
// The layer lets that pass and the SYN would go from another port until the
// deadline; the real exchange_client says so at once.
TEST(Run, SaysAtOnceThatTheClientsUdpPortIsTaken) {
    NEED_NETNS();
    const std::string dir = fresh("client-port");
    const std::string log = dir + "/output.txt", keep = dir + "/run";
    auto t0 = std::chrono::steady_clock::now();
    // The namespace is entered in a child process so that the test program itself stays where it
    // is; the other tests in this process keep their network.
    pid_t pid = fork();
    ASSERT_NE(pid, -1);
    // The child leaves by _exit on a failure, which skips the exit handlers and the output buffers
    // copied from the test program. The codes 97, 98 and 99 tell the steps apart: log file or
    // namespace, port, and start of ixolab.
    if (pid == 0) {
        // A namespace of its own in which this process holds the port; ixolab
        // then runs in it, as it would in the host's.
        std::string why;
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || !enter_own_netns(&why)) _exit(97);
        // This descriptor is not marked close-on-exec, so it stays open in ixolab after execl and
        // the port remains taken for the whole run. Closing it here would free the port and undo
        // the test.
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(13488);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(98);
        // From here on both output streams go to the log, which is how the parent gets the text;
        // it has no pipe to the child.
        dup2(out, 1);
        dup2(out, 2);
        // Keeps ixolab in this namespace. With a fresh one of its own the port would be free
        // again, and the run would simply succeed.
        setenv("IXOLAB_NO_NETNS", "1", 1);
        execl(IXOLAB, IXOLAB, "run", "--count", "3", "--deadline", "60", "--keep", keep.c_str(), nullptr);
        // Reached only if execl failed, since a successful call does not return.
        _exit(99);
    }
    int status = 0;
    // With WNOHANG waitpid returns 0 while the child is running; the child's end or an error ends
    // the loop. Polling every 20 ms lets the test apply its own limit of 90 s, longer than the
    // run's deadline of 60 s.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() - t0 > seconds(90)) {
            // The second waitpid collects the killed child so that no zombie stays; FAIL then
            // returns from the test.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            FAIL() << "ixolab did not end: " << read_file(log);
        }
        usleep(20000);
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    // Tells a broken set-up apart from a wrong answer by ixolab, whose own exit codes lie far
    // below 97.
    ASSERT_LT(WEXITSTATUS(status), 97) << "the test's own set-up failed (" << WEXITSTATUS(status) << ")";
    EXPECT_EQ(WEXITSTATUS(status), 1) << read_file(log);
    EXPECT_NE(read_file(log).find("exchange_client ended early (exit 64): exchange_client: no socket: UDP port 13488 "
                                  "is taken"),
              std::string::npos)
        << read_file(log);
    EXPECT_LT(took, 20.0) << "the run's deadline is 60 s";
}

// ---- the model beside a channel ----

// A figure's mean from `ixolab model`'s table ("delivered   849.4333   3.0289").
double model_mean(const std::string& output, const std::string& name) {
    std::vector<std::string> cells = row_cells(output, name);
    // A missing row gives -1, which none of the figures compared here can be, so the caller's
    // check fails. When the cell holds more than one number, separated by a single space, the
    // first is taken.
    return cells.empty() ? -1 : std::stod(cells[0].substr(0, cells[0].find(' ')));
}

// Level 7: the textbook's three forms and the simulation, each named, with the
// library's figures for the same link.
TEST(Model, LevelSevenPrintsTheFormulasBesideTheSimulation) {
    // A rate of 1000/s makes t = 1 ms on the link, so with a delay of 4 ms a = 4 and the knee lies
    // at 1 + 2 x 4 = 9; the window of 6 stays below it. Loss is 5 % for what the client sends and
    // 0 for the replies, so P is 0.05.
    tool_run r = ixolab({"model", "--level", "7", "--loss", "0", "--client-loss", "5", "--client-rate", "1000/s",
                         "--delay", "4000", "--window", "6", "--mode", "gbn", "--count", "300", "--runs", "10",
                         "--timeout", "100000"});
    ASSERT_EQ(r.code, 0) << r.output;
    for (const char* says : {"model: level 7, go-back-N, window 6", "a = D/t = 4, the knee at W = 1 + 2a = 9",
                             "textbook: Stallings' fully reliable bound, P = 0.05",
                             "simulation: this protocol's rules", "10 runs (seeds 1..10)"})
        EXPECT_NE(r.output.find(says), std::string::npos) << says << " in\n" << r.output;
    char bound[64];
    // The expected line is made with the library's own formula and the same four decimals. The
    // check is therefore about the command's wiring, that P, a and W reach the formula as given,
    // and not about the formula itself.
    std::snprintf(bound, sizeof bound, "go-back-N            U = %.4f (W = 6)", utilisation_go_back_n(6, 0.05, 4));
    EXPECT_NE(r.output.find(bound), std::string::npos) << bound << " in\n" << r.output;
    // The same link built by hand: data is what the client sends, reply what comes back. Only data
    // has a rate and a loss, as in the options above, while the delay applies to both directions.
    model_channel c;
    c.data.rate = 1000;
    c.data.delay_us = c.reply.delay_us = 4000;
    c.data.loss = 0.05;
    // Must mirror what the command makes of its options, including the RTO ceiling of 200000 us
    // that the command line leaves to its default. A change of that default would show up here as
    // differing figures.
    window_settings w;
    w.window = 6;
    w.mode = WINDOW_GO_BACK_N;
    w.first_rto_us = 100000;
    w.rto_ceiling_us = 200000;
    window_result m;
    // 300 messages, 10 runs, first seed 1: the same seeds 1 to 10 that the command reports. With
    // the same draws the figures agree to the printed digits, so a tolerance of 1e-4 is enough for
    // a simulation.
    ASSERT_TRUE(model_simulate_window(c, w, 300, 10, 1, &m));
    EXPECT_NEAR(model_mean(r.output, "utilisation"), m.utilisation.mean, 1e-4) << r.output;
    EXPECT_NEAR(model_mean(r.output, "sends per message"), m.sends_per_message.mean, 1e-4) << r.output;
    EXPECT_NEAR(model_mean(r.output, "gaps"), m.gaps.mean, 1e-4) << r.output;
    // With no rate there is no a: the simulation alone, and it says why.
    tool_run plain = ixolab({"model", "--level", "7", "--loss", "1", "--count", "50", "--runs", "5"});
    ASSERT_EQ(plain.code, 0) << plain.output;
    EXPECT_NE(plain.output.find("no textbook figures"), std::string::npos) << plain.output;
    EXPECT_EQ(plain.output.find("utilisation"), std::string::npos) << plain.output;
    // An RTO far below the round trip: re-sends pile up in the queue and no run ends.
    tool_run jammed = ixolab({"model", "--level", "7", "--loss", "1", "--count", "50", "--runs", "2", "--rate", "100/s"});
    // The options are well formed, so this is not bad usage with code 2: the model could not come
    // to an end, and the message has to say which options would help.
    EXPECT_EQ(jammed.code, 1) << jammed.output;
    EXPECT_NE(jammed.output.find("raise --timeout or --rto-ceiling"), std::string::npos) << jammed.output;
}

// Each side's loss, or a burst, gives every side its loss: --loss is then not
// needed, and leaving it out changes no figure.
TEST(Model, TakesEachSidesLossOrABurstWithoutLoss) {
    // The expected means are given to one decimal, and they are compared with a tolerance of half
    // a tenth.
    struct with_loss_case {
        std::vector<std::string> channel;
        double delivered, given_up, silent;  // of 1000, to the printed tenth
    };
    const with_loss_case cases[] = {
        {{"--client-loss", "0", "--server-loss", "30"}, 857.8, 142.3, 130.5},
        {{"--burst", "5:30:0:80"}, 912.8, 87.3, 30.3},
    };
    for (const with_loss_case& c : cases) {
        std::vector<std::string> args = {"model", "--level", "4"};
        args.insert(args.end(), c.channel.begin(), c.channel.end());
        // Called before --loss is added, since the same vector is extended for the second call.
        tool_run without = ixolab(args);
        args.insert(args.end(), {"--loss", "0"});
        tool_run with = ixolab(args);
        SCOPED_TRACE(c.channel[0]);
        ASSERT_EQ(without.code, 0) << without.output;
        ASSERT_EQ(with.code, 0) << with.output;
        // Compares from the end of the first line on. That line is the title, which names the loss
        // and may therefore differ; the tables under it must be identical.
        EXPECT_EQ(without.output.substr(without.output.find('\n')), with.output.substr(with.output.find('\n')));
        EXPECT_NEAR(model_mean(without.output, "delivered"), c.delivered, 0.05) << without.output;
        EXPECT_NEAR(model_mean(without.output, "given up"), c.given_up, 0.05) << without.output;
        EXPECT_NEAR(model_mean(without.output, "lost silently"), c.silent, 0.05) << without.output;
    }
}

TEST(Model, FollowsEachSidesChannel) {
    // What a side sends: the client's loss is the data's, the server's the replies'.
    for (auto [client, server] : {std::pair{0, 30}, std::pair{30, 0}}) {
        // --loss 10 applies to a side that has no loss of its own. Here both have one, so 10 %
        // must have no effect, and the expected chain is computed from the two single values
        // alone. The two passes swap the sides, which would expose data and replies being mixed
        // up.
        tool_run r = ixolab({"model", "--level", "4", "--loss", "10", "--count", "500", "--client-loss",
                             std::to_string(client), "--server-loss", std::to_string(server)});
        ASSERT_EQ(r.code, 0) << r.output;
        EXPECT_NE(r.output.find("prediction: exact chain"), std::string::npos) << r.output;
        model_result m;
        ASSERT_TRUE(model_compute(4, channel_of_loss(client / 100.0, server / 100.0), 500, &m));
        EXPECT_NEAR(model_mean(r.output, "lost silently"), m.silent.mean, 1e-4) << r.output;
        EXPECT_NEAR(model_mean(r.output, "sends"), m.sends.mean, 1e-4) << r.output;
    }
    // Bursts in percent, as the option gives them.
    tool_run b = ixolab({"model", "--level", "5", "--loss", "0", "--count", "300", "--burst", "5:25:0:100"});
    ASSERT_EQ(b.code, 0) << b.output;
    model_channel c;
    // The option's percentages 5:25:0:100 become the fractions 0.05, 0.25, 0 and 1 in the same
    // order. --burst without a side applies to both directions.
    c.data = c.reply = burst_direction(0.05, 0.25, 0, 1);
    model_result m;
    ASSERT_TRUE(model_compute(5, c, 300, &m));
    EXPECT_NEAR(model_mean(b.output, "gaps"), m.gaps.mean, 1e-4) << b.output;
    // A delay has no chain: the simulation, seeded as asked, and it says so.
    tool_run d = ixolab({"model", "--level", "4", "--loss", "0", "--count", "200", "--server-delay", "3000",
                         "--server-jitter", "1000", "--timeout", "2000", "--runs", "20", "--seed", "4"});
    ASSERT_EQ(d.code, 0) << d.output;
    EXPECT_NE(d.output.find("prediction: simulation of the rules, 20 runs (seeds 4..23), timeout 2000 us"),
              std::string::npos)
        << d.output;
    // Only the replies are delayed, as --server-delay and --server-jitter ask. The simulation
    // below takes 200 messages, a 2000 us timeout, 20 runs and first seed 4, so its last seed is 4
    // + 20 - 1 = 23, as the command prints.
    model_channel late;
    late.reply.delay_us = 3000;
    late.reply.jitter_us = 1000;
    ASSERT_TRUE(model_simulate(4, late, 200, 2000, 20, 4, &m));
    EXPECT_NEAR(model_mean(d.output, "given up"), m.given_up.mean, 1e-4) << d.output;
    EXPECT_NEAR(model_mean(d.output, "wait cycles"), m.cycles.mean, 1e-4) << d.output;
    // A reply takes at least about 2 ms with the 3 ms delay and 1 ms of jitter around it, no
    // sooner than the cycle of 2 ms ends; waiting for it uses further cycles without a send.
    EXPECT_GT(m.cycles.mean, m.sends.mean) << "late replies take wait cycles of their own";
    // model_mean gives -1 for a missing row, so this checks that the row is there and says nothing
    // about its value.
    EXPECT_GE(model_mean(d.output, "delivered twice"), 0) << "a row of the simulation's own";
}

TEST(Run, ShowsWhichPredictionItSetsBesideAChannel) {
    NEED_NETNS();
    std::string dir = fresh("run-channel");
    // Every ACK comes half a cycle late: the simulation, which takes a reply
    // that comes after its cycle ended in the next cycle.
    tool_run late = ixolab({"run", "--count", "30", "--timeout", "4000", "--server-delay", "6000", "--keep",
                            dir + "/late"});
    ASSERT_EQ(late.code, 0) << late.output;
    EXPECT_NE(late.output.find("(model: simulation of the rules, 200 runs, seeds 1.., timeout 4000 us"),
              std::string::npos)
        << late.output;
    std::vector<std::string> twice = row_cells(late.output, "delivered twice");
    // The three cells are the measured value, the model's and z; index 1 is thus the prediction
    // looked at in the following checks.
    ASSERT_EQ(twice.size(), 3u) << late.output;
    EXPECT_EQ(twice[1].rfind("0.0 (sd 0.0)", 0), 0u) << "a delay alone never delivers twice";
    std::vector<std::string> given_up = row_cells(late.output, "given up");
    ASSERT_EQ(given_up.size(), 3u) << late.output;
    EXPECT_NE(given_up[1], "\xe2\x80\x94") << "the simulation has a figure";
    // Losses in bursts: the exact chain.
    tool_run bursts = ixolab({"run", "--count", "30", "--burst", "5:25:0:100", "--timeout", "20000", "--keep", dir + "/bursts"});
    ASSERT_EQ(bursts.code, 0) << bursts.output;
    EXPECT_NE(bursts.output.find("(model: exact chain)"), std::string::npos) << bursts.output;
}

// ---- one's own lines ----

TEST(RunInput, SendsEachLineAsTheClientWouldCutIt) {
    NEED_NETNS();
    std::string dir = fresh("input");
    const std::string long_line(1500, 'x');
    // Covers an empty line, a line too long for one message and a last line without a newline. The
    // long one has 1500 characters and a newline, 1501 in all: a first piece of 999 leaves 502,
    // that is 501 letters and the newline. The input therefore makes five messages out of four
    // lines.
    const std::string text = "Bonjour, serveur !\n\n" + long_line + "\nla fin, sans retour";
    {
        // The inner block closes the file, and with it writes out the buffer, before ixolab reads
        // it.
        std::ofstream f(dir + "/lines.txt", std::ios::binary);
        f << text;
    }
    // fgets into 1000 bytes: 999 characters a piece, the newline stays with its piece.
    const std::vector<std::string> pieces = {"Bonjour, serveur !\n", "\n", std::string(999, 'x'),
                                             std::string(501, 'x') + "\n", "la fin, sans retour"};
    // Both ways in must give the same messages: with "-" the text goes through ixolab's standard
    // input, otherwise the file is named.
    for (bool from_stdin : {false, true}) {
        SCOPED_TRACE(from_stdin ? "--input -" : "--input FILE");
        std::string keep = dir + (from_stdin ? "/stdin" : "/file");
        tool_run r = from_stdin ? ixolab({"run", "--input", "-", "--trace", "--timeout", "20000", "--keep", keep}, text)
                                : ixolab({"run", "--input", dir + "/lines.txt", "--trace", "--timeout", "20000", "--keep", keep});
        ASSERT_EQ(r.code, 0) << r.output;
        server_report s;
        client_report c;
        std::string err;
        ASSERT_TRUE(read_server_report(keep + "/server.txt", &s, &err)) << err;
        ASSERT_TRUE(read_client_report(keep + "/client.txt", &c, &err)) << err;
        // Equality of the whole lists checks number, order and content at once, on the side that
        // received them; the client's report below is checked piece by piece.
        EXPECT_EQ(s.delivered, pieces);
        ASSERT_EQ(c.messages.size(), pieces.size());
        for (size_t i = 0; i < pieces.size(); i++) EXPECT_EQ(c.messages[i].text, pieces[i]);
        // Both traces appear whole, as the programs printed them, server first.
        std::string server_trace = read_file(keep + "/server.trace");
        std::string client_trace = read_file(keep + "/client.trace");
        size_t at_server = r.output.find("==== server trace");
        size_t at_client = r.output.find("==== client trace");
        ASSERT_NE(at_server, std::string::npos);
        ASSERT_NE(at_client, std::string::npos);
        EXPECT_LT(at_server, at_client);
        // The search begins at the trace's heading, so the text must follow its own title; the
        // whole file has to appear in one stretch.
        EXPECT_NE(r.output.find(server_trace, at_server), std::string::npos);
        EXPECT_NE(r.output.find(client_trace, at_client), std::string::npos);
        // At debug 1 each side shows the payload it carried.
        EXPECT_NE(server_trace.find("Payload Data: Bonjour, serveur !"), std::string::npos);
        EXPECT_NE(client_trace.find("Payload Data: la fin, sans retour"), std::string::npos);
    }
}

// ---- sweeps ----

std::vector<std::string> csv_rows(const std::string& path) {
    // Returns the header as row 0, so a file with n runs has n + 1 rows. Empty lines are dropped,
    // and a file that does not exist gives an empty list, since read_file then returns an empty
    // string.
    std::vector<std::string> rows;
    std::istringstream in(read_file(path));
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) rows.push_back(line);
    return rows;
}

// Where PATH finds the program, as ixolab's own runs of it do; empty when nowhere.
std::string on_path(const std::string& name) {
    // Without a PATH in the environment the two usual folders are searched. An empty entry, which
    // stands for the working directory in a PATH, is skipped.
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string d; std::getline(dirs, d, ':');)
        if (!d.empty() && access((d + "/" + name).c_str(), X_OK) == 0) return d + "/" + name;
    return "";
}

bool gnuplot_present() { return !on_path("gnuplot").empty(); }

TEST(Sweep, WritesPointsModelAndFigures) {
    NEED_NETNS();
    // The sweep is given a folder that does not exist yet inside the scratch folder, so it has to
    // make it itself.
    std::string out = fresh("sweep") + "/out";
    // A 50 ms wait cycle: no ACK comes late even on a loaded 2-core machine (10 ms was seen
    // to fall short there), so 0 % loss loses nothing.
    tool_run r = ixolab({"sweep", "--levels", "3,4", "--loss", "0:20:20", "--seeds", "1", "--count", "30", "--timeout",
                         "50000", "--out", out},
                        "", seconds(300));
    ASSERT_EQ(r.code, 0) << r.output;
    std::vector<std::string> points = csv_rows(out + "/points.csv");
    // One header and 2 levels x 2 losses x 1 seed = 4 runs.
    ASSERT_EQ(points.size(), 5u) << read_file(out + "/points.csv");
    EXPECT_EQ(points[0], "level,loss,seed,count,delivered,given_up,silent,sends,data_resent,ms_per_message,wall_s,gaps,"
                         "late,delivered_twice,out_of_order,corrupted");
    const char* const keys[] = {"3,0,1,30,", "3,20,1,30,", "4,0,1,30,", "4,20,1,30,"};
    // The rows must stand in the order of the grid, level first and then loss, even though runs
    // made side by side may finish in another order.
    for (size_t i = 0; i < 4; i++) EXPECT_EQ(points[i + 1].rfind(keys[i], 0), 0u) << points[i + 1];
    // Read along the header: level 3, loss 0, seed 1, 30 messages, 30 delivered, 0 given up, 0
    // lost silently, 30 sends, 0 re-sent.
    EXPECT_EQ(points[1].rfind("3,0,1,30,30,0,0,30,0,", 0), 0u) << "no loss: all delivered at one send each";
    EXPECT_EQ(points[1].substr(points[1].rfind(',')), ",0") << "counted from the event logs: no late reply";
    EXPECT_NE(r.output.find("sweep: 4/4 runs"), std::string::npos) << r.output;

    std::vector<std::string> model = csv_rows(out + "/model.csv");
    ASSERT_FALSE(model.empty());
    EXPECT_EQ(model[0].rfind("level,loss,count,delivered_mean,delivered_sd,", 0), 0u);
    EXPECT_EQ(model.size(), 1u + 2 * 21) << "levels 3 and 4, loss 0 to 20 % by 1 %";
    if (!gnuplot_present()) {
        EXPECT_NE(r.output.find("plots skipped"), std::string::npos);
        GTEST_SKIP() << "gnuplot is missing (Debian package gnuplot-nox): figures not checked";
    }
    for (const char* fig : {"delivered", "sends", "lost", "ms"}) {
        std::string png = read_file(out + "/" + fig + ".png");
        std::string svg = read_file(out + "/" + fig + ".svg");
        // The length is given explicitly so that the comparison covers the whole eight-byte PNG
        // signature.
        EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << fig;
        EXPECT_NE(svg.find("<svg"), std::string::npos) << fig;
        EXPECT_NE(svg.find("</svg>"), std::string::npos) << fig << ": whole";
        EXPECT_FALSE(exists(out + "/" + fig + ".png.tmp"));
    }
}

// Where no run may have a namespace of its own, the sweep makes them one after
// another, whatever --jobs says: forced here by IXOLAB_NO_NETNS, in a namespace
// of the test's own so that the runs take its ports, not the host's. Runs that
// overlapped there would fail to bind; and the sweep takes at least their sum.
TEST(Sweep, WithoutNamespacesRunsOneAfterAnother) {
    NEED_NETNS();
    std::string out = fresh("sweep-fallback") + "/out";
    const std::string unshare = on_path("unshare");
    if (unshare.empty()) GTEST_SKIP() << "unshare is not installed (Debian package util-linux)";
    std::vector<std::string> argv = {unshare, "-n"};
    // Without root rights a network namespace can be made only inside a user namespace; -r adds
    // one and maps the user to root in it, which the ip command needs to bring the loopback
    // interface up.
    if (geteuid() != 0) argv = {unshare, "-r", "-n"};
    // A new network namespace starts with its loopback down, so the shell brings it up first. In
    // sh -c the word after the script becomes $0, here ixolab, and the rest is "$@". exec replaces
    // the shell, so the exit code seen by the test is ixolab's own.
    argv.insert(argv.end(), {"sh", "-c", "ip link set lo up && IXOLAB_NO_NETNS=1 exec \"$0\" \"$@\"", IXOLAB, "sweep",
                             "--levels", "4", "--loss", "0", "--seeds", "4", "--count", "15", "--timeout", "50000",
                             "--jobs", "4", "--out", out});
    auto t0 = std::chrono::steady_clock::now();
    program p(argv);
    ASSERT_TRUE(p.wait_exit(seconds(300))) << p.output();
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_EQ(p.exit_code(), 0) << p.output();
    EXPECT_NE(p.output().find("ixolab sweep: runs one at a time in the host's network namespace: IXOLAB_NO_NETNS is set"),
              std::string::npos)
        << p.output();
    // Four jobs were asked for, and the tool must state that it makes one at a time: a user should
    // not have to guess why --jobs has no effect.
    EXPECT_NE(p.output().find(", 1 at a time\n"), std::string::npos) << p.output();
    std::vector<std::string> points = csv_rows(out + "/points.csv");
    ASSERT_EQ(points.size(), 5u) << read_file(out + "/points.csv");
    double sum = 0;
    for (size_t i = 1; i < points.size(); i++) {
        std::vector<std::string> cells;
        std::stringstream row(points[i]);
        for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
        // wall_s is the eleventh column, index 10, and delivered the fifth, index 4; the size is
        // checked before either is read.
        ASSERT_GE(cells.size(), 11u) << points[i];
        EXPECT_EQ(cells[4], "15") << "delivered without loss: " << points[i];
        sum += std::stod(cells[10]);  // wall_s
    }
    // Runs in sequence take at least the sum of their times, while four overlapping ones would
    // take about a quarter of it. The 5 % allow for rounding and for differences between the
    // clocks' start and stop points.
    EXPECT_GE(took, 0.95 * sum) << "the runs overlapped: " << sum << " s of runs in " << took << " s";
}

// --html: the sweep's page, its figures inline and a row a point; with --keep,
// each row links to its run's page, beside that run's files.
TEST(Sweep, ItsPageLinksEachPointToItsRunsPage) {
    NEED_NETNS();
    // The page lies one folder above the runs, so its links must be relative to the page:
    // "out/runs/..." and not just "runs/...".
    std::string dir = fresh("sweep-page"), out = dir + "/out", page = dir + "/index.html";
    tool_run r = ixolab({"sweep", "--levels", "4", "--loss", "0:20:20", "--seeds", "1", "--count", "20", "--timeout",
                         "20000", "--out", out, "--html", page, "--keep"},
                        "", seconds(300));
    ASSERT_EQ(r.code, 0) << r.output;
    std::string html = read_file(page);
    // Looks for the page's content security policy, which blocks loading from anywhere by default;
    // this is why the figures have to be inline.
    EXPECT_NE(html.find("default-src 'none'"), std::string::npos);
    for (const char* point : {"level4-loss0-seed1", "level4-loss20-seed1"}) {
        const std::string link = std::string("out/runs/") + point + "/run.html";
        // The link is checked twice, as text in the page and by opening the file it leads to from
        // the page's folder.
        EXPECT_NE(html.find("<a href=\"" + link + "\">"), std::string::npos) << point;
        std::string run_page = read_file(dir + "/" + link);
        EXPECT_NE(run_page.find("id=\"ixotcp-data\""), std::string::npos) << point;
        EXPECT_TRUE(exists(out + "/runs/" + point + "/client.ev")) << point << ": its files kept";
    }
    // An XML declaration has no place inside an HTML document, so it has to be taken off each SVG
    // before it is put in.
    EXPECT_EQ(html.find("<?xml"), std::string::npos) << "the figures' prologs are left out";
    if (gnuplot_present()) {
        EXPECT_NE(html.find("<svg"), std::string::npos) << "the figures inline";
    }
}

// An output right inside the folder the command makes (sweep's --out, run's and
// scenario's --keep) is checked as that folder will be, not refused for its absence.
TEST(Outputs, AFileMayGoInTheFolderTheCommandMakes) {
    NEED_NETNS();
    const std::string dir = fresh("outputs-inside"), scn = dir + "/one.scn";
    std::ofstream(scn) << "messages 2\ntimeout 20000\nexpect delivered 2\n";
    // Each entry pairs a command with the file it should write into a folder that the same command
    // creates. None of those folders exists when the options are checked.
    const std::vector<std::pair<std::vector<std::string>, std::string>> commands = {
        {{"sweep", "--levels", "4", "--loss", "0", "--seeds", "1", "--count", "3", "--timeout", "20000", "--out",
          dir + "/sweep", "--html", dir + "/sweep/index.html"},
         dir + "/sweep/index.html"},
        {{"run", "--count", "2", "--timeout", "20000", "--keep", dir + "/run", "--qlog", dir + "/run/run.qlog"},
         dir + "/run/run.qlog"},
        {{"scenario", "--keep", dir + "/scn", "--junit", dir + "/scn/report.xml", scn}, dir + "/scn/report.xml"},
    };
    for (const auto& [args, written] : commands) {
        tool_run r = ixolab(args, "", seconds(120));
        EXPECT_EQ(r.code, 0) << args[0] << ": " << r.output;
        // read_file gives an empty string for a missing file, so one comparison of the size covers
        // absence as well as an empty output.
        EXPECT_GT(read_file(written).size(), 100u) << written;
    }
}

TEST(Sweep, AnOverrunIsReportedAndTheSweepGoesOn) {
    NEED_NETNS();
    // At 99 % loss the handshake alone takes thousands of wait cycles: that run overruns its 2 s.
    std::string out = fresh("overrun") + "/out";
    // 0:99:99 makes two points, 0 % and 99 %. The first finishes quickly and goes to points.csv,
    // the second cannot and has to end in failed.csv.
    tool_run r = ixolab({"sweep", "--levels", "4", "--loss", "0:99:99", "--seeds", "1", "--count", "20",
                         "--deadline", "2", "--jobs", "1", "--out", out},
                        "", seconds(120));
    // One failed run makes the whole command exit with 1, although the other result was written as
    // usual.
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_NE(r.output.find("level 4 loss 99 seed 1: overran its deadline (2 s)"), std::string::npos) << r.output;
    std::vector<std::string> points = csv_rows(out + "/points.csv");
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points[1].rfind("4,0,1,20,", 0), 0u) << points[1];
    std::vector<std::string> failed = csv_rows(out + "/failed.csv");
    ASSERT_EQ(failed.size(), 2u);
    // The reason stands in quotes, as a CSV field with free text must if it is to hold commas.
    EXPECT_EQ(failed[1].rfind("4,99,1,\"overran", 0), 0u) << failed[1];
}

// Processes whose command line mentions text (a sweep's own directory).
std::vector<std::string> processes_mentioning(const std::string& text) {
    std::vector<std::string> found;
    DIR* d = opendir("/proc");
    if (d == nullptr) return found;
    while (dirent* e = readdir(d)) {
        // Folders of /proc that begin with a digit belong to processes; the rest is other kernel
        // information.
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        // A process may end between the listing and this read. read_file then returns an empty
        // string, which does not contain the text, so the process is passed over.
        std::string cmd = read_file(std::string("/proc/") + e->d_name + "/cmdline");
        // The arguments in cmdline are separated by NUL bytes; spaces make the line readable in a
        // failure message.
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        if (cmd.find(text) != std::string::npos) found.push_back(std::string(e->d_name) + ": " + cmd);
    }
    closedir(d);
    return found;
}

TEST(Sweep, AnInterruptedSweepLeavesNoProcessAndKeepsItsRows) {
    NEED_NETNS();
    std::string out = fresh("interrupt") + "/out";
    char abs[4096];
    ASSERT_NE(getcwd(abs, sizeof abs), nullptr);
    // The absolute path is handed to the sweep so that it appears in the command lines of its
    // child processes. It is what sets them apart from the processes of other tests in the search
    // through /proc.
    const std::string out_abs = std::string(abs) + "/" + out;
    // Two at a time: the 0 % run ends at once, the 99 % one would go on for 60 s.
    program p({IXOLAB, "sweep", "--levels", "4", "--loss", "0:99:99", "--seeds", "1", "--count", "20",
               "--deadline", "60", "--jobs", "2", "--out", out_abs});
    // Waits until the 0 % run has been recorded. An interrupt sent sooner might find no finished
    // row, and the checks below need exactly one.
    ASSERT_TRUE(p.wait_output("sweep: 1/2 runs", seconds(60))) << p.output();
    // Proves that there is something to clean up: without a process still running, the later check
    // for leftovers would pass without meaning.
    EXPECT_FALSE(processes_mentioning(out_abs + "/runs/").empty()) << "the 99 % run is going on";
    p.send_signal(SIGINT);
    ASSERT_TRUE(p.wait_exit(seconds(10))) << p.output();
    // 130 is 128 + 2, the usual shell code for a program ended by SIGINT.
    EXPECT_EQ(p.exit_code(), 130) << p.output();
    EXPECT_NE(p.output().find("interrupted; 1 finished runs kept"), std::string::npos) << p.output();
    std::vector<std::string> left;
    // Up to 100 looks, 20 ms apart, so about two seconds in addition to the time the searches
    // take.
    for (int i = 0; i < 100; i++) {  // a killed process may take a moment to go
        left = processes_mentioning(out_abs);
        if (left.empty()) break;
        usleep(20000);
    }
    EXPECT_TRUE(left.empty()) << left.front();
    std::vector<std::string> points = csv_rows(out + "/points.csv");
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points[1].rfind("4,0,1,20,", 0), 0u) << points[1];
    // No temporary file may stay beside points.csv, so an interrupt must not leave a half-written
    // table behind.
    EXPECT_FALSE(exists(out + "/points.csv.tmp"));
    // It still writes the model and draws the rows it has.
    EXPECT_FALSE(csv_rows(out + "/model.csv").empty());
    if (gnuplot_present()) {
        EXPECT_EQ(read_file(out + "/delivered.png").substr(0, 4), "\x89PNG");
    }
    // The printed command names the same folder, so that the user can copy it to go on with the
    // missing points.
    EXPECT_NE(p.output().find("--resume --out " + out_abs), std::string::npos) << p.output();
}

// A small sweep that loses nothing: level 3 at 0 and 20 %, one seed, 10 messages.
std::vector<std::string> small_sweep(const std::string& out) {
    // Used twice with the same folder below, first to fill it and then to see the second call
    // refused. The 50 ms timeout keeps late replies away on a busy machine.
    return {"sweep", "--levels", "3", "--loss", "0:20:20", "--seeds", "1", "--count", "10", "--timeout", "50000",
            "--out", out};
}

TEST(Sweep, RefusesAFolderThatHoldsFilesAndResumesOnlyTheMissingPoints) {
    NEED_NETNS();
    const std::string out = fresh("resume") + "/out";
    ASSERT_EQ(ixolab(small_sweep(out), "", seconds(120)).code, 0);
    const std::vector<std::string> before = csv_rows(out + "/points.csv");
    // The header and the two runs. before[1] is the 0 % run and before[2] the 20 % one, which the
    // shortened file leaves out further down.
    ASSERT_EQ(before.size(), 3u);

    tool_run again = ixolab(small_sweep(out));
    EXPECT_EQ(again.code, 2) << again.output;
    EXPECT_NE(again.output.find("holds files: --force"), std::string::npos) << again.output;
    EXPECT_EQ(csv_rows(out + "/points.csv"), before) << "nothing overwritten";

    // As if interrupted after its first run: only the missing one runs again.
    std::ofstream(out + "/points.csv") << before[0] << "\n" << before[1] << "\n";
    tool_run resumed = ixolab({"sweep", "--resume", "--out", out}, "", seconds(120));
    ASSERT_EQ(resumed.code, 0) << resumed.output;
    // The total counts the missing runs, not the grid: one of the two points was already there, so
    // it says 1/1.
    EXPECT_NE(resumed.output.find("sweep: 1/1 runs"), std::string::npos) << resumed.output;
    const std::vector<std::string> after = csv_rows(out + "/points.csv");
    ASSERT_EQ(after.size(), 3u);
    // The row must be identical to the last character, timings included. A run made again would
    // hardly reproduce its milliseconds, so this shows that it was not repeated.
    EXPECT_EQ(after[1], before[1]) << "the kept row stays as it was";
    EXPECT_EQ(after[2].rfind("3,20,1,10,", 0), 0u) << after[2];

    tool_run forced = ixolab({"sweep", "--levels", "3", "--loss", "0", "--seeds", "1", "--count", "10", "--timeout",
                              "50000", "--force", "--out", out},
                             "", seconds(120));
    ASSERT_EQ(forced.code, 0) << forced.output;
    EXPECT_NE(forced.output.find("sweep: 1/1 runs"), std::string::npos) << forced.output;
    // The forced sweep has one point, 3 at 0 %, so the header and one row remain; a leftover from
    // the earlier grid would make it three.
    EXPECT_EQ(csv_rows(out + "/points.csv").size(), 2u) << "a fresh sweep, the old rows gone";
    // The settings have to be replaced together with the rows, because --resume reads the grid
    // from that file.
    EXPECT_NE(read_file(out + "/settings.txt").find("loss 0\n"), std::string::npos);
}

// Along one channel parameter: the server's ACKs come at once, then half a
// cycle after their cycle ended. Every run keeps the rules; the late ACKs
// show in the runs and in the simulation beside them.
TEST(Sweep, VariesOneChannelParameterAndResumes) {
    NEED_NETNS();
    const std::string out = fresh("vary") + "/out";
    // 0:45000:45000 gives the two delays 0 and 45000 us. With a wait cycle of 30000 us the second
    // is one and a half cycles, so an ACK arrives in the middle of the cycle after its own.
    const std::vector<std::string> args = {"sweep", "--levels", "4", "--seeds", "1", "--count", "30", "--timeout",
                                           "30000", "--vary", "server-delay=0:45000:45000", "--out", out};
    tool_run r = ixolab(args, "", seconds(120));
    ASSERT_EQ(r.code, 0) << r.output;
    const std::vector<std::string> points = csv_rows(out + "/points.csv");
    ASSERT_EQ(points.size(), 3u) << read_file(out + "/points.csv");
    // The parameter that varies gets a column of its own at the end, after the columns that a
    // plain loss sweep has.
    EXPECT_EQ(points[0].substr(points[0].rfind(',')), ",server-delay");
    EXPECT_EQ(points[1].rfind("4,0,1,30,30,0,0,30,0,", 0), 0u) << "at once: one send each\n" << points[1];
    EXPECT_EQ(points[2].substr(points[2].rfind(',')), ",45000") << points[2];
    auto late_of = [](const std::string& row) {  // the 13th column
        std::istringstream in(row);
        std::string cell;
        // Each getline overwrites cell, so after 13 turns it holds the 13th field, "late".
        for (int i = 0; i < 13; i++) std::getline(in, cell, ',');
        return std::stoi(cell);
    };
    EXPECT_EQ(late_of(points[1]), 0) << points[1];
    EXPECT_GT(late_of(points[2]), 20) << "each ACK after its cycle\n" << points[2];
    EXPECT_EQ(r.output.find("late replies in"), std::string::npos) << "the simulation has them: no warning\n"
                                                                     << r.output;
    const std::vector<std::string> model = csv_rows(out + "/model.csv");
    ASSERT_EQ(model.size(), 3u) << read_file(out + "/model.csv");
    EXPECT_EQ(model[0].rfind("level,server-delay,count,", 0), 0u) << model[0];
    // A delay cannot be put into the exact chain, so the last column names the simulation as the
    // source of the row.
    EXPECT_EQ(model[2].substr(model[2].rfind(',')), ",simulated") << model[2];
    EXPECT_NE(read_file(out + "/settings.txt").find("vary server-delay=0:45000:45000\n"), std::string::npos);
    if (gnuplot_present()) {
        EXPECT_NE(read_file(out + "/order.svg").find("</svg>"), std::string::npos);
    }

    // The grid comes back from settings.txt: nothing is missing.
    tool_run resumed = ixolab({"sweep", "--resume", "--out", out}, "", seconds(120));
    ASSERT_EQ(resumed.code, 0) << resumed.output;
    EXPECT_NE(resumed.output.find("resuming: 2 runs in points.csv, 0 to run"), std::string::npos) << resumed.output;
    // Nothing was left to run, so the file must come through the resume unchanged, header and
    // rows.
    EXPECT_EQ(csv_rows(out + "/points.csv"), points);
}

// Over the window: level 7 in each mode at each W, level 6 once, its line
// across the axis; the utilisation measured against the link's rate.
TEST(Sweep, VariesLevel7sWindowBesideLevel6sLine) {
    NEED_NETNS();
    const std::string out = fresh("window") + "/out";
    // window=1:5:4 stands for W = 1 and W = 5. Two modes at two windows are four runs of level 7;
    // level 6 has no window and runs once, which together with the header makes the six rows
    // expected below.
    tool_run r = ixolab({"sweep", "--levels", "6,7", "--vary", "window=1:5:4", "--mode", "gbn,sr", "--seeds", "1",
                         "--count", "20", "--client-rate", "2000/s", "--delay", "1000", "--timeout", "50000", "--out",
                         out},
                        "", seconds(120));
    ASSERT_EQ(r.code, 0) << r.output;
    const std::vector<std::string> points = csv_rows(out + "/points.csv");
    ASSERT_EQ(points.size(), 6u) << read_file(out + "/points.csv");
    EXPECT_EQ(points[0].substr(points[0].find(",corrupted")), ",corrupted,mode,window,utilisation") << points[0];
    EXPECT_NE(points[1].find(",-,0,0.000000"), std::string::npos) << "level 6 once, no window\n" << points[1];
    const char* const keys[] = {"gbn,1,", "gbn,5,", "sr,1,", "sr,5,"};
    std::vector<double> u;
    for (size_t i = 0; i < 4; i++) {
        const std::string& row = points[i + 2];
        EXPECT_EQ(row.rfind("7,0,1,20,20,", 0), 0u) << row;
        EXPECT_NE(row.find(keys[i]), std::string::npos) << keys[i] << " in " << row;
        // Utilisation is the last column, so the text after the last comma is the number. The
        // vector keeps the order of keys: indices 0 and 2 are W = 1 for the two modes, and the
        // index after each is W = 5.
        u.push_back(std::stod(row.substr(row.rfind(',') + 1)));
    }
    // t = 0.5 ms, a = 2: W = 1 fills at most 1/5 of the link, W = 5 all of it.
    for (size_t i : {0, 2}) {
        // With t = 0.5 ms and 1 ms each way one cycle takes 2.5 ms, so a window of 1 reaches 0.5 /
        // 2.5 = 0.2 at best. The lower limits are wide, as a busy machine makes the measured value
        // smaller but cannot raise it above the link's rate.
        EXPECT_GT(u[i], 0.1) << points[i + 2];
        EXPECT_LE(u[i], 0.2 * 1.01) << points[i + 2];
        EXPECT_GT(u[i + 1], 1.5 * u[i]) << "the window fills the link\n" << points[i + 3];
        EXPECT_LE(u[i + 1], 1.01) << points[i + 3];
    }
    const std::string dat = read_file(out + "/window.dat");
    // The later searches start at the heading of level 6, and the newline before the digit
    // restricts them to the beginning of a row. Together they show that its single run is drawn as
    // a line across the whole axis from 1 to 5.
    const size_t six = dat.find("# level 6");
    ASSERT_NE(six, std::string::npos) << dat;
    EXPECT_NE(dat.find("\n1 ", six), std::string::npos) << "level 6 from the first W...\n" << dat;
    EXPECT_NE(dat.find("\n5 ", six), std::string::npos) << "...to the last\n" << dat;
    EXPECT_NE(read_file(out + "/window-model.dat").find("# level 7 selective repeat"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(out + "/model.csv")) << "no level varies but 7";
    if (gnuplot_present()) {
        const std::string svg = read_file(out + "/utilisation.svg");
        for (const char* says : {"knee: W = 1 + 2a = 5", "go-back-N textbook", "selective repeat simulated"})
            EXPECT_NE(svg.find(says), std::string::npos) << says;
        EXPECT_NE(read_file(out + "/window-ms.svg").find("level 6 (one point: its line)"), std::string::npos);
    }
}

TEST(Sweep, ASingleLossValueDrawsWithoutWarnings) {
    NEED_NETNS();
    if (!gnuplot_present()) GTEST_SKIP() << "gnuplot is missing (Debian package gnuplot-nox): nothing drawn";
    const std::string out = fresh("one-loss") + "/out";
    tool_run r = ixolab({"sweep", "--levels", "4", "--loss", "20", "--seeds", "1", "--count", "10", "--timeout",
                         "50000", "--out", out},
                        "", seconds(120));
    ASSERT_EQ(r.code, 0) << r.output;
    // The first letter is left out so that both "Warning" and "warning" are found. With one loss
    // value the axis has no width, a case in which a plotting program is apt to complain.
    EXPECT_EQ(r.output.find("arning"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("figures delivered, sends, lost, ms"), std::string::npos) << r.output;
    EXPECT_NE(read_file(out + "/delivered.svg").find("model"), std::string::npos) << "the model is drawn and named";
}

}  // namespace

// ---- scenarios ----

namespace {

std::string write_scenario(const std::string& dir, const std::string& name, const std::string& text) {
    std::string path = dir + "/" + name;
    // The temporary stream closes at the end of the statement, so the file is complete when its
    // path is returned.
    std::ofstream(path) << text;
    return path;
}

// The row of an expectation: its text, the measured value, PASS or FAIL.
bool has_row(const std::string& output, const std::string& expectation, const std::string& measured,
             const std::string& verdict) {
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        // Splitting into words removes the padding of the columns. The last word is the verdict,
        // the one before it the measured value, and the rest joined by single spaces is the
        // expectation: "expect delivered 2   2   PASS" gives the text "expect delivered 2", then 2
        // and PASS. A measured value of several words would not fit this scheme.
        for (std::string x; words >> x;) w.push_back(x);
        std::string text;
        // Written as i + 2 < size because size - 2 would wrap round to a huge number for a line
        // with fewer than two words.
        for (size_t i = 0; i + 2 < w.size(); i++) text += (i ? " " : "") + w[i];
        if (w.size() >= 3 && text == expectation && w[w.size() - 2] == measured && w.back() == verdict) return true;
    }
    return false;
}

}  // namespace

TEST(ScenarioCommand, PrintsEachExpectationWithItsValueAndWritesJunit) {
    NEED_NETNS();
    std::string dir = fresh("scenario");
    std::string good = write_scenario(dir, "good.scn",
                                      "shows the data lost\nmessages 2\ntimeout 50000\nclient drop 1 DATA\n"
                                      "expect delivered 2\nexpect client data_resent 1\n");
    // The expectation is on the third line of the file, the number that the JUnit report must name
    // below.
    std::string wrong = write_scenario(dir, "wrong.scn", "messages 2\ntimeout 50000\nexpect delivered 5\n");
    std::string junit = dir + "/report.xml";
    tool_run r = ixolab({"scenario", "--junit", junit, good, wrong});
    // One failed scenario is enough for exit code 1, but both are run and reported: the passed one
    // keeps its PASS lines.
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_TRUE(has_row(r.output, "expect delivered 2", "2", "PASS")) << r.output;
    EXPECT_TRUE(has_row(r.output, "expect client data_resent 1", "1", "PASS")) << r.output;
    EXPECT_TRUE(has_row(r.output, "expect delivered 5", "2", "FAIL")) << r.output;
    EXPECT_NE(r.output.find("== " + good + ": the data lost"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("PASS " + good), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("FAIL " + wrong), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("2 scenarios: 1 passed, 1 failed"), std::string::npos) << r.output;
    std::string x = read_file(junit);
    EXPECT_EQ(x.rfind("<?xml", 0), 0u) << x;
    EXPECT_NE(x.find("tests=\"2\" failures=\"1\" errors=\"0\""), std::string::npos) << x;
    EXPECT_NE(x.find("<testcase classname=\"scenarios\" name=\"good\""), std::string::npos) << x;
    EXPECT_NE(x.find("<failure message=\"expect delivered 5: measured 2 (line 3)\">"), std::string::npos) << x;
    EXPECT_EQ(x.find("<failure", x.find("name=\"good\"")), x.find("<failure")) << "only the wrong one fails";
    EXPECT_FALSE(exists(junit + ".tmp"));
}

TEST(ScenarioCommand, ABadFileStopsEveryRunAndNamesItsLine) {
    std::string dir = fresh("scenario-bad");
    std::string good = write_scenario(dir, "good.scn", "messages 1\nexpect delivered 1\n");
    // The fault is a misspelt kind on the third line, hence ":3:" in the message. The file is
    // given second, after a good one, to show that all files are read before the first scenario
    // starts.
    std::string bad = write_scenario(dir, "bad.scn", "# fine\nmessages 1\nclient drop 1 DAT\n");
    std::string junit = dir + "/report.xml";
    tool_run r = ixolab({"scenario", "--junit", junit, good, bad});
    EXPECT_EQ(r.code, 2) << r.output;
    EXPECT_NE(r.output.find(bad + ":3: bad kind \"DAT\""), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("== "), std::string::npos) << "nothing may run: " << r.output;
    // A report would suggest that something was run, so none may be written.
    EXPECT_FALSE(exists(junit));
}

TEST(ScenarioCommand, AnOverrunIsKilledAndReportedAsAFailure) {
    NEED_NETNS();
    std::string dir = fresh("scenario-overrun");
    // Every SYN lost: connect never ends.
    std::string path = write_scenario(dir, "never.scn", "deadline 1\nclient loss 100\nexpect delivered 0\n");
    auto t0 = std::chrono::steady_clock::now();
    tool_run r = ixolab({"scenario", path}, "", seconds(60));
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_NE(r.output.find("overran its deadline (1 s)"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("FAIL " + path), std::string::npos) << r.output;
    // The deadline in the file is one second. The margin up to 30 s is for a slow machine and
    // still shows that the tool stopped the run itself, well within the 60 s after which the test
    // would have given up.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(30));
}

// --qlog and --html: the exchange of one scenario as ixolab run writes a run's,
// read back through the schema, with both sides' events and the verdicts, and a
// page that is the one ixolab view makes of that log, written whole. A scenario
// that fails still gets them: they show why.
TEST(ScenarioCommand, WritesTheEventLogAndPageOfItsExchange) {
    NEED_NETNS();
    std::string dir = fresh("scenario-views");
    std::string path = write_scenario(dir, "lost.scn",
                                      "shows the data lost\nmessages 3\ntimeout 50000\nclient drop 1 DATA\n"
                                      "expect client data_resent 1\nexpect delivered 4\n");
    const std::string log_path = dir + "/lost.qlog", page = dir + "/lost.html";
    // With --keep, each scenario gets a folder named by its position and its file name, here
    // "1-lost", from which the two sides' own logs are read below.
    tool_run r = ixolab({"scenario", "--keep", dir + "/runs", "--qlog", log_path, "--html", page, path});
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_NE(r.output.find("   event log: " + log_path), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("   page: " + page), std::string::npos) << r.output;
    qlog_file log, sides[2];
    std::string err;
    ASSERT_TRUE(read_qlog(log_path, &log, &err)) << err;
    EXPECT_EQ(log.header.title, "IXO-TCP scenario lost: the data lost");
    EXPECT_EQ(log.header.vantage, "network");
    EXPECT_TRUE(log.header.has_printed[SIDE_CLIENT] && log.header.has_printed[SIDE_SERVER]);
    // Every event of each side's own log, in the order that side logged them.
    const std::string run = dir + "/runs/1-lost";
    ASSERT_TRUE(read_qlog(run + "/client.ev", &sides[SIDE_CLIENT], &err)) << err;
    ASSERT_TRUE(read_qlog(run + "/server.ev", &sides[SIDE_SERVER], &err)) << err;
    // Filters the merged log by side and compares the event names with that side's own log. Events
    // of the two sides may interleave in any way, but none may be missing, added or moved within a
    // side.
    for (int side : {SIDE_CLIENT, SIDE_SERVER}) {
        std::vector<std::string> names;
        for (const log_event& e : log.events)
            if (e.side == side) names.push_back(e.name);
        std::vector<std::string> own;
        for (const log_event& e : sides[side].events) own.push_back(e.name);
        EXPECT_FALSE(own.empty()) << side_name(side);
        EXPECT_EQ(names, own) << side_name(side);
    }
    size_t dropped = 0;
    for (const log_event& e : log.events) dropped += e.side == SIDE_CLIENT && e.name == "datagram_dropped";
    EXPECT_EQ(dropped, 1u) << "the scripted drop";
    EXPECT_EQ(log.header.settings.find("channel")->text, "client: drop 1 DATA");
    std::vector<std::string> notes;
    for (const json_value& n : log.header.summary.find("notes")->items) notes.push_back(n.text);
    // The two expectations and the verdict on the exchange's rules are stored as notes in the log,
    // so a reader of the log alone can see why the scenario failed.
    for (const char* verdict : {"expect client data_resent 1: measured 1, PASS",
                                "expect delivered 4: measured 3, FAIL", "the rules of the exchange: kept, PASS"})
        EXPECT_NE(std::find(notes.begin(), notes.end(), verdict), notes.end()) << verdict;
    EXPECT_FALSE(log.header.summary.find("rows")->items.empty()) << "the figures, as run prints them";
    // The page is the viewer's page of that very log.
    const std::string again = dir + "/again.html";
    // Making the page again from the stored log and comparing it byte for byte shows that the page
    // depends on the log alone, and that both commands produce it alike.
    ASSERT_EQ(ixolab({"view", log_path, "--out", again}).code, 0);
    const std::string html = read_file(page);
    EXPECT_EQ(html, read_file(again));
    EXPECT_GE(html.size(), 1000u);
    // "</html>" and a newline are 8 characters. Finding them at the very end shows that the page
    // was not cut short.
    EXPECT_EQ(html.substr(html.size() - 8), "</html>\n");
    EXPECT_FALSE(exists(page + ".tmp"));
    EXPECT_FALSE(exists(log_path + ".tmp"));
}

// A rule expected broken passes when it is broken; any other rule broken, or an
// expected one kept, still fails. The late SYN at level 4 breaks one rule.
TEST(ScenarioCommand, ARuleExpectedBrokenPassesAndEveryOtherStillFails) {
    NEED_NETNS();
    const std::string dir = fresh("scenario-broken");
    // The first SYN is held back for 175000 us, three and a half wait cycles of 50000 us. The
    // client has re-sent it long before, so the delayed one reaches a server that has already
    // accepted a connection.
    const std::string head = "level 4\ntimeout 50000\nmessages 3\nclient delay 1 SYN 175000\nexpect delivered 2\n";
    const std::string shown = write_scenario(dir, "shown.scn", head + "expect broken delivered-never-sent 1\n");
    // Uses the same exchange but expects the wrong rule to be broken. It has to fail twice over:
    // its own rule was kept, with 0 cases measured, and the rule that was broken is not excused.
    const std::string other = write_scenario(dir, "other.scn", head + "expect broken lost-silently\n");
    tool_run r = ixolab({"scenario", shown, other}, "", seconds(120));
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_TRUE(has_row(r.output, "expect broken delivered-never-sent 1", "1", "PASS")) << r.output;
    // Besides the rule named in the file the others are judged as usual and get a row of their
    // own.
    EXPECT_TRUE(has_row(r.output, "the other rules of the exchange", "kept", "PASS")) << r.output;
    EXPECT_NE(r.output.find("PASS " + shown), std::string::npos) << r.output;
    EXPECT_TRUE(has_row(r.output, "expect broken lost-silently", "0", "FAIL")) << r.output;
    EXPECT_NE(r.output.find("rule broken: delivered a message never sent: \"\"  "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("FAIL " + other), std::string::npos) << r.output;
}

// Level 6 and its timer's limits, as run takes them.
TEST(ScenarioCommand, RunsLevelSixWithTheRtoLimitsGiven) {
    NEED_NETNS();
    const std::string dir = fresh("scenario-level6");
    const std::string path = write_scenario(dir, "six.scn",
                                            "level 6\ntimeout 50000\nrto-floor 30000\nrto-ceiling 80000\nmessages 3\n"
                                            "client drop 2 DATA\nexpect delivered 3\nexpect client data_resent 1\n");
    tool_run r = ixolab({"scenario", "--keep", dir + "/runs", path}, "", seconds(120));
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("level 6, timeout 50000 us, 3 messages, seed 1, rto-floor 30000 us, rto-ceiling 80000 us"),
              std::string::npos)
        << r.output;
    client_report c;
    std::string err;
    ASSERT_TRUE(read_client_report(dir + "/runs/1-six/client.txt", &c, &err)) << err;
    // The reports give the smallest and largest RTO that the client used. Both must lie within the
    // limits of the scenario, 30000 to 80000 us.
    EXPECT_GE(c.counters["rto_min_us"], 30000u) << "the floor reached the client";
    EXPECT_LE(c.counters["rto_max_us"], 80000u) << "the ceiling reached the client";
    // Without this the upper limit would also hold for a counter that was never set and stayed at
    // 0.
    EXPECT_GT(c.counters["rto_max_us"], 0u);
}

// --keep DIR, as run's: a folder that holds files is refused before any scenario
// runs; with --force each run's own files in DIR/N-NAME are replaced and the rest
// left alone.
TEST(ScenarioCommand, KeepRefusesAFolderThatHoldsFilesUnlessForced) {
    NEED_NETNS();
    const std::string dir = fresh("scenario-keep"), keep = dir + "/keep";
    const std::string path = write_scenario(dir, "one.scn", "messages 2\ntimeout 20000\nexpect delivered 2\n");
    mkdir(keep.c_str(), 0755);
    // The folder that the scenario will use: it is the first on the command line and its file is
    // called one.scn, so its folder is "1-one".
    mkdir((keep + "/1-one").c_str(), 0755);
    std::ofstream(keep + "/notes.txt") << "mine\n";
    // A name that the run itself writes, as opposed to notes.txt one level up, which must survive
    // --force.
    std::ofstream(keep + "/1-one/client.txt") << "an earlier run's report\n";
    tool_run refused = ixolab({"scenario", "--keep", keep, path});
    EXPECT_EQ(refused.code, 2) << refused.output;
    EXPECT_NE(refused.output.find("--keep " + keep + " holds files: --force"), std::string::npos) << refused.output;
    EXPECT_EQ(refused.output.find("== "), std::string::npos) << "refused before the run: " << refused.output;
    // The earlier report is still there word for word, so the refusal came before the run's folder
    // was touched.
    EXPECT_EQ(read_file(keep + "/1-one/client.txt"), "an earlier run's report\n");

    tool_run forced = ixolab({"scenario", "--keep", keep, "--force", path});
    ASSERT_EQ(forced.code, 0) << forced.output;
    EXPECT_EQ(read_file(keep + "/notes.txt"), "mine\n");
    client_report c;
    std::string err;
    ASSERT_TRUE(read_client_report(keep + "/1-one/client.txt", &c, &err)) << err;
    // Reading the replaced report with the parser, and not just checking that the old text is
    // gone, shows that the new run wrote a complete one.
    EXPECT_EQ(c.count, 2);
}
