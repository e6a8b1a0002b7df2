// ixolab: the loss lab. One exchange beside what the model predicts for it, a
// sweep of a grid drawn as figures, the model's figures alone, scenario files,
// ladders, the grading of another implementation, and the one-page viewer.
// Each command lives in a file of its own; this one finds it in a table.
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "ladder.h"

namespace {

// ladder_main takes its argv with the command's name first.
int ladder_command(int argc, char** argv) { return ladder_main(argc + 1, argv - 1); }

struct command {
    const char* name;
    const char* summary;
    int (*main)(int argc, char** argv);  // argv: the options only
};

const command commands[] = {
    {"run", "one exchange, its figures beside the model's, both traces kept", run_main},
    {"sweep", "a grid of exchanges: points.csv, model.csv and figures (gnuplot)", sweep_main},
    {"model", "the model's figures alone", model_main},
    {"scenario", "scenario files: scripted exchanges, each expectation PASS or FAIL", scenario_main},
    {"ladder", "a ladder diagram from a capture or from a run's event logs", ladder_command},
    {"conform", "grade a client and a server written elsewhere, case by case", conform_main},
    {"view", "one exchange as one interactive page, from its event log", view_main},
};

std::string main_usage() {
    std::string u =
        "usage: ixolab COMMAND [options]\n"
        "\n"
        "The loss lab of IXO-TCP: exchanges between a client-mode and a server-mode\n"
        "process over a lossy link, measured beside the exact model.\n"
        "\n"
        "commands:\n";
    size_t width = 0;
    for (const command& c : commands) width = std::max(width, std::strlen(c.name));
    for (const command& c : commands)
        u += "  " + std::string(c.name) + std::string(width + 2 - std::strlen(c.name), ' ') + c.summary + "\n";
    return u + "\nixolab COMMAND --help shows the options of one command.\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(main_usage().c_str(), stderr);
        return 2;
    }
    std::string sub = argv[1];
    if (sub == "--help" || sub == "-h" || sub == "help") {
        std::fputs(main_usage().c_str(), stdout);
        return 0;
    }
    for (const command& c : commands)
        if (sub == c.name) return c.main(argc - 2, argv + 2);
    std::fprintf(stderr, "ixolab: unknown command \"%s\"\n%s", sub.c_str(), main_usage().c_str());
    return 2;
}
