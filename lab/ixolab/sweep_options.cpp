// ixolab sweep's options: the command line, and the grid it sweeps (from the
// command line, or from an earlier sweep's settings.txt).
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "channel_options.h"
#include "cli.h"
#include "printable.h"
#include "sweep_command.h"
#include "window.h"

namespace {

// Turns the sweep's arguments into a checked sweep_options, and writes its grid back as text for
// settings.txt. parse_sweep reads the run options first, then hands a new sweep to grid_options,
// which parses levels, losses, timers and channel and ends in window_options for level 7. With
// --resume that step is left out, and grid_options has to be called on the stored settings
// instead. These three share one convention: -1 means go on, while 0 or more is the exit status to
// end with. The order inside grid_options matters, since later checks read what earlier ones
// stored.
const char* const sweep_usage =
    "usage: ixolab sweep [--levels 2,3,4,5,6] [--loss 0:60:5] [--seeds K] [--count N]\n"
    "                    [--timeout US] [--rto-floor US] [--rto-ceiling US] [--jobs J]\n"
    "                    [--deadline S] [--html FILE [--keep]] [channel options]\n"
    "                    [--vary NAME=FROM:TO:STEP] [--mode gbn,sr] [--window W]\n"
    "                    [--seq-bits K] [--unsafe-window] [--force] --out DIR\n"
    "       ixolab sweep --resume [--jobs J] [--deadline S] [--html FILE [--keep]] --out DIR\n"
    "\n"
    "Runs every point of the grid K times (seeds 1..K), J runs at a time, each in a\n"
    "network namespace of its own where the machine allows it (else one after\n"
    "another), and writes into DIR:\n"
    "  points.csv   one row per finished run (rewritten whole after each run):\n"
    "               level,loss,seed,count,delivered,given_up,silent,sends,data_resent,\n"
    "               ms_per_message,wall_s,gaps,late,delivered_twice,out_of_order,\n"
    "               corrupted   (loss in percent; late: replies that came after the\n"
    "               wait cycle they answer, which the model rules out)\n"
    "  timer.csv    level 6's runs: level,loss,seed,rtt_us,base_rto_us,rtt_samples,\n"
    "               rto_min_us,rto_max_us (the round trip of its first tries, the RTO\n"
    "               at its base, the client's timer counters)\n"
    "  failed.csv   runs that did not finish (e.g. killed at their deadline), and why\n"
    "  problems.txt the rules that finished runs broke\n"
    "  model.csv    the model's figures, loss in steps of 1 %%\n"
    "  delivered, sends, lost, ms, ms-log (.png and .svg)   figures drawn by gnuplot\n"
    "               (ms-log: levels 5 and 6 on a log scale, when swept)\n"
    "  settings.txt the grid, for --resume\n"
    "  model.dat, summary.dat, plots.gp   what gnuplot draws from, and its script\n"
    "  runs/        the files of each run that failed or broke a rule (of each run\n"
    "               with --keep)\n"
    "\n"
    "  --levels L,... protocol levels 1..7 (default 2,3,4,5,6); level 7 adds the\n"
    "                 figures utilisation (with a rate on the client's side: measured\n"
    "                 from the first data send to the last ACK, beside the textbook's\n"
    "                 bound and the simulation; the knee W = 1 + 2a marked over the\n"
    "                 window), window-sends and window-ms (beside the levels below),\n"
    "                 from window.dat and window-model.dat; points.csv then has the\n"
    "                 columns mode, window, utilisation\n"
    "  --mode M,...   level 7: gbn, sr or gbn,sr, each a series (default sr)\n"
    "  --window W     level 7: its window, 1..1024 (default 8), unless --vary window\n"
    "  --seq-bits K   level 7: numbers modulo 2^K (default 32); each window is held\n"
    "                 to its mode's rule unless --unsafe-window\n"
    "  --unsafe-window  level 7: let through a window its mode's rule forbids\n"
    "  --loss A:B:S   loss from A to B percent in steps of S, or one value A;\n"
    "                 0..99 (default 0:60:5)\n"
    "  --seeds K      runs per point, seeds 1..K (default 3)\n"
    "  --count N      messages per run (default 1000)\n"
    "  --timeout US   wait cycle in microseconds (default 2000); level 6: the first RTO\n"
    "  --rto-floor US, --rto-ceiling US  level 6: the RTO's limits (default the\n"
    "                 library's floor, 1000, and twice --timeout)\n"
    "  --jobs J       runs at a time (default: the number of cores)\n"
    "  --deadline S   a run still going after S seconds is killed (default: from its size)\n"
    "  --html FILE    a page of the sweep: the figures and a table of the points\n"
    "  --keep         keep each run's files in DIR/runs, with its event logs; with\n"
    "                 --html, each point links to its run's page (run.html there)\n"
    "  --force        DIR may hold files: the sweep's own are replaced\n"
    "  --resume       run only the points DIR's points.csv lacks, on its settings.txt grid\n"
    "  --vary NAME=FROM:TO:STEP  sweep one channel parameter as the x-axis in place of\n"
    "                 loss (--loss is then one value, default 0): loss, delay, jitter\n"
    "                 (us), reorder, duplicate, corrupt (%%), or burst-length (bursts\n"
    "                 of that mean length, in datagrams, at the mean loss --loss), each\n"
    "                 also after client- or server- for what one side sends. points.csv\n"
    "                 and model.csv then have a column NAME; the figures show a delay\n"
    "                 over the timeout, and add order (delivered twice, out of order),\n"
    "                 resends (against a delay or jitter: needless at 0 %% loss) and, for\n"
    "                 a burst length, bursts (given up beside independent loss);\n"
    "                 or window (1..1024): level 7's alone, the levels below it run\n"
    "                 once per seed and drawn as a line\n"
    "\n"
    "Channel options, the same for every point and part of the grid (each side's\n"
    "layer impairs what it sends; --client-loss and --server-loss replace the grid's\n"
    "loss for that side):\n"
    "%s"
    "\n"
    "A DIR that holds files is refused without --force or --resume. Progress goes to\n"
    "stderr. An interrupted sweep (SIGINT, SIGTERM) kills its runs, keeps the rows it\n"
    "finished and draws them. A run keeps every rule when both ends finished and the\n"
    "server delivered what the client sent, in order, less what the level allows to\n"
    "be lost (docs/lab.md lists the rules). Exit status: 0 when every run finished and\n"
    "kept every rule, 1 otherwise, 2 on bad usage, 130 when interrupted.\n";

// Fills *out with the levels in the order given, a repeat dropped: "3,2,3" gives {3, 2}. On
// failure *out may hold the levels read so far, so the caller must not use it.
bool parse_levels(const std::string& text, std::vector<int>* out) {
    std::stringstream ss(text);
    std::string item;
    out->clear();
    while (std::getline(ss, item, ',')) {
        long long v = 0;
        if (!parse_whole(item, 1, 7, &v)) return false;
        if (std::find(out->begin(), out->end(), static_cast<int>(v)) == out->end()) out->push_back(static_cast<int>(v));
    }
    // getline yields no empty item after a last comma, so "2,3," would pass as "2,3" without the
    // look at the last character. The emptiness test comes first because back() needs a non-empty
    // string; an empty text has left *out empty.
    return !out->empty() && text.back() != ',';
}
// Reads "A" or "A:B:S" into rising percentages. The end is included only when the steps land on
// it: "0:60:5" gives 13 values up to 60, while "0:10:4" gives 0, 4, 8. A successful return leaves
// at least one value, which grid_options relies on when it calls back() and takes element 0.
bool parse_grid(const std::string& text, std::vector<int>* out) {
    std::vector<long long> parts;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ':')) {
        long long v = 0;
        // 100 is accepted here although a sweep cannot use it, so that grid_options can refuse it
        // with a message that says why.
        if (!parse_whole(item, 0, 100, &v)) return false;
        parts.push_back(v);
    }
    // A closing colon leaves no item behind in getline, so "0:60:" has to be caught on the text
    // itself.
    if (text.empty() || text.back() == ':') return false;
    out->clear();
    if (parts.size() == 1) {
        out->push_back(static_cast<int>(parts[0]));
        return true;
    }
    // A step of 0 would keep the loop below from ending, and B below A would leave the list empty.
    // A equal to B is fine and gives one value.
    if (parts.size() != 3 || parts[2] <= 0 || parts[1] < parts[0]) return false;
    for (long long p = parts[0]; p <= parts[1]; p += parts[2]) out->push_back(static_cast<int>(p));
    return true;
}

