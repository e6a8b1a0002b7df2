/*
 * Turns the text after --vary into a list of x values, and later each value into the options of
 * one run. parse_vary checks the name and range against the parameter table and fills a vary_spec.
 * The other functions take that spec and split its name again where they need the side or the bare
 * parameter. They do not check the name themselves, so a spec should come from parse_vary first.
 */
#include "vary.h"

#include <cmath>
#include <cstdio>

#include "cli.h"

namespace {

struct parameter {
    const char* name;
    double lo, hi;  // the range of its values
    bool whole;     // whole numbers only (µs)
};

// Percentages of the channel's random settings, delays in µs (the channel's
// largest, ten minutes), and burst lengths in datagrams.
const parameter parameters[] = {
    {"loss", 0, 100, false},      {"reorder", 0, 100, false}, {"duplicate", 0, 100, false},
    {"corrupt", 0, 100, false},   {"delay", 0, 600000000, true}, {"jitter", 0, 600000000, true},
    {"burst-length", 1, 1e6, false}, {"window", 1, 1024, true},
};

// Both ends count: 0:999:1 gives exactly 1000 values and passes, 0:1000:1 gives 1001 and is
// refused.
constexpr size_t most_values = 1000;

const parameter* find_parameter(const std::string& name) {
    for (const parameter& p : parameters)
        if (name == p.name) return &p;
    return nullptr;
}

// "client-delay" -> ("client", "delay"); "delay" -> ("", "delay").
void split_side(const std::string& name, std::string* side, std::string* param) {
    for (const char* s : {"client", "server"}) {
        const std::string prefix = std::string(s) + "-";
        // A name shorter than the prefix compares unequal. "client-" alone matches and leaves an
        // empty param, which find_parameter then refuses.
        if (name.compare(0, prefix.size(), prefix) == 0) {
            *side = s;
            *param = name.substr(prefix.size());
            return;
        }
    }
    side->clear();
    *param = name;
}

std::string number_text(double x) {
    char buf[64];
    // Ten significant digits hide binary rounding, so 3 * 0.1 prints as 0.3, and still write the
    // longest delay, 600000000, without an exponent.
    std::snprintf(buf, sizeof buf, "%.10g", x);
    return buf;
}

}  // namespace

bool parse_vary(const std::string& text, vary_spec* out, std::string* err) {
    const size_t eq = text.find('=');
    std::string side, param;
    if (eq != std::string::npos) split_side(text.substr(0, eq), &side, &param);
    const parameter* p = eq == std::string::npos ? nullptr : find_parameter(param);
    if (p != nullptr && param == "window" && !side.empty()) p = nullptr;  // the client's alone: no side to name
    // A missing '=' also ends here, so eq is a real position in all the code below.
    if (p == nullptr) {
        *err = "bad value for --vary: \"" + text +
               "\" (NAME=FROM:TO:STEP, NAME one of loss, delay, jitter, reorder, duplicate, corrupt, burst-length, "
               "or one of them after client- or server-; or window, level 7's)";
        return false;
    }
    const std::string range = text.substr(eq + 1);
    std::vector<double> parts;
    size_t at = 0;
    for (;;) {
        const size_t colon = range.find(':', at);
        double v = 0;
        const std::string item = range.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
        // STEP goes through the same check as FROM and TO: a delay step of 2.5 is refused because
        // delays are whole.
        if (!parse_number(item, p->lo, p->hi, &v) || (p->whole && v != std::floor(v))) {
            *err = "bad value for --vary: \"" + text + "\" (" + param + ": FROM:TO:STEP, " +
                   (p->whole ? "whole numbers " : "numbers ") + number_text(p->lo) + ".." + number_text(p->hi) + ")";
            return false;
        }
        parts.push_back(v);
        if (colon == std::string::npos) break;
        at = colon + 1;
    }
    // The size test comes first: with fewer than three parts, parts[1] or parts[2] would be read
    // past the end.
    if (parts.size() != 3 || parts[2] <= 0 || parts[1] < parts[0]) {
        *err = "bad value for --vary: \"" + text + "\" (FROM:TO:STEP with FROM <= TO and STEP > 0)";
        return false;
    }
    // Filled locally and copied out last, so a refused text leaves *out as it was.
    vary_spec v;
    v.name = text.substr(0, eq);
    // Whole steps from FROM, TO itself when a step lands on it within rounding.
    const double span = (parts[1] - parts[0]) / parts[2];
    // For 0:0.3:0.1 the quotient falls just below 3; the small addend lifts it, giving four values
    // rather than three. 0:10:4 gives two steps, so 0, 4 and 8.
    const double steps = std::floor(span + 1e-9);
    // Compared as a double before the loop, so a tiny STEP is refused without filling memory or
    // overflowing an integer.
    if (steps + 1 > static_cast<double>(most_values)) {
        *err = "bad value for --vary: \"" + text + "\" (more than " + std::to_string(most_values) + " values)";
        return false;
    }
    // Multiplying from FROM keeps rounding errors from adding up over many steps.
    for (double k = 0; k <= steps; k++) v.values.push_back(parts[0] + k * parts[2]);
    if (p->whole)
        for (double& x : v.values) x = std::round(x);
    *out = v;
    return true;
}

std::string vary_parameter(const vary_spec& v) {
    std::string side, param;
    split_side(v.name, &side, &param);
    return param;
}

bool vary_is_time(const vary_spec& v) {
    const std::string p = vary_parameter(v);
    return p == "delay" || p == "jitter";
}

bool vary_is_window(const vary_spec& v) { return v.name == "window"; }

std::string vary_value_text(double x) { return number_text(x); }

bool vary_options(const vary_spec& v, double x, double mean_loss_percent, std::map<std::string, std::string>* values,
                  std::string* err) {
    std::string side, param;
    split_side(v.name, &side, &param);
    if (param == "window") return true;  // the sender's setting, not the channel's
    const std::vector<std::string> sides = side.empty() ? std::vector<std::string>{"client", "server"}
                                                        : std::vector<std::string>{side};
    if (param == "burst-length") {
        // Bad with P_GB / (P_GB + P_BG) = L, bursts of mean length 1 / P_BG = x:
        // P_GB = L / (1 - L) / x, which must stay a probability.
        const double l = mean_loss_percent / 100, p_bg = 1 / x;
        // Testing l >= 1 first keeps the division from meeting zero. At 60 % loss l / (1 - l) is
        // 1.5: x = 1 would need P_GB = 1.5 and is refused, x = 2 gives 0.75 and passes.
        if (l >= 1 || l / (1 - l) * p_bg > 1) {
            *err = "--vary " + v.name + ": bursts of mean length " + number_text(x) + " cannot lose " +
                   number_text(mean_loss_percent) + " % on average (at least " +
                   number_text(l < 1 ? l / (1 - l) : INFINITY) + " datagrams)";
            return false;
        }
        // In percent: a mean loss of 10 and x = 4 give "2.777777778:25:0:100".
        const std::string burst = number_text(100 * l / (1 - l) * p_bg) + ":" + number_text(100 * p_bg) + ":0:100";
        for (const std::string& s : sides) {
            (*values)["--" + s + "-burst"] = burst;
            (*values)["--" + s + "-loss"] = "0";
        }
        return true;
    }
    if (param == "loss") {
        for (const std::string& s : sides) (*values)["--" + s + "-loss"] = number_text(x);
        return true;
    }
    (*values)["--" + v.name] = number_text(x);
    // A side's own option replaces the both-sides one: keep it from overriding x.
    if (side.empty())
        for (const char* s : {"client", "server"}) values->erase("--" + std::string(s) + "-" + param);
    return true;
}
