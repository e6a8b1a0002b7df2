#include "grading.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "cases.h"
#include "escape.h"
#include "json.h"

namespace {

const char* const visibilities[] = {"visible", "hidden", "after_due_date", "after_published"};
const double max_points = 1000000;

int line_at(const std::string& text, size_t at) {
    return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(std::min(at, text.size())), '\n'));
}

// The line of a member's key, looked up in the text from `from` on; 0 when not found.
size_t key_at(const std::string& text, const std::string& key, size_t from) {
    size_t at = text.find(json_quote(key), from);
    return at == std::string::npos ? from : at;
}

std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.10g", v);
    return buf;
}

bool fail(std::string* err, const std::string& path, const std::string& text, size_t at, const std::string& what) {
    *err = path + ":" + std::to_string(line_at(text, at)) + ": " + what;
    return false;
}

}  // namespace

bool parse_grading(const std::string& path, const std::string& text, grading* g, std::string* err) {
    json_value v;
    std::string why;
    if (!json_parse(text, &v, &why)) {
        // The reader says "... at byte N": the teacher wants the line.
        size_t at = why.rfind(" at byte ");
        size_t byte = at == std::string::npos ? 0 : std::stoul(why.substr(at + 9));
        return fail(err, path, text, byte, "not JSON: " + why.substr(0, at));
    }
    if (v.kind != json_value::object_v) return fail(err, path, text, 0, "not an object with \"cases\"");
    const json_value* cases = nullptr;
    size_t top_from = 0;
    for (const auto& [key, member] : v.members) {
        const size_t key_line = key_at(text, key, top_from);
        top_from = key_line + 1;
        if (key != "cases") return fail(err, path, text, key_line, "unknown key \"" + key + "\" (only \"cases\")");
        if (cases != nullptr) return fail(err, path, text, key_line, "\"cases\" given twice");
        cases = &member;
    }
    const size_t cases_at = key_at(text, "cases", 0);
    if (cases == nullptr || cases->kind != json_value::object_v)
        return fail(err, path, text, cases_at, "\"cases\" must be an object of case names");
    if (cases->members.empty()) return fail(err, path, text, cases_at, "\"cases\" names no case");
    g->cases.clear();
    std::set<std::string> seen;
    size_t from = cases_at;
    for (const auto& [name, entry] : cases->members) {
        const size_t at = key_at(text, name, from);
        from = at + 1;
        if (find_case(name) == nullptr)
            return fail(err, path, text, at, "no case \"" + name + "\" (ixolab conform --list shows them)");
        if (!seen.insert(name).second) return fail(err, path, text, at, "case \"" + name + "\" given twice");
        if (entry.kind != json_value::object_v)
            return fail(err, path, text, at, "case \"" + name + "\": an object of \"points\" and \"visibility\"");
        graded_case gc;
        gc.name = name;
        // JSON leaves a repeated key to the reader: the one kept would be a guess at the teacher's intent.
        std::set<std::string> keys;
        size_t key_from = at + 1;
        for (const auto& [key, value] : entry.members) {
            const size_t key_line = key_at(text, key, key_from);
            key_from = key_line + 1;
            if (!keys.insert(key).second)
                return fail(err, path, text, key_line, "case \"" + name + "\": \"" + key + "\" given twice");
            if (key == "points") {
                // Bounded so that the score stays a number (1e400 made it inf, and nan in PrairieLearn's file).
                if (value.kind != json_value::number_v || !(value.number >= 0 && value.number <= max_points))
                    return fail(err, path, text, at,
                                "case \"" + name + "\": points must be a number, 0 or more (at most 1000000)");
                gc.points = value.number;
            } else if (key == "visibility") {
                const bool known = value.kind == json_value::string_v &&
                                   std::find(std::begin(visibilities), std::end(visibilities), value.text) !=
                                       std::end(visibilities);
                if (!known)
                    return fail(err, path, text, at,
                                "case \"" + name +
                                    "\": visibility must be \"visible\", \"hidden\", \"after_due_date\" or "
                                    "\"after_published\"");
                gc.visibility = value.text;
            } else {
                return fail(err, path, text, at,
                            "case \"" + name + "\": unknown key \"" + key + "\" (only \"points\" and \"visibility\")");
            }
        }
        g->cases.push_back(gc);
    }
    return true;
}

bool read_grading(const std::string& path, grading* g, std::string* err) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *err = path + ": cannot read it";
        return false;
    }
    std::ostringstream all;
    all << in.rdbuf();
    return parse_grading(path, all.str(), g, err);
}

graded_case grading_of(const grading& g, const std::string& case_name) {
    for (const graded_case& c : g.cases)
        if (c.name == case_name) return c;
    graded_case c;
    c.name = case_name;
    return c;
}

