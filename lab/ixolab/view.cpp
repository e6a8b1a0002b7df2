// ixolab view: the page of an exchange from its event log of both sides.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli.h"
#include "commands.h"
#include "printable.h"
#include "qlog.h"
#include "view.h"

namespace {

const char* const view_usage =
    "usage: ixolab view LOG --out FILE\n"
    "\n"
    "Makes one static HTML page of an exchange from its event log (the JSON-SEQ\n"
    "file that ixolab run --qlog writes): the ladder to scale, each event's fields,\n"
    "bytes and the lines both sides printed for it, stepping with the arrow keys,\n"
    "the window of the last 10 outcomes, filters, and the run's figures. The page\n"
    "needs no server and fetches nothing; open it in any current browser.\n"
    "\n"
    "  --out FILE   the page to write (whole, or not at all)\n"
    "\n"
    "A log that is not JSON-SEQ, is cut short or breaks the schema is refused.\n"
    "Exit status: 0 when the page was written, 1 when the log was refused or the\n"
    "page could not be written, 2 on bad usage (a LOG that is missing, a folder or\n"
    "unreadable, an --out that cannot be made, checked before anything is read).\n";

}  // namespace

int view_main(int argc, char** argv) {
    cli_args a;
    std::string log;
    std::vector<char*> rest;
    for (int i = 0; i < argc; i++) {
        // The log is picked out before parse_cli sees the words. In "--out page.html run.log",
        // page.html follows --out and stays in rest, while run.log becomes the log. A second bare
        // word also goes to rest, for parse_cli to judge.
        std::string w = argv[i];
        if (!w.empty() && w[0] != '-' && log.empty() && (i == 0 || std::string(argv[i - 1]) != "--out")) log = w;
        else rest.push_back(argv[i]);
    }
    if (!parse_cli("view", static_cast<int>(rest.size()), rest.data(), {"--out"}, {}, &a)) return usage_error(a);
    // Answered before the checks for missing arguments, so --help works without a log or --out.
    if (a.has("--help")) {
        std::fputs(view_usage, stdout);
        return 0;
    }
    std::string out, err;
    a.get_text("--out", &out);
    if (log.empty()) return usage_error("view", "no event log given");
    if (out.empty()) return usage_error("view", "--out FILE is required");
    // The first check that fails leaves its message in err and skips the others. The last one
    // refuses a page that would replace its own log.
    if (!check_input_file("the event log", log, false, &err) || !check_output_file("--out", out, &err) ||
        !check_distinct({{"the event log", log}, {"--out", out}}, &err))
        return usage_error("view", err);
    std::string text, page;
    size_t events = 0;
    if (!read_text_file(log, &text)) {
        std::fprintf(stderr, "ixolab view: cannot read %s: %s\n", printable(log).c_str(), std::strerror(errno));
        return 1;
    }
    // The whole page is built in memory first, so a refused log returns before the output file is
    // written.
    if (!viewer_page_of(text, &page, &events, &err)) {
        std::fprintf(stderr, "ixolab view: %s: %s\n", printable(log).c_str(), err.c_str());
        return 1;
    }
    if (!write_whole(out, page)) {
        std::fprintf(stderr, "ixolab view: cannot write %s\n", printable(out).c_str());
        return 1;
    }
    // The summary goes to stderr, like the errors; of the texts printed here, stdout gets just the
    // help.
    std::fprintf(stderr, "ixolab view: %zu events, wrote %s\n", events, printable(out).c_str());
    return 0;
}
