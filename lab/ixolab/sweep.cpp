// ixolab sweep: every point of a grid (level x loss) run with seeds 1..K, J runs
// at a time, each in a network namespace of its own; points.csv rewritten whole
// after every finished run, then model.csv and the figures.
//
// sweep_main reads as its steps: parse the options, prepare the folder, plan the
// runs, run them, collect the files the figures are drawn from, draw.
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "channel_options.h"
#include "cli.h"
#include "lab_model.h"
#include "vary.h"
#include "commands.h"
#include "run_views.h"
#include "runner.h"
#include "sweep.h"
#include "timing.h"
#include "view.h"

namespace {

const char* const sweep_usage =
    "usage: ixolab sweep [--levels 2,3,4,5,6] [--loss 0:60:5] [--seeds K] [--count N]\n"
    "                    [--timeout US] [--rto-floor US] [--rto-ceiling US] [--jobs J]\n"
    "                    [--deadline S] [--html FILE [--keep]] [channel options]\n"
    "                    [--vary NAME=FROM:TO:STEP] [--force] --out DIR\n"
    "       ixolab sweep --resume [--jobs J] [--deadline S] [--html FILE [--keep]] --out DIR\n"
    "\n"
    "Runs every point of the grid K times (seeds 1..K), J runs at a time, each in a\n"
    "network namespace of its own where the machine allows it (else one after\n"
    "another), and writes into DIR:\n"
    "  points.csv   one row per finished run (rewritten whole after each run):\n"
    "               level,loss,seed,count,delivered,given_up,silent,sends,data_resent,\n"
    "               ms_per_message,wall_s,gaps,late,delivered_twice,out_of_order,\n"
    "               corrupted   (loss in percent; late: replies that came after the\n"
    "               wait cycle they answer, which the model rules out)\n"
    "  timer.csv    level 6's runs: level,loss,seed,rtt_us,base_rto_us,rtt_samples,\n"
    "               rto_min_us,rto_max_us (the round trip of its first tries, the RTO\n"
    "               at its base, the client's timer counters)\n"
    "  failed.csv   runs that did not finish (e.g. killed at their deadline), and why\n"
    "  problems.txt the rules that finished runs broke\n"
    "  model.csv    the model's figures, loss in steps of 1 %%\n"
    "  delivered, sends, lost, ms, ms-log (.png and .svg)   figures drawn by gnuplot\n"
    "               (ms-log: levels 5 and 6 on a log scale, when swept)\n"
    "  settings.txt the grid, for --resume\n"
    "  model.dat, summary.dat, plots.gp   what gnuplot draws from, and its script\n"
    "  runs/        the files of each run that failed or broke a rule (of each run\n"
    "               with --keep)\n"
    "\n"
    "  --levels L,... protocol levels 1..6 (default 2,3,4,5,6)\n"
    "  --loss A:B:S   loss from A to B percent in steps of S, or one value A;\n"
    "                 0..99 (default 0:60:5)\n"
    "  --seeds K      runs per point, seeds 1..K (default 3)\n"
    "  --count N      messages per run (default 1000)\n"
    "  --timeout US   wait cycle in microseconds (default 2000); level 6: the first RTO\n"
    "  --rto-floor US, --rto-ceiling US  level 6: the RTO's limits (default the\n"
    "                 library's floor, 1000, and twice --timeout)\n"
    "  --jobs J       runs at a time (default: the number of cores)\n"
    "  --deadline S   a run still going after S seconds is killed (default: from its size)\n"
    "  --html FILE    a page of the sweep: the figures and a table of the points\n"
    "  --keep         keep each run's files in DIR/runs, with its event logs; with\n"
    "                 --html, each point links to its run's page (run.html there)\n"
    "  --force        DIR may hold files: the sweep's own are replaced\n"
    "  --resume       run only the points DIR's points.csv lacks, on its settings.txt grid\n"
    "  --vary NAME=FROM:TO:STEP  sweep one channel parameter as the x-axis in place of\n"
    "                 loss (--loss is then one value, default 0): loss, delay, jitter\n"
    "                 (us), reorder, duplicate, corrupt (%%), or burst-length (bursts\n"
    "                 of that mean length, in datagrams, at the mean loss --loss), each\n"
    "                 also after client- or server- for what one side sends. points.csv\n"
    "                 and model.csv then have a column NAME; the figures show a delay\n"
    "                 over the timeout, and add order (delivered twice, out of order),\n"
    "                 resends (against a delay or jitter: needless at 0 %% loss) and, for\n"
    "                 a burst length, bursts (given up beside independent loss)\n"
    "\n"
    "Channel options, the same for every point and part of the grid (each side's\n"
    "layer impairs what it sends; --client-loss and --server-loss replace the grid's\n"
    "loss for that side):\n"
    "%s"
    "\n"
    "A DIR that holds files is refused without --force or --resume. Progress goes to\n"
    "stderr. An interrupted sweep (SIGINT, SIGTERM) kills its runs, keeps the rows it\n"
    "finished and draws them. A run keeps every rule when both ends finished and the\n"
    "server delivered what the client sent, in order, less what the level allows to\n"
    "be lost (docs/lab.md lists the rules). Exit status: 0 when every run finished and\n"
    "kept every rule, 1 otherwise, 2 on bad usage, 130 when interrupted.\n";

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

bool parse_levels(const std::string& text, std::vector<int>* out) {
    std::stringstream ss(text);
    std::string item;
    out->clear();
    while (std::getline(ss, item, ',')) {
        long long v = 0;
        if (!parse_whole(item, 1, 6, &v)) return false;
        if (std::find(out->begin(), out->end(), static_cast<int>(v)) == out->end()) out->push_back(static_cast<int>(v));
    }
    return !out->empty() && text.back() != ',';
}
bool parse_grid(const std::string& text, std::vector<int>* out) {
    std::vector<long long> parts;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ':')) {
        long long v = 0;
        if (!parse_whole(item, 0, 100, &v)) return false;
        parts.push_back(v);
    }
    if (text.empty() || text.back() == ':') return false;
    out->clear();
    if (parts.size() == 1) {
        out->push_back(static_cast<int>(parts[0]));
        return true;
    }
    if (parts.size() != 3 || parts[2] <= 0 || parts[1] < parts[0]) return false;
    for (long long p = parts[0]; p <= parts[1]; p += parts[2]) out->push_back(static_cast<int>(p));
    return true;
}