namespace {

// Control bytes other than the newline as \xNN: the platforms show the text on a terminal-like page.
std::string plain(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if ((c < 0x20 && c != '\n') || c == 0x7f) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string student_text_raw(const case_result& r, const std::string& visibility) {
    const conform_case* c = find_case(r.case_name);
    std::string s = r.case_name + ": " + (c != nullptr ? c->shows : "") + "\n";
    if (r.result == outcome::passed) return s + "Passed.\n";
    if (r.result == outcome::not_run)
        return s + "Could not run (the grader's problem, not yours: tell your teacher): " + r.reason + "\n";
    s += "Failed.\n";
    const bool hidden = visibility == "hidden";
    for (const failure& f : r.failures) {
        if (hidden) s += "- at " + f.where + " (what was expected and what was seen stay hidden in this case)\n";
        else s += "- expected " + f.expected + "\n  seen " + f.seen + "\n  at " + f.where + "\n";
    }
    if (r.failures.empty()) s += "- " + (hidden ? std::string("(hidden)") : r.reason) + "\n";
    return s;
}

}  // namespace

std::string student_text(const case_result& r, const std::string& visibility) {
    return plain(student_text_raw(r, visibility));
}

namespace {

// Gradescope shows output as text only when told so; what a candidate printed is never markup.
const char* const text_formats = ",\n  \"output_format\": \"text\",\n  \"test_output_format\": \"text\"";

struct totals {
    double score = 0, max = 0;
    int passed = 0;
};

totals total(const std::vector<case_result>& results, const grading& g) {
    totals t;
    for (const case_result& r : results) {
        const double p = grading_of(g, r.case_name).points;
        t.max += p;
        if (r.result == outcome::passed) {
            t.score += p;
            t.passed++;
        }
    }
    return t;
}

std::string summary(const std::vector<case_result>& results, const totals& t, const grading_run& run) {
    std::string s = std::to_string(t.passed) + " of " + std::to_string(results.size()) + " case(s) passed: " +
                    num(t.score) + " of " + num(t.max) + " point(s).";
    return run.note.empty() ? s : s + "\n" + run.note;
}

}  // namespace

std::string gradescope_json(const std::vector<case_result>& results, const grading& g, const grading_run& run) {
    const totals t = total(results, g);
    std::string s = "{\n  \"score\": " + num(t.score) + ",\n  \"execution_time\": " + num(run.seconds) +
                    ",\n  \"output\": " + json_quote(summary(results, t, run)) + text_formats + ",\n  \"tests\": [";
    for (size_t i = 0; i < results.size(); i++) {
        const case_result& r = results[i];
        const graded_case gc = grading_of(g, r.case_name);
        const bool passed = r.result == outcome::passed;
        s += std::string(i ? "," : "") + "\n    {\"name\": " + json_quote(r.case_name) +
             ", \"score\": " + num(passed ? gc.points : 0) + ", \"max_score\": " + num(gc.points) +
             ", \"status\": " + (passed ? "\"passed\"" : "\"failed\"") + ", \"visibility\": " +
             json_quote(gc.visibility) + ",\n     \"output\": " + json_quote(student_text(r, gc.visibility)) + "}";
    }
    return s + (results.empty() ? "]\n}\n" : "\n  ]\n}\n");
}

std::string prairielearn_json(const std::vector<case_result>& results, const grading& g, const grading_run& run) {
    const totals t = total(results, g);
    std::string s = "{\n  \"gradable\": true,\n  \"score\": " + num(t.max > 0 ? t.score / t.max : 0) +
                    ",\n  \"message\": " + json_quote(summary(results, t, run)) + ",\n  \"output\": " +
                    json_quote(run.note) + ",\n  \"tests\": [";
    for (size_t i = 0; i < results.size(); i++) {
        const case_result& r = results[i];
        const graded_case gc = grading_of(g, r.case_name);
        const bool passed = r.result == outcome::passed;
        const std::string message = passed                    ? "passed"
                                    : r.result == outcome::not_run ? "could not run"
                                    : gc.visibility == "hidden"    ? "failed (hidden case)"
                                                                   : "failed: " + r.reason;
        s += std::string(i ? "," : "") + "\n    {\"name\": " + json_quote(r.case_name) +
             ", \"points\": " + num(passed ? gc.points : 0) + ", \"max_points\": " + num(gc.points) +
             ",\n     \"message\": " + json_quote(message) + ",\n     \"output\": " +
             json_quote(student_text(r, gc.visibility)) + "}";
    }
    return s + (results.empty() ? "]\n}\n" : "\n  ]\n}\n");
}

std::string gradescope_ungradable_json(const std::string& why, const grading_run& run) {
    return "{\n  \"score\": 0,\n  \"execution_time\": " + num(run.seconds) + ",\n  \"output\": " +
           json_quote("Not graded: " + why + (run.note.empty() ? "" : "\n" + run.note)) + text_formats +
           ",\n  \"tests\": []\n}\n";
}

std::string prairielearn_ungradable_json(const std::string& why, const grading_run& run) {
    return "{\n  \"gradable\": false,\n  \"score\": 0,\n  \"message\": " + json_quote("Not graded: " + why) +
           ",\n  \"output\": " + json_quote(run.note) + ",\n  \"tests\": []\n}\n";
}
