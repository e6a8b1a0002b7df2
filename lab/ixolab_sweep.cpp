// ixolab sweep: every point of a grid (level x loss) run with seeds 1..K, J runs
// at a time, each in a network namespace of its own; points.csv rewritten whole
// after every finished run, then model.csv and the figures.
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ixolab.h"
#include "lab_cli.h"
#include "lab_exchange.h"
#include "lab_model.h"

namespace {

const char* const sweep_usage =
    "usage: ixolab sweep [--levels 2,3,4,5] [--loss 0:60:5] [--seeds K] [--count N]\n"
    "                    [--timeout US] [--jobs J] [--deadline S] --out DIR\n"
    "\n"
    "Runs every point of the grid K times (seeds 1..K), J runs at a time, each in a\n"
    "network namespace of its own where the machine allows it (else one after\n"
    "another), and writes into DIR:\n"
    "  points.csv   one row per finished run (rewritten whole after each run):\n"
    "               level,loss,seed,count,delivered,given_up,silent,sends,data_resent,\n"
    "               ms_per_message,wall_s,gaps   (loss in percent)\n"
    "  failed.csv   runs that did not finish (e.g. killed at their deadline), and why\n"
    "  model.csv    the model's figures, loss in steps of 1 %\n"
    "  delivered, sends, lost, ms (.png and .svg)   figures drawn by gnuplot\n"
    "\n"
    "  --levels L,... protocol levels 1..5 (default 2,3,4,5)\n"
    "  --loss A:B:S   loss from A to B percent in steps of S, or one value A (default 0:60:5)\n"
    "  --seeds K      runs per point, seeds 1..K (default 3)\n"
    "  --count N      messages per run (default 1000)\n"
    "  --timeout US   wait cycle in microseconds (default 2000)\n"
    "  --jobs J       runs at a time (default: the number of cores)\n"
    "  --deadline S   a run still going after S seconds is killed (default: from its size)\n"
    "\n"
    "Progress goes to stderr. An interrupted sweep (SIGINT, SIGTERM) kills its runs\n"
    "and keeps the rows it finished. Exit status: 0 when every run finished and kept\n"
    "every rule, 1 otherwise, 2 on bad usage, 130 when interrupted.\n";

// One run still to be made; a grid point yields one of these per seed.
struct job {
    int level = 0, loss = 0;
    unsigned seed = 0;
    double cost = 0;  // expected wait cycles, to start the longest first
};

// One finished run as it appears in points.csv, where level, loss and seed together are the sort
// key.
struct row {
    int level = 0, loss = 0;
    unsigned seed = 0;
    int count = 0, delivered = 0, given_up = 0, silent = 0, gaps = 0;
    long long sends = 0, data_resent = 0;
    double ms_per_message = 0, wall_s = 0;
};

// The monotonic clock is not moved when the system time is set, so run limits and time estimates
// stay right. Its start is arbitrary: use differences, not the value itself.
double now_s() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string clock_text(double s) {
    long t = std::lround(std::max(0.0, s));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%ld:%02ld", t / 60, t % 60);
    return buf;
}

// Keeps the order given and drops repeats, so "3,2,3" gives 3, 2. That order later decides the
// order of the blocks in the data files. *out is cleared even when the text is refused.
bool parse_levels(const std::string& text, std::vector<int>* out) {
    std::stringstream ss(text);
    std::string item;
    out->clear();
    while (std::getline(ss, item, ',')) {
        long long v = 0;
        if (!parse_whole(item, 1, 5, &v)) return false;
        if (std::find(out->begin(), out->end(), static_cast<int>(v)) == out->end()) out->push_back(static_cast<int>(v));
    }
    // getline yields no empty item after a final comma, so "2,3," has to be caught here. The
    // emptiness test comes first because back() on an empty string is undefined.
    return !out->empty() && text.back() != ',';
}

// Reads "A" or "A:B:S" in whole percent. B is included when a step lands on it: "0:60:5" gives 13
// values ending in 60, while "0:10:4" gives 0, 4, 8. On success the list is not empty and strictly
// rises, which sweep_main relies on when it takes front() and back() as the lowest and highest
// loss.
bool parse_grid(const std::string& text, std::vector<int>* out) {
    std::vector<long long> parts;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ':')) {
        long long v = 0;
        if (!parse_whole(item, 0, 100, &v)) return false;
        parts.push_back(v);
    }
    // A final ':' would be dropped silently by getline, so it is tested on the text itself.
    if (text.empty() || text.back() == ':') return false;
    out->clear();
    if (parts.size() == 1) {
        out->push_back(static_cast<int>(parts[0]));
        return true;
    }
    // A step of 0 must be refused, since the loop below would not end.
    if (parts.size() != 3 || parts[2] <= 0 || parts[1] < parts[0]) return false;
    for (long long p = parts[0]; p <= parts[1]; p += parts[2]) out->push_back(static_cast<int>(p));
    return true;
}

