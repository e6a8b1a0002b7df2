// ixolab sweep: every point of a grid (level x loss) run with seeds 1..K, J runs
// at a time, each in a network namespace of its own; points.csv rewritten whole
// after every finished run, then model.csv and the figures.
//
// sweep_main reads as its steps: parse the options, prepare the folder, plan the
// runs, run them, collect the files the figures are drawn from, draw
// (sweep_command.h: a file per topic).
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "runner.h"
#include "sweep_command.h"

int sweep_main(int argc, char** argv) {
    sweep_options o;
    if (int status = parse_sweep(argc, argv, &o); status >= 0) return status;
    earlier_sweep earlier;
    if (int status = prepare_out(&o, &earlier); status >= 0) return status;
    const std::vector<sweep_job> todo = plan_sweep(o, earlier.rows);
    const double t0 = now_s();
    const sweep_outcome r = run_sweep(o, todo, earlier);
    bool have_model = false;
    const sweep_axis axis = axis_of(o);
    if (!collect_sweep(o, axis, r.rows, &have_model)) return r.interrupted ? 130 : 1;
    draw_sweep(o, axis, r.rows);
    if (!o.html.empty() && !write_sweep_page(o, axis, r.rows) && !r.interrupted) return 1;
    // The simulation has late replies of its own; only the chain assumes none,
    // and level 7 has no wait cycle for a reply to be late to.
    std::vector<sweep_row> chained;
    for (const sweep_row& row : r.rows)
        if (row.level != 7) chained.push_back(row);
    if (!axis.simulated) std::fputs(late_warning(chained, axis.name).c_str(), stderr);
    if (r.interrupted) return 130;
    rmdir((o.out + "/runs").c_str());  // only when empty: failed runs keep their files
    std::fprintf(stderr, "ixolab sweep: %zu runs in %s, %zu finished, %d with a problem; points in %s/points.csv\n",
                 todo.size(), clock_text(now_s() - t0).c_str(), r.rows.size() - earlier.rows.size(), r.bad_runs,
                 o.out.c_str());
    return r.bad_runs == 0 ? 0 : 1;
}
