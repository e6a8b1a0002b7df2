// ixolab model: the model's figures alone, at once. On a channel that only
// loses (per side, in bursts) they come from the exact chain; on any other,
// from the rules simulated in time over many seeded runs.
#include <cstdio>
#include <string>
#include <vector>

#include "channel_options.h"
#include "cli.h"
#include "commands.h"
#include "lab_model.h"
#include "timing.h"
#include "window.h"

namespace {

// This text is itself a printf format: its one %s takes channel_options_usage in model_main, so a
// literal percent sign added here would have to be doubled.
const char* const model_usage =
    "usage: ixolab model --level L [--loss P] [--count N] [channel options]\n"
    "                    [--timeout US] [--runs K] [--seed S]\n"
    "                    [--rtt US] [--rto-base US] [--rto-ceiling US]\n"
    "                    [--window W] [--mode gbn|sr] [--rto-floor US]\n"
    "\n"
    "The model's figures for N messages (default 1000) at level L (2..7) and loss P\n"
    "percent (from 0 to below 100, may have decimals): mean and standard deviation\n"
    "over one run.\n"
    "With only loss (per side, or in bursts) they are exact. With a delay, jitter,\n"
    "reordering, duplication or corruption they come from K runs (default 200) of\n"
    "the rules simulated in time, seeds S, S+1, ... (default 1), with a wait cycle of\n"
    "US microseconds (default 2000); the output says which.\n"
    "\n"
    "Level 6's outcomes are level 5's (it has no simulation of its own timer); its\n"
    "time per message, on a link that loses alike both ways, comes from the round\n"
    "trip and the RTO:\n"
    "  --rtt US         a try that succeeds, in microseconds (default 60: loopback)\n"
    "  --rto-base US    the RTO after a clean sample (default 1000: the library's floor)\n"
    "  --rto-ceiling US the largest RTO (default 4000: the lab's, twice its timeout)\n"
    "\n"
    "Level 7 prints the textbook's utilisation (Stallings' stop-and-wait, selective\n"
    "repeat and go-back-N, with P the client's loss and a = D/t from its rate and\n"
    "the delays) beside K runs of this protocol's window rules simulated in time:\n"
    "  --window W       messages in flight at most, 1..1024 (default 8)\n"
    "  --mode gbn|sr    go-back-N or selective repeat (default sr)\n"
    "  --rto-floor US   the smallest RTO (default 1000); --rto-ceiling the largest\n"
    "                   (default twice the timeout), --timeout the first\n"
    "It follows loss, delay, rate and queue; a rate and a queue are level 7's.\n"
    "\n"
    "Channel options (what each side sends; --client-loss and --server-loss\n"
    "replace --loss for that side; --loss is required unless each side has its own\n"
    "loss or a burst, and is then 0):\n"
    "%s"
    "\n"
    "Exit status: 0 when the figures were printed, 1 when there are none (a channel\n"
    "on which a message would be re-sent for ever), 2 on bad usage.\n";

// --loss then names nothing: the channel options give each side its loss.
bool each_side_has_its_loss(const cli_args& a) {
    // A side is covered by its own loss, its own burst, or the common --burst. One side without
    // any of them makes --loss required: --client-loss alone is not enough, --client-loss with
    // --server-burst is.
    for (const char* side : {"--client-", "--server-"})
        if (!a.has(std::string(side) + "loss") && !a.has(std::string(side) + "burst") && !a.has("--burst")) return false;
    return true;
}

// %g drops trailing zeros, so 2.50 prints as 2.5 and 2.0 as 2.
std::string number_text(double v) {
    char t[32];
    std::snprintf(t, sizeof t, "%g", v);
    return t;
}

// The widths match the heading rows printed in print_model and model_level7; they have to change
// together or the columns part.
void print_figure(const char* name, const model_figure& f) {
    std::printf("%-20s %12.4f %12.4f\n", name, f.mean, f.sd);
}

// What was asked, for the output.
struct model_asked {
    // model_main fills this struct by position, so the order of the fields matters: two ints
    // swapped here would still compile and print under the wrong names.
    int level, count, timeout, runs;
    long long seed;
    double loss;
    // loss_given keeps a typed --loss 0 apart from the 0 filled in when the option was left out;
    // the heading names the loss in the first case and not in the second.
    bool loss_given, exact;
    adaptive_timer timer;
    lab_channel channel;
};

// The figures as a table, after what they are of and where they come from.
void print_model(const model_asked& q, const model_result& m) {
    const int level = q.level, count = q.count, timeout = q.timeout, runs = q.runs;
    const long long seed = q.seed;
    const double loss = q.loss;
    const bool exact = q.exact;
    const adaptive_timer& timer = q.timer;
    const lab_channel& channel = q.channel;
    const std::string text = describe_channel(channel);
    const std::string loss_text = q.loss_given ? ", loss " + number_text(loss) + " %" : "";
    std::printf("model: level %d%s, %d messages%s%s\n", level, loss_text.c_str(), count,
                text.empty() ? "" : ", channel ", text.c_str());
    if (exact) {
        std::printf("prediction: exact chain\n");
    } else {
        // Seeds are consecutive, one for each run: 200 runs from seed 1 print as 1..200.
        std::printf("prediction: simulation of the rules, %d runs (seeds %lld..%lld), timeout %d us; sd over those "
                    "runs\n", runs, seed, seed + runs - 1, timeout);
        // endless is a fraction of the runs, so 0.05 prints as 5.0 %. A fraction of 1 does not get
        // here, as model_main stops on it.
        if (m.endless > 0)
            std::printf("(%.1f %% of the runs never ended, a sender answered in every wait cycle: left out of the "
                        "figures)\n", 100 * m.endless);
    }
    std::printf("%-20s %12s %12s\n", "", "mean", "sd");
    print_figure("delivered", m.delivered);
    print_figure("given up", m.given_up);
    print_figure("given up, delivered", m.given_up_delivered);
    print_figure("lost silently", m.silent);
    if (level >= 5) {
        print_figure("gaps", m.gaps);
        print_figure("trailing given up", m.trailing);
    }
    // These rows belong to the simulated channels. The exact chain is for channels with loss
    // alone, where nothing is duplicated, reordered or corrupted on the way.
    if (!exact) {
        print_figure("delivered twice", m.delivered_twice);
        print_figure("out of order", m.out_of_order);
        print_figure("corrupted", m.corrupted);
    }
    print_figure("sends", m.sends);
    if (level == 6) {
        // The time model takes one loss rate both ways.
        model_figure t;
        // The row is left out, not shown as zero, when a channel is set or the time model has no
        // answer. The loss goes in as a fraction, and mean and sd are both divided by 1000 to turn
        // microseconds into milliseconds.
        if (!channel_is_set(channel) && model_time_adaptive(loss / 100.0, count, timer, &t))
            print_figure("ms per message", model_figure{t.mean / 1000, t.sd / 1000});
        std::printf("(level 6: round trip %g us, RTO %g us after a clean sample, ceiling %g us%s)\n", timer.rtt_us,
                    timer.base_rto_us, timer.ceiling_us,
                    channel_is_set(channel) ? "; no time per message beside a channel" : "");
    } else {
        print_figure("wait cycles", m.cycles);
    }
}

// Indexed by window_settings::mode, so the names have to stay in the order of the enumerators.
const char* const mode_names[] = {"go-back-N", "selective repeat"};

// Level 7: the textbook's formulas, then the simulation of the rules, each
// said for what it is.
int model_level7(const cli_args& a, const lab_channel& channel, const model_channel& mc, double loss, int count,
                 int timeout, int runs, long long seed) {
    // Defaults go in before the options are read, since an option left out leaves its variable
    // alone. With --timeout 2000 the first RTO is 2000 us and the ceiling 4000 us, unless
    // --rto-ceiling says otherwise.
    window_settings w;
    w.first_rto_us = timeout;
    w.rto_ceiling_us = 2.0 * timeout;
    std::string mode = "sr";
    // a is const, so the getters work on a copy; usage_error has to be given that same copy, the
    // one whose getter failed.
    cli_args args = a;
    // --rto-ceiling is read a second time here: model_main has read it into level 6's timer, whose
    // default does not follow --timeout as this one does.
    if (!args.get_int("--window", 1, 1024, &w.window) || !args.get_double("--rto-floor", 1, 1e9, &w.rto_floor_us) ||
        !args.get_double("--rto-ceiling", 1, 1e9, &w.rto_ceiling_us) || !args.get_text("--mode", &mode))
        return usage_error(args);
    if (mode != "gbn" && mode != "sr") return usage_error("model", "--mode " + mode + ": gbn or sr");
    w.mode = mode == "gbn" ? WINDOW_GO_BACK_N : WINDOW_SELECTIVE_REPEAT;
    // The default ceiling counts too: --rto-floor 5000 with the default timeout is refused, as
    // 5000 is above 2 * 2000.
    if (w.rto_ceiling_us < w.rto_floor_us) return usage_error("model", "--rto-ceiling must not be below --rto-floor");
    // Tested before the simulation, so that a channel it cannot follow is bad usage, and a failure
    // of the simulation itself can be reported below as a run without end.
    if (!window_channel_is_followed(mc))
        return usage_error("model", "at level 7 the simulation follows loss, delay, rate and queue only");
    // model_main lets --count 0 through for the other levels; here the figures per message would
    // have nothing to divide by.
    if (count < 1) return usage_error("model", "--count 0: level 7 has no figures without a message");
    window_prediction pred;
    // model_main has bounded the seed to 0..4294967295, so the cast cannot turn a negative number
    // into a huge one.
    if (!lab_window_predict(mc, w, count, runs, static_cast<uint64_t>(seed), &pred)) {
        std::fprintf(stderr, "ixolab model: a simulated run never ended: its sender re-sends for ever (an RTO "
                             "below the round trip fills the queue faster than the link drains it; raise --timeout "
                             "or --rto-ceiling)\n");
        return 1;
    }
    const window_result& r = pred.sim;
    const std::string text = describe_channel(channel);
    const std::string loss_text = a.has("--loss") ? ", loss " + number_text(loss) + " %" : "";
    std::printf("model: level 7, %s, window %d%s, %d messages%s%s\n", mode_names[w.mode], w.window, loss_text.c_str(),
                count, text.empty() ? "" : ", channel ", text.c_str());
    std::fputs(window_prediction_text(pred).c_str(), stdout);
    std::printf("%-20s %12s %12s\n", "", "mean", "sd");
    // Without a rate on the client's side t_us is 0 and a utilisation has no meaning, so its row
    // is left out.
    if (pred.t_us > 0) print_figure("utilisation", r.utilisation);
    print_figure("delivered", r.delivered);
    print_figure("given up", r.given_up);
    print_figure("gaps", r.gaps);
    print_figure("sends per message", r.sends_per_message);
    print_figure("ms per message", model_figure{r.us_per_message.mean / 1000, r.us_per_message.sd / 1000});
    return 0;
}

}  // namespace