struct sweep_options {
    std::vector<int> levels = {2, 3, 4, 5, 6}, losses;
    std::string levels_text = "2,3,4,5,6", loss_text = "0:60:5";
    int seeds = 3, count = 1000, timeout = 2000, deadline = 0, jobs = 1;
    sweep_timer timer;  // level 6's limits
    std::string out, html;
    bool force = false, resume = false, keep = false;
    lab_channel channel;
    std::map<std::string, std::string> channel_values;  // the channel options as given, for settings.txt
    std::string vary_text;  // --vary NAME=FROM:TO:STEP, or empty
    vary_spec vary;
    std::map<double, lab_channel> varied;  // with --vary: the channel of the runs at each value

    bool varies() const { return !vary_text.empty(); }
    // The channel of the runs at x.
    const lab_channel& channel_at(double x) const { return varies() ? varied.at(x) : channel; }
    // "loss 20" or "server-delay 1500", as messages name a point; and as folder names do.
    std::string point(const sweep_job& j) const {
        return varies() ? vary.name + " " + vary_value_text(j.x) : "loss " + std::to_string(j.loss);
    }
    std::string point_dir(int level, int loss, double x, unsigned seed) const {
        return "level" + std::to_string(level) + "-" +
               (varies() ? vary.name + vary_value_text(x) : "loss" + std::to_string(loss)) + "-seed" +
               std::to_string(seed);
    }
    std::string x_column() const { return varies() ? vary.name : ""; }
};