// "gbn,sr": each mode once, in the order given.
bool parse_modes(const std::string& text, std::vector<int>* out) {
    std::stringstream ss(text);
    std::string item;
    out->clear();
    while (std::getline(ss, item, ',')) {
        int m = -1;
        // A name also counts as bad when the lookup succeeds but leaves m negative, so *out holds
        // only modes of 0 or more.
        if (!window_mode_of(item, &m) || m < 0) return false;
        if (std::find(out->begin(), out->end(), m) == out->end()) out->push_back(m);
    }
    return !out->empty() && text.back() != ',';
}

// Level 7's settings: given only with 7 in --levels, each window within its
// mode's rule for k unless --unsafe-window. -1 to go on.
int window_options(cli_args& a, sweep_options* o) {
    // Without --mode the text is left as it was and, if that is empty, the modes already in *o
    // stand. settings_text later uses the same emptiness to tell whether a mode was named.
    if (a.has("--mode")) o->mode_text = a.values["--mode"];
    o->unsafe_window = a.has("--unsafe-window");
    o->window_given = a.has("--window");
    if (!a.get_int("--window", 1, 1024, &o->window) || !a.get_int("--seq-bits", 1, 32, &o->seq_bits))
        return usage_error(a);
    if (!o->mode_text.empty() && !parse_modes(o->mode_text, &o->modes))
        return usage_error("sweep", "bad value for --mode: \"" + printable(o->mode_text, 60, "\"") +
                                        "\" (gbn, sr, or both: gbn,sr)");
    // Without level 7 these options would have no effect, so naming one is an error rather than
    // something to ignore. The varied window is tested first, as it gets a message of its own.
    if (!o->has_level(7)) {
        if (o->varies_window())
            return usage_error("sweep", "--vary window varies level 7's window, and --levels " + o->levels_text +
                                            " has no level 7: add 7 to --levels");
        for (const char* name : {"--mode", "--window", "--seq-bits", "--unsafe-window"})
            if (a.has(name))
                return usage_error("sweep", std::string(name) + " sets level 7's window, and --levels " +
                                                o->levels_text + " has no level 7: add 7 to --levels");
    }
    if (o->varies_window() && o->window_given)
        return usage_error("sweep", "--window and --vary window exclude each other: the window is the axis");
    // Skips only the rule on window against sequence numbers; the range 1..1024 and the checks
    // above have already been applied.
    if (o->unsafe_window) return -1;
    // A fixed window becomes a list of one, so that the loop below serves both cases.
    const std::vector<double> windows = o->varies_window() ? o->vary.values : std::vector<double>{double(o->window)};
    // seq_bits of 0 stands for "not given" and counts as 32 here. The field itself stays 0, which
    // keeps the line out of settings.txt.
    const int k = o->seq_bits > 0 ? o->seq_bits : 32;
    for (int m : o->modes) {
        const bool gbn = m == WINDOW_GO_BACK_N;
        // With k = 3 go-back-N may use 2^3 - 1 = 7 and selective repeat 2^2 = 4, so a window of 8
        // is refused in both modes; with k = 4 the limits are 15 and 8, and it passes. ldexp works
        // in double, where 2^32 is exact but would not fit a 32-bit int.
        const double most = gbn ? std::ldexp(1.0, k) - 1 : std::ldexp(1.0, k - 1);
        for (double w : windows)
            if (w > most)
                return usage_error("sweep", "window " + vary_value_text(w) + " breaks the rule of --mode " +
                                                window_mode_text(m) + " with --seq-bits " + std::to_string(k) +
                                                " (W <= " + (gbn ? "2^k - 1" : "2^(k-1)") + " = " +
                                                vary_value_text(most) + "); --unsafe-window lets it through");
    }
    return -1;
}

}  // namespace