// Takes a copy, so sorting does not disturb the caller's rows, which stay in the order the runs
// finished. The file's order therefore does not depend on which run ended first.
std::string points_csv(std::vector<row> rows) {
    std::sort(rows.begin(), rows.end(), [](const row& a, const row& b) {
        return std::tie(a.level, a.loss, a.seed) < std::tie(b.level, b.loss, b.seed);
    });
    std::string t = "level,loss,seed,count,delivered,given_up,silent,sends,data_resent,ms_per_message,wall_s,gaps\n";
    char line[256];
    for (const row& r : rows) {
        std::snprintf(line, sizeof line, "%d,%d,%u,%d,%d,%d,%d,%lld,%lld,%.4f,%.3f,%d\n", r.level, r.loss, r.seed,
                      r.count, r.delivered, r.given_up, r.silent, r.sends, r.data_resent, r.ms_per_message, r.wall_s,
                      r.gaps);
        t += line;
    }
    return t;
}

// The model at every whole percent of the grid's span, per level; and the same
// as gnuplot blocks (one per level, shares of count).
int model_tables(const std::vector<int>& levels, int lo, int hi, int count, int timeout, std::string* csv,
                 std::string* dat) {
    // Counts the points for which the model gave figures; with 0 the caller leaves the model's
    // curves out of the plots.
    int figures = 0;
    *csv = "level,loss,count,delivered_mean,delivered_sd,given_up_mean,given_up_sd,given_up_delivered_mean,"
           "given_up_delivered_sd,silent_mean,silent_sd,sends_mean,sends_sd,cycles_mean,cycles_sd,gaps_mean,gaps_sd,"
           "ms_floor\n";
    dat->clear();
    // Divisor for the shares, held at 1 or more so that a count of 0 cannot divide by zero.
    const double n = count > 0 ? count : 1;
    char line[512];
    for (int level : levels) {
        *dat += "# level " + std::to_string(level) + "\n";
        for (int p = lo; p <= hi; p++) {
            model_result m;
            if (!lab_model(level, p, count, &m)) continue;
            figures++;
            // Mean wait cycles per message times the length of a cycle, from µs to ms: 1500 cycles
            // for 1000 messages at 2000 µs give 3 ms.
            const double floor_ms = m.cycles.mean / n * timeout / 1000.0;
            std::snprintf(line, sizeof line,
                          "%d,%d,%d,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f\n",
                          level, p, count, m.delivered.mean, m.delivered.sd, m.given_up.mean, m.given_up.sd,
                          m.given_up_delivered.mean, m.given_up_delivered.sd, m.silent.mean, m.silent.sd,
                          m.sends.mean, m.sends.sd, m.cycles.mean, m.cycles.sd, m.gaps.mean, m.gaps.sd, floor_ms);
            *csv += line;
            // plot_script picks these columns by number: 1 loss, 2 delivered, 3 sends, 4 given up,
            // 5 silent, 6 gaps, 7 the time floor. Change both places together.
            std::snprintf(line, sizeof line, "%d %.6f %.6f %.6f %.6f %.6f %.6f\n", p, m.delivered.mean / n,
                          m.sends.mean / n, m.given_up.mean / n, m.silent.mean / n, m.gaps.mean / n, floor_ms);
            *dat += line;
        }
        *dat += "\n\n";
    }
    return figures;
}

