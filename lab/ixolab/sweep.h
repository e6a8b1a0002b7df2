// ixolab sweep's parts: a job is one run to make, a row one run's figures; the
// files written from the rows once the runs are done.
#ifndef IXOTCP_LAB_IXOLAB_SWEEP_H
#define IXOTCP_LAB_IXOLAB_SWEEP_H

#include <functional>
#include <string>
#include <vector>

#include "model.h"

struct sweep_job {
    int level = 0, loss = 0;
    unsigned seed = 0;
    double cost = 0;  // expected wait cycles, to start the longest first
    double x = 0;     // the point on the sweep's axis: the loss, or the varied parameter's value
    int mode = -1;    // level 7: model_window_mode (0 go-back-N, 1 selective repeat); -1 below it
    int window = 0;   // level 7: the window's size; 0 below it
};

struct sweep_row {
    int level = 0, loss = 0;
    unsigned seed = 0;
    int count = 0, delivered = 0, given_up = 0, silent = 0, gaps = 0;
    long long sends = 0, data_resent = 0;
    double ms_per_message = 0, wall_s = 0;
    int late = -1;  // late replies (see late_replies); -1: no event logs to count them
    // Level 6 only (0 elsewhere): the first-try sends' mean time (first_try_us), the
    // RTO at its base as the first tries met it, and the client's timer counters.
    double rtt_us = 0, base_rto_us = 0;
    long long rtt_samples = 0, rto_min_us = 0, rto_max_us = 0;
    int delivered_twice = 0, out_of_order = 0, corrupted = 0;
    int mode = -1, window = 0;  // level 7's (sweep_job)
    // Level 7 with a rate on the client's side: messages delivered over those the
    // link could carry from the first data send to the last ACK; 0 otherwise.
    double utilisation = 0;
    double x = 0;  // the point on the sweep's axis (sweep_job)
};

// "gbn", "sr", or "-" below level 7; and back (false: none of them).
std::string window_mode_text(int mode);
bool window_mode_of(const std::string& text, int* mode);

// A sweep's x-axis: the grid's loss, or one channel parameter (--vary NAME).
struct sweep_axis {
    std::string name = "loss";      // its column: "loss", or the --vary NAME
    std::vector<double> xs;         // the grid's values
    std::vector<double> model_xs;   // where the model is computed
    double scale = 1;               // the figures show x / scale (a delay over the timeout)
    std::string label = "loss per process (%)";
    bool channel = false;           // a channel is set or varied: its figures of order too
    bool simulated = false;         // the model is the rules simulated at some point, late replies and all
    double burst_loss = -1;         // percent: bursts at this mean loss, beside independent loss at it
    double loss = -1;               // percent: the one loss of a varied sweep (-1: the loss is the axis)
    bool window_rate = false;       // level 7 swept with a rate on the client's side: its utilisation
    // The model at x, per level; false where it has none.
    std::function<bool(int level, double x, model_result* out)> predict;
};

// The plain grid: loss, the exact chain (runs of `count`) at every whole percent of its span.
sweep_axis loss_axis(const std::vector<int>& losses, int count);

// A column of points.csv: its name, a row's value as text, and that text read
// back into a row (false when malformed). A new figure is a field of sweep_row
// and a line of the table.
struct points_column {
    std::string name;
    std::function<std::string(const sweep_row&)> write;
    std::function<bool(const std::string&, sweep_row*)> read;
};
const std::vector<points_column>& points_columns();
// Level 7's, after them in a sweep that has it: mode, window, utilisation.
const std::vector<points_column>& window_columns();

// Level 6's timer in a sweep: its limits, and the round trip and base RTO its
// runs measured, for the model's time per message.
struct sweep_timer {
    int rto_floor = -1;    // µs; -1: the library's
    int rto_ceiling = 0;   // µs
    double rtt_us = 0;     // 0: no level-6 run measured one
    double base_rto_us = 0;
};

// The timer of the level-6 rows: the means of their round trips and base RTOs.
sweep_timer measured_timer(sweep_timer limits, const std::vector<sweep_row>& rows);

// points.csv: a header, then the rows by level, mode, loss, x, window and
// seed; windowed (level 7 swept), level 7's columns; with an x_column
// (--vary), x last under that name.
std::string points_csv(std::vector<sweep_row> rows, const std::string& x_column = "", bool windowed = false);
// The rows of a points.csv with exactly these columns; false with *why.
bool read_points_csv(const std::string& path, std::vector<sweep_row>* rows, std::string* why,
                     const std::string& x_column = "", bool windowed = false);

// timer.csv: level 6's rows alone, with its timer's figures; read back into the
// rows of the same points (true, with nothing read, when there is no file).
std::string timer_csv(std::vector<sweep_row> rows);
bool read_timer_csv(const std::string& path, std::vector<sweep_row>* rows, std::string* why);

// The model at each of the axis' model points, per level: model.csv, and the
// same as gnuplot blocks (one per level, shares of count) for model.dat. The
// number of points that have figures. The time per message is the floor
// (cycles x timeout) at levels 2 to 5 and level 6's model from `timer`. On a
// channel, each also has the messages delivered twice, out of order and
// corrupted, and says which prediction it is.
int model_tables(const std::vector<int>& levels, const sweep_axis& axis, int count, int timeout,
                 const sweep_timer& timer, std::string* csv, std::string* dat);

// " MEAN MIN MAX" of each figure over the rows (the seeds of one point).
std::string mean_min_max(const std::vector<const sweep_row*>& rows,
                         const std::vector<std::function<double(const sweep_row&)>>& figures);

// summary.dat: per level and point, mean, min and max over the seeds, as gnuplot
// blocks (on a channel, delivered twice, out of order and corrupted too).
std::string summary_dat(const std::vector<int>& levels, const std::vector<sweep_row>& rows);
std::string summary_dat(const std::vector<int>& levels, const std::vector<sweep_row>& rows, const sweep_axis& axis);

// The figures plots.gp draws: ms-log only when levels 5 or 6 were swept; on a
// channel, order (delivered, delivered twice and out of order); against a
// delay or a jitter, resends (re-sends and give-ups); with bursts at a mean
// loss, bursts (given up against the burst length).
std::vector<std::string> sweep_figures(const std::vector<int>& levels, const sweep_axis* axis = nullptr);

// plots.gp: every figure to NAME.EXT.tmp, relative to the sweep's folder.
std::string plot_script(const std::vector<int>& levels, const std::vector<int>& losses, bool have_model, int count,
                        int timeout);
std::string plot_script(const std::vector<int>& levels, const sweep_axis& axis, bool have_model, int count,
                        int timeout);

// The warning that names the points where late replies broke the model's
// assumption, with the count of each seed's run; "" when there were none.
// Points by loss, or by x under the name of a varied axis.
std::string late_warning(const std::vector<sweep_row>& rows, const std::string& x_name = "loss");

// gnuplot from PATH, run in dir on script; its messages go to our stderr.
bool run_gnuplot(const std::string& dir, const std::string& script, std::string* why);

#endif
