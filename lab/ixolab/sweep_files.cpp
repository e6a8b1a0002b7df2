// The files a sweep writes once its runs are done: the rows of points.csv, the
// model's tables and the summary of each point over its seeds (the gnuplot
// script drawn from them is sweep_plot.cpp's).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "cli.h"
#include "lab_model.h"
#include "printable.h"
#include "sweep.h"
#include "timing.h"
#include "vary.h"
#include "window.h"

namespace {

// Builds one column from a pointer to a sweep_row member. Both lambdas capture the same member, so
// what write prints is what read stores back; the type T picks the text form and the accepted
// range. decimals matters for floating-point members alone.
template <class T>
points_column column(const char* name, T sweep_row::*field, int decimals = 0) {
    points_column c;
    c.name = name;
    c.write = [field, decimals](const sweep_row& r) {
        // The type is chosen at compile time because std::to_string would print a double with a
        // fixed six decimals and ignore the column's own precision.
        if constexpr (std::is_floating_point_v<T>) {
            char text[64];
            std::snprintf(text, sizeof text, "%.*f", decimals, r.*field);
            return std::string(text);
        } else {
            return std::to_string(r.*field);
        }
    };
    c.read = [field](const std::string& text, sweep_row* r) {
        if constexpr (std::is_floating_point_v<T>) {
            double v = 0;
            // A rejected cell returns before the assignment, so the row's member keeps its
            // default.
            if (!parse_number(text, -1e300, 1e300, &v)) return false;
            r->*field = static_cast<T>(v);
        } else {
            long long v = 0;
            // The range is that of the member's own type, so the cast below cannot change the
            // value: a seed (unsigned) of -1 or of more than its maximum is refused here instead
            // of wrapping round.
            if (!parse_whole(text, static_cast<long long>(std::numeric_limits<T>::min()),
                             static_cast<long long>(std::numeric_limits<T>::max()), &v))
                return false;
            r->*field = static_cast<T>(v);
        }
        return true;
    };
    return c;
}

points_column mode_column() {
    points_column c;
    c.name = "mode";
    c.write = [](const sweep_row& r) { return window_mode_text(r.mode); };
    c.read = [](const std::string& text, sweep_row* r) { return window_mode_of(text, &r->mode); };
    return c;
}

}  // namespace

// The order of this table is the order of the cells in points.csv, for the header, for writing and
// for reading, where cell i goes to column i. Moving or adding a line therefore makes
// read_points_csv refuse files written before. The table is built on the first call and shared
// from then on.
const std::vector<points_column>& points_columns() {
    static const std::vector<points_column> columns = {
        column("level", &sweep_row::level),
        column("loss", &sweep_row::loss),
        column("seed", &sweep_row::seed),
        column("count", &sweep_row::count),
        column("delivered", &sweep_row::delivered),
        column("given_up", &sweep_row::given_up),
        column("silent", &sweep_row::silent),
        column("sends", &sweep_row::sends),
        column("data_resent", &sweep_row::data_resent),
        column("ms_per_message", &sweep_row::ms_per_message, 4),
        column("wall_s", &sweep_row::wall_s, 3),
        column("gaps", &sweep_row::gaps),
        column("late", &sweep_row::late),
        column("delivered_twice", &sweep_row::delivered_twice),
        column("out_of_order", &sweep_row::out_of_order),
        column("corrupted", &sweep_row::corrupted),
    };
    return columns;
}

const std::vector<points_column>& window_columns() {
    static const std::vector<points_column> columns = {
        mode_column(),
        column("window", &sweep_row::window),
        column("utilisation", &sweep_row::utilisation, 6),
    };
    return columns;
}

std::string window_mode_text(int mode) { return mode == WINDOW_GO_BACK_N ? "gbn" : mode == WINDOW_SELECTIVE_REPEAT ? "sr" : "-"; }

bool window_mode_of(const std::string& text, int* mode) {
    for (int m : {-1, static_cast<int>(WINDOW_GO_BACK_N), static_cast<int>(WINDOW_SELECTIVE_REPEAT)})
        if (text == window_mode_text(m)) {
            *mode = m;
            return true;
        }
    return false;
}