// Works in stages, each relying on the one before: parse, check ranges, check which options belong
// to the level, build the channel, compute. Level 7 leaves for model_level7 once the channel is
// known, before the test that refuses a rate or a queue to the other levels. The return value is
// the exit status: 2 for bad usage, 1 for no figures, 0 once they are printed or help was asked
// for.
int model_main(int argc, char** argv) {
    cli_args a;
    std::vector<std::string> options = {"--level",       "--loss",   "--count", "--timeout", "--runs",     "--seed",
                                        "--rtt",         "--rto-base", "--rto-ceiling", "--window", "--mode",
                                        "--rto-floor"};
    // The names come from channel_option_names, so an option added there is accepted here without
    // a change.
    for (const std::string& name : channel_option_names()) options.push_back(name);
    if (!parse_cli("model", argc, argv, options, {}, &a)) return usage_error(a);
    // Answered before the required options are checked, so --help works by itself.
    if (a.has("--help")) {
        std::printf(model_usage, channel_options_usage);
        return 0;
    }
    // Level 0 is a placeholder: --level is required below, and its range starts at 2.
    int level = 0, count = 1000, timeout = 2000, runs = lab_simulated_runs;
    long long seed = static_cast<long long>(lab_simulation_seed);
    double loss = -1;
    adaptive_timer timer{60, 1000, 4000};
    // The first value that fails ends the chain, and usage_error takes the reason from a. --loss
    // accepts 100 here so that it can be refused below with its own explanation. --runs starts at
    // 2, as a single run would show no spread.
    if (!a.get_int("--level", 2, 7, &level) || !a.get_double("--loss", 0, 100, &loss) ||
        !a.get_int("--count", 0, 100000000, &count) || !a.get_int("--timeout", 1, 10000000, &timeout) ||
        !a.get_int("--runs", 2, 100000, &runs) || !a.get_int("--seed", 0LL, 4294967295LL, &seed) ||
        !a.get_double("--rtt", 0, 1e9, &timer.rtt_us) || !a.get_double("--rto-base", 1, 1e9, &timer.base_rto_us) ||
        !a.get_double("--rto-ceiling", 1, 1e9, &timer.ceiling_us))
        return usage_error(a);
    if (!a.has("--level") || (!a.has("--loss") && !each_side_has_its_loss(a)))
        return usage_error("model", "--level and --loss are required (--loss may be left out when each side has its "
                                    "own loss or a burst)");
    // The placeholder -1 must not reach the channel. With each side covered by a loss or a burst
    // of its own, the common loss is 0.
    if (!a.has("--loss")) loss = 0;
    if (loss >= 100)
        return usage_error("model", "--loss 100: at 100 % loss a message never ends, so there are no figures "
                                    "(below 100)");
    // --rto-ceiling is in this test but not in the next: levels 6 and 7 both have a ceiling, while
    // --rtt and --rto-base serve level 6 alone.
    if (level < 6 && (a.has("--rtt") || a.has("--rto-base") || a.has("--rto-ceiling")))
        return usage_error("model", "--rtt, --rto-base and --rto-ceiling are level 6's; give --level 6");
    if (level == 7 && (a.has("--rtt") || a.has("--rto-base")))
        return usage_error("model", "--rtt and --rto-base are level 6's model of its timer; level 7 simulates it "
                                    "(--timeout, --rto-floor, --rto-ceiling)");
    // An option of another level is an error rather than ignored, so no figures are printed beside
    // a setting that had no effect on them.
    if (level != 7 && (a.has("--window") || a.has("--mode") || a.has("--rto-floor")))
        return usage_error("model", "--window, --mode and --rto-floor are level 7's; give --level 7");
    if (timer.ceiling_us < timer.base_rto_us) return usage_error("model", "--rto-ceiling must not be below --rto-base");
    lab_channel channel;
    model_channel mc;
    std::string why;
    // Both steps write why, and the chain stops at the first failure, so the message belongs to
    // the step that failed. loss goes in as a percentage, for the sides without a loss of their
    // own.
    if (!channel_from_options(a.values, &channel, &why) || !model_channel_of(channel, loss, &mc, &why))
        return usage_error("model", why);
    if (level == 7) return model_level7(a, channel, mc, loss, count, timeout, runs, seed);
    // lab_predict would refuse a rate as well, but its false is reported below as a message
    // re-sent for ever, which would be the wrong reason.
    if (mc.data.rate > 0 || mc.reply.rate > 0 || mc.data.queue > 0 || mc.reply.queue > 0)
        return usage_error("model", "--rate and --queue are modelled at level 7 only");
    // Decides which requests make sense from here on: a chain has no runs or seeds to choose, and
    // level 6 has no simulation to fall back on.
    const bool exact = channel_is_exact(mc);
    if (exact && (a.has("--runs") || a.has("--seed")))
        return usage_error("model", "--runs and --seed are for a simulated channel (delay, jitter, reorder, "
                                    "duplicate, corrupt); this one has an exact chain");
    if (!exact && level == 6)
        return usage_error("model", "level 6 has no simulation of its timer: only loss (per side, in bursts) for it");
    model_result m;
    if (!lab_predict(level, mc, count, timeout, &m, runs, static_cast<uint64_t>(seed))) {
        std::fprintf(stderr, "ixolab model: no figures for level %d at %g %% loss%s (a message would be re-sent for "
                             "ever)\n", level, loss, channel_is_set(channel) ? " on this channel" : "");
        return 1;
    }
    // Endless runs are left out of the figures, so when all of them are endless there is nothing
    // to average. A smaller share goes on to print_model, which notes it above the table.
    if (m.runs > 0 && m.endless >= 1) {
        std::fprintf(stderr, "ixolab model: no simulated run ended: on this channel a sender waits for ever\n");
        return 1;
    }
    print_model({level, count, timeout, runs, seed, loss, a.has("--loss"), exact, timer, channel}, m);
    return 0;
}