// Per level and loss: mean, min and max over the seeds, as gnuplot blocks.
std::string summary_dat(const std::vector<int>& levels, const std::vector<row>& rows) {
    std::string t;
    char line[512];
    for (int level : levels) {
        t += "# level " + std::to_string(level) +
             ": loss delivered(mean min max) sends/msg(mean min max) given_up silent gaps (shares) ms(mean min max)\n";
        // The map sorts by loss, so rows in finishing order still give a rising x-axis. It holds
        // pointers into rows, which must not change while they are used.
        std::map<int, std::vector<const row*>> at;
        for (const row& r : rows)
            if (r.level == level) at[r.loss].push_back(&r);
        // An entry exists only because a row was pushed into it, so rs is not empty: the mean's
        // division is valid, and the huge starting values of lo and hi are always replaced.
        for (const auto& [loss, rs] : at) {
            auto stat = [&rs](auto value, double* mean, double* lo, double* hi) {
                *mean = 0;
                *lo = 1e300;
                *hi = -1e300;
                for (const row* r : rs) {
                    double v = value(*r);
                    *mean += v / static_cast<double>(rs.size());
                    *lo = std::min(*lo, v);
                    *hi = std::max(*hi, v);
                }
            };
            // Shares use the row's own count, which comes from the run's statistics, and become 0
            // when nothing was sent.
            auto share = [](int v, const row& r) { return r.count > 0 ? static_cast<double>(v) / r.count : 0.0; };
            double d[3], s[3], g[3], q[3], z[3], ms[3];
            stat([&](const row& r) { return share(r.delivered, r); }, &d[0], &d[1], &d[2]);
            stat([](const row& r) { return r.count > 0 ? static_cast<double>(r.sends) / r.count : 0.0; }, &s[0], &s[1],
                 &s[2]);
            stat([&](const row& r) { return share(r.given_up, r); }, &g[0], &g[1], &g[2]);
            stat([&](const row& r) { return share(r.silent, r); }, &q[0], &q[1], &q[2]);
            stat([&](const row& r) { return share(r.gaps, r); }, &z[0], &z[1], &z[2]);
            stat([](const row& r) { return r.ms_per_message; }, &ms[0], &ms[1], &ms[2]);
            // The column numbers used by plot_script: 1 loss, 2-4 delivered, 5-7 sends, 8 given
            // up, 9 silent, 10 gaps, 11-13 ms. Given up, silent and gaps contribute their mean
            // alone; their minimum and maximum are not written.
            std::snprintf(line, sizeof line, "%d %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f\n", loss,
                          d[0], d[1], d[2], s[0], s[1], s[2], g[0], q[0], z[0], ms[0], ms[1], ms[2]);
            t += line;
        }
        // Two blank lines end a block for gnuplot, whose "index" counts blocks from 0.
        t += "\n\n";
    }
    return t;
}

