/*
 * Turns the text of a scenario into a checked struct and, once the exchange has run, looks up what
 * each expectation measured. Parsing goes line by line: the first word picks a branch, the branch
 * checks the rest of the line before storing it, and the first bad line ends the parse with its
 * number in the message. Reading from a file only loads the bytes and hands them to the same
 * parser. Measuring takes figures from the exchange's statistics and the client's messages, and
 * counters from the report of the side named.
 */
#include "scenario.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "report_counters.h"

namespace {

// The names an expectation may use without a side. measured_value has its own table of the same
// names, so a figure added here alone would parse and then find no value.
const std::vector<std::string> figures = {"delivered",       "given_up",     "silent",    "gaps",
                                          "delivered_twice", "out_of_order", "corrupted", "given_up_delivered",
                                          "sends"};

// Checked while parsing, so that a misspelt counter is reported with its line instead of coming
// out as a missing value after the run.
bool is_counter(const std::string& name) {
    for (const report_counter& f : report_counters)
        if (name == f.name) return true;
    return false;
}

// The words of a line up to its comment: a "#" that starts a word.
std::vector<std::string> words_of(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string word; in >> word;) {
        // Only a leading "#" counts: "seed 7 # x" gives two words, while "a#b" stays one word.
        // Reading word[0] is fine because >> never yields an empty word.
        if (word[0] == '#') break;
        w.push_back(word);
    }
    return w;
}

// The text after the directive's first word, without its comment or the blanks around it.
std::string rest_of(const std::string& line) {
    // Skips the indentation, then finds the blank that ends the first word. A directive with
    // nothing after it has no such blank and gives an empty text.
    size_t start = line.find_first_not_of(" \t");
    start = line.find_first_of(" \t", start);
    if (start == std::string::npos) return "";
    std::string rest = line.substr(start);
    // The same comment rule as words_of, but on the raw text, so that blanks between words
    // survive: "line a  b # c" gives "a  b" with both spaces.
    for (size_t i = 0; i < rest.size(); i++)
        if (rest[i] == '#' && (i == 0 || rest[i - 1] == ' ' || rest[i - 1] == '\t')) {
            rest.resize(i);
            break;
        }
    size_t b = rest.find_first_not_of(" \t"), e = rest.find_last_not_of(" \t");
    return b == std::string::npos ? "" : rest.substr(b, e - b + 1);
}

// Digits only, so signs, blanks and fractions are refused. The limit of 12 characters keeps
// std::stoll from overflowing and throwing, and still admits 999999999999, the largest bound used
// below. *v is written only on success.
bool whole(const std::string& w, long long lo, long long hi, long long* v) {
    if (w.empty() || w.size() > 12 || w.find_first_not_of("0123456789") != std::string::npos) return false;
    long long x = std::stoll(w);
    if (x < lo || x > hi) return false;
    *v = x;
    return true;
}

}  // namespace

const std::vector<std::string>& scenario_figures() { return figures; }