// The grid's options, checked (from the command line or settings.txt); -1 to go on.
int grid_options(cli_args& a, sweep_options* o) {
    if (a.has("--levels")) o->levels_text = a.values["--levels"];
    if (a.has("--loss")) o->loss_text = a.values["--loss"];
    if (!parse_levels(o->levels_text, &o->levels))
        return usage_error("sweep", "bad value for --levels: \"" + o->levels_text +
                                        "\" (levels 1..6, comma-separated, e.g. 2,3,4,5,6)");
    if (!parse_grid(o->loss_text, &o->losses))
        return usage_error("sweep", "bad value for --loss: \"" + o->loss_text +
                                        "\" (A:B:S, percent 0..99, A <= B, step S > 0; or one value A)");
    if (o->losses.back() == 100)
        return usage_error("sweep", "--loss " + o->loss_text +
                                        " reaches 100 %: at 100 % loss nothing arrives and a run could never end (0..99)");
    if (!a.get_int("--seeds", 1, 1000, &o->seeds) || !a.get_int("--count", 1, 999999, &o->count) ||
        !a.get_int("--timeout", 1, 10000000, &o->timeout) ||
        !a.get_int("--rto-floor", 1, 10000000, &o->timer.rto_floor) ||
        !a.get_int("--rto-ceiling", 1, 10000000, &o->timer.rto_ceiling))
        return usage_error(a);
    if (!a.has("--rto-ceiling")) o->timer.rto_ceiling = 2 * o->timeout;
    if (o->timer.rto_floor > o->timer.rto_ceiling)
        return usage_error("sweep", "--rto-floor must not be above --rto-ceiling");
    std::string why;
    if (!channel_from_options(a.values, &o->channel, &why)) return usage_error("sweep", why);
    for (const std::string& name : channel_option_names())
        if (a.has(name)) o->channel_values[name] = a.values[name];
    if (a.has("--vary")) o->vary_text = a.values["--vary"];
    if (o->varies()) {
        if (!parse_vary(o->vary_text, &o->vary, &why)) return usage_error("sweep", why);
        if (!a.has("--loss")) o->losses = {0};
        if (o->losses.size() != 1)
            return usage_error("sweep", "--vary sweeps " + o->vary.name +
                                            " in place of loss: give --loss one value (default 0)");
        o->loss_text = std::to_string(o->losses[0]);
        // Each value is the channel option of that name, checked as one given by hand.
        for (double x : o->vary.values) {
            std::map<std::string, std::string> values = o->channel_values;
            lab_channel ch;
            if (!vary_options(o->vary, x, o->losses[0], &values, &why) || !channel_from_options(values, &ch, &why))
                return usage_error("sweep", "--vary " + o->vary_text + " at " + vary_value_text(x) + ": " + why);
            o->varied[x] = ch;
        }
    }
    return -1;
}

const char* const grid_names[] = {"--levels",    "--loss",      "--seeds", "--count",
                                  "--timeout",   "--rto-floor", "--rto-ceiling", "--vary"};

std::string settings_text(const sweep_options& o) {
    std::string t = "levels " + o.levels_text + "\nloss " + o.loss_text + "\nseeds " + std::to_string(o.seeds) +
                    "\ncount " + std::to_string(o.count) + "\ntimeout " + std::to_string(o.timeout) + "\n";
    if (o.timer.rto_floor > 0) t += "rto-floor " + std::to_string(o.timer.rto_floor) + "\n";
    t += "rto-ceiling " + std::to_string(o.timer.rto_ceiling) + "\n";
    for (const auto& [name, value] : o.channel_values) t += name.substr(2) + " " + value + "\n";
    if (o.varies()) t += "vary " + o.vary_text + "\n";
    return t;
}

std::string settings_path(const sweep_options& o) { return o.out + "/settings.txt"; }

// The grid of an earlier sweep, from its settings.txt; -1 to go on.
int read_settings(sweep_options* o) {
    std::ifstream in(settings_path(*o));
    if (!in)
        return usage_error("sweep", "--resume: " + o->out + " holds no settings.txt, so it is not a sweep to resume");
    cli_args a;
    a.sub = "sweep";
    for (std::string name, value; in >> name >> value;) a.values["--" + name] = value;
    return grid_options(a, o);
}

// The options, checked; -1 to go on, else the exit status (0 after --help).
int parse_sweep(int argc, char** argv, sweep_options* o) {
    cli_args a;
    std::vector<std::string> options = {"--levels",  "--loss", "--seeds", "--count",    "--timeout",
                                        "--jobs",    "--out",  "--deadline", "--html",    "--rto-floor",
                                        "--rto-ceiling", "--vary"};
    for (const std::string& name : channel_option_names()) options.push_back(name);
    if (!parse_cli("sweep", argc, argv, options, {"--force", "--resume", "--keep"}, &a)) return usage_error(a);
    if (a.has("--help")) {
        std::printf(sweep_usage, channel_options_usage);
        return 0;
    }
    o->force = a.has("--force");
    o->resume = a.has("--resume");
    o->keep = a.has("--keep");
    if (o->force && o->resume) return usage_error("sweep", "--force and --resume exclude each other");
    o->jobs = static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
    if (!a.get_int("--jobs", 1, 4096, &o->jobs) || !a.get_int("--deadline", 1, 86400, &o->deadline) ||
        !a.get_text("--out", &o->out) || !a.get_text("--html", &o->html))
        return usage_error(a);
    if (o->out.empty()) return usage_error("sweep", "--out DIR is required");
    if (o->resume) {
        for (const char* name : grid_names)
            if (a.has(name))
                return usage_error("sweep", std::string("--resume takes the grid from DIR/settings.txt, not ") + name);
        for (const std::string& name : channel_option_names())
            if (a.has(name)) return usage_error("sweep", "--resume takes the grid from DIR/settings.txt, not " + name);
    } else if (int status = grid_options(a, o); status >= 0) {
        return status;
    }
    std::string why;
    if (!check_output_dir("--out", o->out, &why)) return usage_error("sweep", why);
    if (!o->html.empty() && !check_output_file("--html", o->html, &why, o->out)) return usage_error("sweep", why);
    return -1;
}

