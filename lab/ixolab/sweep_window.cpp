// ixolab sweep at level 7: its own tables and figures beside the other
// levels'. Each mode is a series of its own; a level below 7 in a sweep over
// the window ran at one point and is drawn as a line across the axis.
//
//   utilisation    against the axis (the window, usually), each mode measured
//                  with min-max bars, the textbook's bound and the simulation
//                  of the rules, the knee at W = 1 + 2a marked
//   window-sends   data sends per message, go-back-N against selective repeat
//   window-ms      time per message, beside the lower levels' (level 6's line)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lab_model.h"
#include "sweep_command.h"
#include "window.h"

namespace {

// Indexed by the mode's number, so the -1 of the lower levels must never be used here.
const char* const mode_labels[] = {"go-back-N", "selective repeat"};

// The simulated runs behind each point of the model: fewer than ixolab
// model's, as a sweep has many points.
constexpr int window_sweep_runs = 20;

bool level_below(int level) { return level != 7; }

// The model's channel and the window's settings at x, for a mode.
bool window_setup_at(const sweep_options& o, double x, int mode, model_channel* mc, window_settings* w) {
    std::string why;
    // False when the channel has no model; the reason is dropped, and window_model_of leaves the
    // point out.
    if (!model_channel_of(o.channel_at(x), o.varies() ? o.losses[0] : x, mc, &why)) return false;
    w->window = o.varies_window() ? static_cast<int>(x) : o.window;
    w->mode = static_cast<model_window_mode>(mode);
    w->first_rto_us = o.timeout;
    // The same 1000 that plan_sweep falls back on when no floor is set.
    w->rto_floor_us = o.timer.rto_floor > 0 ? o.timer.rto_floor : 1000;
    w->rto_ceiling_us = o.timer.rto_ceiling;
    return true;
}

// Per message sent: 12 sends for a count of 10 give 1.2. A row with no messages gives 0, not a
// division by zero.
double share(double v, const sweep_row& r) { return r.count > 0 ? v / r.count : 0.0; }

// The order fixes the columns of window.dat. After x each figure takes three, mean, min and max,
// so the means are in columns 2, 5, 8, 11 and 14. window_plot_script has the first three of these
// written in as numbers; a figure put in before them would shift what it draws.
const std::vector<std::function<double(const sweep_row&)>> window_figures = {
    [](const sweep_row& r) { return r.utilisation; },
    [](const sweep_row& r) { return share(static_cast<double>(r.sends), r); },
    [](const sweep_row& r) { return r.ms_per_message; },
    [](const sweep_row& r) { return share(r.delivered, r); },
    [](const sweep_row& r) { return share(r.given_up, r); },
};

}  // namespace

// The order is shared by the data and the script: a series' place here is its index in window.dat.
// The modes come first, so the same number also finds a mode's block in window-model.dat, which
// has only modes.
std::vector<window_series> window_series_of(const sweep_options& o) {
    std::vector<window_series> s;
    if (!o.has_level(7)) return s;
    for (int m : o.modes) s.push_back({7, m, std::string("level 7 ") + mode_labels[m]});
    for (int level : o.levels)
        if (level_below(level)) s.push_back({level, -1, "level " + std::to_string(level)});
    return s;
}

std::string window_dat(const sweep_options& o, const std::vector<sweep_row>& rows) {
    std::string t;
    const std::vector<double> xs = o.varies() ? o.vary.values : std::vector<double>(o.losses.begin(), o.losses.end());
    for (const window_series& s : window_series_of(o)) {
        t += "# " + s.label + ": x, then mean min max of: utilisation, sends/msg, ms/msg, delivered, given up (shares)\n";
        // Gathers the seeds of each point, and as a map gives the points in rising x whatever
        // order the runs ended in.
        std::map<double, std::vector<const sweep_row*>> at;
        for (const sweep_row& r : rows)
            if (r.level == s.level && r.mode == s.mode) at[o.varies() ? r.x : r.loss].push_back(&r);
        // Such a level has its rows at x 0, which isn't on the axis. Its figures are written
        // twice, at the first and the last window, and gnuplot joins the two.
        const bool line = o.varies_window() && s.level != 7;
        for (const auto& [x, rs] : at) {
            const std::string figures = mean_min_max(rs, window_figures);
            // Run at one point, drawn across the axis.
            if (line) t += vary_value_text(xs.front()) + figures + "\n" + vary_value_text(xs.back()) + figures + "\n";
            else t += vary_value_text(x) + figures + "\n";
        }
        // Two blank lines end a data set for gnuplot; the script's index counts these sets.
        t += "\n\n";
    }
    return t;
}

