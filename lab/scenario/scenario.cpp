/*
 * Turns the text of a scenario file into a scenario struct, and later looks up in a finished
 * exchange's reports what each expectation measured. Parsing goes line by line: a reader carries
 * the current line, its words and what was seen so far, and tables pick the function for the
 * line's first word. What depends on several lines together is checked after the last one, so
 * directives may come in nearly any order. The first failure writes its message through the
 * reader's err and its false travels up to the caller, who gets a scenario only when the whole
 * file passed.
 */
#include "scenario.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "printable.h"
#include "report_counters.h"

namespace {

// The names that an expect line may use as a figure. A name added here also needs its entry in
// measured_value's table: without one the file parses, but the figure counts as missing.
const std::vector<std::string> figures = {"delivered",       "given_up",     "silent",    "gaps",
                                          "delivered_twice", "out_of_order", "corrupted", "given_up_delivered",
                                          "sends"};

std::string joined(const std::vector<std::string>& names) {
    std::string t;
    for (const std::string& n : names) t += (t.empty() ? "" : ", ") + n;
    return t;
}

// Built from the report's own table, so a counter added there can be expected without a change
// here. rule_names does the same with the exchange check's rules.
std::vector<std::string> counter_names() {
    std::vector<std::string> names;
    for (const report_counter& f : report_counters) names.push_back(f.name);
    return names;
}

std::vector<std::string> rule_names() {
    std::vector<std::string> names;
    for (const exchange_rule& r : exchange_rules()) names.push_back(r.name);
    return names;
}

bool listed(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// A word of the file as a message shows it, quoted.
std::string quoted(const std::string& w) { return "\"" + printable(w, 60, "\"") + "\""; }

// The words of a line up to its comment: a "#" that starts a word.
std::vector<std::string> words_of(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string word; in >> word;) {
        // Only a "#" at the start of a word ends the line: "a#b" stays a word, "a #b" leaves "a".
        if (word[0] == '#') break;
        w.push_back(word);
    }
    return w;
}

// The text after the directive's first word, without its comment or the blanks around it.
std::string rest_of(const std::string& line) {
    size_t start = line.find_first_not_of(" \t");
    // When the line has no word, start is npos here and the search from there gives npos again, so
    // a blank line ends in the same empty result as a directive without text.
    start = line.find_first_of(" \t", start);
    if (start == std::string::npos) return "";
    std::string rest = line.substr(start);
    // The same comment rule as in words_of, but on the raw text, so that blanks between words
    // survive: "line a  b#c # d" gives "a  b#c".
    for (size_t i = 0; i < rest.size(); i++)
        if (rest[i] == '#' && (i == 0 || rest[i - 1] == ' ' || rest[i - 1] == '\t')) {
            rest.resize(i);
            break;
        }
    size_t b = rest.find_first_not_of(" \t"), e = rest.find_last_not_of(" \t");
    return b == std::string::npos ? "" : rest.substr(b, e - b + 1);
}

// Reads an unsigned decimal number within lo..hi. Signs, blanks and empty words are refused, and
// *v is left as it was on failure, which expect_broken and the others can rely on.
bool whole(const std::string& w, long long lo, long long hi, long long* v) {
    // Twelve digits at most keep std::stoll from ever overflowing and throwing; 999999999999, the
    // largest limit used in this file, just fits. Leading zeros count towards the twelve.
    if (w.empty() || w.size() > 12 || w.find_first_not_of("0123456789") != std::string::npos) return false;
    long long x = std::stoll(w);
    if (x < lo || x > hi) return false;
    *v = x;
    return true;
}

// What the parser holds while it reads a file, one line at a time.
struct reader {
    scenario sc;
    std::string path;
    std::string line;
    // Empty for blank and comment lines, which parse_scenario skips, so a directive's function may
    // take w[0] for granted.
    std::vector<std::string> w;                 // the line's words, its directive first
    int number = 0;                             // the line's, from 1
    // Also holds "gaps" once a figure of that name is expected, so that check_whole_file can point
    // at its line.
    std::map<std::string, int> given;           // settings and random impairments seen, at their lines
    std::map<std::string, scenario_expectation> expected;  // by what each one measures
    process_channel channels[2];                // to check each side's lines as they come
    // The caller's string; it must be set before the first fail, which writes through it.
    std::string* err = nullptr;