// Every one a sweep may draw.
const char* const figure_names[] = {"delivered", "sends", "lost", "ms", "ms-log", "order", "resends", "bursts"};

// Removes what a sweep writes into its folder, and nothing else.
void remove_sweep_files(const std::string& out) {
    for (const char* name : {"points.csv", "timer.csv", "failed.csv", "problems.txt", "model.csv", "model.dat",
                             "summary.dat", "plots.gp", "settings.txt"})
        std::remove((out + "/" + name).c_str());
    for (const char* fig : figure_names)
        for (const char* ext : {".png", ".svg", ".png.tmp", ".svg.tmp"}) std::remove((out + "/" + fig + ext).c_str());
    for (const std::string& run : entries_of(out + "/runs")) {
        std::remove((out + "/runs/" + run + "/run.html").c_str());  // a kept run's page
        remove_run_dir(out + "/runs/" + run);
    }
    rmdir((out + "/runs").c_str());
}

// What an earlier sweep in the folder left to keep: its rows and its problems.
struct earlier_sweep {
    std::vector<sweep_row> rows;
    std::string problems;
};

// The output folder: refused when it holds files unless --force (they go) or
// --resume (they are read); then it and its runs/ are made. -1 to go on.
int prepare_out(sweep_options* o, earlier_sweep* earlier) {
    const bool has_files = !entries_of(o->out).empty();
    if (o->resume) {
        if (!has_files) return usage_error("sweep", "--resume: " + o->out + " holds no sweep to resume");
        if (int status = read_settings(o); status >= 0) return status;
        std::string why;
        if (!read_points_csv(o->out + "/points.csv", &earlier->rows, &why, o->x_column()) ||
            !read_timer_csv(o->out + "/timer.csv", &earlier->rows, &why))
            return usage_error("sweep", "--resume: " + why);
        std::ifstream problems(o->out + "/problems.txt");
        std::ostringstream text;
        text << problems.rdbuf();
        earlier->problems = text.str();
    } else if (has_files) {
        if (!o->force)
            return usage_error("sweep", "--out " + o->out +
                                            " holds files: --force replaces the sweep's own, --resume runs only "
                                            "the points its points.csv lacks");
        remove_sweep_files(o->out);
    }
    if (mkdir(o->out.c_str(), 0755) != 0 && errno != EEXIST)
        return usage_error("sweep", "cannot create --out " + o->out + ": " + std::strerror(errno));
    const std::string runs_dir = o->out + "/runs";
    if (mkdir(runs_dir.c_str(), 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "ixolab sweep: cannot create %s: %s\n", runs_dir.c_str(), std::strerror(errno));
        return 1;
    }
    if (!o->resume && !write_whole(settings_path(*o), settings_text(*o))) {
        std::fprintf(stderr, "ixolab sweep: cannot write %s\n", settings_path(*o).c_str());
        return 1;
    }
    return -1;
}

// Every run of the grid that has no row yet, the longest first, so that the
// last runs do not leave the cores idle.
std::vector<sweep_job> plan_sweep(const sweep_options& o, const std::vector<sweep_row>& done) {
    std::set<std::tuple<int, int, double, unsigned>> have;
    for (const sweep_row& r : done) have.insert({r.level, r.loss, r.x, r.seed});
    std::vector<double> xs;
    if (o.varies()) xs = o.vary.values;
    else
        for (int p : o.losses) xs.push_back(p);
    std::vector<sweep_job> todo;
    for (int level : o.levels)
        for (double x : xs)
            for (int s = 1; s <= o.seeds; s++) {
                const int loss = o.varies() ? o.losses[0] : static_cast<int>(x);
                if (have.count({level, loss, x, static_cast<unsigned>(s)}) != 0) continue;
                double p = std::min(loss, 99) / 100.0;
                double tries = level <= 1 ? 1 : level == 2 ? 1 / ((1 - p) * (1 - p)) : 1 / (1 - p);
                // Level 6's from its time model at a loopback round trip, in the same
                // units: wait cycles of timeout and a millisecond for the thread.
                model_figure t;
                const double floor = o.timer.rto_floor > 0 ? o.timer.rto_floor : 1000;
                const adaptive_timer timer{100, floor, std::max<double>(floor, o.timer.rto_ceiling)};
                if (level == 6 && model_time_adaptive(p, 200, timer, &t)) tries = t.mean / (o.timeout + 1000);
                tries *= channel_slowdown(o.channel_at(x), o.timeout);
                todo.push_back({level, loss, static_cast<unsigned>(s), tries, x});
            }
    std::stable_sort(todo.begin(), todo.end(),
                     [](const sweep_job& x, const sweep_job& y) { return x.cost > y.cost; });
    if (!done.empty())
        std::fprintf(stderr, "ixolab sweep: resuming: %zu runs in points.csv, %zu to run\n", done.size(), todo.size());
    return todo;
}