// The grid's options, checked (from the command line or settings.txt); -1 to go on.
int grid_options(cli_args& a, sweep_options* o) {
    // The texts are kept beside the parsed lists because the error messages quote them and
    // settings_text writes them out again.
    if (a.has("--levels")) o->levels_text = a.values["--levels"];
    if (a.has("--loss")) o->loss_text = a.values["--loss"];
    if (!parse_levels(o->levels_text, &o->levels))
        return usage_error("sweep", "bad value for --levels: \"" + printable(o->levels_text, 60, "\"") +
                                        "\" (levels 1..7, comma-separated, e.g. 2,3,4,5,6)");
    if (!parse_grid(o->loss_text, &o->losses))
        return usage_error("sweep", "bad value for --loss: \"" + printable(o->loss_text, 60, "\"") +
                                        "\" (A:B:S, percent 0..99, A <= B, step S > 0; or one value A)");
    // The losses rise, so the last one is the largest. The test is on the values reached, not on
    // the B typed: "0:100:30" ends at 90 and is accepted.
    if (o->losses.back() == 100)
        return usage_error("sweep", "--loss " + o->loss_text +
                                        " reaches 100 %: at 100 % loss nothing arrives and a run could never end (0..99)");
    if (!a.get_int("--seeds", 1, 1000, &o->seeds) || !a.get_int("--count", 1, 999999, &o->count) ||
        !a.get_int("--timeout", 1, 10000000, &o->timeout) ||
        !a.get_int("--rto-floor", 1, 10000000, &o->timer.rto_floor) ||
        !a.get_int("--rto-ceiling", 1, 10000000, &o->timer.rto_ceiling))
        return usage_error(a);
    // Has to follow the reading of --timeout, from which it is derived: 2000 us gives a ceiling of
    // 4000.
    if (!a.has("--rto-ceiling")) o->timer.rto_ceiling = 2 * o->timeout;
    // Compares with the ceiling in force, derived or given: --rto-floor 5000 alone is refused at
    // the timeout of 2000, whose ceiling is 4000.
    if (o->timer.rto_floor > o->timer.rto_ceiling)
        return usage_error("sweep", "--rto-floor must not be above --rto-ceiling");
    std::string why;
    if (!channel_from_options(a.values, &o->channel, &why)) return usage_error("sweep", why);
    // Keeps the raw text of each channel option given, beside the parsed channel. The varied
    // points below are built from these texts, and settings_text writes them for a later --resume.
    for (const std::string& name : channel_option_names())
        if (a.has(name)) o->channel_values[name] = a.values[name];
    if (a.has("--vary")) o->vary_text = a.values["--vary"];
    if (o->varies()) {
        if (!parse_vary(o->vary_text, &o->vary, &why)) return usage_error("sweep", why);
        // The default loss is a whole grid, which the next check would refuse, so a varied sweep
        // without --loss gets a single loss of 0.
        if (!a.has("--loss")) o->losses = {0};
        if (o->losses.size() != 1)
            return usage_error("sweep", "--vary sweeps " + o->vary.name +
                                            " in place of loss: give --loss one value (default 0)");
        // Makes the text agree with the list. Otherwise settings.txt could record the default
        // "0:60:5" for a sweep that ran at loss 0, and reading that back as --loss together with
        // --vary would be refused for having 13 values.
        o->loss_text = std::to_string(o->losses[0]);
        // Each value is the channel option of that name, checked as one given by hand.
        for (double x : o->vary.values) {
            // A fresh copy for each value, so that what vary_options sets for one point does not
            // carry over to the next.
            std::map<std::string, std::string> values = o->channel_values;
            lab_channel ch;
            if (!vary_options(o->vary, x, o->losses[0], &values, &why) || !channel_from_options(values, &ch, &why))
                return usage_error("sweep", "--vary " + o->vary_text + " at " + vary_value_text(x) + ": " + why);
            // Keyed by the double itself, so a lookup has to use a value taken from vary.values
            // and not one computed anew.
            o->varied[x] = ch;
        }
    }
    // Comes last because it needs the levels and the varied parameter already parsed.
    return window_options(a, o);
}