namespace {

// The columns of a sweep: the table's, and x under its name when it varies.
std::vector<points_column> columns_of(const std::string& x_column, bool windowed) {
    std::vector<points_column> columns = points_columns();
    if (windowed) columns.insert(columns.end(), window_columns().begin(), window_columns().end());
    if (!x_column.empty()) {
        points_column x = column("x", &sweep_row::x, 6);
        x.name = x_column;
        x.write = [](const sweep_row& r) { return vary_value_text(r.x); };
        columns.push_back(x);
    }
    return columns;
}

}  // namespace

std::string points_csv(std::vector<sweep_row> rows, const std::string& x_column, bool windowed) {
    std::sort(rows.begin(), rows.end(), [](const sweep_row& a, const sweep_row& b) {
        return std::tie(a.level, a.mode, a.loss, a.x, a.window, a.seed) <
               std::tie(b.level, b.mode, b.loss, b.x, b.window, b.seed);
    });
    const std::vector<points_column> columns = columns_of(x_column, windowed);
    std::string t;
    for (const points_column& c : columns) t += (t.empty() ? "" : ",") + c.name;
    t += "\n";
    for (const sweep_row& r : rows) {
        std::string line;
        for (const points_column& c : columns) line += (line.empty() ? "" : ",") + c.write(r);
        t += line + "\n";
    }
    return t;
}

// The losses must not be empty and must rise, since the span is taken from the first and the last.
// For {0, 10, 30} the grid has 3 points and the model 31, from 0 to 30.
sweep_axis loss_axis(const std::vector<int>& losses, int count) {
    sweep_axis a;
    for (int p : losses) a.xs.push_back(p);
    for (int p = losses.front(); p <= losses.back(); p++) a.model_xs.push_back(p);
    // count is captured by value because predict is called long after this function has returned.
    // x is a whole percent on this axis, so the cast to int loses nothing.
    a.predict = [count](int level, double x, model_result* m) {
        return lab_model(level, static_cast<int>(x), count, m);
    };
    return a;
}

// Takes the limits by value and returns them with the two means filled in; the floor and the
// ceiling pass through unchanged. Without a usable level-6 row the means stay as they came, and
// model_tables reads a base RTO of 0 as no measurement.
sweep_timer measured_timer(sweep_timer limits, const std::vector<sweep_row>& rows) {
    // The round trip is the link's: that of the lowest loss swept, where the
    // machine does least beside the exchange. The base RTO is the mean of all.
    int lowest = 101;
    // The start value of 101 lies above any percentage, so the first usable row replaces it. A
    // base RTO of 0 marks a row without timer figures, which both loops leave out by the same
    // test.
    for (const sweep_row& r : rows)
        if (r.level == 6 && r.base_rto_us > 0) lowest = std::min(lowest, r.loss);
    double rtt = 0, base = 0;
    int n_rtt = 0, n = 0;
    for (const sweep_row& r : rows) {
        if (r.level != 6 || r.base_rto_us <= 0) continue;
        base += r.base_rto_us;
        n++;
        if (r.loss == lowest) {
            rtt += r.rtt_us;
            n_rtt++;
        }
    }
    // When n is above 0, n_rtt is too, because the row that set the lowest loss passes the same
    // test. Rows at losses 0, 0 and 10 with round trips 40, 60 and 200 and base RTOs 1000, 1000
    // and 1600 give a round trip of 50 and a base RTO of 1200.
    if (n > 0) {
        limits.rtt_us = rtt / n_rtt;
        limits.base_rto_us = base / n;
    }
    return limits;
}

// Written by timer_csv and compared whole by read_timer_csv. Its order must stay that of the
// printf and scanf formats in those two functions, as nothing else ties the names to the values.
const char* const timer_header = "level,loss,seed,rtt_us,base_rto_us,rtt_samples,rto_min_us,rto_max_us";