// One finished run's figures.
sweep_row row_of(const sweep_job& j, const exchange_result& res) {
    sweep_row w;
    w.level = j.level;
    w.loss = j.loss;
    w.x = j.x;
    w.seed = j.seed;
    w.count = res.stats.sent;
    w.delivered = res.stats.delivered;
    w.given_up = res.stats.given_up;
    w.silent = res.stats.lost_silently + res.stats.lost_at_opening;
    w.gaps = res.stats.gaps;
    for (const sent_message& m : res.client.messages) w.sends += m.sends;
    auto it = res.client.counters.find("data_resent");
    w.data_resent = it != res.client.counters.end() ? static_cast<long long>(it->second) : w.sends - w.count;
    w.ms_per_message = res.stats.us_per_message / 1000.0;
    w.wall_s = res.wall_s;
    w.late = res.late;
    if (j.level == 6) {
        w.rtt_us = first_try_us(res.client);
        w.base_rto_us = res.client.base_rto_us;
        auto counter = [&res](const char* name) {
            auto c = res.client.counters.find(name);
            return c != res.client.counters.end() ? static_cast<long long>(c->second) : 0LL;
        };
        w.rtt_samples = counter("rtt_samples");
        w.rto_min_us = counter("rto_min_us");
        w.rto_max_us = counter("rto_max_us");
    }
    w.delivered_twice = res.stats.delivered_twice;
    w.out_of_order = res.stats.out_of_order;
    w.corrupted = res.stats.corrupted;
    return w;
}

struct sweep_outcome {
    std::vector<sweep_row> rows;
    int bad_runs = 0;  // did not finish, or broke a rule
    bool interrupted = false;
};