namespace {

// The options besides the channel's that define the grid, which --resume refuses. A new grid
// option belongs here as well as in grid_options and settings_text; if it were left out, --resume
// would accept it and silently do nothing with it.
const char* const grid_names[] = {"--levels",  "--loss",        "--seeds", "--count", "--timeout",
                                  "--rto-floor", "--rto-ceiling", "--vary", "--mode",  "--window",
                                  "--seq-bits",  "--unsafe-window"};

}  // namespace

// Writes one "name value" line per setting, the name being the option without its dashes, so that
// the lines can be turned back into options for grid_options. It expects options that grid_options
// has already completed, since it writes the derived ceiling and the adjusted loss text.
std::string settings_text(const sweep_options& o) {
    std::string t = "levels " + o.levels_text + "\nloss " + o.loss_text + "\nseeds " + std::to_string(o.seeds) +
                    "\ncount " + std::to_string(o.count) + "\ntimeout " + std::to_string(o.timeout) + "\n";
    // 0 means no floor was given. Written out, it would fall below the 1 that grid_options
    // demands.
    if (o.timer.rto_floor > 0) t += "rto-floor " + std::to_string(o.timer.rto_floor) + "\n";
    t += "rto-ceiling " + std::to_string(o.timer.rto_ceiling) + "\n";
    // substr(2) cuts the leading "--" from the option's name.
    for (const auto& [name, value] : o.channel_values) t += name.substr(2) + " " + value + "\n";
    if (o.varies()) t += "vary " + o.vary_text + "\n";
    // The level 7 settings are written only when given. Writing defaults would break a resume:
    // window_options refuses --window beside --vary window, and refuses these options altogether
    // when level 7 is not swept.
    if (!o.mode_text.empty()) t += "mode " + o.mode_text + "\n";
    if (o.window_given) t += "window " + std::to_string(o.window) + "\n";
    if (o.seq_bits > 0) t += "seq-bits " + std::to_string(o.seq_bits) + "\n";
    // The flag gets a value only to keep the "name value" form; window_options looks at its
    // presence alone.
    if (o.unsafe_window) t += "unsafe-window yes\n";
    return t;
}

