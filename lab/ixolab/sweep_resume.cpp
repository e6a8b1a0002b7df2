// ixolab sweep's folder: made, cleared with --force, or read back with
// --resume (its settings, its rows, its problems), and the runs left to do.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <tuple>

#include "cli.h"
#include "lab_model.h"
#include "printable.h"
#include "runner.h"
#include "sweep_command.h"
#include "timing.h"

namespace {

// Removes what a sweep writes into its folder, and nothing else.
void remove_sweep_files(const std::string& out) {
    // A name that isn't there makes std::remove fail, and the result is ignored, so a half-written
    // sweep clears as well as a whole one. A new output file has to be added to this list, or
    // --force would leave the old one lying beside new results.
    for (const char* name : {"points.csv", "timer.csv", "failed.csv", "problems.txt", "model.csv", "model.dat",
                             "summary.dat", "plots.gp", "settings.txt", "window.dat", "window-model.dat"})
        std::remove((out + "/" + name).c_str());
    // The plot script draws into names ending in .tmp, so a drawing that stopped halfway can leave
    // those behind too.
    for (const char* fig : sweep_figure_names)
        for (const char* ext : {".png", ".svg", ".png.tmp", ".svg.tmp"}) std::remove((out + "/" + fig + ext).c_str());
    for (const std::string& run : entries_of(out + "/runs")) {
        std::remove((out + "/runs/" + run + "/run.html").c_str());  // a kept run's page
        remove_run_dir(out + "/runs/" + run);
    }
    // rmdir takes only an empty directory: if something else is left in runs/, the folder stays,
    // and prepare_out's mkdir then accepts it as it is.
    rmdir((out + "/runs").c_str());
}

}  // namespace

// Fills the options from the folder's own settings.txt, so that a resumed sweep keeps the grid it
// began with. The result is read as in prepare_out: negative means go on, 0 or more is the exit
// status.
int read_settings(sweep_options* o) {
    std::ifstream in(settings_path(*o));
    if (!in)
        return usage_error("sweep", "--resume: " + printable(o->out) + " holds no settings.txt, so it is not a sweep to resume");
    cli_args a;
    a.sub = "sweep";
    // The file is pairs of words parted by white space: "x 5" is stored as --x with the value 5. A
    // value can therefore hold no space, and a last name without a value is dropped.
    for (std::string name, value; in >> name >> value;) a.values["--" + name] = value;
    return grid_options(a, o);
}


// Returns -1 when the folder is ready for runs, otherwise the status to exit with. Only a resume
// fills in the earlier sweep.
int prepare_out(sweep_options* o, earlier_sweep* earlier) {
    const bool has_files = !entries_of(o->out).empty();
    if (o->resume) {
        if (!has_files) return usage_error("sweep", "--resume: " + printable(o->out) + " holds no sweep to resume");
        // The settings come before the rows: x_column() and has_level(7), which tell the reader
        // what columns to expect, depend on them.
        if (int status = read_settings(o); status >= 0) return status;
        std::string why;
        // points.csv goes first because timer.csv is read into the same rows. If the first fails,
        // the second isn't tried and why keeps the first reason.
        if (!read_points_csv(o->out + "/points.csv", &earlier->rows, &why, o->x_column(), o->has_level(7)) ||
            !read_timer_csv(o->out + "/timer.csv", &earlier->rows, &why))
            return usage_error("sweep", "--resume: " + why);
        // plan_sweep compares x as well as window, so x has to be what it will compute: a level 7
        // row with window 8 gets x 8, and a lower level's row with window 0 gets x 0.
        if (o->varies_window())
            for (sweep_row& r : earlier->rows) r.x = r.window;
        // A missing problems.txt just gives empty text. What is there has to be carried over,
        // since finished_run rewrites the file whole.
        std::ifstream problems(o->out + "/problems.txt");
        std::ostringstream text;
        text << problems.rdbuf();
        earlier->problems = text.str();
    } else if (has_files) {
        if (!o->force)
            return usage_error("sweep", "--out " + printable(o->out) +
                                            " holds files: --force replaces the sweep's own, --resume runs only "
                                            "the points its points.csv lacks");
        remove_sweep_files(o->out);
    }
    // Only the last part of the path is made, so its parent must exist. A folder that is already
    // there is fine.
    if (mkdir(o->out.c_str(), 0755) != 0 && errno != EEXIST)
        return usage_error("sweep", "cannot create --out " + printable(o->out) + ": " + std::strerror(errno));
    const std::string runs_dir = o->out + "/runs";
    if (mkdir(runs_dir.c_str(), 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "ixolab sweep: cannot create %s: %s\n", printable(runs_dir).c_str(), std::strerror(errno));
        return 1;
    }
    // Written before the first run, so that a sweep stopped at any later moment can be resumed. A
    // resume leaves the file alone, having just taken its options from it.
    if (!o->resume && !write_whole(settings_path(*o), settings_text(*o))) {
        std::fprintf(stderr, "ixolab sweep: cannot write %s\n", printable(settings_path(*o)).c_str());
        return 1;
    }
    return -1;
}

