// The files a sweep writes once its runs are done: the rows of points.csv, the
// model's tables, the summary of each point over its seeds, the gnuplot script,
// and gnuplot run on it.
#include <sys/wait.h>
#include <unistd.h>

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
#include "program.h"
#include "runner.h"
#include "sweep.h"
#include "timing.h"
#include "vary.h"
#include "window.h"

namespace {

template <class T>
points_column column(const char* name, T sweep_row::*field, int decimals = 0) {
    points_column c;
    c.name = name;
    c.write = [field, decimals](const sweep_row& r) {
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
            if (!parse_number(text, -1e300, 1e300, &v)) return false;
            r->*field = static_cast<T>(v);
        } else {
            long long v = 0;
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

sweep_axis loss_axis(const std::vector<int>& losses, int count) {
    sweep_axis a;
    for (int p : losses) a.xs.push_back(p);
    for (int p = losses.front(); p <= losses.back(); p++) a.model_xs.push_back(p);
    a.predict = [count](int level, double x, model_result* m) {
        return lab_model(level, static_cast<int>(x), count, m);
    };
    return a;
}

sweep_timer measured_timer(sweep_timer limits, const std::vector<sweep_row>& rows) {
    // The round trip is the link's: that of the lowest loss swept, where the
    // machine does least beside the exchange. The base RTO is the mean of all.
    int lowest = 101;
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
    if (n > 0) {
        limits.rtt_us = rtt / n_rtt;
        limits.base_rto_us = base / n;
    }
    return limits;
}

const char* const timer_header = "level,loss,seed,rtt_us,base_rto_us,rtt_samples,rto_min_us,rto_max_us";

std::string timer_csv(std::vector<sweep_row> rows) {
    std::sort(rows.begin(), rows.end(), [](const sweep_row& a, const sweep_row& b) {
        return std::tie(a.level, a.loss, a.seed) < std::tie(b.level, b.loss, b.seed);
    });
    std::string t = std::string(timer_header) + "\n";
    char line[256];
    for (const sweep_row& r : rows) {
        if (r.level != 6) continue;
        std::snprintf(line, sizeof line, "%d,%d,%u,%.1f,%.1f,%lld,%lld,%lld\n", r.level, r.loss, r.seed, r.rtt_us,
                      r.base_rto_us, r.rtt_samples, r.rto_min_us, r.rto_max_us);
        t += line;
    }
    return t;
}

bool read_timer_csv(const std::string& path, std::vector<sweep_row>* rows, std::string* why) {
    std::ifstream in(path);
    if (!in) return true;  // no level-6 run yet
    std::string line;
    std::getline(in, line);
    if (line != timer_header) {
        *why = path + " has other columns than this ixolab writes: " + printable(line, 200);
        return false;
    }
    for (int number = 2; std::getline(in, line); number++) {
        if (line.empty()) continue;
        sweep_row t;
        if (std::sscanf(line.c_str(), "%d,%d,%u,%lf,%lf,%lld,%lld,%lld", &t.level, &t.loss, &t.seed, &t.rtt_us,
                        &t.base_rto_us, &t.rtt_samples, &t.rto_min_us, &t.rto_max_us) != 8) {
            *why = path + ":" + std::to_string(number) + ": bad row: " + printable(line, 200);
            return false;
        }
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
    const double n = count > 0 ? count : 1;
    char line[512];
    for (int level : levels) {
        *dat += "# level " + std::to_string(level) + "\n";
        for (double x : axis.model_xs) {
            model_result m;
            if (!axis.predict || !axis.predict(level, x, &m)) continue;
            figures++;
            const double floor_ms = m.cycles.mean / n * timeout / 1000.0;
            double model_ms = floor_ms;
            if (level == 6) {  // no wait cycles: the time comes from the round trip and the RTO
                model_figure t;
                const adaptive_timer at{timer.rtt_us, timer.base_rto_us, static_cast<double>(timer.rto_ceiling)};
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
                std::snprintf(line, sizeof line, ",%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%s", m.delivered_twice.mean,
                              m.delivered_twice.sd, m.out_of_order.mean, m.out_of_order.sd, m.corrupted.mean,
                              m.corrupted.sd, m.runs > 0 ? "simulated" : "exact");
                *csv += line;
            }
            *csv += "\n";
            std::snprintf(line, sizeof line, "%s %.6f %.6f %.6f %.6f %.6f %.6f", vary_value_text(x / axis.scale).c_str(),
                          m.delivered.mean / n, m.sends.mean / n, m.given_up.mean / n, m.silent.mean / n,
                          m.gaps.mean / n, model_ms);
            *dat += line;
            if (axis.channel) {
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

std::string late_warning(const std::vector<sweep_row>& rows, const std::string& x_name) {
    std::map<std::pair<int, double>, std::string> at;
    int runs = 0;
    for (const sweep_row& r : rows)
        if (r.late > 0) {
            std::string& seeds = at[{r.level, x_name == "loss" ? r.loss : r.x}];
            seeds += (seeds.empty() ? "seed " : ", seed ") + std::to_string(r.seed) + ": " + std::to_string(r.late);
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

