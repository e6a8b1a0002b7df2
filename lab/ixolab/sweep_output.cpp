// ixolab sweep's output once the runs are done: the model along the sweep's
// axis, the tables gnuplot draws from, the figures and the page.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <tuple>

#include "cli.h"
#include "lab_model.h"
#include "printable.h"
#include "sweep_command.h"
#include "view.h"

// The sweep's x-axis and the model along it. The model follows the channel:
// the exact chain where it only loses (at every whole percent of a loss grid),
// else the simulation of the rules at each point; each prediction made once.
sweep_axis axis_of(const sweep_options& o) {
    // With no varied parameter and no channel option the sweep is a plain loss grid, and loss_axis
    // supplies the whole axis.
    if (!o.varies() && !channel_is_set(o.channel)) return loss_axis(o.losses, o.count);
    sweep_axis a;
    a.channel = true;
    // Held by shared_ptr because predict outlives this function and may be copied with the axis;
    // the copies then use one cache.
    auto cache = std::make_shared<std::map<std::pair<int, double>, std::pair<bool, model_result>>>();
    const int count = o.count, timeout = o.timeout;
    // Holds o by reference, and predict below keeps a copy of this lambda, so the options must
    // outlive the axis. The loss passed on is the fixed one when a parameter is varied; otherwise
    // x itself is the loss.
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
            // The plot divides x by this, so a delay of 1000 us under a timeout of 2000 us is
            // drawn at 0.5, and 1 marks a delay equal to the timeout.
            a.scale = timeout;
            a.label = o.vary.name + " / timeout (timeout " + std::to_string(timeout) + " us)";
        } else if (vary_is_window(o.vary)) {
            a.label = "window W (messages)";
        } else if (param == "burst-length") {
            a.label = o.vary.name + ": mean burst length, datagrams (" + vary_value_text(o.losses[0]) +
                      " % mean loss)";
            // A value of 0 or more here is what makes sweep_figures add the figure "bursts".
            a.burst_loss = o.losses[0];
        } else {
            a.label = o.vary.name + " (%)";
        }
        for (double x : a.xs) {
            model_channel mc;
            // One point the chain cannot treat exactly makes the whole axis count as simulated.
            // After that the && skips the remaining points.
            exact = exact && model_at(x, &mc) && channel_is_exact(mc);
        }
    } else {
        for (int p : o.losses) a.xs.push_back(p);
        model_channel mc;
        // Only the loss changes along this grid, the other channel options being fixed, so its
        // first point decides for all of them.
        exact = model_at(a.xs.front(), &mc) && channel_is_exact(mc);
        // The exact model gets a finer axis than the measurements: a grid of 0:60:5 has 13
        // measured points and 61 for the model. Otherwise the model is asked only at the measured
        // points.
        if (exact)
            for (int p = o.losses.front(); p <= o.losses.back(); p++) a.model_xs.push_back(p);
        else
            a.model_xs = a.xs;
    }
    a.simulated = !exact;
    model_channel first;
    std::string why;
    // True when level 7 is swept and the client's data side has a rate at the first point.
    // sweep_figures_of passes it on when it asks for the names of the window figures.
    a.window_rate = o.has_level(7) && model_channel_of(o.channel_at(a.xs.front()), o.varies() ? o.losses[0] : a.xs.front(),
                                                       &first, &why) &&
                    first.data.rate > 0;
    // count, timeout and the cache are captured by value, as the locals are gone by the time this
    // is called.
    a.predict = [cache, count, timeout, model_at](int level, double x, model_result* out) {
        auto key = std::make_pair(level, x);
        auto it = cache->find(key);
        if (it == cache->end()) {
            model_channel mc;
            model_result m;
            // A prediction whose endless figure reaches 1 counts as none. Failures are cached like
            // successes, so a point without a prediction is not computed again.
            const bool ok = model_at(x, &mc) && lab_predict(level, mc, count, timeout, &m) && m.endless < 1;
            it = cache->emplace(key, std::make_pair(ok, m)).first;
        }
        *out = it->second.second;
        // *out is written even when the answer is false, so callers must test the result before
        // they use the figures.
        return it->second.first;
    };
    return a;
}