std::string timer_csv(std::vector<sweep_row> rows) {
    std::sort(rows.begin(), rows.end(), [](const sweep_row& a, const sweep_row& b) {
        return std::tie(a.level, a.loss, a.seed) < std::tie(b.level, b.loss, b.seed);
    });
    std::string t = std::string(timer_header) + "\n";
    char line[256];
    for (const sweep_row& r : rows) {
        // Other levels have no timer figures, so a sweep without level 6 yields the header alone.
        if (r.level != 6) continue;
        // The two means are kept to a tenth of a microsecond, so a row read back can differ from
        // the measured one by that rounding.
        std::snprintf(line, sizeof line, "%d,%d,%u,%.1f,%.1f,%lld,%lld,%lld\n", r.level, r.loss, r.seed, r.rtt_us,
                      r.base_rto_us, r.rtt_samples, r.rto_min_us, r.rto_max_us);
        t += line;
    }
    return t;
}

// Adds to rows that are already there and creates none, so read_points_csv has to fill them first.
// A line whose level, loss and seed match no row is passed over. On a bad line it returns false,
// with the figures of the earlier lines already copied.
bool read_timer_csv(const std::string& path, std::vector<sweep_row>* rows, std::string* why) {
    std::ifstream in(path);
    if (!in) return true;  // no level-6 run yet
    std::string line;
    std::getline(in, line);
    // An empty file fails here too, as its first line reads as an empty string.
    if (line != timer_header) {
        *why = path + " has other columns than this ixolab writes: " + printable(line, 200);
        return false;
    }
    for (int number = 2; std::getline(in, line); number++) {
        if (line.empty()) continue;
        sweep_row t;
        // sscanf returns how many values it stored, so a line that is cut short or has text in
        // place of a number gives less than 8.
        if (std::sscanf(line.c_str(), "%d,%d,%u,%lf,%lf,%lld,%lld,%lld", &t.level, &t.loss, &t.seed, &t.rtt_us,
                        &t.base_rto_us, &t.rtt_samples, &t.rto_min_us, &t.rto_max_us) != 8) {
            *why = path + ":" + std::to_string(number) + ": bad row: " + printable(line, 200);
            return false;
        }
        // The search goes on after a match, so each row with this level, loss and seed gets the
        // figures.
        for (sweep_row& r : *rows)
            if (std::tie(r.level, r.loss, r.seed) == std::tie(t.level, t.loss, t.seed)) {
                r.rtt_us = t.rtt_us;
                r.base_rto_us = t.base_rto_us;
                r.rtt_samples = t.rtt_samples;
                r.rto_min_us = t.rto_min_us;
                r.rto_max_us = t.rto_max_us;
            }
    }
    return true;
}

bool read_points_csv(const std::string& path, std::vector<sweep_row>* rows, std::string* why,
                     const std::string& x_column, bool windowed) {
    std::ifstream in(path);
    if (!in) {
        *why = "cannot read " + path;
        return false;
    }
    const std::vector<points_column> columns = columns_of(x_column, windowed);
    const std::string empty = points_csv({}, x_column, windowed);
    std::string header, line;
    std::getline(in, header);
    if (header != empty.substr(0, empty.size() - 1)) {
        *why = path + " has other columns than this ixolab writes: " + printable(header, 200);
        return false;
    }
    rows->clear();
    for (int number = 2; std::getline(in, line); number++) {
        if (line.empty()) continue;
        std::vector<std::string> cells;
        std::stringstream ls(line);
        for (std::string cell; std::getline(ls, cell, ',');) cells.push_back(cell);
        sweep_row r;
        bool ok = cells.size() == columns.size();
        for (size_t i = 0; ok && i < columns.size(); i++) ok = columns[i].read(cells[i], &r);
        if (!ok) {
            *why = path + ":" + std::to_string(number) + ": bad row: " + printable(line, 200);
            return false;
        }
        if (x_column.empty()) r.x = r.loss;
        rows->push_back(r);
    }
    return true;
}