    // Returns false in every case, so that a caller can report and stop in one statement.
    bool fail(const std::string& why) {
        *err = path + ":" + std::to_string(number) + ": " + why;
        return false;
    }
    // The same of the line where key was given.
    bool fail_at(const std::string& key, const std::string& why) {
        // Moves number back for the message, which is harmless because the lines have all been
        // read by then. With a key that was not given, the message names the last line read.
        if (given.count(key)) number = given[key];
        return fail(why);
    }
    // emplace keeps the first entry, so given holds the line of the first use while a repeat is
    // reported at its own line.
    bool once(const std::string& key) {
        if (given.emplace(key, number).second) return true;
        return fail(key + " given twice");
    }
};

// The settings that take one whole number.
struct whole_setting {
    const char* name;
    long long lo, hi;
    void (*put)(scenario&, long long);
};

const whole_setting whole_settings[] = {
    {"level", 1, 7, [](scenario& s, long long v) { s.level = static_cast<int>(v); }},
    {"timeout", 1, 10000000, [](scenario& s, long long v) { s.timeout = static_cast<int>(v); }},
    {"rto-floor", 1, 10000000, [](scenario& s, long long v) { s.rto_floor = static_cast<int>(v); }},
    {"rto-ceiling", 1, 10000000, [](scenario& s, long long v) { s.rto_ceiling = static_cast<int>(v); }},
    {"messages", 0, 999999, [](scenario& s, long long v) { s.messages = static_cast<int>(v); }},
    {"seed", 0, 4294967295LL, [](scenario& s, long long v) { s.seed = static_cast<unsigned>(v); }},
    {"deadline", 1, 86400, [](scenario& s, long long v) { s.deadline_s = static_cast<int>(v); }},
    {"window", 1, 1024, [](scenario& s, long long v) { s.window = static_cast<int>(v); }},
    {"seq-bits", 1, 32, [](scenario& s, long long v) { s.seq_bits = static_cast<int>(v); }},
};

bool read_whole_setting(reader& r, const whole_setting& set) {
    const std::string d = r.w[0];
    // The other half of this rule is in read_line: whichever of the two directives comes second is
    // refused.
    if (d == "messages" && !r.sc.texts.empty()) return r.fail("messages and line exclude each other");
    if (!r.once(d)) return false;
    if (r.w.size() != 2) return r.fail(d + " takes one value");
    long long v = 0;
    if (!whole(r.w[1], set.lo, set.hi, &v))
        return r.fail("bad value for " + d + ": " + quoted(r.w[1]) + " (a whole number " + std::to_string(set.lo) +
                      ".." + std::to_string(set.hi) + ")");
    set.put(r.sc, v);
    return true;
}

bool read_line(reader& r) {
    if (r.given.count("messages")) return r.fail("messages and line exclude each other");
    // Takes the raw rest of the line instead of its words, to send the text with its inner blanks.
    // A bare "line" adds an empty text.
    std::string t = rest_of(r.line);
    if (t.size() > 998) return r.fail("a line of more than 998 bytes would go as two messages");
    // std::getline splits at newlines only, so a NUL byte of the file does reach this point.
    if (t.find('\0') != std::string::npos) return r.fail("a line holds a NUL byte, which would end its message there");
    r.sc.texts.push_back(t);
    return true;
}

bool read_mode(reader& r) {
    if (!r.once("mode")) return false;
    if (r.w.size() != 2) return r.fail("mode takes one value");
    if (r.w[1] != "gbn" && r.w[1] != "sr") return r.fail("bad value for mode: " + quoted(r.w[1]) + " (gbn or sr)");
    r.sc.mode = r.w[1];
    return true;
}

bool read_unsafe_window(reader& r) {
    if (!r.once("unsafe-window")) return false;
    if (r.w.size() != 1) return r.fail("unsafe-window takes no value");
    r.sc.unsafe_window = true;
    return true;
}

bool read_shows(reader& r) {
    if (!r.once("shows")) return false;
    r.sc.shows = rest_of(r.line);
    return true;
}

bool read_side(reader& r) {
    const std::string& d = r.w[0];
    const int side = d == "client" ? LAB_CLIENT : LAB_SERVER;
    std::vector<std::string> imp(r.w.begin() + 1, r.w.end());
    // This channel only serves to check the lines, and it gathers them across the file, so that a
    // line is judged together with the earlier ones of its side. What the scenario keeps is their
    // text.
    process_channel& ch = r.channels[side];
    const int steps = ch.send.steps + ch.receive.steps;
    std::string why;
    if (!apply_impairment(imp, &ch, &why)) return r.fail(why);
    std::string text;
    for (const std::string& word : imp) text += (text.empty() ? "" : " ") + word;
    // A line that raised the step count added a step, and steps may repeat. An unchanged count
    // means a random setting, whose key is made of side, direction and first word: "client receive
    // X 5" gives "client receive X", which clashes neither with "client X" nor with "server
    // receive X".
    if (ch.send.steps + ch.receive.steps == steps) {  // a random setting: once per side and direction
        bool receive = imp[0] == "receive";
        if (!r.once(d + (receive ? " receive " : " ") + imp[receive ? 1 : 0])) return false;
    }
    r.sc.channel.lines[side].push_back(text);
    r.sc.channel_text.push_back(d + " " + text);
    return true;
}

// The forms of "expect", by the word after it: each reads the words from `at`.
bool expect_broken(reader& r, scenario_expectation* e) {
    if (r.w.size() != 3 && r.w.size() != 4) return r.fail("expect broken takes RULE [N]");
    e->broken = true;
    e->name = r.w[2];
    if (!listed(rule_names(), e->name))
        return r.fail("unknown rule " + quoted(e->name) + " (one of: " + joined(rule_names()) + ")");
    // -1 stands for any number of times but 0, and stays when N is left out. N starts at 1, so a
    // written count can't be mistaken for it.
    e->value = -1;
    if (r.w.size() == 4 && !whole(r.w[3], 1, 999999999999LL, &e->value))
        return r.fail("bad value for expect broken: " + quoted(r.w[3]) + " (a whole number 1 or more)");
    return true;
}

bool expect_counter(reader& r, scenario_expectation* e) {
    // The word is "client" or "server", since expect_forms leads here for these two only.
    e->side = r.w[1];
    if (r.w.size() != 4) return r.fail("expect " + e->side + " takes COUNTER N");
    e->name = r.w[2];
    if (!listed(counter_names(), e->name))
        return r.fail("unknown counter " + quoted(e->name) + " (one of: " + joined(counter_names()) + ")");
    if (!whole(r.w[3], 0, 999999999999LL, &e->value))
        return r.fail("bad value for expect: " + quoted(r.w[3]) + " (a whole number 0 or more)");
    return true;
}

bool expect_figure(reader& r, scenario_expectation* e) {
    if (r.w.size() != 3) return r.fail("expect takes FIGURE N or SIDE COUNTER N, or broken RULE [N]");
    e->name = r.w[1];
    if (!listed(figures, e->name))
        return r.fail("unknown figure " + quoted(e->name) + " (" + joined(figures) + "; or SIDE COUNTER, or broken RULE)");
    if (!whole(r.w[2], 0, 999999999999LL, &e->value))
        return r.fail("bad value for expect: " + quoted(r.w[2]) + " (a whole number 0 or more)");
    // Whether gaps may be expected depends on the level, which a later line may still set, so the
    // line is noted here and judged in check_whole_file.
    if (e->name == "gaps" && !r.given.count("gaps")) r.given.emplace("gaps", r.number);
    return true;
}

struct expect_form {
    const char* word;  // the word after "expect"; nullptr: any other (a figure)
    bool (*read)(reader&, scenario_expectation*);
};

// Searched in order: the nullptr entry matches any word and has to stay last, or the forms after
// it would never be reached.
const expect_form expect_forms[] = {
    {"broken", expect_broken},
    {"client", expect_counter},
    {"server", expect_counter},
    {nullptr, expect_figure},
};

// What an expectation measures, for two that must not disagree.
std::string measures(const scenario_expectation& e) {
    // The prefix keeps kinds apart: a figure N, a client's counter N and a broken rule N give "N",
    // "client N" and "broken N", so they may stand in one file.
    return (e.broken ? "broken " : e.side.empty() ? "" : e.side + " ") + e.name;
}

bool read_expect(reader& r) {
    scenario_expectation e;
    e.line = r.number;
    for (const std::string& word : r.w) e.text += (e.text.empty() ? "" : " ") + word;
    // A bare "expect" gives an empty word, which falls through to expect_figure, whose word count
    // check then reports the usage.
    const std::string second = r.w.size() > 1 ? r.w[1] : "";
    for (const expect_form& f : expect_forms)
        if (f.word == nullptr || second == f.word) {
            if (!f.read(r, &e)) return false;
            break;
        }
    auto [at, fresh] = r.expected.emplace(measures(e), e);
    if (!fresh) {
        const scenario_expectation& before = at->second;
        // "expect sends 5" twice is a repeat; 5 and then 6 is a contradiction. So is a broken rule
        // without N followed by the same one with N, as -1 differs from any count.
        const bool same = before.value == e.value;
        return r.fail(printable(e.text) + (same ? " repeats line " : " contradicts line ") +
                      std::to_string(before.line) + " (" + printable(before.text) + ")");
    }
    r.sc.expect.push_back(e);
    return true;
}

struct directive {
    const char* name;
    bool (*read)(reader&);
};

const directive directives[] = {
    {"line", read_line},
    {"shows", read_shows},
    {"mode", read_mode},
    {"unsafe-window", read_unsafe_window},
    {"client", read_side},
    {"server", read_side},
    {"expect", read_expect},
};

bool read_directive(reader& r) {
    const std::string& d = r.w[0];
    for (const whole_setting& set : whole_settings)
        if (d == set.name) return read_whole_setting(r, set);
    for (const directive& di : directives)
        if (d == di.name) return di.read(r);
    return r.fail("unknown directive " + quoted(d) + " (a setting, expect, or client/server before an impairment)");
}

// What the lines say together, once all are read.
bool check_whole_file(reader& r) {
    const scenario& sc = r.sc;
    const std::string at_level = " (this scenario is at level " + std::to_string(sc.level) + ")";
    if (r.given.count("gaps") && sc.level < 5)
        return r.fail_at("gaps", "gaps are counted at level 5 only" + at_level);
    for (const char* key : {"rto-floor", "rto-ceiling"})
        if (r.given.count(key) && sc.level < 6)
            return r.fail_at(key, std::string(key) + " sets the timer of levels 6 and 7" + at_level);
    for (const char* key : {"window", "mode", "seq-bits", "unsafe-window"})
        if (r.given.count(key) && sc.level != 7)
            return r.fail_at(key, std::string(key) + " sets level 7's window" + at_level);
    // Needed because an unset window or seq-bits is -1 in the scenario, while the rule wants the
    // numbers that will apply. They have to follow the library if its defaults change.
    const long long w = sc.window > 0 ? sc.window : 8;  // the library's defaults
    const int k = sc.seq_bits > 0 ? sc.seq_bits : 32;
    const std::string rule = window_rule_broken(w, sc.mode, k);
    if (sc.level == 7 && !sc.unsafe_window && !rule.empty())
        return r.fail_at(r.given.count("window") ? "window" : "seq-bits",
                         "window " + std::to_string(w) + " breaks the rule of mode " +
                             (sc.mode == "gbn" ? "gbn" : "sr") + " at seq-bits " + std::to_string(k) + " (" + rule +
                             "); unsafe-window lets it through");
    // With timeout 20000 and no rto-ceiling the ceiling is 40000, so an rto-floor of 50000 is
    // refused and 40000 passes. An unset floor is -1 and never above it.
    const int ceiling = sc.rto_ceiling > 0 ? sc.rto_ceiling : 2 * sc.timeout;
    if (sc.rto_floor > ceiling)
        return r.fail_at("rto-floor", "rto-floor " + std::to_string(sc.rto_floor) + " is above the RTO's ceiling (" +
                                          std::to_string(ceiling) + " us)");
    // Written without fail, since no single line is at fault: the message carries the path but no
    // line number.
    if (sc.expect.empty()) {
        *r.err = r.path + ": expects nothing (no expect line), so it could never fail";
        return false;
    }
    return true;
}

}  // namespace