// The runs, J at a time, each in a namespace of its own where the machine allows
// it; points.csv, failed.csv and problems.txt rewritten whole as runs end.
sweep_outcome run_sweep(const sweep_options& o, const std::vector<sweep_job>& todo, const earlier_sweep& earlier) {
    sweep_outcome res_all;
    res_all.rows = earlier.rows;
    const std::string& out = o.out;
    const std::string runs_dir = out + "/runs";
    double cost_all = 0, cost_done = 0;
    for (const sweep_job& j : todo) cost_all += j.cost;

    catch_interrupts();
    block_child_signal();
    std::string why;
    int jobs = o.jobs;
    const bool netns = own_netns_available(&why);
    if (!netns) {
        std::fprintf(stderr, "ixolab sweep: runs one at a time in the host's network namespace: %s\n", why.c_str());
        jobs = 1;
    }
    jobs = std::max(1, std::min(jobs, static_cast<int>(todo.size())));
    const std::string bin = exchange_programs_dir();
    auto setup_of = [&](const sweep_job& j) {
        exchange_setup s;
        s.level = j.level;
        s.loss = j.loss;
        s.timeout = o.timeout;
        s.count = o.count;
        s.seed = j.seed;
        s.bin_dir = bin;
        s.events = true;  // the late replies are counted from them
        if (j.level == 6) {
            s.rto_floor = o.timer.rto_floor;
            s.rto_ceiling = o.timer.rto_ceiling;
        }
        s.channel = o.channel_at(j.x);
        s.deadline_s = o.deadline > 0
                           ? o.deadline
                           : static_cast<int>(std::min(3600.0, default_deadline_s(j.level, j.loss, o.count, o.timeout,
                                                                                  s.rto_ceiling) *
                                                                   channel_slowdown(s.channel, o.timeout)));
        s.dir = runs_dir + "/" + o.point_dir(j.level, j.loss, j.x, j.seed);
        return s;
    };

    struct running {
        pid_t pid;
        sweep_job j;
        exchange_setup setup;
        double limit;
    };
    std::vector<running> active;
    std::vector<sweep_row>& rows = res_all.rows;
    std::string failed = o.varies() ? "level,loss," + o.vary.name + ",seed,reason\n" : "level,loss,seed,reason\n";
    std::string problems = earlier.problems;
    size_t next = 0, done = 0;
    const double t0 = now_s();
    const bool tty = isatty(2) != 0;
    auto progress = [&]() {
        double el = now_s() - t0;
        double left = cost_done > 0 ? el * (cost_all - cost_done) / cost_done : 0;
        std::fprintf(stderr, "%ssweep: %zu/%zu runs, %s elapsed, ~%s left%s", tty ? "\r" : "", done, todo.size(),
                     clock_text(el).c_str(), clock_text(left).c_str(), tty ? "   " : "\n");
    };
    auto note = [&](const std::string& text) {  // a line of its own, under the progress line
        std::fprintf(stderr, "%s%s\n", tty ? "\n" : "", text.c_str());
    };
    auto finish_run = [&](const running& r, const exchange_result& res) {
        done++;
        cost_done += r.j.cost;
        const std::string name =
            "level " + std::to_string(r.j.level) + " " + o.point(r.j) + " seed " + std::to_string(r.j.seed);
        if (!res.finished) {
            res_all.bad_runs++;
            failed += std::to_string(r.j.level) + "," + std::to_string(r.j.loss) + "," +
                      (o.varies() ? vary_value_text(r.j.x) + "," : "") + std::to_string(r.j.seed) + ",\"" +
                      res.problem + "\"\n";
            write_whole(out + "/failed.csv", failed);
            note("ixolab sweep: " + name + ": " + res.problem + " (files in " + r.setup.dir + ")");
        } else {
            rows.push_back(row_of(r.j, res));
            if (!write_whole(out + "/points.csv", points_csv(rows, o.x_column())))
                note("ixolab sweep: cannot write " + out + "/points.csv");
            if (r.j.level == 6 && !write_whole(out + "/timer.csv", timer_csv(rows)))
                note("ixolab sweep: cannot write " + out + "/timer.csv");
            if (o.keep && !o.html.empty()) {
                std::vector<std::string> notes;
                std::string err;
                std::vector<table_row> figures = run_figures(r.setup, o.count, res, &notes);
                if (!write_run_views(r.setup, o.count, res, figures, notes, "", r.setup.dir + "/run.html", &err))
                    note("ixolab sweep: " + name + ": no page: " + err);
            }
            if (res.violations.empty()) {
                if (!o.keep) remove_run_dir(r.setup.dir);
            } else {
                res_all.bad_runs++;
                for (const std::string& v : res.violations) problems += name + ": " + v + "\n";
                write_whole(out + "/problems.txt", problems);
                note("ixolab sweep: " + name + ": " + std::to_string(res.violations.size()) +
                     " rule(s) broken, first: " + res.violations.front() + " (files in " + r.setup.dir + ")");
            }
        }
        progress();
    };

    std::fprintf(stderr, "ixolab sweep: %zu runs (%zu levels x %zu %s x %d seeds, %d messages), %d at a time%s\n",
                 todo.size(), o.levels.size(), o.varies() ? o.vary.values.size() : o.losses.size(),
                 o.varies() ? ("values of " + o.vary.name).c_str() : "losses", o.seeds, o.count, jobs,
                 netns ? ", each in its own network namespace" : "");
    write_whole(out + "/points.csv", points_csv(rows, o.x_column()));
    std::remove((out + "/failed.csv").c_str());
    if (problems.empty()) std::remove((out + "/problems.txt").c_str());
    progress();
    while (next < todo.size() || !active.empty()) {
        if (lab_interrupted) {
            for (const running& r : active) kill_exchange(r.pid);
            note("ixolab sweep: interrupted; " + std::to_string(rows.size()) + " finished runs kept in " + out +
                 "/points.csv (ixolab sweep --resume --out " + out + " runs the rest)");
            res_all.interrupted = true;
            return res_all;
        }
        while (next < todo.size() && static_cast<int>(active.size()) < jobs) {
            const sweep_job& j = todo[next++];
            exchange_setup setup = setup_of(j);
            mkdir(setup.dir.c_str(), 0755);
            std::remove(files_of(setup.dir).status.c_str());
            pid_t pid = start_exchange(setup, netns);
            if (pid < 0) {
                exchange_result res;
                res.problem = std::string("fork: ") + std::strerror(errno);
                finish_run({-1, j, setup, 0}, res);
                continue;
            }
            active.push_back({pid, j, setup, now_s() + runner_limit_s(setup)});
        }
        bool reaped = false;
        for (size_t i = 0; i < active.size();) {
            int status = 0;
            running r = active[i];
            if (waitpid(r.pid, &status, WNOHANG) == r.pid) {
                active.erase(active.begin() + static_cast<long>(i));
                finish_run(r, collect_exchange(r.setup, status, false));
                reaped = true;
            } else if (now_s() > r.limit) {
                kill_exchange(r.pid);
                active.erase(active.begin() + static_cast<long>(i));
                finish_run(r, collect_exchange(r.setup, 0, true));
                reaped = true;
            } else {
                i++;
            }
        }
        if (!reaped) wait_child_signal(100);
    }
    if (tty) std::fputc('\n', stderr);
    if (tty) std::fputc('\n', stderr);
    return res_all;
}