// Fills a local scenario and copies it to *out at the very end, so a failed parse leaves *out as
// it was.
bool parse_scenario(const std::string& text, const std::string& path, scenario* out, std::string* err) {
    scenario sc;
    sc.path = path;
    // Keys are a directive's name, or side, direction and impairment for a random setting. "line"
    // and "expect" never enter it, which is what lets them repeat.
    std::set<std::string> given;          // settings and random impairments seen, once each
    process_channel channels[2];          // to check each side's lines as they come
    std::istringstream in(text);
    std::string line;
    int number = 0;
    bool has_gaps = false;
    int gaps_line = 0;
    // Returns false so that a branch can report and leave in one statement. It reads number by
    // reference, hence names the line being parsed at the time of the call.
    auto fail = [&](const std::string& why) {
        *err = path + ":" + std::to_string(number) + ": " + why;
        return false;
    };
    while (std::getline(in, line)) {
        // Counted before blank and comment lines are skipped, so that the number matches the file.
        number++;
        std::vector<std::string> w = words_of(line);
        if (w.empty()) continue;
        const std::string& d = w[0];
        auto once = [&](const std::string& key) {
            if (given.insert(key).second) return true;
            return fail(key + " given twice");
        };
        // Exactly two words: "level 4 5" fails, while "level 4 # 5" passes because words_of has
        // already dropped the comment.
        auto number_of = [&](long long lo, long long hi, long long* v) {
            if (w.size() != 2) return fail(d + " takes one value");
            if (whole(w[1], lo, hi, v)) return true;
            return fail("bad value for " + d + ": \"" + w[1] + "\" (a whole number " + std::to_string(lo) + ".." +
                        std::to_string(hi) + ")");
        };
        long long v = 0;
        if (d == "level") {
            if (!once(d) || !number_of(1, 5, &v)) return false;
            sc.level = static_cast<int>(v);
        } else if (d == "timeout") {
            if (!once(d) || !number_of(1, 10000000, &v)) return false;
            sc.timeout = static_cast<int>(v);
        } else if (d == "messages") {
            // The exclusion is tested from both sides, here through the texts and under "line"
            // through the given set, so the later of the two directives fails whichever comes
            // first. An empty "line" counts too, since it still adds an entry.
            if (!sc.texts.empty()) return fail("messages and line exclude each other");
            if (!once(d) || !number_of(0, 999999, &v)) return false;
            sc.messages = static_cast<int>(v);
        } else if (d == "line") {
            if (given.count("messages")) return fail("messages and line exclude each other");
            std::string t = rest_of(line);
            if (t.size() > 998) return fail("a line of more than 998 bytes would go as two messages");
            sc.texts.push_back(t);
        } else if (d == "seed") {
            // The upper bound is the largest 32-bit value, so the cast to unsigned loses nothing.
            if (!once(d) || !number_of(0, 4294967295LL, &v)) return false;
            sc.seed = static_cast<unsigned>(v);
        } else if (d == "deadline") {
            if (!once(d) || !number_of(1, 86400, &v)) return false;
            sc.deadline_s = static_cast<int>(v);
        } else if (d == "shows") {
            if (!once(d)) return false;
            sc.shows = rest_of(line);
        } else if (d == "client" || d == "server") {
            const int side = d == "client" ? LAB_CLIENT : LAB_SERVER;
            std::vector<std::string> imp(w.begin() + 1, w.end());
            process_channel& ch = channels[side];
            // Taken before the line is applied: an unchanged total afterwards marks the line as a
            // random setting, while one that adds a step may be repeated.
            const int steps = ch.send.steps + ch.receive.steps;
            std::string why;
            if (!apply_impairment(imp, &ch, &why)) return fail(why);
            std::string joined;
            for (const std::string& word : imp) joined += (joined.empty() ? "" : " ") + word;
            if (ch.send.steps + ch.receive.steps == steps) {  // a random setting: once per side and direction
                bool receive = imp[0] == "receive";
                // "client receive X 5" gives the key "client receive X" and "client X 5" gives
                // "client X", so each direction may set X once.
                std::string key = d + (receive ? " receive " : " ") + imp[receive ? 1 : 0];
                if (!once(key)) return false;
            }
            sc.channel.lines[side].push_back(joined);
            sc.channel_text.push_back(d + " " + joined);
        } else if (d == "expect") {
            scenario_expectation e;
            e.line = number;
            for (const std::string& word : w) e.text += (e.text.empty() ? "" : " ") + word;
            // Index of the name: 1 in "expect delivered 3", 2 once a side has been taken. Name and
            // value must then be the last two words, so "expect client 3" fails for want of a
            // counter.
            size_t at = 1;
            if (w.size() > 1 && (w[1] == "client" || w[1] == "server")) e.side = w[at++];
            if (w.size() != at + 2) return fail(e.side.empty() ? "expect takes FIGURE N or SIDE COUNTER N"
                                                                : "expect " + e.side + " takes COUNTER N");
            e.name = w[at];
            if (e.side.empty() && std::find(figures.begin(), figures.end(), e.name) == figures.end())
                return fail("unknown figure \"" + e.name + "\" (delivered, given_up, silent, gaps, delivered_twice, "
                            "out_of_order, corrupted, given_up_delivered, sends; or SIDE COUNTER)");
            if (!e.side.empty() && !is_counter(e.name)) return fail("unknown counter \"" + e.name + "\"");
            if (!whole(w[at + 1], 0, 999999999999LL, &e.value))
                return fail("bad value for expect: \"" + w[at + 1] + "\" (a whole number 0 or more)");
            // Only noted here, because "level" may still follow further down. With several such
            // lines the last one is remembered.
            if (e.side.empty() && e.name == "gaps") {
                has_gaps = true;
                gaps_line = number;
            }
            sc.expect.push_back(e);
        } else {
            return fail("unknown directive \"" + d + "\" (a setting, expect, or client/server before an impairment)");
        }
    }
    if (has_gaps && sc.level < 5) {
        // Points fail back at the expectation, as number now stands at the last line of the file.
        number = gaps_line;
        return fail("gaps are counted at level 5 only (this scenario is at level " + std::to_string(sc.level) + ")");
    }
    *out = sc;
    return true;
}

bool read_scenario(const std::string& path, scenario* out, std::string* err) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *err = path + ": cannot read";
        return false;
    }
    // An empty file gives an empty text, which parses as a scenario with all defaults and no
    // expectations.
    std::ostringstream all;
    all << in.rdbuf();
    return parse_scenario(all.str(), path, out, err);
}

// *value is set only when the result is true.
bool measured_value(const scenario_expectation& e, const client_report& c, const server_report& s,
                    const exchange_stats& st, long long* value) {
    if (!e.side.empty()) {
        const counter_map& m = e.side == "client" ? c.counters : s.counters;
        auto it = m.find(e.name);
        if (it == m.end()) return false;
        *value = static_cast<long long>(it->second);
        return true;
    }
    // Sums the sends of each message: messages sent 1, 3 and 1 times give 5.
    long long sends = 0;
    for (const sent_message& msg : c.messages) sends += msg.sends;
    const std::pair<const char*, long long> known[] = {
        {"delivered", st.delivered},
        {"given_up", st.given_up},
        {"silent", st.lost_silently + st.lost_at_opening},
        {"gaps", st.gaps},
        {"delivered_twice", st.delivered_twice},
        {"out_of_order", st.out_of_order},
        {"corrupted", st.corrupted},
        {"given_up_delivered", st.given_up_delivered},
        {"sends", sends},
    };
    for (const auto& [name, v] : known)
        if (e.name == name) {
            *value = v;
            return true;
        }
    return false;
}