// The model at each of the axis' model points, per level; and the same as
// gnuplot blocks (one per level, shares of count).
int model_tables(const std::vector<int>& levels, const sweep_axis& axis, int count, int timeout,
                 const sweep_timer& timer, std::string* csv, std::string* dat) {
    int figures = 0;
    *csv = "level," + axis.name +
           ",count,delivered_mean,delivered_sd,given_up_mean,given_up_sd,given_up_delivered_mean,"
           "given_up_delivered_sd,silent_mean,silent_sd,sends_mean,sends_sd,cycles_mean,cycles_sd,gaps_mean,gaps_sd,"
           "ms_floor,ms_model";
    if (axis.channel)
        *csv += ",delivered_twice_mean,delivered_twice_sd,out_of_order_mean,out_of_order_sd,corrupted_mean,"
                "corrupted_sd,prediction";
    *csv += "\n";
    dat->clear();
    // The divisor for shares; 1 in place of a count of 0 avoids dividing by zero.
    const double n = count > 0 ? count : 1;
    char line[512];
    // Each level's block in dat ends with two blank lines, which is how gnuplot tells data sets
    // apart. The blocks follow the order of levels, and plot_script picks them by that position,
    // so both must be given the same list.
    for (int level : levels) {
        *dat += "# level " + std::to_string(level) + "\n";
        for (double x : axis.model_xs) {
            model_result m;
            // A point without a model leaves no line in either text and is not counted, so a
            // result of 0 means there is nothing to plot.
            if (!axis.predict || !axis.predict(level, x, &m)) continue;
            figures++;
            // Wait cycles per message times the timeout, from microseconds to milliseconds: 50
            // cycles over 100 messages at a timeout of 2000 give 0.5 x 2000 / 1000 = 1 ms.
            const double floor_ms = m.cycles.mean / n * timeout / 1000.0;
            double model_ms = floor_ms;
            if (level == 6) {  // no wait cycles: the time comes from the round trip and the RTO
                model_figure t;
                const adaptive_timer at{timer.rtt_us, timer.base_rto_us, static_cast<double>(timer.rto_ceiling)};
                // The adaptive model needs a measured base RTO and a plain loss axis, where x is a
                // percentage and x / 100 a probability. Otherwise the figure is NaN, which gnuplot
                // leaves undrawn, so that the floor is not shown for level 6.
                model_ms = !axis.channel && timer.base_rto_us > 0 && model_time_adaptive(x / 100.0, count, at, &t)
                               ? t.mean / 1000.0
                               : NAN;
            }
            std::snprintf(line, sizeof line,
                          "%d,%s,%d,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f",
                          level, vary_value_text(x).c_str(), count, m.delivered.mean, m.delivered.sd,
                          m.given_up.mean, m.given_up.sd, m.given_up_delivered.mean, m.given_up_delivered.sd,
                          m.silent.mean, m.silent.sd, m.sends.mean, m.sends.sd, m.cycles.mean, m.cycles.sd,
                          m.gaps.mean, m.gaps.sd, floor_ms, model_ms);
            *csv += line;
            if (axis.channel) {
                // A result with runs behind it came from simulation, one with none from the exact
                // chain, and the last cell says which.
                std::snprintf(line, sizeof line, ",%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%s", m.delivered_twice.mean,
                              m.delivered_twice.sd, m.out_of_order.mean, m.out_of_order.sd, m.corrupted.mean,
                              m.corrupted.sd, m.runs > 0 ? "simulated" : "exact");
                *csv += line;
            }
            *csv += "\n";
            // Unlike model.csv, this line has x divided by the axis' scale and counts divided by
            // n. Its columns are 1 x, 2 delivered, 3 sends, 4 given up, 5 silent, 6 gaps and 7 ms;
            // the model numbers in plot_script refer to these places.
            std::snprintf(line, sizeof line, "%s %.6f %.6f %.6f %.6f %.6f %.6f", vary_value_text(x / axis.scale).c_str(),
                          m.delivered.mean / n, m.sends.mean / n, m.given_up.mean / n, m.silent.mean / n,
                          m.gaps.mean / n, model_ms);
            *dat += line;
            if (axis.channel) {
                // Columns 8 to 11, on a channel only. The last is re-sends per message: 130 sends
                // for 100 messages give 0.3.
                std::snprintf(line, sizeof line, " %.6f %.6f %.6f %.6f", m.delivered_twice.mean / n,
                              m.out_of_order.mean / n, m.corrupted.mean / n, (m.sends.mean - n) / n);
                *dat += line;
            }
            *dat += "\n";
        }
        *dat += "\n\n";
    }
    return figures;
}

