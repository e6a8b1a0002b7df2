/*
 * Turns command-line options into impairment lines for each side, and those lines into channel
 * records. channel_from_options tries each line on a scratch channel before storing it, so
 * side_channel can later replay the stored text in the same order. That order carries meaning: a
 * later random setting replaces an earlier one. describe_channel prints the same lines, and
 * channel_slowdown replays them to estimate how far an exchange may stretch.
 */
#include "channel_options.h"

#include <algorithm>

#include "api/ixotcp_core.h"

namespace {

// Each word is both the option's suffix and the first word of the impairment line, so it must be
// one that apply_impairment knows. Loss is left out because it exists here per side and not for
// both.
const char* const random_names[] = {"delay", "jitter", "reorder", "duplicate", "corrupt", "burst", "rate", "queue"};
// Indexed by LAB_CLIENT (0) and LAB_SERVER (1), so the order must match that enum.
const char* const sides[] = {"client", "server"};

}  // namespace

const char* const channel_options_usage =
    "  --delay US, --jitter US   each datagram goes US µs late, give or take\n"
    "                 up to the jitter (uniform)\n"
    "  --reorder P    percent held back until the next datagram has gone\n"
    "  --duplicate P  percent sent twice\n"
    "  --corrupt P    percent with one random bit flipped\n"
    "  --burst P_GB:P_BG:LOSS_GOOD:LOSS_BAD   Gilbert-Elliott loss: the chances\n"
    "                 (percent) of moving from good to bad and back, and the\n"
    "                 loss of each state\n"
    "  --rate N/s, --rate N{bit,kbit,Mbit}   a bottleneck: N datagrams, or bits of\n"
    "                 whole datagrams (header included), a second; each waits\n"
    "                 for the link, then goes\n"
    "  --queue N      its drop-tail queue, N datagrams (default: no limit)\n"
    "  --client-NAME V, --server-NAME V   the same (or loss) for what one side sends\n";

std::vector<std::string> channel_option_names() {
    std::vector<std::string> names;
    for (const char* n : random_names) names.push_back(std::string("--") + n);
    for (const char* side : sides) {
        names.push_back(std::string("--") + side + "-loss");
        for (const char* n : random_names) names.push_back(std::string("--") + side + "-" + n);
    }
    return names;
}

bool channel_from_options(const std::map<std::string, std::string>& values, lab_channel* out, std::string* err) {
    *out = lab_channel{};
    // Scratch records, one per side, used to try the lines and then dropped.
    process_channel check[2];
    auto add = [&](int side, const std::string& option, const std::string& name) {
        auto it = values.find(option);
        // An option that was not given counts as success and adds no line.
        if (it == values.end()) return true;
        std::string line = name + " " + it->second, why;
        // Blanks would make more words of the line; a rate's unit may stand apart.
        const bool blanks = it->second.find_first_of(" \t") != std::string::npos && name != "rate";
        // A blank in, say, --delay "1 ACK 30000" would turn a random setting into a scripted step,
        // so it is refused before parsing. In that case why stays empty and the message quotes the
        // value instead.
        if (blanks || !apply_impairment(line, &check[side], &why)) {
            *err = "bad value for " + option + ": " + (why.empty() ? "\"" + it->second + "\"" : why);
            return false;
        }
        out->lines[side].push_back(line);
        return true;
    };
    // These go in before any side's own option, whatever order the user typed them in, because the
    // later line wins.
    for (const char* n : random_names)
        for (int side = 0; side < 2; side++)
            if (!add(side, std::string("--") + n, n)) return false;
    for (int side = 0; side < 2; side++) {
        if (!add(side, std::string("--") + sides[side] + "-loss", "loss")) return false;
        for (const char* n : random_names)
            if (!add(side, std::string("--") + sides[side] + "-" + n, n)) return false;
    }
    return true;
}

bool channel_is_set(const lab_channel& ch) { return !ch.lines[0].empty() || !ch.lines[1].empty(); }

bool side_channel(const lab_channel& ch, int side, double loss, process_channel* out, std::string* err) {
    *out = process_channel{};
    // Set before the lines run, so a "loss" line overrides it: loss 10 with the line "loss 30"
    // ends at 30.
    out->send.loss = loss;
    for (const std::string& line : ch.lines[side])
        if (!apply_impairment(line, out, err)) return false;
    return true;
}

std::string describe_channel(const lab_channel& ch) {
    std::string text;
    for (int side = 0; side < 2; side++) {
        if (ch.lines[side].empty()) continue;
        if (!text.empty()) text += "; ";
        text += std::string(sides[side]) + ":";
        for (size_t i = 0; i < ch.lines[side].size(); i++) text += (i ? ", " : " ") + ch.lines[side][i];
    }
    return text;
}

// Takes the worst single direction of either side, not their sum. With delays of 500 and 900 µs
// and a timeout of 1800 µs the result is 1 + 2 * 900 / 1800 = 2.
double channel_slowdown(const lab_channel& ch, int timeout_us) {
    double most = 0;
    for (int side = 0; side < 2; side++) {
        process_channel pc;
        std::string err;
        if (!side_channel(ch, side, 0, &pc, &err)) continue;
        for (const ixo_channel* c : {&pc.send, &pc.receive}) {
            double d = static_cast<double>(c->delay_us) + c->jitter_us;
            // A bottleneck adds the wait behind a window's worth of datagrams (of
            // 1000 bytes of payload at a bit rate).
            if (c->rate_unit != IXO_RATE_NONE)
                d += 64 * 1e6 * (c->rate_unit == IXO_RATE_BITS ? 8.0 * (IXO_HEADER_SIZE + 1000) : 1.0) /
                     static_cast<double>(c->rate);
            // A scripted delay competes with the figure so far instead of adding to it.
            for (int i = 0; i < c->steps; i++)
                if (c->step[i].action == IXO_STEP_DELAY) d = std::max(d, static_cast<double>(c->step[i].amount));
            most = std::max(most, d);
        }
    }
    return 1 + 2 * most / (timeout_us > 0 ? timeout_us : 1);
}
