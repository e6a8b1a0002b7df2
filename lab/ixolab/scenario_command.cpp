// ixolab scenario: each scenario file run as one exchange, every expectation
// printed with what was measured, PASS or FAIL (the format: lab/scenario/scenario.h).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "junit.h"
#include "ladder.h"
#include "printable.h"
#include "run_views.h"
#include "runner.h"
#include "scenario.h"
#include "view.h"

namespace {

// Runs scenario files one after another and turns each into a verdict, kept in an outcome that the
// table, the event log's notes, the summary and the JUnit report all draw on. scenario_main checks
// the options, then the output paths, then parses every file, and only then starts an exchange.
// For each scenario, run_dir makes a folder, run_scenario builds the setup, runs it and passes the
// result to judge, draw_ladder and write_views in that order. Steps that can fail add to the
// outcome's failures, and a scenario passes only when it ran and that list is empty.
const char* const scenario_usage =
    "usage: ixolab scenario [--ladder FILE] [--qlog FILE] [--html FILE]\n"
    "                       [--junit FILE] [--keep DIR [--force]] FILE...\n"
    "\n"
    "Runs each scenario FILE as one exchange (in a network namespace of its own when\n"
    "the machine allows it) and prints every expectation with its measured value,\n"
    "PASS or FAIL. A scenario also fails when the exchange breaks a rule of the\n"
    "protocol's check that it does not expect broken, or overruns its deadline (it\n"
    "is then killed). The format is in docs/scenarios.md.\n"
    "\n"
    "  --ladder FILE  draw the exchange as a ladder diagram (one scenario only),\n"
    "                 FILE.svg or FILE.png, and the other format beside it\n"
    "  --qlog FILE    write the exchange's event log of both sides (JSON-SEQ, qlog\n"
    "                 style), as ixolab run does (one scenario only)\n"
    "  --html FILE    write the exchange as one interactive page (see ixolab view;\n"
    "                 one scenario only); both also for a scenario that overran\n"
    "  --junit FILE   write a JUnit XML report of all the scenarios\n"
    "  --keep DIR     keep each run's files in DIR/N-NAME, N the FILE's place on the\n"
    "                 command line (default: removed when the scenario passed, kept\n"
    "                 under /tmp when it failed); a DIR that holds files is refused\n"
    "                 without --force\n"
    "  --force        DIR may hold files: each run's own are replaced, others stay\n"
    "\n"
    "Exit status: 0 when every expectation held, 1 when one did not (or a scenario\n"
    "could not run, or --ladder, --qlog or --html could not be written), 2 on bad\n"
    "usage or a bad scenario file (its name and line are given); no scenario runs\n"
    "when a file is bad.\n";

// Drops the folder and the last extension only: lab/loss.20.txt gives loss.20. A name whose only
// dot comes first, such as .hidden, stays whole instead of becoming empty. Files from different
// folders can give the same name, so it does not identify a run by itself.
std::string base_name(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string b = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = b.rfind('.');
    return dot == std::string::npos || dot == 0 ? b : b.substr(0, dot);
}

// The two fields ran and failures decide together: ran false is an ERROR, ran true with failures a
// FAIL, ran true without them a PASS. scenario_main and junit_report both read them this way.
struct outcome {
    std::string name;
    bool ran = false;           // false: could not run (an error, not a pass)
    // Kept in the order found; the first one becomes the message of the JUnit case.
    std::vector<std::string> failures;
    std::vector<std::string> verdicts;  // for the event log's notes
    std::string output;         // what was printed for it
    double wall_s = 0;
};

// The fixed settings come first, then each optional one only when the scenario sets it, so a value
// of 0 or less is left out and not printed as a setting.
std::string settings_line(const scenario& sc) {
    char head[160];
    // Lines given as text replace the message count. The cast gives both arms of the choice the
    // type size_t, which %zu needs.
    std::snprintf(head, sizeof head, "level %d, timeout %d us, %zu %s, seed %u", sc.level, sc.timeout,
                  sc.texts.empty() ? static_cast<size_t>(sc.messages) : sc.texts.size(),
                  sc.texts.empty() ? "messages" : "lines", sc.seed);
    std::string t = head;
    if (sc.rto_floor > 0) t += ", rto-floor " + std::to_string(sc.rto_floor) + " us";
    if (sc.rto_ceiling > 0) t += ", rto-ceiling " + std::to_string(sc.rto_ceiling) + " us";
    if (sc.window > 0) t += ", window " + std::to_string(sc.window);
    if (!sc.mode.empty()) t += ", mode " + sc.mode;
    if (sc.seq_bits > 0) t += ", seq-bits " + std::to_string(sc.seq_bits);
    if (sc.unsafe_window) t += ", unsafe-window";
    for (const std::string& c : sc.channel_text) t += "; " + c;
    return t;
}

// Printing and keeping the text in one place makes the JUnit output the same as what was shown.
// The flush lets the heading appear before a long exchange starts, even when stdout is a pipe.
void say(outcome* o, const std::string& text) {
    o->output += text;
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

// One row of the table: what was expected, what was measured, the verdict; the
// verdicts line up however long the texts are. note: the row in the event log's notes.
void say_row(outcome* o, size_t width, const std::string& what, const std::string& measured, bool pass,
             const std::string& note) {
    // Only the short end of the row goes through the fixed buffer: the measured text is a number
    // of at most 20 characters, a short word or nothing. The expectation's text has no such limit
    // and is joined as a string.
    char row[64];
    std::snprintf(row, sizeof row, " %8s  %s\n", measured.c_str(), pass ? "PASS" : "FAIL");
    // The sizes are unsigned, so without the comparison a text longer than width would wrap the
    // subtraction to a huge padding. Such a text gets no padding and its verdict stands further
    // right.
    say(o, "   " + what + std::string(width > what.size() ? width - what.size() : 0, ' ') + row);
    o->verdicts.push_back(note + ", " + (pass ? "PASS" : "FAIL"));
}

// Where one scenario's drawings and views go; an empty path: none.
struct scenario_outputs {
    std::string ladder, qlog, html;
};

// The event log and page of the exchange, the scenario's verdicts in their notes.
void write_views(const scenario& sc, const exchange_setup& s, int count, const exchange_result& r,
                 const scenario_outputs& out, outcome* o) {
    // Needs o->verdicts filled before the call, because they become the notes. A failure here
    // comes after the verdicts were printed and still fails the scenario.
    if (out.qlog.empty() && out.html.empty()) return;
    std::vector<table_row> rows;
    std::vector<std::string> notes, figure_notes;
    // An exchange that overran has no final figures, so its log and page are written with no table
    // rows and only the verdict notes.
    if (r.finished) rows = run_figures(s, count, r, &figure_notes);
    notes = o->verdicts;
    notes.insert(notes.end(), figure_notes.begin(), figure_notes.end());
    std::string err;
    const std::string title = "IXO-TCP scenario " + o->name + (sc.shows.empty() ? "" : ": " + sc.shows);
    if (!write_run_views(s, count, r, rows, notes, out.qlog, out.html, &err, title)) {
        o->failures.push_back("no event log or page: " + err);
        say(o, "   no event log or page: " + err + "  FAIL\n");
        return;
    }
    if (!out.qlog.empty()) say(o, "   event log: " + printable(out.qlog) + "\n");
    if (!out.html.empty()) say(o, "   page: " + printable(out.html) + "\n");
}

// Texts win over the message count: three texts make 3, whatever sc.messages holds.
int message_count(const scenario& sc) {
    return sc.texts.empty() ? sc.messages : static_cast<int>(sc.texts.size());
}

// The exchange a scenario describes, its files in dir; false when its input
// could not be written.
bool setup_of(const scenario& sc, const std::string& dir, exchange_setup* out) {
    exchange_setup s;
    s.level = sc.level;
    s.timeout = sc.timeout;
    s.count = sc.messages;
    s.seed = sc.seed;
    s.rto_floor = sc.rto_floor;
    // As ixolab run: at levels 6 and 7 the RTO stays under twice the wait cycle.
    s.rto_ceiling = sc.rto_ceiling > 0 ? sc.rto_ceiling : sc.level >= 6 ? 2 * sc.timeout : -1;
    s.window = sc.window;
    s.mode = sc.mode;
    s.seq_bits = sc.seq_bits;
    s.unsafe_window = sc.unsafe_window;
    s.events = true;
    s.channel = sc.channel;
    s.dir = dir;
    s.bin_dir = exchange_programs_dir();
    const int count = message_count(sc);
    // Comes after the other fields because the default deadline is worked out from the setup
    // itself. A deadline in the scenario replaces it.
    s.deadline_s = sc.deadline_s > 0 ? sc.deadline_s : setup_deadline_s(s, count, 600);
    *out = s;
    if (sc.texts.empty()) return true;
    // The path is set before the write, so that run_scenario can name the file when writing fails.
    out->input = files_of(dir).input_copy;
    std::string all;
    // Each text ends in a newline, the last one too: the texts a and b make a two-line file, in
    // step with message_count.
    for (const std::string& t : sc.texts) all += t + "\n";
    return write_whole(out->input, all);
}

// Every expectation against what was measured, and every rule broken that none
// expects; rules broken as expected are listed, not failed.
void judge(const scenario& sc, const exchange_result& r, outcome* o) {
    const std::string kept = "the rules of the exchange";
    std::set<std::string> expected_broken;
    size_t width = 40;
    for (const scenario_expectation& e : sc.expect) {
        width = std::max(width, e.text.size());
        // An expected break is also a row of its own in the second pass, so it is still checked
        // against its measured value.
        if (e.broken) expected_broken.insert(e.name);
    }
    // 13 is the length of the prefix "rule broken: ", so a violation of 30 characters asks for 43
    // columns. The cap of 80 keeps one long violation from pushing every verdict far to the right.
    for (const std::string& v : r.violations) width = std::max(width, std::min<size_t>(80, 13 + v.size()));
    for (const scenario_expectation& e : sc.expect) {
        long long v = 0;
        // A figure that was not measured fails its expectation and shows as missing; v is then not
        // compared, so its initial 0 cannot pass for a measurement.
        const bool have = measured_value(e, r.client, r.server, r.stats, r.rules, &v);
        const bool pass = have && expectation_holds(e, v);
        const std::string measured = have ? std::to_string(v) : "missing";
        say_row(o, width, e.text, measured, pass, e.text + ": measured " + measured);
        if (!pass) o->failures.push_back(e.text + ": measured " + measured + " (line " + std::to_string(e.line) + ")");
    }
    bool unexpected = false;
    for (size_t i = 0; i < r.violations.size(); i++) {
        const std::string& v = r.violations[i];
        // rules and violations are matched by index. A violation with no rule name at its index
        // cannot be matched to an expectation and counts as unexpected.
        if (i < r.rules.size() && expected_broken.count(r.rules[i])) {
            say(o, "   rule broken, as expected (" + r.rules[i] + "): " + v + "\n");
            continue;
        }
        unexpected = true;
        say_row(o, width, "rule broken: " + v, "", false, "rule broken: " + v);
        o->failures.push_back("rule broken: " + v);
    }
    // The closing row says that the rules were kept, so it is printed only when no unexpected
    // violation came up.
    if (unexpected) return;
    // substr(4) cuts off "the ", which gives "the other rules of the exchange" when some were
    // expected to break.
    const std::string label = expected_broken.empty() ? kept : "the other " + kept.substr(4);
    say_row(o, width, label, "kept", true, label + ": kept");
}

void draw_ladder(const exchange_result& r, const std::string& dir, const std::string& ladder, outcome* o) {
    if (ladder.empty()) return;
    const exchange_files f = files_of(dir);
    std::string err;
    // Points into r, which outlives the call; null when the run has no final figures.
    const exchange_stats* figures = r.finished ? &r.stats : nullptr;
    if (draw_ladder_of_run(f.client_events, f.server_events, r.client, figures, ladder, -1, -1, &err)) {
        say(o, "   ladder: " + printable(ladder_files_text(ladder)) + "\n");
    } else {
        // Added after judge has finished, so a scenario whose expectations all held still fails
        // when its drawing cannot be made.
        o->failures.push_back("no ladder: " + err);
        say(o, "   no ladder: " + err + "  FAIL\n");
    }
}

// Runs one scenario and checks it; the run's files go to dir.
outcome run_scenario(const scenario& sc, const std::string& dir, bool netns, const scenario_outputs& out) {
    outcome o;
    o.name = base_name(sc.path);
    say(&o, "== " + printable(sc.path) + (sc.shows.empty() ? "" : ": " + printable(sc.shows)) + "\n");
    say(&o, "   " + settings_line(sc) + "\n");
    exchange_setup s;
    if (!setup_of(sc, dir, &s)) {
        o.failures.push_back("cannot write " + printable(s.input));
        say(&o, "   could not run: " + o.failures.back() + "\n");
        return o;
    }
    const int count = message_count(sc);
    exchange_result r = run_exchange(s, netns);
    o.wall_s = r.wall_s;
    if (!r.finished) {
        o.ran = r.overran;  // an overrun ran and failed; anything else could not run
        o.failures.push_back(r.problem);
        say(&o, std::string("   ") + (r.overran ? "failed" : "could not run") + ": " + r.problem + "\n");
        // The event logs are written at the programs' deadline too.
        o.verdicts = {"the run did not finish: " + r.problem};
        if (r.overran) write_views(sc, s, count, r, out, &o);
        return o;
    }
    o.ran = true;
    // judge must come before write_views, which copies the verdicts into the notes.
    judge(sc, r, &o);
    draw_ladder(r, dir, out.ladder, &o);
    write_views(sc, s, count, r, out, &o);
    return o;
}

std::string junit_report(const std::vector<outcome>& all) {
    junit_suite suite{"ixolab scenario", {}};
    for (const outcome& o : all) {
        junit_case t;
        t.classname = "scenarios";
        t.name = o.name;
        t.seconds = o.wall_s;
        if (!o.ran || !o.failures.empty()) {  // could not run: an error, not a pass
            t.kind = o.ran ? junit_case::kind_t::failure : junit_case::kind_t::error;
            // The test for an empty list guards front(), which is undefined on an empty vector.
            t.message = o.failures.empty() ? "" : o.failures.front();
            t.body = o.output;
        }
        t.system_out = o.output;
        suite.cases.push_back(std::move(t));
    }
    return junit_xml("", {suite});
}

struct scenario_options {
    scenario_outputs out;
    std::string junit, keep;
    bool force = false;
    std::vector<std::string> paths;
};

// The command line; -1 to go on, else the exit status.
int parse_options(int argc, char** argv, scenario_options* o) {
    for (int i = 0; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(scenario_usage, stdout);
            return 0;
        }
        // Maps each option that takes a value to the string that receives it, so the checks for a
        // missing or repeated value are written once; null means the argument is something else.
        std::string* value = a == "--ladder" ? &o->out.ladder
                             : a == "--qlog" ? &o->out.qlog
                             : a == "--html" ? &o->out.html
                             : a == "--junit" ? &o->junit
                             : a == "--keep" ? &o->keep
                                             : nullptr;
        if (a == "--force") {
            o->force = true;
        } else if (value != nullptr) {
            // An empty value is refused like a missing one. That lets a non-empty string mean
            // "given", which the check for a repeated option and the later steps rely on.
            if (i + 1 >= argc || argv[i + 1][0] == '\0') return usage_error("scenario", "missing value after " + a);
            if (!value->empty()) return usage_error("scenario", a + " given twice");
            *value = argv[++i];
        } else if (a.size() > 1 && a[0] == '-') {
            // A lone "-" does not come here, since the test asks for more than one character; it
            // is taken as a path.
            return usage_error("scenario", "unknown option " + printable(a, 60));
        } else {
            o->paths.push_back(a);
        }
    }
    return -1;
}

// Every output can be written, none is another or a scenario; -1 to go on.
int check_outputs(const scenario_options& o) {
    const scenario_outputs& out = o.out;
    if (o.paths.empty()) return usage_error("scenario", "no scenario file given");
    if (!out.ladder.empty() && o.paths.size() > 1)
        return usage_error("scenario", "--ladder draws one scenario; give one FILE");
    if ((!out.qlog.empty() || !out.html.empty()) && o.paths.size() > 1)
        return usage_error("scenario", "--qlog and --html write one scenario's exchange; give one FILE");
    std::string why;
    // With a null result this call only checks the name; the one further down fills in the svg and
    // png paths for the comparison.
    if (!out.ladder.empty() && !ladder_files_of(out.ladder, nullptr, &why, o.keep)) return usage_error("scenario", why);
    for (const auto& [option, path] : {std::pair{"--qlog", &out.qlog}, std::pair{"--html", &out.html},
                                       std::pair{"--junit", &o.junit}})
        if (!path->empty() && !check_output_file(option, *path, &why, o.keep)) return usage_error("scenario", why);
    if (!o.keep.empty() && !check_output_dir("--keep", o.keep, &why)) return usage_error("scenario", why);
    if (o.force && o.keep.empty())
        return usage_error("scenario", "--force replaces the files of --keep DIR; give --keep DIR");
    // Reached only with --keep given; this refusal comes before any folder is made or any scenario
    // is read.
    if (!o.keep.empty() && !o.force && !entries_of(o.keep).empty())
        return usage_error("scenario", "--keep " + printable(o.keep) + " holds files: --force replaces each run's own in it");
    ladder_files lf;
    if (!out.ladder.empty()) ladder_files_of(out.ladder, &lf, nullptr, o.keep);
    std::vector<std::pair<std::string, std::string>> outputs = {
        {"--qlog", out.qlog}, {"--html", out.html}, {"--junit", o.junit}, {"--ladder", lf.svg}, {"--ladder", lf.png}};
    if (!check_distinct(outputs, &why)) return usage_error("scenario", why);
    // A scenario may be given twice (it runs twice), but never be an output.
    for (const std::string& p : o.paths) {
        // Each scenario is compared with the outputs alone and then taken off again. Leaving it in
        // the list would make a scenario given twice clash with itself.
        outputs.emplace_back("the scenario", p);
        if (!check_distinct(outputs, &why)) return usage_error("scenario", why);
        outputs.pop_back();
    }
    return -1;
}

// Every file read and parsed before any runs; false once all bad ones are reported.
bool read_all(const std::vector<std::string>& paths, std::vector<scenario>* all) {
    bool bad = false;
    for (const std::string& p : paths) {
        scenario sc;
        std::string err;
        // read_scenario is tried only when the path passed the first check, so err holds one
        // reason per bad file.
        if (!check_input_file("the scenario", p, false, &err) || !read_scenario(p, &sc, &err)) {
            std::fprintf(stderr, "ixolab scenario: %s\n", err.c_str());
            bad = true;
        }
        // Pushed even when bad, which does no harm because the caller stops on false. On success
        // all[i] belongs to paths[i], in command line order.
        all->push_back(sc);
    }
    return !bad;
}

// The folder of the i-th run: in --keep DIR, or a new one under /tmp; false when
// it cannot be made.
bool run_dir(const scenario_options& o, size_t i, const scenario& sc, std::string* dir) {
    if (o.keep.empty()) {
        // A writable array, because mkdtemp replaces the X's in place with the name it made.
        char tmpl[] = "/tmp/ixolab-scenario-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            std::perror("ixolab scenario: mkdtemp");
            return false;
        }
        *dir = tmpl;
        return true;
    }
    *dir = o.keep + "/" + std::to_string(i + 1) + "-" + base_name(sc.path);
    // Must come before mkdir: if other files keep the folder in place, mkdir then reports EEXIST,
    // which is accepted. The number in the name, as in 1-loss and 2-loss, keeps two scenarios of
    // the same base name apart.
    if (o.force) remove_run_dir(*dir);  // its folder too, when nothing else was in it
    if (mkdir(dir->c_str(), 0755) == 0 || errno == EEXIST) return true;
    std::fprintf(stderr, "ixolab scenario: cannot create %s: %s\n", printable(*dir).c_str(), std::strerror(errno));
    return false;
}

}  // namespace