const std::vector<std::string>& scenario_figures() { return figures; }

// *out is assigned only at the end, so a caller's scenario is untouched when parsing fails.
bool parse_scenario(const std::string& text, const std::string& path, scenario* out, std::string* err) {
    reader r;
    r.sc.path = path;
    // Escaped for messages, while the scenario itself keeps the path as given.
    r.path = printable(path);
    r.err = err;
    const std::string bom = "\xef\xbb\xbf";
    std::istringstream in(text.compare(0, bom.size(), bom) == 0 ? text.substr(bom.size()) : text);
    while (std::getline(in, r.line)) {
        // Counted before blank and comment lines are skipped, so the numbers match those of an
        // editor.
        r.number++;
        // A CRLF file's carriage return is part of the line's end, for every directive alike.
        if (!r.line.empty() && r.line.back() == '\r') r.line.pop_back();
        r.w = words_of(r.line);
        if (!r.w.empty() && !read_directive(r)) return false;
    }
    if (!check_whole_file(r)) return false;
    *out = r.sc;
    return true;
}

bool read_scenario(const std::string& path, scenario* out, std::string* err) {
    std::ifstream in(path, std::ios::binary);
    struct stat st {};
    if (!in || stat(path.c_str(), &st) != 0) {
        *err = printable(path) + ": cannot read";
        return false;
    }
    // Refuses by the size on disk before any of the content is read into memory.
    if (st.st_size > scenario_max_bytes) {
        *err = printable(path) + ": " + std::to_string(st.st_size) + " bytes, more than a scenario may hold (" +
               std::to_string(scenario_max_bytes) + ")";
        return false;
    }
    // No more than the limit even when the file grew since.
    std::string text(static_cast<size_t>(scenario_max_bytes) + 1, '\0');
    // The buffer is one byte larger than the limit: a full buffer shows that the file holds too
    // much, while one of exactly the limit still passes. A shorter file ends the read early, and
    // gcount tells how much arrived.
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    if (text.size() > static_cast<size_t>(scenario_max_bytes)) {
        *err = printable(path) + ": more than a scenario may hold (" + std::to_string(scenario_max_bytes) + " bytes)";
        return false;
    }
    return parse_scenario(text, path, out, err);
}

