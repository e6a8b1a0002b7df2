// ixolab model: the model's figures alone, at once.
#include <cstdio>

#include "cli.h"
#include "commands.h"
#include "model.h"
#include "timing.h"

namespace {

const char* const model_usage =
    "usage: ixolab model --level L --loss P [--count N] [--rtt US] [--rto-base US] [--rto-ceiling US]\n"
    "\n"
    "The model's figures for N messages (default 1000) at level L (2..6) and loss P\n"
    "percent (0..100, may have decimals): mean and standard deviation over one run.\n"
    "Level 6's outcomes are level 5's; its time per message comes from the round\n"
    "trip and the RTO:\n"
    "  --rtt US         a try that succeeds, in microseconds (default 60: loopback)\n"
    "  --rto-base US    the RTO after a clean sample (default 1000: the library's floor)\n"
    "  --rto-ceiling US the largest RTO (default 4000: the lab's, twice its timeout)\n";

void print_figure(const char* name, const model_figure& f) {
    std::printf("%-20s %12.4f %12.4f\n", name, f.mean, f.sd);
}

}  // namespace

int model_main(int argc, char** argv) {
    cli_args a;
    if (!parse_cli("model", argc, argv, {"--level", "--loss", "--count", "--rtt", "--rto-base", "--rto-ceiling"}, {},
                   &a))
        return usage_error(a);
    if (a.has("--help")) {
        std::fputs(model_usage, stdout);
        return 0;
    }
    int level = 0, count = 1000;
    double loss = -1;
    adaptive_timer timer{60, 1000, 4000};
    if (!a.get_int("--level", 2, 6, &level) || !a.get_double("--loss", 0, 100, &loss) ||
        !a.get_int("--count", 0, 100000000, &count) || !a.get_double("--rtt", 0, 1e9, &timer.rtt_us) ||
        !a.get_double("--rto-base", 1, 1e9, &timer.base_rto_us) ||
        !a.get_double("--rto-ceiling", 1, 1e9, &timer.ceiling_us))
        return usage_error(a);
    if (!a.has("--level") || !a.has("--loss")) return usage_error("model", "--level and --loss are required");
    if (level != 6 && (a.has("--rtt") || a.has("--rto-base") || a.has("--rto-ceiling")))
        return usage_error("model", "--rtt, --rto-base and --rto-ceiling are level 6's; give --level 6");
    if (timer.ceiling_us < timer.base_rto_us) return usage_error("model", "--rto-ceiling must not be below --rto-base");
    model_result m;
    if (!(level == 6 ? model_outcomes_level6(loss / 100.0, count, &m) : model_compute(level, loss / 100.0, count, &m))) {
        std::fprintf(stderr, "ixolab model: no figures for level %d at %g %% loss (at 100 %% a message never ends)\n",
                     level, loss);
        return 1;
    }
    std::printf("model: level %d, loss %g %%, %d messages\n", level, loss, count);
    std::printf("%-20s %12s %12s\n", "", "mean", "sd");
    print_figure("delivered", m.delivered);
    print_figure("given up", m.given_up);
    print_figure("given up, delivered", m.given_up_delivered);
    print_figure("lost silently", m.silent);
    if (level >= 5) {
        print_figure("gaps", m.gaps);
        print_figure("trailing given up", m.trailing);
    }
    print_figure("sends", m.sends);
    if (level == 6) {
        model_figure t;
        if (model_time_adaptive(loss / 100.0, count, timer, &t))
            print_figure("ms per message", model_figure{t.mean / 1000, t.sd / 1000});
        std::printf("(level 6: round trip %g us, RTO %g us after a clean sample, ceiling %g us)\n", timer.rtt_us,
                    timer.base_rto_us, timer.ceiling_us);
    } else {
        print_figure("wait cycles", m.cycles);
    }
    return 0;
}