// The gnuplot script: relative file names only (gnuplot runs in DIR), each
// figure to a temporary name that the sweep renames once gnuplot succeeded.
std::string plot_script(const std::vector<int>& levels, bool have_model, int count, int timeout) {
    std::string s = "set datafile commentschars '#'\nset key outside right top\nset grid\n"
                    "set xlabel 'loss per process (%)'\nset xrange [*:*]\n";
    const char* const figures[] = {"delivered", "sends", "lost", "ms"};
    const char* const terms[][2] = {{"png", "set terminal pngcairo size 1000,640 font ',11'"},
                                    {"svg", "set terminal svg size 1000,640 dynamic font 'sans,11'"}};
    for (const char* fig : figures) {
        // Each figure is written out in full for both terminals, so the whole set of curves is
        // built twice.
        for (const auto& term : terms) {
            s += std::string(term[1]) + "\nset output '" + fig + "." + term[0] + ".tmp'\n";
            std::string plots;
            // Joins the curves into a single plot command: the first gets "plot ", later ones a
            // comma and a backslash that continues the line.
            auto add = [&plots](const std::string& p) { plots += (plots.empty() ? "plot " : ", \\\n     ") + p; };
            for (size_t i = 0; i < levels.size(); i++) {
                // The position in levels serves as the block index, so levels must be in the order
                // used for the data files. The colour also comes from it, which gives a level's
                // points and its model curve the same one.
                const std::string idx = std::to_string(i), lv = std::to_string(levels[i]);
                const std::string lc = " lc " + std::to_string(i + 1);
                const std::string fig_s = fig;
                if (fig_s == "delivered") {
                    add("'summary.dat' index " + idx + " using 1:2:3:4 with yerrorbars pt 7" + lc + " title 'level " +
                        lv + "'");
                    if (have_model) add("'model.dat' index " + idx + " using 1:2 with lines" + lc + " title 'model'");
                } else if (fig_s == "sends") {
                    add("'summary.dat' index " + idx + " using 1:5:6:7 with yerrorbars pt 7" + lc + " title 'level " +
                        lv + "'");
                    if (have_model) add("'model.dat' index " + idx + " using 1:3 with lines" + lc + " notitle");
                } else if (fig_s == "lost") {
                    add("'summary.dat' index " + idx + " using 1:8 with linespoints pt 7" + lc + " title 'level " +
                        lv + " given up'");
                    add("'summary.dat' index " + idx + " using 1:9 with linespoints pt 6 dt 2" + lc + " title 'level " +
                        lv + " lost silently'");
                    // Gap curves, from the runs and from the model alike, are drawn from level 5
                    // upwards.
                    if (levels[i] >= 5)
                        add("'summary.dat' index " + idx + " using 1:10 with linespoints pt 8 dt 3" + lc +
                            " title 'level " + lv + " gaps'");
                    if (have_model) {
                        add("'model.dat' index " + idx + " using 1:4 with lines" + lc + " notitle");
                        add("'model.dat' index " + idx + " using 1:5 with lines dt 2" + lc + " notitle");
                        if (levels[i] >= 5)
                            add("'model.dat' index " + idx + " using 1:6 with lines dt 3" + lc + " notitle");
                    }
                } else {
                    add("'summary.dat' index " + idx + " using 1:11:12:13 with yerrorbars pt 7" + lc +
                        " title 'level " + lv + "'");
                    if (have_model)
                        add("'model.dat' index " + idx + " using 1:7 with lines dt 2" + lc +
                            " title 'floor: cycles x timeout'");
                }
            }
            const std::string fig_s = fig;
            const std::string n = std::to_string(count), t = std::to_string(timeout);
            if (fig_s == "delivered") {
                s += "set title 'Delivered share (" + n + " messages; min-max over seeds; lines: model)'\n"
                     "set ylabel 'delivered / sent'\nset yrange [0:1.02]\n";
            } else if (fig_s == "sends") {
                // A reference curve that belongs to no level, added once after the level curves. x
                // is in percent: at 50 it gives 1 / 0.5^2 = 4 sends per message.
                add("1/(1-x/100.0)**2 with lines lw 2 dt 4 lc rgb 'black' title '1/(1-p)^2'");
                s += "set title 'Data sends per message (lines: model)'\nset ylabel 'sends / message'\n"
                     "set yrange [0:*]\n";
            } else if (fig_s == "lost") {
                s += "set title 'Given up and lost silently (shares of sent; lines: model)'\n"
                     "set ylabel 'share of sent'\nset yrange [0:*]\n";
            } else {
                s += "set title 'Time per message (timeout " + t + " us)'\nset ylabel 'ms / message'\n"
                     "set yrange [0:*]\n";
            }
            // The curves go in last because gnuplot draws when it meets the plot command, so
            // title, label and range must already be set. "unset output" closes the file, so it is
            // complete before the next one starts.
            s += plots + "\nunset output\n";
        }
    }
    return s;
}