// The longest first, so that the last runs do not leave the cores idle.
std::vector<sweep_job> plan_sweep(const sweep_options& o, const std::vector<sweep_row>& done) {
    // What makes a run the same run. x is compared as an exact double, so a row counts as done
    // only if its x reads back equal to the grid's.
    std::set<std::tuple<int, int, int, int, double, unsigned>> have;
    for (const sweep_row& r : done) have.insert({r.level, r.mode, r.window, r.loss, r.x, r.seed});
    std::vector<double> xs;
    if (o.varies()) xs = o.vary.values;
    else
        for (int p : o.losses) xs.push_back(p);
    std::vector<sweep_job> todo;
    for (int level : o.levels) {
        // A varied window is level 7's: the levels below it run once, their line.
        const std::vector<double> level_xs = o.varies_window() && level != 7 ? std::vector<double>{0} : xs;
        // Modes exist only at level 7; -1 stands for none and is also what window_series_of uses
        // to find these rows.
        const std::vector<int> modes = level == 7 ? o.modes : std::vector<int>{-1};
        for (int mode : modes)
            for (double x : level_xs)
                for (int s = 1; s <= o.seeds; s++) {
                    // x is the loss itself unless something else is varied; then the first loss
                    // holds for the whole sweep.
                    const int loss = o.varies() ? o.losses[0] : static_cast<int>(x);
                    const int window = level != 7 ? 0 : o.varies_window() ? static_cast<int>(x) : o.window;
                    // Only rows of points.csv count as done. A failed run left no row there, so a
                    // resume tries it again.
                    if (have.count({level, mode, window, loss, x, static_cast<unsigned>(s)}) != 0) continue;
                    // The cap at 99 keeps 1 - p above zero: a loss of 100 gives 1 / 0.01 = 100
                    // tries, not a division by zero.
                    double p = std::min(loss, 99) / 100.0;
                    // With a loss of 20, p is 0.2: level 2 needs two passes to succeed, 1 / 0.64 =
                    // 1.56 tries, and the levels above it 1 / 0.8 = 1.25.
                    double tries = level <= 1 ? 1 : level == 2 ? 1 / ((1 - p) * (1 - p)) : 1 / (1 - p);
                    // Level 6's from its time model at a loopback round trip, in the same
                    // units: wait cycles of timeout and a millisecond for the thread.
                    model_figure t;
                    const double floor = o.timer.rto_floor > 0 ? o.timer.rto_floor : 1000;
                    const adaptive_timer timer{100, floor, std::max<double>(floor, o.timer.rto_ceiling)};
                    // If the model gives no figure, level 6 keeps the plain 1 / (1 - p).
                    if (level == 6 && model_time_adaptive(p, 200, timer, &t)) tries = t.mean / (o.timeout + 1000);
                    if (level == 7) tries /= window;  // about a window's messages a round trip
                    tries *= channel_slowdown(o.channel_at(x), o.timeout);
                    sweep_job j{level, loss, static_cast<unsigned>(s), tries, x, mode, window};
                    todo.push_back(j);
                }
    }
    // Stable, so runs of equal cost stay in the order of the grid. The costs matter only relative
    // to each other, here and in the time-left estimate.
    std::stable_sort(todo.begin(), todo.end(),
                     [](const sweep_job& x, const sweep_job& y) { return x.cost > y.cost; });
    if (!done.empty())
        std::fprintf(stderr, "ixolab sweep: resuming: %zu runs in points.csv, %zu to run\n", done.size(), todo.size());
    return todo;
}
