// The gnuplot script of a sweep's figures, drawn from summary.dat and
// model.dat, and gnuplot run on it.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "lab_model.h"
#include "program.h"
#include "runner.h"
#include "sweep.h"
#include "vary.h"

namespace {

// The columns of summary.dat (mean, then min and max) and of model.dat per figure.
struct plotted {
    const char* label;  // in the key
    int summary, model;
    int point, dash;
    std::function<double(const model_result&)> value;
};

// "levels 3, 4 and 5" from {3, 4, 5}.
std::string level_list(const std::vector<int>& ls) {
    std::string t = ls.size() > 1 ? "levels " : "level ";
    for (size_t i = 0; i < ls.size(); i++)
        t += (i == 0 ? "" : i + 1 == ls.size() ? " and " : ", ") + std::to_string(ls[i]);
    return t;
}

// The levels whose model figures are equal at every point of the grid: their
// points lie on one another, which the figure must say.
std::string coinciding(const std::vector<int>& levels, const sweep_axis& axis, const std::vector<plotted>& shown) {
    std::vector<std::vector<int>> groups;
    std::vector<std::vector<double>> curves;
    for (int level : levels) {
        std::vector<double> curve;
        model_result m;
        for (double x : axis.xs)
            if (axis.predict && axis.predict(level, x, &m))
                for (const plotted& f : shown) curve.push_back(f.value(m));
        if (curve.empty()) continue;
        size_t g = 0;
        for (; g < groups.size(); g++) {
            bool same = curves[g].size() == curve.size();
            for (size_t i = 0; same && i < curve.size(); i++)
                same = std::fabs(curves[g][i] - curve[i]) <= 1e-9 * std::max(1.0, std::fabs(curve[i]));
            if (same) break;
        }
        if (g == groups.size()) {
            groups.push_back({});
            curves.push_back(curve);
        }
        groups[g].push_back(level);
    }
    std::string t;
    for (const std::vector<int>& g : groups)
        if (g.size() > 1) t += (t.empty() ? "" : "; ") + level_list(g) + " coincide in the model";
    return t;
}

}  // namespace

std::vector<std::string> sweep_figures(const std::vector<int>& levels, const sweep_axis* axis) {
    std::vector<std::string> f = {"delivered", "sends", "lost", "ms"};
    if (std::any_of(levels.begin(), levels.end(), [](int l) { return l >= 5; })) f.push_back("ms-log");
    if (axis != nullptr && axis->channel) f.push_back("order");
    if (axis != nullptr && axis->channel && axis->scale != 1) f.push_back("resends");
    if (axis != nullptr && axis->burst_loss >= 0) f.push_back("bursts");
    return f;
}

// The gnuplot script: relative file names only (gnuplot runs in DIR), each
// figure to a temporary name that the sweep renames once gnuplot succeeded.
// Measured: the mean of the seeds with min-max bars, each level set a little
// to the side so that equal values stay visible; the model: lines of the same
// colour (points where the grid has one loss only), explained once in the key.
std::string plot_script(const std::vector<int>& levels, const std::vector<int>& losses, bool have_model, int count,
                        int timeout) {
    return plot_script(levels, loss_axis(losses, count), have_model, count, timeout);
}