std::string settings_path(const sweep_options& o) { return o.out + "/settings.txt"; }

// The options, checked; -1 to go on, else the exit status (0 after --help).
int parse_sweep(int argc, char** argv, sweep_options* o) {
    cli_args a;
    // These options take a value; the four flags are passed to parse_cli separately. Channel
    // options are added from their own list, so a new one there needs no change here.
    std::vector<std::string> options = {"--levels",  "--loss", "--seeds", "--count",    "--timeout",
                                        "--jobs",    "--out",  "--deadline", "--html",    "--rto-floor",
                                        "--rto-ceiling", "--vary", "--mode", "--window", "--seq-bits"};
    for (const std::string& name : channel_option_names()) options.push_back(name);
    if (!parse_cli("sweep", argc, argv, options, {"--force", "--resume", "--keep", "--unsafe-window"}, &a))
        return usage_error(a);
    // Answered before the check for --out, so that --help works by itself.
    if (a.has("--help")) {
        // The usage text is a printf format: its one %s takes the channel options, and a literal
        // percent sign in it must be written %%.
        std::printf(sweep_usage, channel_options_usage);
        return 0;
    }
    o->force = a.has("--force");
    o->resume = a.has("--resume");
    o->keep = a.has("--keep");
    if (o->force && o->resume) return usage_error("sweep", "--force and --resume exclude each other");
    // Set before --jobs is read, so that a number given there replaces it. sysconf returns -1 when
    // it cannot tell, which max turns into one job.
    o->jobs = static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
    if (!a.get_int("--jobs", 1, 4096, &o->jobs) || !a.get_int("--deadline", 1, 86400, &o->deadline) ||
        !a.get_text("--out", &o->out) || !a.get_text("--html", &o->html))
        return usage_error(a);
    if (o->out.empty()) return usage_error("sweep", "--out DIR is required");
    if (o->resume) {
        // Refused rather than ignored: the resumed runs must belong to the grid of the rows
        // already in DIR. The grid fields of *o are not filled on this path.
        for (const char* name : grid_names)
            if (a.has(name))
                return usage_error("sweep", std::string("--resume takes the grid from DIR/settings.txt, not ") + name);
        for (const std::string& name : channel_option_names())
            if (a.has(name)) return usage_error("sweep", "--resume takes the grid from DIR/settings.txt, not " + name);
    } else if (int status = grid_options(a, o); status >= 0) {
        // A status of 0 or more ends the command here; -1 falls through to the checks of the
        // output paths.
        return status;
    }
    std::string why;
    // The paths are checked after the options, so that a mistake in the grid is reported first.
    if (!check_output_dir("--out", o->out, &why)) return usage_error("sweep", why);
    if (!o->html.empty() && !check_output_file("--html", o->html, &why, o->out)) return usage_error("sweep", why);
    return -1;
}