// gnuplot from PATH, run in dir with the script's name as its only argument; no shell.
bool run_gnuplot(const std::string& dir, const std::string& script, std::string* why) {
    std::string found;
    const char* path = std::getenv("PATH");
    std::stringstream ss(path != nullptr ? path : "/usr/bin:/bin");
    std::string d;
    // Takes the first directory with an executable gnuplot, as a shell would, but skips empty PATH
    // entries instead of reading them as the current directory.
    while (found.empty() && std::getline(ss, d, ':'))
        if (!d.empty() && access((d + "/gnuplot").c_str(), X_OK) == 0) found = d + "/gnuplot";
    if (found.empty()) {
        *why = "gnuplot not found (Debian package gnuplot-nox)";
        return false;
    }
    // Flushed before the fork, so that text already printed comes out ahead of gnuplot's own
    // messages.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // Done in the child before execv, because a process's signal mask carries over into the
        // program it starts.
        start_program_mask();
        // _exit ends the child without running the parent's exit handlers or flushing its copied
        // buffers. A status other than 0 is what makes the parent report a failure.
        if (chdir(dir.c_str()) != 0) _exit(127);
        char* const args[] = {const_cast<char*>(found.c_str()), const_cast<char*>(script.c_str()), nullptr};
        execv(args[0], args);
        _exit(127);
    }
    int status = 0;
    // The test for a failed fork must come first: waitpid(-1) would wait for any child.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *why = "gnuplot failed (see its messages above)";
        return false;
    }
    return true;
}

// Removes the files named by files_of and then the folder. rmdir fails on a folder that still
// holds something, so an unexpected file is kept along with its folder.
void remove_run_dir(const std::string& dir) {
    const exchange_files f = files_of(dir);
    for (const std::string& p : {f.client_report, f.server_report, f.client_trace, f.server_trace, f.client_err,
                                 f.server_err, f.client_events, f.server_events, f.status, f.ready})
        std::remove(p.c_str());
    rmdir(dir.c_str());
}

}  // namespace

