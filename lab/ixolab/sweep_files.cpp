// The files a sweep writes once its runs are done: the rows of points.csv, the
// model's tables, the summary of each point over its seeds, the gnuplot script,
// and gnuplot run on it.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "lab_model.h"
#include "runner.h"
#include "sweep.h"

std::string points_csv(std::vector<sweep_row> rows) {
    std::sort(rows.begin(), rows.end(), [](const sweep_row& a, const sweep_row& b) {
        return std::tie(a.level, a.loss, a.seed) < std::tie(b.level, b.loss, b.seed);
    });
    std::string t = "level,loss,seed,count,delivered,given_up,silent,sends,data_resent,ms_per_message,wall_s,gaps\n";
    char line[256];
    for (const sweep_row& r : rows) {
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
    int figures = 0;
    *csv = "level,loss,count,delivered_mean,delivered_sd,given_up_mean,given_up_sd,given_up_delivered_mean,"
           "given_up_delivered_sd,silent_mean,silent_sd,sends_mean,sends_sd,cycles_mean,cycles_sd,gaps_mean,gaps_sd,"
           "ms_floor\n";
    dat->clear();
    const double n = count > 0 ? count : 1;
    char line[512];
    for (int level : levels) {
        *dat += "# level " + std::to_string(level) + "\n";
        for (int p = lo; p <= hi; p++) {
            model_result m;
            if (!lab_model(level, p, count, &m)) continue;
            figures++;
            const double floor_ms = m.cycles.mean / n * timeout / 1000.0;
            std::snprintf(line, sizeof line,
                          "%d,%d,%d,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f\n",
                          level, p, count, m.delivered.mean, m.delivered.sd, m.given_up.mean, m.given_up.sd,
                          m.given_up_delivered.mean, m.given_up_delivered.sd, m.silent.mean, m.silent.sd,
                          m.sends.mean, m.sends.sd, m.cycles.mean, m.cycles.sd, m.gaps.mean, m.gaps.sd, floor_ms);
            *csv += line;
            std::snprintf(line, sizeof line, "%d %.6f %.6f %.6f %.6f %.6f %.6f\n", p, m.delivered.mean / n,
                          m.sends.mean / n, m.given_up.mean / n, m.silent.mean / n, m.gaps.mean / n, floor_ms);
            *dat += line;
        }
        *dat += "\n\n";
    }
    return figures;
}

// Per level and loss: mean, min and max over the seeds, as gnuplot blocks.
std::string summary_dat(const std::vector<int>& levels, const std::vector<sweep_row>& rows) {
    std::string t;
    char line[512];
    for (int level : levels) {
        t += "# level " + std::to_string(level) +
             ": loss delivered(mean min max) sends/msg(mean min max) given_up silent gaps (shares) ms(mean min max)\n";
        std::map<int, std::vector<const sweep_row*>> at;
        for (const sweep_row& r : rows)
            if (r.level == level) at[r.loss].push_back(&r);
        for (const auto& [loss, rs] : at) {
            auto stat = [&rs](auto value, double* mean, double* lo, double* hi) {
                *mean = 0;
                *lo = 1e300;
                *hi = -1e300;
                for (const sweep_row* r : rs) {
                    double v = value(*r);
                    *mean += v / static_cast<double>(rs.size());
                    *lo = std::min(*lo, v);
                    *hi = std::max(*hi, v);
                }
            };
            auto share = [](int v, const sweep_row& r) { return r.count > 0 ? static_cast<double>(v) / r.count : 0.0; };
            double d[3], s[3], g[3], q[3], z[3], ms[3];
            stat([&](const sweep_row& r) { return share(r.delivered, r); }, &d[0], &d[1], &d[2]);
            stat([](const sweep_row& r) { return r.count > 0 ? static_cast<double>(r.sends) / r.count : 0.0; }, &s[0], &s[1],
                 &s[2]);
            stat([&](const sweep_row& r) { return share(r.given_up, r); }, &g[0], &g[1], &g[2]);
            stat([&](const sweep_row& r) { return share(r.silent, r); }, &q[0], &q[1], &q[2]);
            stat([&](const sweep_row& r) { return share(r.gaps, r); }, &z[0], &z[1], &z[2]);
            stat([](const sweep_row& r) { return r.ms_per_message; }, &ms[0], &ms[1], &ms[2]);
            std::snprintf(line, sizeof line, "%d %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f\n", loss,
                          d[0], d[1], d[2], s[0], s[1], s[2], g[0], q[0], z[0], ms[0], ms[1], ms[2]);
            t += line;
        }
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
        for (const auto& term : terms) {
            s += std::string(term[1]) + "\nset output '" + fig + "." + term[0] + ".tmp'\n";
            std::string plots;
            auto add = [&plots](const std::string& p) { plots += (plots.empty() ? "plot " : ", \\\n     ") + p; };
            for (size_t i = 0; i < levels.size(); i++) {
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
    while (found.empty() && std::getline(ss, d, ':'))
        if (!d.empty() && access((d + "/gnuplot").c_str(), X_OK) == 0) found = d + "/gnuplot";
    if (found.empty()) {
        *why = "gnuplot not found (Debian package gnuplot-nox)";
        return false;
    }
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        start_program_mask();
        if (chdir(dir.c_str()) != 0) _exit(127);
        char* const args[] = {const_cast<char*>(found.c_str()), const_cast<char*>(script.c_str()), nullptr};
        execv(args[0], args);
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *why = "gnuplot failed (see its messages above)";
        return false;
    }
    return true;
}