// Level 7 has tables and figures of its own and is left out here. When the window is the axis the
// list is empty even if lower levels are swept, because they then appear only within the window
// figures.
std::vector<int> plain_levels(const sweep_options& o) {
    std::vector<int> levels;
    if (o.varies_window()) return levels;
    for (int level : o.levels)
        if (level != 7) levels.push_back(level);
    return levels;
}

std::vector<std::string> sweep_figures_of(const sweep_options& o, const sweep_axis& axis) {
    const std::vector<int> levels = plain_levels(o);
    std::vector<std::string> f;
    if (!levels.empty()) f = sweep_figures(levels, &axis);
    window_model m;
    // Only the rate is filled in, which spares a run of the window model just to learn names. The
    // names returned must match the files the script writes, since draw_sweep renames by them.
    m.rate = axis.window_rate;
    for (const std::string& name : window_figure_names(o, m)) f.push_back(name);
    return f;
}

bool collect_sweep(const sweep_options& o, const sweep_axis& axis, const std::vector<sweep_row>& rows,
                   bool* have_model) {
    // Each group of levels adds its part to script: the plain levels assign it, level 7 appends. A
    // sweep of level 7 alone therefore starts from an empty script and has *have_model false.
    std::string csv, dat, script;
    const std::vector<int> levels = plain_levels(o);
    *have_model = !levels.empty() &&
                  model_tables(levels, axis, o.count, o.timeout, measured_timer(o.timer, rows), &csv, &dat) > 0;
    bool ok = true;
    if (!levels.empty()) {
        // The && chain stops at the first file that cannot be written; the ones before it stay on
        // disk.
        ok = write_whole(o.out + "/model.csv", csv) && write_whole(o.out + "/model.dat", dat) &&
             write_whole(o.out + "/summary.dat", summary_dat(levels, rows, axis));
        script = plot_script(levels, axis, *have_model, o.count, o.timeout);
    }
    if (o.has_level(7)) {
        const window_model m = window_model_of(o);
        ok = ok && write_whole(o.out + "/window.dat", window_dat(o, rows)) &&
             write_whole(o.out + "/window-model.dat", m.dat);
        script += window_plot_script(o, m);
        if (m.points == 0) std::fprintf(stderr, "ixolab sweep: level 7 has no simulation on this channel\n");
    }
    // Written last and only if the tables were, so that a new script does not appear beside tables
    // that failed.
    ok = ok && write_whole(o.out + "/plots.gp", script);
    if (!ok) std::fprintf(stderr, "ixolab sweep: cannot write into %s\n", printable(o.out).c_str());
    if (ok && !levels.empty() && !*have_model)
        std::fprintf(stderr, "ixolab sweep: model.csv has no figures (none for these levels)\n");
    return ok;
}

void draw_sweep(const sweep_options& o, const sweep_axis& axis, const std::vector<sweep_row>& rows) {
    const std::string& out = o.out;
    const std::vector<std::string> figures = sweep_figures_of(o, axis);
    std::string plot_why;
    // Needs the tables and plots.gp from collect_sweep. Without a finished run gnuplot is not
    // started at all.
    if (rows.empty()) {
        std::fprintf(stderr, "ixolab sweep: no finished run, plots skipped\n");
    } else if (!run_gnuplot(out, "plots.gp", &plot_why)) {
        std::fprintf(stderr, "ixolab sweep: plots skipped: %s; the CSV files are written\n", plot_why.c_str());
        // gnuplot may have drawn some figures before it failed. Its temporary files are removed,
        // and figures already there under their final names stay untouched.
        for (const std::string& fig : figures)
            for (const char* ext : {".png.tmp", ".svg.tmp"}) std::remove((out + "/" + fig + ext).c_str());
    } else {
        for (const std::string& fig : figures)
            for (const char* ext : {".png", ".svg"}) {
                // The script draws to NAME.png.tmp and NAME.svg.tmp; the rename puts each in place
                // of an older figure only after gnuplot has succeeded as a whole.
                const std::string final_name = out + "/" + fig + ext;
                std::rename((final_name + ".tmp").c_str(), final_name.c_str());
            }
        std::string names;
        for (const std::string& fig : figures) names += (names.empty() ? "" : ", ") + fig;
        std::fprintf(stderr, "ixolab sweep: figures %s (.png, .svg) in %s\n", names.c_str(), printable(out).c_str());
    }
}

