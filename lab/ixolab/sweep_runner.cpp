// ixolab sweep's runs: J at a time, each in a network namespace of its own
// where the machine allows it, killed at its limit, its row or its failure
// written as it ends, the progress on stderr. An interrupt kills the runs still
// going and keeps what finished.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "cli.h"
#include "lab_model.h"
#include "printable.h"
#include "run_views.h"
#include "runner.h"
#include "sweep_command.h"
#include "window.h"

// Rounds to whole seconds and shows a negative time as 0:00. Minutes aren't turned into hours:
// 125.4 gives 2:05 and 3725 gives 62:05.
std::string clock_text(double s) {
    long t = std::lround(std::max(0.0, s));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%ld:%02ld", t / 60, t % 60);
    return buf;
}

namespace {

// Level 7's utilisation: the messages delivered over those the client's rate
// could carry in the data phase; 0 without a rate there.
double utilisation_of(const sweep_options& o, const sweep_job& j, const exchange_result& res) {
    model_channel mc;
    std::string why;
    // The tests run from left to right, so the span is known to be positive before it divides
    // below, and mc is used only once it has been filled.
    if (j.level != 7 || res.data_span_us <= 0 || !model_channel_of(o.channel_at(j.x), j.loss, &mc, &why)) return 0;
    const double t = transmission_us(mc.data, 15 + window_settings{}.payload_bytes);
    // The time the delivered messages need on the link over the time they took: 50 messages of 100
    // us each in a span of 10000 us give 0.5.
    return t * res.stats.delivered / res.data_span_us;
}

// One finished run's figures.
sweep_row row_of(const sweep_options& o, const sweep_job& j, const exchange_result& res) {
    sweep_row w;
    w.level = j.level;
    w.mode = j.mode;
    w.window = j.window;
    w.utilisation = utilisation_of(o, j, res);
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
    // Without the client's own counter, each send beyond a message's first counts as a resend: 12
    // sends for 10 messages make 2.
    w.data_resent = it != res.client.counters.end() ? static_cast<long long>(it->second) : w.sends - w.count;
    w.ms_per_message = res.stats.us_per_message / 1000.0;
    // A window's messages overlap: its time per message is the data phase's share.
    if (j.level == 7 && res.data_span_us > 0 && w.count > 0) w.ms_per_message = res.data_span_us / w.count / 1000.0;
    w.wall_s = res.wall_s;
    w.late = res.late;
    if (j.level == 6) {
        w.rtt_us = first_try_us(res.client);
        w.base_rto_us = res.client.base_rto_us;
        // A counter the client didn't report reads as 0.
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

// One run of the grid, its files in runs/ under its point's name.
exchange_setup setup_of(const sweep_options& o, const sweep_job& j, const std::string& bin) {
    exchange_setup s;
    s.level = j.level;
    s.loss = j.loss;
    s.timeout = o.timeout;
    s.count = o.count;
    s.seed = j.seed;
    s.bin_dir = bin;
    s.events = true;  // the late replies are counted from them
    // Level 7 gets the timer's bounds as well as level 6.
    if (j.level >= 6) {
        s.rto_floor = o.timer.rto_floor;
        s.rto_ceiling = o.timer.rto_ceiling;
    }
    if (j.level == 7) {
        s.window = j.window;
        s.mode = window_mode_text(j.mode);
        s.seq_bits = o.seq_bits;
        s.unsafe_window = o.unsafe_window;
    }
    s.channel = o.channel_at(j.x);
    // A deadline of 0 or less means none was given. The computed one takes the whole setup as
    // input, so the fields above, the channel included, must be set before this line.
    s.deadline_s = o.deadline > 0 ? o.deadline : setup_deadline_s(s, o.count, 3600);
    // The path holds what tells one job from another, seed included, so that runs going at once
    // don't share a folder.
    s.dir = o.out + "/runs/" + o.point_dir(j.level, j.mode, j.window, j.loss, j.x, j.seed);
    return s;
}

// One started exchange. The limit is a moment on now_s()'s clock, not a length of time.
struct running {
    pid_t pid;
    sweep_job j;
    exchange_setup setup;
    double limit;
};

// The runs in flight and what the finished ones left: the rows, failed.csv,
// problems.txt and the progress line.
struct job_runner {
    // Both are references into run_sweep's arguments, which must outlive the runner.
    const sweep_options& o;
    const std::vector<sweep_job>& todo;
    sweep_outcome result;
    // The whole text of each file so far, since each addition writes the file anew.
    std::string failed, problems;
    std::vector<running> active;
    // next is the first job not yet started; done counts the jobs that ended, failed ones too. The
    // sweep is over when next reaches the end and active is empty.
    size_t next = 0, done = 0;
    double cost_all = 0, cost_done = 0, t0 = now_s();
    bool tty = isatty(2) != 0, netns = false;
    int jobs = 1;
    std::string bin = exchange_programs_dir();

    job_runner(const sweep_options& opts, const std::vector<sweep_job>& jobs_to_do, const earlier_sweep& earlier)
        : o(opts), todo(jobs_to_do) {
        result.rows = earlier.rows;
        problems = earlier.problems;
        // These columns must match those failed_run writes. The text starts afresh on a resume, as
        // the failed runs are tried again.
        failed = std::string("level,") + (o.has_level(7) ? "mode,window," : "") + "loss," +
                 (o.x_column().empty() ? "" : o.x_column() + ",") + "seed,reason\n";
        for (const sweep_job& j : todo) cost_all += j.cost;
    }

    void progress() const {
        const double el = now_s() - t0;
        // Scales the time so far by the cost still to do, not by the number of runs, as the long
        // ones go first. After 60 s with 3 of a total cost of 12 done, 60 * 9 / 3 gives 180 s.
        // Until a run has ended there is nothing to scale, and it shows 0.
        const double left = cost_done > 0 ? el * (cost_all - cost_done) / cost_done : 0;
        // On a terminal the line is drawn over itself, and the trailing blanks cover the end of a
        // longer one before it.
        std::fprintf(stderr, "%ssweep: %zu/%zu runs, %s elapsed, ~%s left%s", tty ? "\r" : "", done, todo.size(),
                     clock_text(el).c_str(), clock_text(left).c_str(), tty ? "   " : "\n");
    }
    // A line of its own, under the progress line.
    void note(const std::string& text) const { std::fprintf(stderr, "%s%s\n", tty ? "\n" : "", text.c_str()); }

    // One at a time in the host's namespace, where a run cannot have its own.
    void choose_jobs() {
        std::string why;
        jobs = o.jobs;
        netns = own_netns_available(&why);
        if (!netns) {
            std::fprintf(stderr, "ixolab sweep: runs one at a time in the host's network namespace: %s\n",
                         printable(why).c_str());
            jobs = 1;
        }
        // No more slots than runs, and at least one even when nothing is left to do.
        jobs = std::max(1, std::min(jobs, static_cast<int>(todo.size())));
    }

    // For a run that gave no figures. It adds no row to points.csv, which is what makes --resume
    // run it again, and it leaves the run's folder for a look.
    void failed_run(const running& r, const exchange_result& res, const std::string& name) {
        result.bad_runs++;
        const std::string w =
            o.has_level(7) ? window_mode_text(r.j.mode) + "," + std::to_string(r.j.window) + "," : "";
        failed += std::to_string(r.j.level) + "," + w + std::to_string(r.j.loss) + "," +
                  (o.x_column().empty() ? "" : vary_value_text(r.j.x) + ",") +
                  std::to_string(r.j.seed) + ",\"" + res.problem + "\"\n";
        write_whole(o.out + "/failed.csv", failed);
        note("ixolab sweep: " + name + ": " + res.problem + " (files in " + printable(r.setup.dir) + ")");
    }

    // Records the row first, then the page, then the broken rules, so a run that broke a rule
    // still has its figures in points.csv.
    void finished_run(const running& r, const exchange_result& res, const std::string& name) {
        std::vector<sweep_row>& rows = result.rows;
        rows.push_back(row_of(o, r.j, res));
        // The whole file is rewritten after each run, so an interrupt loses only the runs still
        // going. A failed write is noted and the sweep goes on, as the rows stay in memory and the
        // next run writes them again.
        if (!write_whole(o.out + "/points.csv", points_csv(rows, o.x_column(), o.has_level(7))))
            note("ixolab sweep: cannot write " + printable(o.out) + "/points.csv");
        if (r.j.level == 6 && !write_whole(o.out + "/timer.csv", timer_csv(rows)))
            note("ixolab sweep: cannot write " + printable(o.out) + "/timer.csv");
        // The page goes into the run's folder, so it is made only if that folder is kept.
        if (o.keep && !o.html.empty()) {
            std::vector<std::string> notes;
            std::string err;
            std::vector<table_row> figures = run_figures(r.setup, o.count, res, &notes);
            if (!write_run_views(r.setup, o.count, res, figures, notes, "", r.setup.dir + "/run.html", &err))
                note("ixolab sweep: " + name + ": no page: " + err);
        }
        // This is the one place where a run's folder is removed. A run that broke a rule keeps its
        // files even without --keep.
        if (res.violations.empty()) {
            if (!o.keep) remove_run_dir(r.setup.dir);
            return;
        }
        // Its row is already in points.csv, so a resume won't repeat this run; its lines in
        // problems.txt are carried over instead.
        result.bad_runs++;
        for (const std::string& v : res.violations) problems += name + ": " + v + "\n";
        write_whole(o.out + "/problems.txt", problems);
        note("ixolab sweep: " + name + ": " + std::to_string(res.violations.size()) + " rule(s) broken, first: " +
             res.violations.front() + " (files in " + printable(r.setup.dir) + ")");
    }

    void finish(const running& r, const exchange_result& res) {
        // Counted before progress() is called, so that the line includes this run.
        done++;
        cost_done += r.j.cost;
        const std::string name =
            "level " + std::to_string(r.j.level) + " " + o.point(r.j) + " seed " + std::to_string(r.j.seed);
        if (res.finished) finished_run(r, res, name);
        else failed_run(r, res, name);
        progress();
    }

    // Runs started until J are going.
    void start_runs() {
        while (next < todo.size() && static_cast<int>(active.size()) < jobs) {
            // next moves on before the start is tried, so a job whose fork fails is recorded once
            // and not tried again in this sweep.
            const sweep_job& j = todo[next++];
            exchange_setup setup = setup_of(o, j, bin);
            mkdir(setup.dir.c_str(), 0755);
            // The folder may be left from an earlier try at the same point; its old status must
            // not be taken for this run's.
            std::remove(files_of(setup.dir).status.c_str());
            pid_t pid = start_exchange(setup, netns);
            // A failed fork goes through finish like any other end, to keep the count and the cost
            // right. It takes no slot, so the loop goes on to the next job.
            if (pid < 0) {
                exchange_result res;
                res.problem = std::string("fork: ") + std::strerror(errno);
                finish({-1, j, setup, 0}, res);
                continue;
            }
            active.push_back({pid, j, setup, now_s() + runner_limit_s(setup)});
        }
    }

    // The runs that ended, and those past their limit, killed; false when none did.
    bool reap_runs() {
        bool reaped = false;
        for (size_t i = 0; i < active.size();) {
            int status = 0;
            // A copy, because the erase below would leave a reference pointing at another run or
            // past the end.
            const running r = active[i];
            // WNOHANG returns 0 at once while the child is still going. Asking for this pid alone
            // ties the status to its own run.
            const bool ended = waitpid(r.pid, &status, WNOHANG) == r.pid;
            const bool late = !ended && now_s() > r.limit;
            if (!ended && !late) {
                i++;
                continue;
            }
            if (late) kill_exchange(r.pid);
            // i stays where it is: the next run has moved into this place and would be skipped by
            // an increment.
            active.erase(active.begin() + static_cast<long>(i));
            finish(r, collect_exchange(r.setup, ended ? status : 0, late));
            reaped = true;
        }
        return reaped;
    }

    // The killed runs get no row and no line in failed.csv, so a resume starts them from the
    // beginning. The count in the note includes rows of the earlier sweep.
    void interrupt() {
        for (const running& r : active) kill_exchange(r.pid);
        note("ixolab sweep: interrupted; " + std::to_string(result.rows.size()) + " finished runs kept in " +
             printable(o.out) + "/points.csv (ixolab sweep --resume --out " + printable(o.out) + " runs the rest)");
        result.interrupted = true;
    }

    void announce() {
        std::fprintf(stderr, "ixolab sweep: %zu runs (%zu levels x %zu %s x %d seeds, %d messages), %d at a time%s\n",
                     todo.size(), o.levels.size(), o.varies() ? o.vary.values.size() : o.losses.size(),
                     o.varies() ? ("values of " + o.vary.name).c_str() : "losses", o.seeds, o.count, jobs,
                     netns ? ", each in its own network namespace" : "");
        // Written before the first run, so that points.csv exists, with the earlier rows if there
        // are any, even when no run finishes.
        write_whole(o.out + "/points.csv", points_csv(result.rows, o.x_column(), o.has_level(7)));
        std::remove((o.out + "/failed.csv").c_str());
        if (problems.empty()) std::remove((o.out + "/problems.txt").c_str());
        progress();
    }
};

}  // namespace

sweep_outcome run_sweep(const sweep_options& o, const std::vector<sweep_job>& todo, const earlier_sweep& earlier) {
    job_runner runner(o, todo, earlier);
    // Both come before the first run is started: with the child signal blocked, a run that ends
    // between reap_runs and the wait leaves it pending, not lost.
    catch_interrupts();
    block_child_signal();
    // Must come before announce, which prints the number of jobs and whether they have namespaces.
    runner.choose_jobs();
    runner.announce();
    while (runner.next < todo.size() || !runner.active.empty()) {
        if (lab_interrupted) {
            runner.interrupt();
            return runner.result;
        }
        runner.start_runs();
        // Waits only if nothing ended, as an ended run leaves a slot to fill at once. The wait has
        // a limit because the time limits and the interrupt are tested only when the loop comes
        // round.
        if (!runner.reap_runs()) wait_child_signal(100);
    }
    if (runner.tty) std::fputs("\n\n", stderr);
    return runner.result;
}