bool expectation_holds(const scenario_expectation& e, long long measured) {
    // A rule expected without a count holds for 1 or 7 breaks but not for 0; with a count, as for
    // figures and counters, the number must be equal.
    return e.broken && e.value < 0 ? measured > 0 : measured == e.value;
}

bool measured_value(const scenario_expectation& e, const client_report& c, const server_report& s,
                    const exchange_stats& st, const std::vector<std::string>& rules, long long* value) {
    // The list has one name per violation, so counting a name gives how often its rule broke. A
    // rule that held measures 0, which is a value and not a missing one.
    if (e.broken) {
        *value = std::count(rules.begin(), rules.end(), e.name);
        return true;
    }
    return measured_value(e, c, s, st, value);
}

bool measured_value(const scenario_expectation& e, const client_report& c, const server_report& s,
                    const exchange_stats& st, long long* value) {
    // Without the list of broken rules there is nothing to count, so the value is reported as
    // missing instead of as 0.
    if (e.broken) return false;
    if (!e.side.empty()) {
        const counter_map& m = e.side == "client" ? c.counters : s.counters;
        auto it = m.find(e.name);
        if (it == m.end()) return false;
        *value = static_cast<long long>(it->second);
        return true;
    }
    // Sums the sends of each of the client's messages: three messages sent 1, 3 and 2 times give
    // 6.
    long long sends = 0;
    for (const sent_message& msg : c.messages) sends += msg.sends;
    // "silent" joins two of the check's figures, messages lost silently and those lost at the
    // opening; the others are taken over as they are.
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