// The sweep's x-axis and the model along it. The model follows the channel:
// the exact chain where it only loses (at every whole percent of a loss grid),
// else the simulation of the rules at each point; each prediction made once.
sweep_axis axis_of(const sweep_options& o) {
    if (!o.varies() && !channel_is_set(o.channel)) return loss_axis(o.losses, o.count);
    sweep_axis a;
    a.channel = true;
    auto cache = std::make_shared<std::map<std::pair<int, double>, std::pair<bool, model_result>>>();
    const int count = o.count, timeout = o.timeout;
    auto model_at = [&o](double x, model_channel* mc) {
        std::string why;
        return model_channel_of(o.channel_at(x), o.varies() ? o.losses[0] : x, mc, &why);
    };
    bool exact = true;
    if (o.varies()) {
        a.name = o.vary.name;
        a.loss = o.losses[0];
        a.xs = a.model_xs = o.vary.values;
        const std::string param = vary_parameter(o.vary);
        if (vary_is_time(o.vary)) {
            a.scale = timeout;
            a.label = o.vary.name + " / timeout (timeout " + std::to_string(timeout) + " us)";
        } else if (param == "burst-length") {
            a.label = o.vary.name + ": mean burst length, datagrams (" + vary_value_text(o.losses[0]) +
                      " % mean loss)";
            a.burst_loss = o.losses[0];
        } else {
            a.label = o.vary.name + " (%)";
        }
        for (double x : a.xs) {
            model_channel mc;
            exact = exact && model_at(x, &mc) && channel_is_exact(mc);
        }
    } else {
        for (int p : o.losses) a.xs.push_back(p);
        model_channel mc;
        exact = model_at(a.xs.front(), &mc) && channel_is_exact(mc);
        if (exact)
            for (int p = o.losses.front(); p <= o.losses.back(); p++) a.model_xs.push_back(p);
        else
            a.model_xs = a.xs;
    }
    a.simulated = !exact;
    a.predict = [cache, count, timeout, model_at](int level, double x, model_result* out) {
        auto key = std::make_pair(level, x);
        auto it = cache->find(key);
        if (it == cache->end()) {
            model_channel mc;
            model_result m;
            const bool ok = model_at(x, &mc) && lab_predict(level, mc, count, timeout, &m) && m.endless < 1;
            it = cache->emplace(key, std::make_pair(ok, m)).first;
        }
        *out = it->second.second;
        return it->second.first;
    };
    return a;
}

// model.csv, model.dat, summary.dat and plots.gp; false when one cannot be written.
bool collect_sweep(const sweep_options& o, const sweep_axis& axis, const std::vector<sweep_row>& rows,
                   bool* have_model) {
    std::string csv, dat;
    *have_model = model_tables(o.levels, axis, o.count, o.timeout, measured_timer(o.timer, rows), &csv, &dat) > 0;
    bool ok = write_whole(o.out + "/model.csv", csv) && write_whole(o.out + "/model.dat", dat) &&
              write_whole(o.out + "/summary.dat", summary_dat(o.levels, rows, axis)) &&
              write_whole(o.out + "/plots.gp", plot_script(o.levels, axis, *have_model, o.count, o.timeout));
    if (!ok) std::fprintf(stderr, "ixolab sweep: cannot write into %s\n", o.out.c_str());
    if (ok && !*have_model) std::fprintf(stderr, "ixolab sweep: model.csv has no figures (none for these levels)\n");
    return ok;
}

// The figures, each renamed into place once gnuplot drew them all.
void draw_sweep(const sweep_options& o, const sweep_axis& axis, const std::vector<sweep_row>& rows) {
    const std::string& out = o.out;
    const std::vector<std::string> figures = sweep_figures(o.levels, &axis);
    std::string plot_why;
    if (rows.empty()) {
        std::fprintf(stderr, "ixolab sweep: no finished run, plots skipped\n");
    } else if (!run_gnuplot(out, "plots.gp", &plot_why)) {
        std::fprintf(stderr, "ixolab sweep: plots skipped: %s; the CSV files are written\n", plot_why.c_str());
        for (const std::string& fig : figures)
            for (const char* ext : {".png.tmp", ".svg.tmp"}) std::remove((out + "/" + fig + ext).c_str());
    } else {
        for (const std::string& fig : figures)
            for (const char* ext : {".png", ".svg"}) {
                const std::string final_name = out + "/" + fig + ext;
                std::rename((final_name + ".tmp").c_str(), final_name.c_str());
            }
        std::string names;
        for (const std::string& fig : figures) names += (names.empty() ? "" : ", ") + fig;
        std::fprintf(stderr, "ixolab sweep: figures %s (.png, .svg) in %s\n", names.c_str(), out.c_str());
    }
}