int scenario_main(int argc, char** argv) {
    scenario_options o;
    if (int status = parse_options(argc, argv, &o); status >= 0) return status;
    if (int status = check_outputs(o); status >= 0) return status;
    std::vector<scenario> all;
    // Parsing comes before the --keep folder is made, so a bad scenario file leaves no new folder
    // behind.
    if (!read_all(o.paths, &all)) return 2;
    // Makes the last folder of the path only; its parent must exist. A folder already there is
    // fine, as check_outputs has looked at what it holds.
    if (!o.keep.empty() && mkdir(o.keep.c_str(), 0755) != 0 && errno != EEXIST)
        return usage_error("scenario", "cannot create --keep " + printable(o.keep) + ": " + std::strerror(errno));

    catch_interrupts();
    block_child_signal();
    std::string why;
    // Asked once, and the answer is used for every run, so the warning appears at most once.
    const bool netns = own_netns_available(&why);
    if (!netns) std::fprintf(stderr, "ixolab scenario: in the host's network namespace (%s)\n", why.c_str());
    std::vector<outcome> done;
    int passed = 0;
    for (size_t i = 0; i < all.size(); i++) {
        std::string dir;
        // Without a folder the whole command ends, with no summary and no JUnit report.
        if (!run_dir(o, i, all[i], &dir)) return 1;
        outcome out = run_scenario(all[i], dir, netns, o.out);
        // Tested before the verdict is counted, so a run cut short is reported neither as passed
        // nor as failed. 130 is the shell's usual status for an interrupt, 128 plus signal 2.
        if (lab_interrupted) {
            std::fprintf(stderr, "ixolab scenario: interrupted; files in %s\n", printable(dir).c_str());
            return 130;
        }
        const bool pass = out.ran && out.failures.empty();
        passed += pass;
        char line[64];
        std::snprintf(line, sizeof line, " (%.2f s)\n", out.wall_s);
        std::printf("%s %s%s", pass ? "PASS" : out.ran ? "FAIL" : "ERROR", printable(all[i].path).c_str(), line);
        // Files of a run that did not pass stay wherever they are; those of a passed run go only
        // when the folder was a temporary one.
        if (!pass) std::printf("   files in %s\n", printable(dir).c_str());
        else if (o.keep.empty()) remove_run_dir(dir);
        done.push_back(out);
    }
    // Failed means not passed, so errors count in it: of three scenarios with one PASS, one FAIL
    // and one ERROR, it prints 1 passed, 2 failed.
    std::printf("%zu scenario%s: %d passed, %zu failed\n", done.size(), done.size() == 1 ? "" : "s", passed,
                done.size() - static_cast<size_t>(passed));
    // Written after all the runs, from the kept outcomes; a report that cannot be written gives
    // status 1 even when every scenario passed.
    if (!o.junit.empty() && !write_whole(o.junit, junit_report(done))) {
        std::fprintf(stderr, "ixolab scenario: cannot write %s\n", printable(o.junit).c_str());
        return 1;
    }
    return static_cast<size_t>(passed) == done.size() ? 0 : 1;
}