namespace {

// What every figure of one script shares: where the levels' points sit and
// how the model is drawn.
struct plot_frame {
    const std::vector<int>& levels;
    const sweep_axis& axis;
    bool have_model, one_loss, adaptive;
    double spread;            // x offset between neighbouring levels
    std::string model_style;  // lines, or points where the grid has one point
    double per;               // messages, to make shares
};

struct plot_figure {
    const char* name;
    std::string title, ylabel, yrange;
    std::vector<plotted> shown;
};

// The script's settings and x range; the frame of its figures.
std::string plot_header(const std::vector<int>& levels, const sweep_axis& axis, plot_frame* frame) {
    const bool one_loss = axis.xs.size() == 1;
    const double first = axis.xs.front() / axis.scale, last = axis.xs.back() / axis.scale;
    std::string s = "set datafile commentschars '#'\nset key outside right top\nset grid\n"
                    "set xlabel '" + axis.label + "'\n";
    // A grid of one point gets a range of its own: 5 % of loss, else a tenth of it.
    const double lone = axis.name == "loss" ? 5.0 : std::max(std::fabs(first) / 10, 0.5);
    const double step = one_loss ? lone : (last - first) / static_cast<double>(axis.xs.size() - 1);
    frame->spread = std::min(0.8, step * 0.12);
    // Room for the points set aside; gnuplot cannot span a range of one value by itself.
    const double pad = one_loss ? lone
                                : frame->spread * (static_cast<double>(levels.size()) / 2 + 1) +
                                      (axis.name == "loss" ? 0.5 : step * 0.2);
    char range[96];
    std::snprintf(range, sizeof range, "set xrange [%g:%g]\n", first - pad, last + pad);
    frame->one_loss = one_loss;
    frame->model_style = one_loss ? "with points pt 2 ps 2" : "with lines";
    return s + range;
}

// The figures a sweep draws, each with what it shows from summary.dat and model.dat.
std::vector<plot_figure> plot_figures(const plot_frame& f, int count, int timeout) {
    const std::vector<int>& levels = f.levels;
    const sweep_axis& axis = f.axis;
    const std::string n = std::to_string(count), t = std::to_string(timeout);
    const double per = f.per;
    // Level 6 has no wait cycles: its time's model is not the floor, and no other
    // level's coincides with it.
    const plotted time_shown{"", 17, 7, 7, 1, [per, timeout](const model_result& m) {
                                 return m.level == 6 ? NAN : m.cycles.mean / per * timeout / 1000.0;
                             }};
    std::vector<plot_figure> figures = {
        {"delivered", "Delivered share (" + n + " messages)", "delivered / sent", "[0:1.02]",
         {{"", 2, 2, 7, 1, [per](const model_result& m) { return m.delivered.mean / per; }}}},
        {"sends", "Data sends per message", "sends / message", "[0:*]",
         {{"", 5, 3, 7, 1, [per](const model_result& m) { return m.sends.mean / per; }}}},
        {"lost", "Given up, lost silently and gaps (shares of sent)", "share of sent", "[0:*]",
         {{" given up", 8, 4, 7, 1, [per](const model_result& m) { return m.given_up.mean / per; }},
          {" lost silently", 11, 5, 6, 2, [per](const model_result& m) { return m.silent.mean / per; }},
          {" gaps", 14, 6, 8, 3, [per](const model_result& m) { return m.gaps.mean / per; }}}},
        {"ms", "Time per message (timeout " + t + " us)", "ms / message", "[0:*]", {time_shown}},
    };
    if (std::any_of(levels.begin(), levels.end(), [](int l) { return l >= 5; }))
        figures.push_back({"ms-log", "Time per message, levels 5 and 6 (timeout " + t +
                                         " us; level 6: its first RTO; log scale)",
                           "ms / message", "[*:*]", {time_shown}});
    // What a channel that does not keep order does: below the delivered share.
    if (axis.channel)
        figures.push_back({"order", "Delivered, delivered twice and out of order (shares of sent)", "share of sent",
                           "[0:*]",
                           {{" delivered twice", 20, 8, 7, 1, [per](const model_result& m) {
                                 return m.delivered_twice.mean / per;
                             }},
                            {" out of order", 23, 9, 6, 2, [per](const model_result& m) {
                                 return m.out_of_order.mean / per;
                             }}}});
    // Against a delay or a jitter: the re-sends and give-ups a late reply causes;
    // at 0 % loss every one of them is needless.
    if (axis.channel && axis.scale != 1)
        figures.push_back({"resends",
                           axis.loss == 0 ? "Needless re-sends and give-ups per message (0 % loss: a reply was on its way)"
                                          : "Re-sends and give-ups per message",
                           "per message", "[0:*]",
                           {{" re-sends", 29, 11, 7, 1, [per](const model_result& m) { return (m.sends.mean - per) / per; }},
                            {" given up", 8, 4, 6, 2, [per](const model_result& m) { return m.given_up.mean / per; }}}});
    if (axis.burst_loss >= 0)
        figures.push_back({"bursts", "Given up against the mean burst length, at " + vary_value_text(axis.burst_loss) +
                                         " % mean loss " +
                                         (axis.name.rfind("client-", 0) == 0   ? "of the data"
                                          : axis.name.rfind("server-", 0) == 0 ? "of the replies"
                                                                               : "each way"),
                           "given up / sent", "[0:*]",
                           {{" given up", 8, 4, 7, 1, [per](const model_result& m) { return m.given_up.mean / per; }}}});
    return figures;
}

void add_plot(std::string* plots, const std::string& p) { *plots += (plots->empty() ? "plot " : ", \\\n     ") + p; }

// The plot command of some figures of one panel: the measured points of each
// level, then the model's lines and, once in black, their key.
std::string plots_of(const plot_frame& f, const std::string& name, const std::vector<plotted>& shown) {
    const std::vector<int>& levels = f.levels;
    std::string plots;
    auto shown_level = [&name](int level) { return name != "ms-log" || level >= 5; };
    for (size_t i = 0; i < levels.size(); i++) {
        if (!shown_level(levels[i])) continue;
        const std::string idx = std::to_string(i), lv = std::to_string(levels[i]);
        const std::string lc = " lc " + std::to_string(i + 1);
        const std::string x = "($1+(" + std::to_string(static_cast<double>(i) - static_cast<double>(levels.size() - 1) / 2.0) + ")*" +
                              std::to_string(f.spread) + ")";
        for (const plotted& p : shown) {
            if (std::string(p.label) == " gaps" && levels[i] < 5) continue;
            const std::string c = std::to_string(p.summary);
            add_plot(&plots, "'summary.dat' index " + idx + " using " + x + ":" + c + ":" + std::to_string(p.summary + 1) +
                                 ":" + std::to_string(p.summary + 2) + " with yerrorbars pt " + std::to_string(p.point) +
                                 lc + " title 'level " + lv + p.label + "'");
        }
    }
    if (!f.have_model) return plots;
    for (size_t i = 0; i < levels.size(); i++)
        for (const plotted& p : shown) {
            if (!shown_level(levels[i]) || (std::string(p.label) == " gaps" && levels[i] < 5)) continue;
            add_plot(&plots, "'model.dat' index " + std::to_string(i) + " using 1:" + std::to_string(p.model) + " " +
                                 f.model_style + " dt " + std::to_string(p.dash) + " lc " + std::to_string(i + 1) +
                                 " notitle");
        }
    // The key names the model once, in black, for every level's colour.
    const bool timed = name == "ms" || name == "ms-log";
    for (const plotted& p : shown) {
        std::string what = timed ? "model floor: cycles x timeout" : std::string("model") + p.label;
        add_plot(&plots, "NaN " + f.model_style + " dt " + std::to_string(p.dash) + " lc rgb 'black' title '" + what + "'");
        if (timed && f.adaptive)
            add_plot(&plots, "NaN " + f.model_style + " dt " + std::to_string(p.dash) +
                                 " lc rgb 'black' title 'level 6: model from RTT and RTO'");
    }
    return plots;
}

// What a figure draws beside the measured and the model: level 2's expected
// sends, and for bursts independent loss at their mean and where they become it
// (the arrow and label go into the script *s).
void add_references(const plot_frame& f, const std::string& name, int count, std::string* plots, std::string* s) {
    const std::vector<int>& levels = f.levels;
    const sweep_axis& axis = f.axis;
    if (name == "sends" && axis.name == "loss" && !axis.channel &&
        std::find(levels.begin(), levels.end(), 2) != levels.end())
        add_plot(plots, "1/(1-x/100.0)**2 with lines lw 2 dt 4 lc rgb 'black' title 'level 2 expected: 1/(1-p)^2'");
    if (name != "bursts") return;
    // Independent loss at the same mean, from the chain, and where bursts
    // become it: a next state that does not depend on this one, 1/(1-L).
    const double l = axis.burst_loss / 100;
    for (size_t i = 0; i < levels.size(); i++) {
        model_result m;  // level 6's outcomes are level 5's
        if (levels[i] < 3 || !model_compute(std::min(levels[i], 5), channel_of_loss(l), count, &m)) continue;
        add_plot(plots, vary_value_text(m.given_up.mean / f.per) + " with lines lw 2 dt 4 lc " + std::to_string(i + 1) +
                            " title 'level " + std::to_string(levels[i]) + " independent loss at the same mean'");
    }
    if (l < 1) {
        const std::string b = vary_value_text(1 / (1 - l));
        *s += "set arrow 1 from " + b + ", graph 0 to " + b + ", graph 1 nohead dt 3 lc rgb 'gray40'\n"
              "set label 1 'memoryless: 1/(1-L)' at " + b + ", graph 0.95 offset 0.5,0 tc rgb 'gray40'\n";
    }
}

// One figure, drawn to .png.tmp and .svg.tmp; "order" as two panels, the
// delivered share above what came twice or late.
std::string figure_commands(const plot_frame& f, const plot_figure& fig, const plot_figure& delivered,
                            const std::string& title, const std::string& plots) {
    const char* const terms[][2] = {{"png", "set terminal pngcairo size 1000,640 font ',11'"},
                                    {"svg", "set terminal svg size 1000,640 dynamic font 'sans,11'"}};
    const std::string name = fig.name;
    std::string s;
    for (const auto& term : terms) {
        if (name == "order") {
            std::string size = term[1];
            size.replace(size.find("1000,640"), 8, "1000,900");
            s += size + "\nset output '" + name + "." + term[0] + ".tmp'\n";
            // One right margin for both, so that their x-axes line up whatever their keys.
            s += "unset title\nset rmargin 34\nset multiplot layout 2,1 title \"" + fig.title +
                 "\\nmeasured: mean of the seeds, bars min-max\"\n";
            s += "set ylabel '" + delivered.ylabel + "'\nset yrange [*:1.02]\n";
            s += plots_of(f, "delivered", delivered.shown) + "\n";
            s += "set ylabel '" + fig.ylabel + "'\nset yrange " + fig.yrange + "\n" + plots + "\n";
            s += "unset multiplot\nunset output\nset rmargin -1\n";
            continue;
        }
        s += std::string(term[1]) + "\nset output '" + name + "." + term[0] + ".tmp'\n";
        s += "set title \"" + title + "\"\nset ylabel '" + fig.ylabel + "'\nset yrange " + fig.yrange + "\n";
        if (name == "ms-log") s += "set logscale y\n";
        s += plots + "\nunset output\n";
        if (name == "ms-log") s += "unset logscale y\n";
    }
    if (name == "bursts") s += "unset arrow 1\nunset label 1\n";
    return s;
}

}  // namespace