// The sweep's page: the figures gnuplot drew, inline, and the points, each
// linked to its run's page when the runs were kept.
bool write_sweep_page(const sweep_options& o, const sweep_axis& axis, std::vector<sweep_row> rows) {
    std::vector<std::pair<std::string, std::string>> figures;
    for (const std::string& fig : sweep_figures(o.levels, &axis)) {
        std::ifstream in(o.out + "/" + fig + ".svg", std::ios::binary);
        std::ostringstream svg;
        svg << in.rdbuf();
        if (in) figures.emplace_back(fig, svg.str());
    }
    std::sort(rows.begin(), rows.end(), [](const sweep_row& a, const sweep_row& b) {
        return std::tie(a.level, a.loss, a.x, a.seed) < std::tie(b.level, b.loss, b.x, b.seed);
    });
    const std::filesystem::path page_dir = std::filesystem::absolute(o.html).parent_path();
    std::vector<sweep_page_row> table;
    for (const sweep_row& w : rows) {
        char ms[32], sends[32];
        std::snprintf(ms, sizeof ms, "%.3f", w.ms_per_message);
        std::snprintf(sends, sizeof sends, "%.3f", w.count > 0 ? static_cast<double>(w.sends) / w.count : 0.0);
        sweep_page_row row{{std::to_string(w.level), std::to_string(w.loss), std::to_string(w.seed),
                            std::to_string(w.count), std::to_string(w.delivered), std::to_string(w.given_up),
                            std::to_string(w.silent), std::to_string(w.gaps), sends, ms, std::to_string(w.late)},
                           ""};
        if (o.varies()) row.cells.insert(row.cells.begin() + 2, vary_value_text(w.x));
        const std::string run_page = o.out + "/runs/" + o.point_dir(w.level, w.loss, w.x, w.seed) + "/run.html";
        std::error_code ec;
        if (o.keep && std::filesystem::exists(run_page, ec))
            row.link = std::filesystem::relative(std::filesystem::absolute(run_page), page_dir, ec).string();
        table.push_back(row);
    }
    std::vector<std::string> heads = {"level",         "loss %", "seed", "sent", "delivered", "given up",
                                      "lost silently", "gaps",   "sends per message", "ms per message",
                                      "late replies"};
    if (o.varies()) heads.insert(heads.begin() + 2, o.vary.name);
    const std::string text = sweep_page(
        "IXO-TCP sweep: " + std::to_string(rows.size()) + " runs of " + std::to_string(o.count) + " messages",
        figures, heads, table);
    if (!write_whole(o.html, text)) {
        std::fprintf(stderr, "ixolab sweep: cannot write %s\n", o.html.c_str());
        return false;
    }
    std::fprintf(stderr, "ixolab sweep: page %s\n", o.html.c_str());
    return true;
}

}  // namespace

int sweep_main(int argc, char** argv) {
    sweep_options o;
    if (int status = parse_sweep(argc, argv, &o); status >= 0) return status;
    earlier_sweep earlier;
    if (int status = prepare_out(&o, &earlier); status >= 0) return status;
    const std::vector<sweep_job> todo = plan_sweep(o, earlier.rows);
    const double t0 = now_s();
    const sweep_outcome r = run_sweep(o, todo, earlier);
    bool have_model = false;
    const sweep_axis axis = axis_of(o);
    if (!collect_sweep(o, axis, r.rows, &have_model)) return r.interrupted ? 130 : 1;
    draw_sweep(o, axis, r.rows);
    if (!o.html.empty() && !write_sweep_page(o, axis, r.rows) && !r.interrupted) return 1;
    // The simulation has late replies of its own; only the chain assumes none.
    if (!axis.simulated) std::fputs(late_warning(r.rows, axis.name).c_str(), stderr);
    if (r.interrupted) return 130;
    rmdir((o.out + "/runs").c_str());  // only when empty: failed runs keep their files
    std::fprintf(stderr, "ixolab sweep: %zu runs in %s, %zu finished, %d with a problem; points in %s/points.csv\n",
                 todo.size(), clock_text(now_s() - t0).c_str(), r.rows.size() - earlier.rows.size(), r.bad_runs,
                 o.out.c_str());
    return r.bad_runs == 0 ? 0 : 1;
}