std::string mean_min_max(const std::vector<const sweep_row*>& rows,
                         const std::vector<std::function<double(const sweep_row&)>>& figures) {
    std::string t;
    char cell[96];
    for (const auto& value : figures) {
        double mean = 0, lo = 1e300, hi = -1e300;
        for (const sweep_row* r : rows) {
            const double v = value(*r);
            mean += v / static_cast<double>(rows.size());
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        std::snprintf(cell, sizeof cell, " %.6f %.6f %.6f", mean, lo, hi);
        t += cell;
    }
    return t;
}

// Per level and point: mean, min and max over the seeds, as gnuplot blocks.
std::string summary_dat(const std::vector<int>& levels, const std::vector<sweep_row>& rows) {
    // A default axis is named loss, has scale 1 and no channel, which is the plain grid's layout.
    sweep_axis loss;
    return summary_dat(levels, rows, loss);
}

std::string summary_dat(const std::vector<int>& levels, const std::vector<sweep_row>& rows, const sweep_axis& axis) {
    std::string t;
    for (int level : levels) {
        t += "# level " + std::to_string(level) + ": " + axis.name +
             (axis.scale != 1 ? " / timeout" : "") +
             ", then mean min max of: delivered, sends/msg, given_up, silent, gaps (shares of sent), ms/msg" +
             (axis.channel ? ", delivered twice, out of order, corrupted (shares), re-sends/msg" : "") + "\n";
        // The plain grid's points are its losses (rows read back from older files have no x).
        const bool by_loss = axis.name == "loss";
        std::map<double, std::vector<const sweep_row*>> at;
        for (const sweep_row& r : rows)
            if (r.level == level) at[by_loss ? r.loss : r.x].push_back(&r);
        auto share = [](double v, const sweep_row& r) { return r.count > 0 ? v / r.count : 0.0; };
        std::vector<std::function<double(const sweep_row&)>> figures = {
            [&](const sweep_row& r) { return share(r.delivered, r); },
            [&](const sweep_row& r) { return share(static_cast<double>(r.sends), r); },
            [&](const sweep_row& r) { return share(r.given_up, r); },
            [&](const sweep_row& r) { return share(r.silent, r); },
            [&](const sweep_row& r) { return share(r.gaps, r); },
            [](const sweep_row& r) { return r.ms_per_message; },
        };
        if (axis.channel) {
            figures.push_back([&](const sweep_row& r) { return share(r.delivered_twice, r); });
            figures.push_back([&](const sweep_row& r) { return share(r.out_of_order, r); });
            figures.push_back([&](const sweep_row& r) { return share(r.corrupted, r); });
            figures.push_back([&](const sweep_row& r) { return share(static_cast<double>(r.sends) - r.count, r); });
        }
        for (const auto& [x, rs] : at) t += vary_value_text(x / axis.scale) + mean_min_max(rs, figures) + "\n";
        t += "\n\n";
    }
    return t;
}

// Rows with late at 0 or at -1, where no event logs were there to count, are passed over alike, so
// an empty result does not prove that no reply was late.
std::string late_warning(const std::vector<sweep_row>& rows, const std::string& x_name) {
    std::map<std::pair<int, double>, std::string> at;
    int runs = 0;
    for (const sweep_row& r : rows)
        if (r.late > 0) {
            // The first late run of a point creates its entry, and the others add to it: seeds 1
            // and 2 with 3 and 1 late replies give "seed 1: 3, seed 2: 1".
            std::string& seeds = at[{r.level, x_name == "loss" ? r.loss : r.x}];
            seeds += (seeds.empty() ? "seed " : ", seed ") + std::to_string(r.seed) + ": " + std::to_string(r.late);
            // Counts runs, not points, so two seeds at one point make 2 in the warning's first
            // line.
            runs++;
        }
    if (at.empty()) return "";
    std::string t = "ixolab sweep: late replies in " + std::to_string(runs) + (runs == 1 ? " run" : " runs") +
                    " (ACKs read after the wait cycle they answer had ended); the\n"
                    "  model assumes none, so these points need not match it (a longer --timeout or fewer --jobs\n"
                    "  avoids them):\n";
    for (const auto& [point, seeds] : at)
        t += "  level " + std::to_string(point.first) + " " + x_name + " " + vary_value_text(point.second) + ": " +
             seeds + "\n";
    return t;
}