std::string plot_script(const std::vector<int>& levels, const sweep_axis& axis, bool have_model, int count,
                        int timeout) {
    plot_frame f{levels, axis, have_model, false, std::find(levels.begin(), levels.end(), 6) != levels.end(), 0, "",
                 count > 0 ? static_cast<double>(count) : 1};
    std::string s = plot_header(levels, axis, &f);
    const std::vector<plot_figure> figures = plot_figures(f, count, timeout);
    for (const plot_figure& fig : figures) {
        const std::string name = fig.name;
        std::string title = fig.title + "\\nmeasured: mean of the seeds, bars min-max; levels set apart sideways";
        std::vector<int> drawn;
        for (int level : levels)
            if (name != "ms-log" || level >= 5) drawn.push_back(level);
        const std::string same = have_model ? coinciding(drawn, axis, fig.shown) : "";
        if (!same.empty()) title += "\\n" + same;
        std::string plots = plots_of(f, name, fig.shown);
        add_references(f, name, count, &plots, &s);
        s += figure_commands(f, fig, figures[0], title, plots);
    }
    return s;
}

// gnuplot from PATH, run in dir with the script's name as its only argument; no shell.
bool run_gnuplot(const std::string& dir, const std::string& script, std::string* why) {
    const std::string found = find_program("gnuplot");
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

