// The steps of ixolab sweep, a file per topic: the options and the grid
// (sweep_options.cpp), the folder and what an earlier sweep left in it
// (sweep_resume.cpp), the runs, J at a time (sweep_runner.cpp), and the tables,
// figures and page drawn from them (sweep_output.cpp). sweep.cpp runs them in
// order. The files' formats are sweep.h's.
#ifndef IXOTCP_LAB_IXOLAB_SWEEP_COMMAND_H
#define IXOTCP_LAB_IXOLAB_SWEEP_COMMAND_H

#include <map>
#include <string>
#include <vector>

#include "channel_options.h"
#include "sweep.h"
#include "vary.h"

struct sweep_options {
    std::vector<int> levels = {2, 3, 4, 5, 6}, losses;
    std::string levels_text = "2,3,4,5,6", loss_text = "0:60:5";
    int seeds = 3, count = 1000, timeout = 2000, deadline = 0, jobs = 1;
    sweep_timer timer;  // level 6's limits (and level 7's)
    std::string out, html;
    bool force = false, resume = false, keep = false;
    lab_channel channel;
    std::map<std::string, std::string> channel_values;  // the channel options as given, for settings.txt
    std::string vary_text;  // --vary NAME=FROM:TO:STEP, or empty
    vary_spec vary;
    std::map<double, lab_channel> varied;  // with --vary: the channel of the runs at each value
    // Level 7: its modes (model_window_mode), its window unless varied, its k.
    std::vector<int> modes = {1};
    std::string mode_text;  // --mode as given; empty: sr
    int window = 8, seq_bits = -1;
    bool window_given = false, unsafe_window = false;

    bool varies() const { return !vary_text.empty(); }
    bool varies_window() const { return varies() && vary_is_window(vary); }
    bool has_level(int level) const {
        for (int l : levels)
            if (l == level) return true;
        return false;
    }
    // The channel of the runs at x.
    const lab_channel& channel_at(double x) const { return varies() && !varies_window() ? varied.at(x) : channel; }
    // "loss 20" or "server-delay 1500", as messages name a point; and as folder names do.
    std::string point(const sweep_job& j) const {
        std::string w = j.level == 7 ? window_mode_text(j.mode) + " window " + std::to_string(j.window) + " " : "";
        if (varies_window()) return j.level == 7 ? w.substr(0, w.size() - 1) : "loss " + std::to_string(j.loss);
        return w + (varies() ? vary.name + " " + vary_value_text(j.x) : "loss " + std::to_string(j.loss));
    }
    std::string point_dir(int level, int mode, int w_size, int loss, double x, unsigned seed) const {
        const std::string w = level == 7 ? "-" + window_mode_text(mode) + "-window" + std::to_string(w_size) : "";
        return "level" + std::to_string(level) + w + "-" +
               (varies() && !varies_window() ? vary.name + vary_value_text(x) : "loss" + std::to_string(loss)) +
               "-seed" + std::to_string(seed);
    }
    // The varied window is the column window itself.
    std::string x_column() const { return varies() && !varies_window() ? vary.name : ""; }
};

// What an earlier sweep in the folder left to keep: its rows and its problems.
struct earlier_sweep {
    std::vector<sweep_row> rows;
    std::string problems;
};

struct sweep_outcome {
    std::vector<sweep_row> rows;
    int bad_runs = 0;  // did not finish, or broke a rule
    bool interrupted = false;
};

// Every figure a sweep may draw.
inline constexpr const char* sweep_figure_names[] = {"delivered", "sends",       "lost",         "ms",
                                                     "ms-log",    "order",       "resends",      "bursts",
                                                     "utilisation", "window-sends", "window-ms"};

// "M:SS".
std::string clock_text(double s);

struct cli_args;
// The grid's options, checked (from the command line or settings.txt); -1 to go on.
int grid_options(cli_args& a, sweep_options* o);
// The options, checked; -1 to go on, else the exit status (0 after --help).
int parse_sweep(int argc, char** argv, sweep_options* o);
// The grid of an earlier sweep, from its settings.txt; -1 to go on.
int read_settings(sweep_options* o);
// The grid as settings.txt holds it.
std::string settings_text(const sweep_options& o);
std::string settings_path(const sweep_options& o);

// The output folder: refused when it holds files unless --force (they go) or
// --resume (they are read); then it and its runs/ are made. -1 to go on.
int prepare_out(sweep_options* o, earlier_sweep* earlier);
// Every run of the grid that has no row yet, the longest first.
std::vector<sweep_job> plan_sweep(const sweep_options& o, const std::vector<sweep_row>& done);

// The runs, J at a time; points.csv, failed.csv and problems.txt rewritten
// whole as runs end.
sweep_outcome run_sweep(const sweep_options& o, const std::vector<sweep_job>& todo, const earlier_sweep& earlier);

// The sweep's x-axis and the model along it.
sweep_axis axis_of(const sweep_options& o);
// model.csv, model.dat, summary.dat and plots.gp; false when one cannot be written.
bool collect_sweep(const sweep_options& o, const sweep_axis& axis, const std::vector<sweep_row>& rows,
                   bool* have_model);
// The figures, each renamed into place once gnuplot drew them all.
void draw_sweep(const sweep_options& o, const sweep_axis& axis, const std::vector<sweep_row>& rows);
// Level 7's series (each mode, then the levels below it), its tables and
// figures (sweep_window.cpp): window.dat (per series and point, mean, min and
// max over the seeds), window-model.dat (per mode, the simulation and the
// textbook's bound), and their part of plots.gp.
struct window_series {
    int level, mode;
    std::string label;
};
std::vector<window_series> window_series_of(const sweep_options& o);
std::string window_dat(const sweep_options& o, const std::vector<sweep_row>& rows);
struct window_model {
    std::string dat;
    int points = 0;     // with figures
    bool rate = false;  // a rate on the client's side: a utilisation to draw
    double a = 0;       // the link's a = D/t
};
window_model window_model_of(const sweep_options& o);
std::vector<std::string> window_figure_names(const sweep_options& o, const window_model& m);
std::string window_plot_script(const sweep_options& o, const window_model& m);
// Every figure of the sweep: the levels' own (none below 7 in a sweep over the
// window, where they are lines) and level 7's.
std::vector<std::string> sweep_figures_of(const sweep_options& o, const sweep_axis& axis);
// The levels whose figures are the generic ones.
std::vector<int> plain_levels(const sweep_options& o);

// The sweep's page; false when it cannot be written.
bool write_sweep_page(const sweep_options& o, const sweep_axis& axis, std::vector<sweep_row> rows);

#endif