window_model window_model_of(const sweep_options& o) {
    window_model m;
    const std::vector<double> xs = o.varies() ? o.vary.values : std::vector<double>(o.losses.begin(), o.losses.end());
    char line[256];
    for (int mode : o.modes) {
        m.dat += std::string("# level 7 ") + mode_labels[mode] + ": x, then the simulation's (" +
                 std::to_string(window_sweep_runs) + " runs) mean utilisation, sends/msg, ms/msg, and the "
                 "textbook's utilisation\n";
        for (double x : xs) {
            model_channel mc;
            window_settings w;
            window_prediction p;
            // A point the model can't follow is left out, and the simulated curve simply has no
            // value there. The tests stop at the first that fails, so the simulation runs only on
            // a channel that was set up and can be followed.
            if (!window_setup_at(o, x, mode, &mc, &w) || !window_channel_is_followed(mc) ||
                !lab_window_predict(mc, w, o.count, window_sweep_runs, lab_simulation_seed, &p))
                continue;
            m.points++;
            // The a of the last point with a transmission time is the one kept. It is meant for
            // the knee, which is drawn only when the window varies.
            if (p.t_us > 0) m.a = p.a;
            // True once a single point has a transmission time; this decides whether there is a
            // utilisation figure at all.
            m.rate = m.rate || p.t_us > 0;
            const double bound = mode == WINDOW_GO_BACK_N ? utilisation_go_back_n(w.window, p.p, p.a)
                                                          : utilisation_selective_repeat(w.window, p.p, p.a);
            // The columns are x, utilisation, sends, time and the textbook's value; the script
            // relies on this order. The time is turned from us to ms to match window.dat. Without
            // a transmission time the bound is NAN, which gnuplot doesn't draw.
            std::snprintf(line, sizeof line, "%s %.6f %.6f %.6f %.6f\n", vary_value_text(x).c_str(),
                          p.sim.utilisation.mean, p.sim.sends_per_message.mean, p.sim.us_per_message.mean / 1000,
                          p.t_us > 0 ? bound : NAN);
            m.dat += line;
        }
        m.dat += "\n\n";
    }
    return m;
}

// Also used by window_plot_script to choose what it draws, so the list and the script agree.
std::vector<std::string> window_figure_names(const sweep_options& o, const window_model& m) {
    if (!o.has_level(7)) return {};
    std::vector<std::string> f;
    if (m.rate) f.push_back("utilisation");
    f.push_back("window-sends");
    f.push_back("window-ms");
    return f;
}