// The sweep's page: the figures gnuplot drew, inline, and the points, each
// linked to its run's page when the runs were kept.
bool write_sweep_page(const sweep_options& o, const sweep_axis& axis, std::vector<sweep_row> rows) {
    std::vector<std::pair<std::string, std::string>> figures;
    for (const std::string& fig : sweep_figures_of(o, axis)) {
        // Must run after draw_sweep, which gives the .svg files their final names. A figure that
        // cannot be opened leaves the stream failed and is left off the page.
        std::ifstream in(o.out + "/" + fig + ".svg", std::ios::binary);
        std::ostringstream svg;
        svg << in.rdbuf();
        if (in) figures.emplace_back(fig, svg.str());
    }
    // rows is a copy, so sorting it for the page does not disturb the caller's order.
    std::sort(rows.begin(), rows.end(), [](const sweep_row& a, const sweep_row& b) {
        return std::tie(a.level, a.loss, a.x, a.seed) < std::tie(b.level, b.loss, b.x, b.seed);
    });
    // Made absolute first because a bare "page.html" has no parent path. The links are relative to
    // this directory, so page and runs can be moved together.
    const std::filesystem::path page_dir = std::filesystem::absolute(o.html).parent_path();
    std::vector<sweep_page_row> table;
    for (const sweep_row& w : rows) {
        char ms[32], sends[32];
        std::snprintf(ms, sizeof ms, "%.3f", w.ms_per_message);
        // 1500 sends for 1000 messages show as 1.500; a count of 0 shows 0.000 instead of dividing
        // by zero.
        std::snprintf(sends, sizeof sends, "%.3f", w.count > 0 ? static_cast<double>(w.sends) / w.count : 0.0);
        sweep_page_row row{{std::to_string(w.level), std::to_string(w.loss), std::to_string(w.seed),
                            std::to_string(w.count), std::to_string(w.delivered), std::to_string(w.given_up),
                            std::to_string(w.silent), std::to_string(w.gaps), sends, ms, std::to_string(w.late)},
                           ""};
        // The order of the two inserts matters: x goes in at 2, after the loss, and then mode and
        // window at 1, giving level, mode, window, loss, x, seed. The other way round, x would
        // land between mode and window.
        if (o.varies() && !o.varies_window()) row.cells.insert(row.cells.begin() + 2, vary_value_text(w.x));
        if (o.has_level(7)) row.cells.insert(row.cells.begin() + 1, {window_mode_text(w.mode), std::to_string(w.window)});
        const std::string run_page = o.out + "/runs/" + o.point_dir(w.level, w.mode, w.window, w.loss, w.x, w.seed) + "/run.html";
        std::error_code ec;
        // The error_code overloads keep a file system error from throwing; a run without a page
        // keeps an empty link.
        if (o.keep && std::filesystem::exists(run_page, ec))
            row.link = std::filesystem::relative(std::filesystem::absolute(run_page), page_dir, ec).string();
        table.push_back(row);
    }
    std::vector<std::string> heads = {"level",         "loss %", "seed", "sent", "delivered", "given up",
                                      "lost silently", "gaps",   "sends per message", "ms per message",
                                      "late replies"};
    // Has to use the same conditions, positions and order as the inserts into the cells, or the
    // headings would stand over the wrong columns.
    if (o.varies() && !o.varies_window()) heads.insert(heads.begin() + 2, o.vary.name);
    if (o.has_level(7)) heads.insert(heads.begin() + 1, {"mode", "window"});
    const std::string text = sweep_page(
        "IXO-TCP sweep: " + std::to_string(rows.size()) + " runs of " + std::to_string(o.count) + " messages",
        figures, heads, table);
    if (!write_whole(o.html, text)) {
        std::fprintf(stderr, "ixolab sweep: cannot write %s\n", printable(o.html).c_str());
        return false;
    }
    std::fprintf(stderr, "ixolab sweep: page %s\n", printable(o.html).c_str());
    return true;
}

