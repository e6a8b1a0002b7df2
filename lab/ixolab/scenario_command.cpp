// ixolab scenario: each scenario file run as one exchange, every expectation
// printed with what was measured, PASS or FAIL (the format: lab/scenario/scenario.h).
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "figures.h"
#include "ladder.h"
#include "runner.h"
#include "scenario.h"
#include "view.h"

namespace {

const char* const scenario_usage =
    "usage: ixolab scenario [--ladder FILE] [--qlog FILE] [--html FILE]\n"
    "                       [--junit FILE] [--keep DIR [--force]] FILE...\n"
    "\n"
    "Runs each scenario FILE as one exchange (in a network namespace of its own when\n"
    "the machine allows it) and prints every expectation with its measured value,\n"
    "PASS or FAIL. A scenario also fails when the exchange breaks a rule of the\n"
    "protocol's check, or overruns its deadline (it is then killed). The format is\n"
    "in docs/scenarios.md.\n"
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

std::string base_name(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string b = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = b.rfind('.');
    return dot == std::string::npos || dot == 0 ? b : b.substr(0, dot);
}

struct outcome {
    std::string name;
    bool ran = false;           // false: could not run (an error, not a pass)
    std::vector<std::string> failures;
    std::string output;         // what was printed for it
    double wall_s = 0;
};

std::string settings_line(const scenario& sc) {
    char head[160];
    std::snprintf(head, sizeof head, "level %d, timeout %d us, %zu %s, seed %u", sc.level, sc.timeout,
                  sc.texts.empty() ? static_cast<size_t>(sc.messages) : sc.texts.size(),
                  sc.texts.empty() ? "messages" : "lines", sc.seed);
    std::string t = head;
    for (const std::string& c : sc.channel_text) t += "; " + c;
    return t;
}

void say(outcome* o, const char* format, const std::string& a = "", const std::string& b = "",
         const std::string& c = "") {
    char line[1024];
    std::snprintf(line, sizeof line, format, a.c_str(), b.c_str(), c.c_str());
    o->output += line;
    std::fputs(line, stdout);
    std::fflush(stdout);
}

// Where one scenario's drawings and views go; an empty path: none.
struct scenario_outputs {
    std::string ladder, qlog, html;
};

// The event log and page of the exchange, the scenario's verdicts in their notes.
void write_views(const scenario& sc, const exchange_setup& s, int count, const exchange_result& r,
                 const scenario_outputs& out, std::vector<std::string> verdicts, outcome* o) {
    if (out.qlog.empty() && out.html.empty()) return;
    std::vector<table_row> rows;
    std::vector<std::string> notes;
    if (r.finished) rows = run_figures(s, count, r, &notes);
    verdicts.insert(verdicts.end(), notes.begin(), notes.end());
    std::string err;
    const std::string title = "IXO-TCP scenario " + o->name + (sc.shows.empty() ? "" : ": " + sc.shows);
    if (!write_run_views(s, count, r, rows, verdicts, out.qlog, out.html, &err, title)) {
        o->failures.push_back("no event log or page: " + err);
        say(o, "   no event log or page: %s  FAIL\n", err);
        return;
    }
    if (!out.qlog.empty()) say(o, "   event log: %s\n", out.qlog);
    if (!out.html.empty()) say(o, "   page: %s\n", out.html);
}

// Runs one scenario and checks it; the run's files go to dir.
outcome run_scenario(const scenario& sc, const std::string& dir, bool netns, const scenario_outputs& out) {
    outcome o;
    o.name = base_name(sc.path);
    say(&o, "== %s%s%s\n", sc.path, sc.shows.empty() ? "" : ": ", sc.shows);
    say(&o, "   %s\n", settings_line(sc));
    exchange_setup s;
    s.level = sc.level;
    s.timeout = sc.timeout;
    s.count = sc.messages;
    s.seed = sc.seed;
    s.events = true;
    s.channel = sc.channel;
    s.dir = dir;
    s.bin_dir = exchange_programs_dir();
    if (!sc.texts.empty()) {
        s.input = files_of(dir).input_copy;
        std::string all;
        for (const std::string& t : sc.texts) all += t + "\n";
        if (!write_whole(s.input, all)) {
            o.failures.push_back("cannot write " + s.input);
            say(&o, "   could not run: %s\n", o.failures.back());
            return o;
        }
    }
    const int count = sc.texts.empty() ? sc.messages : static_cast<int>(sc.texts.size());
    s.deadline_s = sc.deadline_s > 0 ? sc.deadline_s
                                     : static_cast<int>(std::min(600.0, default_deadline_s(s.level, 0, count, s.timeout) *
                                                                            channel_slowdown(s.channel, s.timeout)));
    const double t0 = now_s();
    exchange_result r = run_exchange(s, netns);
    o.wall_s = now_s() - t0;
    if (!r.finished) {
        o.ran = r.overran;  // an overrun ran and failed; anything else could not run
        o.failures.push_back(r.problem);
        say(&o, "   %s: %s\n", r.overran ? "failed" : "could not run", r.problem);
        // The event logs are written at the programs' deadline too.
        if (r.overran) write_views(sc, s, count, r, out, {"the run did not finish: " + r.problem}, &o);
        return o;
    }
    o.ran = true;
    std::vector<std::string> verdicts;
    for (const scenario_expectation& e : sc.expect) {
        long long v = 0;
        bool have = measured_value(e, r.client, r.server, r.stats, &v);
        bool pass = have && v == e.value;
        std::string measured = have ? std::to_string(v) : "missing";
        char row[512];
        std::snprintf(row, sizeof row, "   %-40s %8s  %s\n", e.text.c_str(), measured.c_str(), pass ? "PASS" : "FAIL");
        o.output += row;
        std::fputs(row, stdout);
        verdicts.push_back(e.text + ": measured " + measured + ", " + (pass ? "PASS" : "FAIL"));
        if (!pass)
            o.failures.push_back(e.text + ": measured " + measured + " (line " + std::to_string(e.line) + ")");
    }
    for (const std::string& v : r.violations) {
        say(&o, "   rule broken: %s  FAIL\n", v);
        o.failures.push_back("rule broken: " + v);
        verdicts.push_back("rule broken: " + v + ", FAIL");
    }
    if (r.violations.empty()) say(&o, "   %-40s %8s  PASS\n", "the rules of the exchange", "kept");
    if (r.violations.empty()) verdicts.push_back("the rules of the exchange: kept, PASS");
    if (!out.ladder.empty()) {
        const exchange_files f = files_of(dir);
        std::string err;
        if (draw_ladder_of_run(f.client_events, f.server_events, r.client, out.ladder, -1, -1, &err)) {
            say(&o, "   ladder: %s\n", ladder_files_text(out.ladder));
        } else {
            o.failures.push_back("no ladder: " + err);
            say(&o, "   no ladder: %s  FAIL\n", err);
        }
    }
    write_views(sc, s, count, r, out, verdicts, &o);
    return o;
}

std::string junit_report(const std::vector<outcome>& all) {
    int failures = 0, errors = 0;
    double wall = 0;
    for (const outcome& o : all) {
        failures += o.ran && !o.failures.empty();
        errors += !o.ran;
        wall += o.wall_s;
    }
    char head[256];
    std::snprintf(head, sizeof head,
                  "<testsuites>\n  <testsuite name=\"ixolab scenario\" tests=\"%zu\" failures=\"%d\" errors=\"%d\" "
                  "time=\"%.3f\">\n",
                  all.size(), failures, errors, wall);
    std::string x = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") + head;
    for (const outcome& o : all) {
        char time[32];
        std::snprintf(time, sizeof time, "%.3f", o.wall_s);
        x += "    <testcase classname=\"scenarios\" name=\"" + xml_escape(o.name) + "\" time=\"" + time + "\">\n";
        if (!o.failures.empty()) {
            const char* tag = o.ran ? "failure" : "error";
            x += std::string("      <") + tag + " message=\"" + xml_escape(o.failures.front()) + "\">";
            x += xml_escape(o.output) + "</" + tag + ">\n";
        }
        x += "      <system-out>" + xml_escape(o.output) + "</system-out>\n    </testcase>\n";
    }
    return x + "  </testsuite>\n</testsuites>\n";
}


}  // namespace

