// ixolab model: the model's figures alone, at once.
#include <cstdio>

#include "cli.h"
#include "commands.h"
#include "model.h"

namespace {

const char* const model_usage =
    "usage: ixolab model --level L --loss P [--count N]\n"
    "\n"
    "The model's figures for N messages (default 1000) at level L (2..5) and loss P\n"
    "percent (0..100, may have decimals): mean and standard deviation over one run.\n";

void print_figure(const char* name, const model_figure& f) {
    std::printf("%-20s %12.4f %12.4f\n", name, f.mean, f.sd);
}

}  // namespace

int model_main(int argc, char** argv) {
    cli_args a;
    if (!parse_cli("model", argc, argv, {"--level", "--loss", "--count"}, {}, &a)) return usage_error(a);
    if (a.has("--help")) {
        std::fputs(model_usage, stdout);
        return 0;
    }
    int level = 0, count = 1000;
    double loss = -1;
    if (!a.get_int("--level", 2, 5, &level) || !a.get_double("--loss", 0, 100, &loss) ||
        !a.get_int("--count", 0, 100000000, &count))
        return usage_error(a);
    if (!a.has("--level") || !a.has("--loss")) return usage_error("model", "--level and --loss are required");
    model_result m;
    if (!model_compute(level, loss / 100.0, count, &m)) {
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
    print_figure("wait cycles", m.cycles);
    return 0;
}