// Builds the gnuplot text for the figures, each drawn once as png and once as svg. It reads the
// first and last x, so the axis must have at least one value.
std::string window_plot_script(const sweep_options& o, const window_model& m) {
    const std::vector<window_series> series = window_series_of(o);
    const std::vector<double> xs = o.varies() ? o.vary.values : std::vector<double>(o.losses.begin(), o.losses.end());
    const std::string axis = o.varies_window() ? "window W (messages)"
                             : o.varies()      ? o.vary.name + (vary_is_time(o.vary)                   ? " (us)"
                                                                    : vary_parameter(o.vary) == "burst-length" ? " (datagrams)"
                                                                                                               : " (%)")
                                               : "loss per process (%)";
    // A window that isn't on the axis is named in the titles instead.
    const std::string at_w = o.varies_window() ? "" : ", window " + std::to_string(o.window);
    // Room at both ends for the outer bars: windows from 1 to 41 get 40 / 40 = 1 on each side. A
    // single value would give a range of no width, so it gets a tenth of itself, or at least 1: 20
    // is drawn from 18 to 22.
    const double pad = xs.size() > 1 ? (xs.back() - xs.front()) / 40 : std::max(1.0, std::fabs(xs.front()) / 10);
    char text[256];
    std::snprintf(text, sizeof text, "set xrange [%g:%g]\n", xs.front() - pad, xs.back() + pad);
    std::string s = "\n# level 7\nset datafile commentschars '#'\nset key outside right top\nset grid\nset xlabel '" +
                    axis + "'\n" + text;
    // The knee: where a window covers the round trip, from the link's a.
    const bool knee = o.varies_window() && m.rate && m.a > 0;
    // With a = 5, for example, the knee is at a window of 11.
    const std::string knee_x = vary_value_text(1 + 2 * m.a);
    const char* const terms[][2] = {{"png", "set terminal pngcairo size 1000,640 font ',11'"},
                                    {"svg", "set terminal svg size 1000,640 dynamic font 'sans,11'"}};
    struct figure {
        const char* name;
        std::string title, ylabel;
        int column, model;  // window.dat's mean column, window-model.dat's simulated one
    };
    // The two numbers are columns of the two data files and have to follow window_figures and the
    // line printed in window_model_of.
    const std::vector<figure> figures = {
        {"utilisation", "Utilisation: delivered over what the link could carry" + at_w, "utilisation", 2, 2},
        {"window-sends", "Data sends per message, go-back-N against selective repeat" + at_w, "sends / message", 5, 3},
        {"window-ms", "Time per message at level 7" + at_w + ", beside the levels below", "ms / message", 8, 4},
    };
    const std::vector<std::string> names = window_figure_names(o, m);
    for (const figure& f : figures) {
        if (std::find(names.begin(), names.end(), f.name) == names.end()) continue;
        const bool util = std::string(f.name) == "utilisation";
        std::string plots;
        // gnuplot wants one plot command for all curves of a figure: the first piece opens it, and
        // each later one is joined by a comma and a continued line.
        auto add = [&plots](const std::string& p) { plots += (plots.empty() ? "plot " : ", \\\n     ") + p; };
        for (size_t i = 0; i < series.size(); i++) {
            const window_series& w = series[i];
            // Skipped by i, not taken out of the list, so the index of the other series still fits
            // window.dat.
            if (util && w.level != 7) continue;  // no rate measured below level 7
            // The colour follows the series' number, so a mode's measured, simulated and textbook
            // curves share one.
            const std::string idx = std::to_string(i), c = std::to_string(f.column), lc = " lc " + std::to_string(i + 1);
            // yerrorbars takes x, mean, low and high: for column 5 that is 1:5:6:7. Lower levels
            // get bars too when the window isn't varied, as they then ran at each x.
            if (w.level == 7 || !o.varies_window())
                add("'window.dat' index " + idx + " using 1:" + c + ":" + std::to_string(f.column + 1) + ":" +
                    std::to_string(f.column + 2) + " with yerrorbars pt 7" + lc + " title '" + w.label +
                    " measured'");
            else
                add("'window.dat' index " + idx + " using 1:" + c + " with lines lw 2 dt 1" + lc + " title '" +
                    w.label + " (one point: its line)'");
        }
        if (m.points > 0)
            for (size_t i = 0; i < o.modes.size(); i++) {
                // i counts modes here, and series[i] is the same mode only because
                // window_series_of puts the modes first.
                const std::string idx = std::to_string(i), lc = " lc " + std::to_string(i + 1);
                add("'window-model.dat' index " + idx + " using 1:" + std::to_string(f.model) + " with lines dt 2" +
                    lc + " title '" + series[i].label + " simulated'");
                if (util)
                    add("'window-model.dat' index " + idx + " using 1:5 with lines dt 4 lw 2" + lc + " title '" +
                        series[i].label + " textbook'");
            }
        // The .tmp names written here are among those remove_sweep_files clears.
        for (const auto& term : terms) {
            s += std::string(term[1]) + "\nset output '" + f.name + "." + term[0] + ".tmp'\n";
            // The title is in double quotes because gnuplot reads \n as a line break only there,
            // not in single quotes.
            s += "set title \"" + f.title + "\\nmeasured: mean of the seeds, bars min-max\"\nset ylabel '" +
                 f.ylabel + "'\nset yrange " + (util ? "[0:1.05]" : "[0:*]") + "\n";
            // x is in axis units and y runs from graph 0 to graph 1, the bottom and top of the
            // frame, so the line is upright whatever the y range is.
            if (knee)
                s += "set arrow 2 from " + knee_x + ", graph 0 to " + knee_x +
                     ", graph 1 nohead dt 3 lc rgb 'gray40'\nset label 2 'knee: W = 1 + 2a = " + knee_x + "' at " +
                     knee_x + ", graph 0.05 offset 0.5,0 tc rgb 'gray40'\n";
            // Unsetting the output closes the picture's file before the next is opened. The arrow
            // and label are cleared because gnuplot would otherwise carry them into later plots.
            s += plots + "\nunset output\nunset arrow 2\nunset label 2\n";
        }
    }
    return s;
}