int scenario_main(int argc, char** argv) {
    scenario_outputs out;
    std::string junit, keep;
    bool force = false;
    std::vector<std::string> paths;
    for (int i = 0; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(scenario_usage, stdout);
            return 0;
        }
        std::string* value = a == "--ladder" ? &out.ladder
                             : a == "--qlog" ? &out.qlog
                             : a == "--html" ? &out.html
                             : a == "--junit" ? &junit
                             : a == "--keep" ? &keep
                                             : nullptr;
        if (a == "--force") {
            force = true;
        } else if (value != nullptr) {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') return usage_error("scenario", "missing value after " + a);
            if (!value->empty()) return usage_error("scenario", a + " given twice");
            *value = argv[++i];
        } else if (a.size() > 1 && a[0] == '-') {
            return usage_error("scenario", "unknown option " + a);
        } else {
            paths.push_back(a);
        }
    }
    if (paths.empty()) return usage_error("scenario", "no scenario file given");
    if (!out.ladder.empty() && paths.size() > 1) return usage_error("scenario", "--ladder draws one scenario; give one FILE");
    if ((!out.qlog.empty() || !out.html.empty()) && paths.size() > 1)
        return usage_error("scenario", "--qlog and --html write one scenario's exchange; give one FILE");
    std::string why;
    if (!out.ladder.empty() && !ladder_files_of(out.ladder, nullptr, &why)) return usage_error("scenario", why);
    for (const auto& [option, path] : {std::pair{"--qlog", &out.qlog}, std::pair{"--html", &out.html},
                                       std::pair{"--junit", &junit}})
        if (!path->empty() && !check_output_file(option, *path, &why)) return usage_error("scenario", why);
    if (!keep.empty() && !check_output_dir("--keep", keep, &why)) return usage_error("scenario", why);
    if (force && keep.empty())
        return usage_error("scenario", "--force replaces the files of --keep DIR; give --keep DIR");
    if (!keep.empty() && !force && !entries_of(keep).empty())
        return usage_error("scenario", "--keep " + keep + " holds files: --force replaces each run's own in it");
    ladder_files lf;
    if (!out.ladder.empty()) ladder_files_of(out.ladder, &lf, nullptr);
    std::vector<std::pair<std::string, std::string>> outputs = {
        {"--qlog", out.qlog}, {"--html", out.html}, {"--junit", junit}, {"--ladder", lf.svg}, {"--ladder", lf.png}};
    if (!check_distinct(outputs, &why)) return usage_error("scenario", why);
    // A scenario may be given twice (it runs twice), but never be an output.
    for (const std::string& p : paths) {
        outputs.emplace_back("the scenario", p);
        if (!check_distinct(outputs, &why)) return usage_error("scenario", why);
        outputs.pop_back();
    }

    std::vector<scenario> all;
    bool bad = false;
    for (const std::string& p : paths) {
        scenario sc;
        std::string err;
        if (!check_input_file("the scenario", p, false, &err)) {
            std::fprintf(stderr, "ixolab scenario: %s\n", err.c_str());
            bad = true;
        } else if (!read_scenario(p, &sc, &err)) {
            std::fprintf(stderr, "ixolab scenario: %s\n", err.c_str());
            bad = true;
        }
        all.push_back(sc);
    }
    if (bad) return 2;
    if (!keep.empty() && mkdir(keep.c_str(), 0755) != 0 && errno != EEXIST)
        return usage_error("scenario", "cannot create --keep " + keep + ": " + std::strerror(errno));

    catch_interrupts();
    block_child_signal();
    const bool netns = own_netns_available(&why);
    if (!netns) std::fprintf(stderr, "ixolab scenario: in the host's network namespace (%s)\n", why.c_str());
    std::vector<outcome> done;
    int passed = 0;
    for (size_t i = 0; i < all.size(); i++) {
        std::string dir;
        if (!keep.empty()) {
            dir = keep + "/" + std::to_string(i + 1) + "-" + base_name(all[i].path);
            if (force) remove_run_dir(dir);  // its folder too, when nothing else was in it
            if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
                std::fprintf(stderr, "ixolab scenario: cannot create %s: %s\n", dir.c_str(), std::strerror(errno));
                return 1;
            }
        } else {
            char tmpl[] = "/tmp/ixolab-scenario-XXXXXX";
            if (mkdtemp(tmpl) == nullptr) {
                std::perror("ixolab scenario: mkdtemp");
                return 1;
            }
            dir = tmpl;
        }
        outcome o = run_scenario(all[i], dir, netns, out);
        if (lab_interrupted) {
            std::fprintf(stderr, "ixolab scenario: interrupted; files in %s\n", dir.c_str());
            return 130;
        }
        const bool pass = o.ran && o.failures.empty();
        passed += pass;
        char line[64];
        std::snprintf(line, sizeof line, " (%.2f s)\n", o.wall_s);
        std::printf("%s %s%s", pass ? "PASS" : o.ran ? "FAIL" : "ERROR", all[i].path.c_str(), line);
        if (!pass) std::printf("   files in %s\n", dir.c_str());
        else if (keep.empty()) remove_run_dir(dir);
        done.push_back(o);
    }
    std::printf("%zu scenario%s: %d passed, %zu failed\n", done.size(), done.size() == 1 ? "" : "s", passed,
                done.size() - static_cast<size_t>(passed));
    if (!junit.empty() && !write_whole(junit, junit_report(done))) {
        std::fprintf(stderr, "ixolab scenario: cannot write %s\n", junit.c_str());
        return 1;
    }
    return static_cast<size_t>(passed) == done.size() ? 0 : 1;
}