// Works in phases: read the options, build the list of runs, run them with up to `jobs` at a time,
// then write the model, the summary and the plots. Bad options return 2 before a run starts; an
// interrupt returns 130 from inside the loop and skips the later phases.
int sweep_main(int argc, char** argv) {
    cli_args a;
    if (!parse_cli("sweep", argc, argv,
                   {"--levels", "--loss", "--seeds", "--count", "--timeout", "--jobs", "--out", "--deadline"}, {}, &a))
        return usage_error(a);
    if (a.has("--help")) {
        std::fputs(sweep_usage, stdout);
        return 0;
    }
    std::vector<int> levels = {2, 3, 4, 5}, losses;
    // The default goes through the same parser as a given value, so both produce the same kind of
    // list.
    parse_grid("0:60:5", &losses);
    // A deadline of 0 means none was given, as accepted values start at 1; setup_of then takes
    // default_deadline_s.
    int seeds = 3, count = 1000, timeout = 2000, deadline = 0;
    // sysconf returns -1 when the number is unknown; the maximum turns that into one job.
    int jobs = static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
    std::string out;
    if (a.has("--levels") && !parse_levels(a.values["--levels"], &levels))
        return usage_error("sweep", "bad value for --levels: \"" + a.values["--levels"] +
                                        "\" (levels 1..5, comma-separated, e.g. 2,3,4,5)");
    if (a.has("--loss") && !parse_grid(a.values["--loss"], &losses))
        return usage_error("sweep", "bad value for --loss: \"" + a.values["--loss"] +
                                        "\" (A:B:S, percent 0..100, A <= B, step S > 0; or one value A)");
    if (!a.get_int("--seeds", 1, 1000, &seeds) || !a.get_int("--count", 1, 999999, &count) ||
        !a.get_int("--timeout", 1, 10000000, &timeout) || !a.get_int("--jobs", 1, 4096, &jobs) ||
        !a.get_int("--deadline", 1, 86400, &deadline) || !a.get_text("--out", &out))
        return usage_error(a);
    if (out.empty()) return usage_error("sweep", "--out DIR is required");
    // An existing folder is accepted, so a sweep can be repeated into the same DIR.
    if (mkdir(out.c_str(), 0755) != 0 && errno != EEXIST)
        return usage_error("sweep", "cannot create --out " + out + ": " + std::strerror(errno));
    const std::string runs_dir = out + "/runs";
    if (mkdir(runs_dir.c_str(), 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "ixolab sweep: cannot create %s: %s\n", runs_dir.c_str(), std::strerror(errno));
        return 1;
    }

    std::vector<job> todo;
    for (int level : levels)
        for (int loss : losses)
            for (int s = 1; s <= seeds; s++) {
                // Capped at 99 % so that the divisions below stay finite when the loss is 100 %.
                double p = std::min(loss, 99) / 100.0;
                // Estimated tries per message, used for ordering the runs and for the time left.
                // At 50 % loss that is 1 for level 1, 4 for level 2 and 2 for the higher levels.
                double tries = level <= 1 ? 1 : level == 2 ? 1 / ((1 - p) * (1 - p)) : 1 / (1 - p);
                todo.push_back({level, loss, static_cast<unsigned>(s), tries});
            }
    // Longest first, so that the last runs do not leave the cores idle.
    std::stable_sort(todo.begin(), todo.end(), [](const job& x, const job& y) { return x.cost > y.cost; });
    // Time left is judged by cost and not by the number of runs, since the expensive runs come
    // first.
    double cost_all = 0, cost_done = 0;
    for (const job& j : todo) cost_all += j.cost;

    // Both calls come before the first run is started, so the loop below has no run without them.
    catch_interrupts();
    block_child_signal();
    std::string why;
    const bool netns = own_netns_available(&why);
    // Without namespaces of their own the runs would share the host's network, so they are made
    // one after another, whatever --jobs says.
    if (!netns) {
        std::fprintf(stderr, "ixolab sweep: runs one at a time in the host's network namespace: %s\n", why.c_str());
        jobs = 1;
    }
    jobs = std::min(jobs, static_cast<int>(todo.size()));
    const std::string bin = exchange_programs_dir();
    // Builds a run's settings from its job. The folder name is unique within a sweep, because
    // levels holds no repeats and the losses strictly rise, so runs going on together do not share
    // files.
    auto setup_of = [&](const job& j) {
        exchange_setup s;
        s.level = j.level;
        s.loss = j.loss;
        s.timeout = timeout;
        s.count = count;
        s.seed = j.seed;
        s.bin_dir = bin;
        s.deadline_s = deadline > 0 ? deadline : default_deadline_s(j.level, j.loss, count, timeout);
        s.dir = runs_dir + "/level" + std::to_string(j.level) + "-loss" + std::to_string(j.loss) + "-seed" +
                std::to_string(j.seed);
        return s;
    };

    struct running {
        pid_t pid;
        job j;
        exchange_setup setup;
        // The moment, on the now_s clock, after which the main loop kills the run itself; the
        // run's own deadline is passed separately in setup.
        double limit;
    };
    std::vector<running> active;
    std::vector<row> rows;
    // Both texts grow over the sweep and are written whole each time, so a write replaces the file
    // with everything noted so far.
    std::string failed = "level,loss,seed,reason\n", problems;
    size_t next = 0, done = 0;
    int bad_runs = 0;
    const double t0 = now_s();
    const bool tty = isatty(2) != 0;
    auto progress = [&]() {
        double el = now_s() - t0;
        // Assumes the rest goes at the same pace per unit of cost: 10 s for 20 of 100 leaves 10 *
        // 80 / 20 = 40 s. Shows 0 until a run has ended.
        double left = cost_done > 0 ? el * (cost_all - cost_done) / cost_done : 0;
        // On a terminal "\r" redraws the same line, and the trailing spaces cover the end of a
        // longer text before it. Elsewhere each report is a line of its own.
        std::fprintf(stderr, "%ssweep: %zu/%zu runs, %s elapsed, ~%s left%s", tty ? "\r" : "", done, todo.size(),
                     clock_text(el).c_str(), clock_text(left).c_str(), tty ? "   " : "\n");
    };
    auto note = [&](const std::string& text) {  // a line of its own, under the progress line
        std::fprintf(stderr, "%s%s\n", tty ? "\n" : "", text.c_str());
    };
    // The one place where a run is accounted for, whether it ended, was killed or could not be
    // forked. It must be called once per job, or the progress and the time left go wrong.
    auto finish_run = [&](const running& r, const exchange_result& res) {
        done++;
        cost_done += r.j.cost;
        const std::string name = "level " + std::to_string(r.j.level) + " loss " + std::to_string(r.j.loss) +
                                 " seed " + std::to_string(r.j.seed);
        // An unfinished run gets a line in failed.csv and no row in points.csv, and its folder is
        // kept for inspection.
        if (!res.finished) {
            bad_runs++;
            failed += std::to_string(r.j.level) + "," + std::to_string(r.j.loss) + "," + std::to_string(r.j.seed) +
                      ",\"" + res.problem + "\"\n";
            write_whole(out + "/failed.csv", failed);
            note("ixolab sweep: " + name + ": " + res.problem + " (files in " + r.setup.dir + ")");
        } else {
            row w;
            w.level = r.j.level;
            w.loss = r.j.loss;
            w.seed = r.j.seed;
            w.count = res.stats.sent;
            w.delivered = res.stats.delivered;
            w.given_up = res.stats.given_up;
            // Messages lost at the opening are counted as silent losses too.
            w.silent = res.stats.lost_silently + res.stats.lost_at_opening;
            w.gaps = res.stats.gaps;
            for (const sent_message& m : res.client.messages) w.sends += m.sends;
            // Without that counter the resends are worked out as sends beyond the first of each
            // message: 1300 sends for 1000 messages give 300.
            auto it = res.client.counters.find("data_resent");
            w.data_resent = it != res.client.counters.end() ? static_cast<long long>(it->second) : w.sends - w.count;
            w.ms_per_message = res.stats.us_per_message / 1000.0;
            w.wall_s = res.wall_s;
            rows.push_back(w);
            // Written after each finished run, which is why an interrupted sweep still has its
            // rows on disk.
            if (!write_whole(out + "/points.csv", points_csv(rows)))
                note("ixolab sweep: cannot write " + out + "/points.csv");
            // The folder is removed when no rule was broken. Otherwise it stays and the run counts
            // as bad, though its row remains in points.csv and so enters the figures.
            if (res.violations.empty()) {
                remove_run_dir(r.setup.dir);
            } else {
                bad_runs++;
                for (const std::string& v : res.violations) problems += name + ": " + v + "\n";
                write_whole(out + "/problems.txt", problems);
                note("ixolab sweep: " + name + ": " + std::to_string(res.violations.size()) +
                     " rule(s) broken, first: " + res.violations.front() + " (files in " + r.setup.dir + ")");
            }
        }
        progress();
    };

    std::fprintf(stderr, "ixolab sweep: %zu runs (%zu levels x %zu losses x %d seeds, %d messages), %d at a time%s\n",
                 todo.size(), levels.size(), losses.size(), seeds, count, jobs,
                 netns ? ", each in its own network namespace" : "");
    // Starts with a file holding just the header and removes the two problem files, so that
    // results of an earlier sweep in the same DIR are not mixed with this one's.
    write_whole(out + "/points.csv", points_csv(rows));
    std::remove((out + "/failed.csv").c_str());
    std::remove((out + "/problems.txt").c_str());
    progress();
    // Each pass looks for an interrupt, fills the free slots, collects the runs that ended or
    // overran, and sleeps when there was nothing to collect.
    while (next < todo.size() || !active.empty()) {
        // The rows are already in points.csv, so it is enough to kill the active runs. Their
        // folders stay, and no model or figures are made.
        if (lab_interrupted) {
            for (const running& r : active) kill_exchange(r.pid);
            note("ixolab sweep: interrupted; " + std::to_string(rows.size()) + " finished runs kept in " + out +
                 "/points.csv");
            return 130;
        }
        while (next < todo.size() && static_cast<int>(active.size()) < jobs) {
            const job& j = todo[next++];
            exchange_setup setup = setup_of(j);
            mkdir(setup.dir.c_str(), 0755);
            // The folder may be left from an earlier sweep; an old status file must not be taken
            // for this run's.
            std::remove(files_of(setup.dir).status.c_str());
            pid_t pid = start_exchange(setup, netns);
            // A failed fork still goes through finish_run, so the counters advance and the loop
            // goes on to the next job.
            if (pid < 0) {
                exchange_result res;
                res.problem = std::string("fork: ") + std::strerror(errno);
                finish_run({-1, j, setup, 0}, res);
                continue;
            }
            active.push_back({pid, j, setup, now_s() + runner_limit_s(setup)});
        }
        bool reaped = false;
        // i moves on only when nothing was erased, because erase shifts the next run into slot i.
        for (size_t i = 0; i < active.size();) {
            int status = 0;
            // Copied, since the entry is erased before finish_run uses it.
            running r = active[i];
            // WNOHANG makes this a poll that does not block. It comes before the time limit, so a
            // run that has already ended is collected with its real status even when it is past
            // its limit.
            if (waitpid(r.pid, &status, WNOHANG) == r.pid) {
                active.erase(active.begin() + static_cast<long>(i));
                finish_run(r, collect_exchange(r.setup, status, false));
                reaped = true;
            } else if (now_s() > r.limit) {
                kill_exchange(r.pid);
                active.erase(active.begin() + static_cast<long>(i));
                // There is no exit status from waitpid here, so 0 is passed along with the flag
                // that marks the run as killed.
                finish_run(r, collect_exchange(r.setup, 0, true));
                reaped = true;
            } else {
                i++;
            }
        }
        // Waits only if no run left the list in this pass; otherwise the next pass fills the free
        // slot at once.
        if (!reaped) wait_child_signal(100);
    }
    if (tty) std::fputc('\n', stderr);

    std::string csv, dat;
    const bool have_model = model_tables(levels, losses.front(), losses.back(), count, timeout, &csv, &dat) > 0;
    // The chain stops at the first write that fails. The data files and the script must be in
    // place before run_gnuplot, which reads them from this folder.
    bool ok = write_whole(out + "/model.csv", csv) && write_whole(out + "/model.dat", dat) &&
              write_whole(out + "/summary.dat", summary_dat(levels, rows)) &&
              write_whole(out + "/plots.gp", plot_script(levels, have_model, count, timeout));
    if (!ok) {
        std::fprintf(stderr, "ixolab sweep: cannot write into %s\n", out.c_str());
        return 1;
    }
    if (!have_model) std::fprintf(stderr, "ixolab sweep: model.csv has no figures (none for these levels)\n");
    std::string plot_why;
    // Without a finished run there is nothing to draw, but the model files have been written by
    // now.
    if (rows.empty()) {
        std::fprintf(stderr, "ixolab sweep: no finished run, plots skipped\n");
    } else if (!run_gnuplot(out, "plots.gp", &plot_why)) {
        std::fprintf(stderr, "ixolab sweep: plots skipped: %s; the CSV files are written\n", plot_why.c_str());
        // Removes half-made figures; finished ones from an earlier sweep keep their names and
        // contents.
        for (const char* fig : {"delivered", "sends", "lost", "ms"})
            for (const char* ext : {".png.tmp", ".svg.tmp"}) std::remove((out + "/" + fig + ext).c_str());
    } else {
        for (const char* fig : {"delivered", "sends", "lost", "ms"})
            for (const char* ext : {".png", ".svg"}) {
                // Renaming within one folder replaces an older figure in one step, so a viewer
                // does not meet a half-written file.
                const std::string final_name = out + "/" + fig + ext;
                std::rename((final_name + ".tmp").c_str(), final_name.c_str());
            }
        std::fprintf(stderr, "ixolab sweep: figures delivered, sends, lost, ms (.png, .svg) in %s\n", out.c_str());
    }
    rmdir(runs_dir.c_str());  // only when empty: failed runs keep their files
    std::fprintf(stderr, "ixolab sweep: %zu runs in %s, %zu finished, %d with a problem; points in %s/points.csv\n",
                 todo.size(), clock_text(now_s() - t0).c_str(), rows.size(), bad_runs, out.c_str());
    // Counts unfinished runs and runs that broke a rule. Plots that were skipped for lack of
    // gnuplot do not change the status.
    return bad_runs == 0 ? 0 : 1;
}
