/*
 * Writes case results as JSON, reads them back, and renders many of them as one table. Results
 * come in through parse_result_json or parse_plan_list, which share result_of; make_matrix sorts
 * them and derives the row and column names. The Markdown, JSON, JUnit and HTML writers then look
 * cells up in that matrix or walk its results. The Markdown and HTML pages end with the same list
 * of failures, and an exit status comes from the same results. Each writer returns a string and
 * leaves the writing of files to its caller.
 */
#include "result.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "cases.h"
#include "escape.h"
#include "json.h"
#include "junit.h"

namespace {

// The format must take exactly one double; text beyond 63 characters would be cut.
std::string num(double v, const char* format = "%.3f") {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

// These words must stay the ones outcome_name gives, since result_json writes them and result_of
// reads them back here. An unknown word clears ok, and the value returned with it means nothing.
outcome outcome_of(const std::string& word, bool* ok) {
    *ok = true;
    if (word == "passed") return outcome::passed;
    if (word == "failed") return outcome::failed;
    if (word == "could not run") return outcome::not_run;
    *ok = false;
    return outcome::not_run;
}

// The switch has no default, so a compiler can warn when an outcome is added without its text; the
// last return serves a value outside the enum.
const char* cell(outcome o) {
    switch (o) {
    case outcome::passed: return "PASS";
    case outcome::failed: return "FAIL";
    case outcome::not_run: return "NOT RUN";
    }
    return "?";
}

}  // namespace

// Drops the folders both paths share and climbs out of the rest of from_dir. From /out/page to
// /out/runs/a.txt the shared part is /out/, one folder is left to climb, and the result is
// ../runs/a.txt. If either path is empty or not absolute, path comes back unchanged.
std::string relative_to(const std::string& from_dir, const std::string& path) {
    if (path.empty() || path[0] != '/' || from_dir.empty() || from_dir[0] != '/') return path;
    std::string a = from_dir + "/", b = path;
    size_t common = 0;
    // The shared part ends at a slash, never inside a name: /out/run/ and /out/runs/x agree up to
    // "run", but only /out/ is counted. The slash added to from_dir lets its last folder match
    // too.
    for (size_t i = 0; i < a.size() && i < b.size() && a[i] == b[i]; i++)
        if (a[i] == '/') common = i + 1;
    std::string up;
    for (size_t i = common; i < a.size(); i++)
        if (a[i] == '/') up += "../";
    return up + b.substr(common);
}

namespace {

// A result's failures for a reader, repeats grouped (result.json keeps them all).
std::vector<std::string> failure_lines(const case_result& r) {
    // The reason stands in when no failure was recorded, because the callers read the first line
    // without checking that there is one.
    if (r.failures.empty()) return {r.reason};
    return grouped_failures(r.failures);
}

}  // namespace

std::string result_json(const case_result& r) {
    // partner and blame are left out when empty, which reads back the same, since text_of gives ""
    // for a missing member. The text ends with one newline, which plan_list_json and matrix_json
    // take off before they add a comma: keep it the last character.
    std::string s = "{\n  \"candidate\": " + json_quote(r.candidate) + ",\n  \"case\": " + json_quote(r.case_name) +
                    (r.partner.empty() ? "" : ",\n  \"partner\": " + json_quote(r.partner)) +
                    (r.blame.empty() ? "" : ",\n  \"blame\": " + json_quote(r.blame)) +
                    ",\n  \"side\": " + json_quote(r.side) + ",\n  \"outcome\": " + json_quote(outcome_name(r.result)) +
                    ",\n  \"reason\": " + json_quote(r.reason) + ",\n  \"seconds\": " + num(r.seconds) +
                    ",\n  \"timeout_us\": " + std::to_string(r.timeout_us) + ",\n  \"dir\": " + json_quote(r.dir) +
                    ",\n  \"failures\": [";
    // The comma goes before each item but the first, and an empty list closes on its own line as
    // [].
    for (size_t i = 0; i < r.failures.size(); i++)
        s += std::string(i ? "," : "") + "\n    {\"expected\": " + json_quote(r.failures[i].expected) +
             ", \"seen\": " + json_quote(r.failures[i].seen) + ", \"where\": " + json_quote(r.failures[i].where) + "}";
    return s + (r.failures.empty() ? "]\n}\n" : "\n  ]\n}\n");
}

namespace {

// A member's text or number; "" and 0 when it is missing or of another kind.
std::string text_of(const json_value& o, const char* key) {
    const json_value* v = o.find(key);
    return v != nullptr && v->kind == json_value::string_v ? v->text : "";
}
double number_of(const json_value& o, const char* key) {
    const json_value* v = o.find(key);
    return v != nullptr && v->kind == json_value::number_v ? v->number : 0;
}
bool is_text(const json_value& o, const char* key) {
    const json_value* v = o.find(key);
    return v != nullptr && v->kind == json_value::string_v;
}

}  // namespace

namespace {

// Only candidate, case and outcome are required, as texts; any other member may be missing and
// then reads as "", 0 or an empty list. The outcome is checked before the other fields are filled,
// so after a false return r must not be used.
bool result_of(const json_value& v, case_result* r, std::string* err) {
    if (v.kind != json_value::object_v || !is_text(v, "candidate") || !is_text(v, "case") || !is_text(v, "outcome")) {
        *err = "not a result: it needs \"candidate\", \"case\" and \"outcome\"";
        return false;
    }
    bool ok = false;
    r->result = outcome_of(text_of(v, "outcome"), &ok);
    if (!ok) {
        *err = "unknown outcome \"" + text_of(v, "outcome") + "\"";
        return false;
    }
    r->candidate = text_of(v, "candidate");
    r->case_name = text_of(v, "case");
    r->side = text_of(v, "side");
    r->partner = text_of(v, "partner");
    r->blame = text_of(v, "blame");
    r->reason = text_of(v, "reason");
    r->seconds = number_of(v, "seconds");
    r->timeout_us = static_cast<int>(number_of(v, "timeout_us"));
    r->dir = text_of(v, "dir");
    // Cleared first, so that a record used twice does not keep the failures of its earlier
    // reading.
    r->failures.clear();
    if (const json_value* fs = v.find("failures"))
        for (const json_value& f : fs->items)
            r->failures.push_back({text_of(f, "expected"), text_of(f, "seen"), text_of(f, "where")});
    return true;
}

}  // namespace

// result_of runs only on text that parsed, so err holds the message of the first step that failed.
bool parse_result_json(const std::string& text, case_result* r, std::string* err) {
    json_value v;
    return json_parse(text, &v, err) && result_of(v, r, err);
}

// Each planned job is a whole result object, in the form result_json gives it, so parse_plan_list
// can read it with the same result_of.
std::string plan_list_json(const std::vector<case_result>& planned) {
    std::string s = "{\"planned\": [\n";
    for (size_t i = 0; i < planned.size(); i++) {
        std::string r = result_json(planned[i]);
        r.pop_back();  // its newline
        s += (i ? ",\n" : "") + r;
    }
    return s + "\n]}\n";
}

// The list is cleared only once the text has proved to be a plan. A bad entry stops the reading,
// with the entries before it already in planned, so the list counts only when true is returned.
// Jobs are numbered from 1 in the message.
bool parse_plan_list(const std::string& text, std::vector<case_result>* planned, std::string* err) {
    json_value v;
    if (!json_parse(text, &v, err)) return false;
    const json_value* list = v.kind == json_value::object_v ? v.find("planned") : nullptr;
    if (list == nullptr || list->kind != json_value::array_v) {
        *err = "not a plan's list: it needs \"planned\", an array of results";
        return false;
    }
    planned->clear();
    for (size_t i = 0; i < list->items.size(); i++) {
        case_result r;
        if (!result_of(list->items[i], &r, err)) {
            *err = "planned job " + std::to_string(i + 1) + ": " + *err;
            return false;
        }
        planned->push_back(std::move(r));
    }
    return true;
}

// A linear search that gives the first match, or null when the candidate has no result for that
// case. The pointer leads into results and lasts only until that vector changes.
const case_result* matrix::find(const std::string& candidate, const std::string& case_name) const {
    for (const case_result& r : results)
        if (r.candidate == candidate && r.case_name == case_name) return &r;
    return nullptr;
}

// Takes the results by value, so that it can sort them in place and move them into the matrix
// without touching the caller's.
matrix make_matrix(std::vector<case_result> results) {
    std::map<std::string, size_t> order;
    for (size_t i = 0; i < all_cases().size(); i++) order[all_cases()[i].name] = i;
    // A name the case table does not know ranks after all the known ones: with 20 cases, ranked 0
    // to 19, it gets 20. Several such names tie, and the comparisons then fall back on the name,
    // which keeps the order fixed.
    auto rank = [&order](const std::string& name) {
        auto it = order.find(name);
        return it == order.end() ? order.size() : it->second;
    };
    std::sort(results.begin(), results.end(), [&rank](const case_result& a, const case_result& b) {
        if (a.candidate != b.candidate) return a.candidate < b.candidate;
        if (rank(a.case_name) != rank(b.case_name)) return rank(a.case_name) < rank(b.case_name);
        return a.case_name < b.case_name;
    });
    matrix m;
    for (const case_result& r : results) {
        // The results are sorted by candidate first, so the order of first appearance is already
        // the candidates' alphabetical order.
        if (std::find(m.candidates.begin(), m.candidates.end(), r.candidate) == m.candidates.end())
            m.candidates.push_back(r.candidate);
        if (std::find(m.cases.begin(), m.cases.end(), r.case_name) == m.cases.end()) m.cases.push_back(r.case_name);
    }
    // Order of appearance is not enough for the cases: one that the first candidate lacks is met
    // only with a later candidate, and would land at the end instead of in its place in the table.
    std::sort(m.cases.begin(), m.cases.end(),
              [&rank](const std::string& a, const std::string& b) { return rank(a) < rank(b) || (rank(a) == rank(b) && a < b); });
    // Moved last, since the loop above still reads the results.
    m.results = std::move(results);
    return m;
}

// A case that could not run counts against the status just as a failed one does, and so does an
// empty list: no result at all is not a success.
int results_status(const std::vector<case_result>& results) {
    for (const case_result& r : results)
        if (r.result != outcome::passed) return 1;
    return results.empty() ? 1 : 0;
}

int matrix_status(const matrix& m) { return results_status(m.results); }

namespace {

// With a partner, the client comes first and the server after the arrow; without one, only the
// candidate is named.
std::string label(const case_result& r) {
    return r.candidate + (r.partner.empty() ? "" : " → " + r.partner) + " / " + r.case_name;
}

}  // namespace

// The count is written even when everything passed; the heading waits for the first result that
// did not.
std::string failures_markdown(const std::vector<case_result>& results) {
    std::string s;
    int passed = 0;
    for (const case_result& r : results) passed += r.result == outcome::passed;
    s += "\n" + std::to_string(passed) + " of " + std::to_string(results.size()) + " passed.\n";
    bool heading = false;
    for (const case_result& r : results) {
        if (r.result == outcome::passed) continue;
        if (!heading) s += "\n## Failures\n";
        heading = true;
        const std::vector<std::string> lines = failure_lines(r);
        // The first line shares the bullet with the label and the others become nested bullets, so
        // a result with one failure takes a single line.
        s += "\n- **" + label(r) + "** (" + outcome_name(r.result) + "): " + lines[0] + "\n";
        for (size_t i = 1; i < lines.size(); i++) s += "  - " + lines[i] + "\n";
    }
    return s;
}

// The same walk as failures_markdown, without the count. With nothing to report it returns an
// empty string, and the list is closed only if it was opened.
std::string failures_html(const std::vector<case_result>& results) {
    std::string s;
    bool heading = false;
    for (const case_result& r : results) {
        if (r.result == outcome::passed) continue;
        if (!heading) s += "<h2>Failures</h2>\n<ul>\n";
        heading = true;
        const std::vector<std::string> lines = failure_lines(r);
        s += "<li><b>" + xml_escape(label(r)) + "</b> (" + outcome_name(r.result) + "): " + xml_escape(lines[0]);
        if (lines.size() > 1) {
            s += "<ul>";
            for (size_t i = 1; i < lines.size(); i++) s += "<li>" + xml_escape(lines[i]) + "</li>";
            s += "</ul>";
        }
        s += "</li>\n";
    }
    if (heading) s += "</ul>\n";
    return s;
}

// The header and the rule under it grow in the same loop, because a Markdown table needs as many
// columns in one as in the other: two candidates give three columns, the case names' included.
std::string matrix_markdown(const matrix& m) {
    std::string s = "| case |";
    std::string rule = "|---|";
    for (const std::string& c : m.candidates) {
        s += " " + c + " |";
        rule += "---|";
    }
    s += "\n" + rule + "\n";
    for (const std::string& k : m.cases) {
        s += "| " + k + " |";
        for (const std::string& c : m.candidates) {
            const case_result* r = m.find(c, k);
            // A pair without a result leaves its cell blank, which differs from NOT RUN, an
            // outcome that was recorded.
            s += std::string(" ") + (r ? cell(r->result) : "") + " |";
        }
        s += "\n";
    }
    return s + failures_markdown(m.results);
}

// Each result is embedded as result_json writes it, beside the sorted names and the value
// matrix_status returns, so that a reader need not work out the order or the status again.
std::string matrix_json(const matrix& m) {
    std::string s = "{\n\"candidates\": [";
    for (size_t i = 0; i < m.candidates.size(); i++) s += (i ? ", " : "") + json_quote(m.candidates[i]);
    s += "],\n\"cases\": [";
    for (size_t i = 0; i < m.cases.size(); i++) s += (i ? ", " : "") + json_quote(m.cases[i]);
    s += "],\n\"status\": " + std::to_string(matrix_status(m)) + ",\n\"results\": [\n";
    for (size_t i = 0; i < m.results.size(); i++) {
        std::string r = result_json(m.results[i]);
        r.pop_back();  // its newline
        s += (i ? ",\n" : "") + r;
    }
    return s + "\n]\n}\n";
}

// One suite per candidate. A failed case becomes a JUnit failure and one that could not run an
// error, so the two are counted apart; the reason is the message and the grouped failures are the
// body.
std::string matrix_junit(const matrix& m) {
    std::vector<junit_suite> suites;
    for (const std::string& c : m.candidates) {
        junit_suite suite{c, {}};
        for (const case_result& r : m.results) {
            if (r.candidate != c) continue;
            junit_case t;
            t.classname = "conform." + c;
            t.name = r.case_name;
            t.seconds = r.seconds;
            if (r.result != outcome::passed) {
                t.kind = r.result == outcome::failed ? junit_case::kind_t::failure : junit_case::kind_t::error;
                t.message = r.reason;
                for (const std::string& line : failure_lines(r)) t.body += line + "\n";
            }
            suite.cases.push_back(std::move(t));
        }
        suites.push_back(std::move(suite));
    }
    return junit_xml("ixolab conform", suites);
}

// page_dir is the folder the page will be written to: every link is made relative to it, so page
// and results can be moved together. Candidate names, case names and reasons are escaped, in
// attributes as well as in text.
std::string matrix_html(const matrix& m, const std::string& page_dir) {
    std::string s =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>IXO-TCP conformance</title>\n"
        "<style>body{font-family:sans-serif;margin:2em}table{border-collapse:collapse}"
        "td,th{border:1px solid #999;padding:.3em .6em;text-align:left}"
        ".passed{background:#cfc}.failed{background:#fcc}.not-run{background:#eee}"
        "td small{display:block}</style></head><body>\n<h1>IXO-TCP conformance</h1>\n<table>\n<tr><th>case</th>";
    for (const std::string& c : m.candidates) s += "<th>" + xml_escape(c) + "</th>";
    s += "</tr>\n";
    for (const std::string& k : m.cases) {
        // A result may name a case that the table does not hold; its row is still written, with an
        // empty tooltip.
        const conform_case* def = find_case(k);
        s += "<tr><th title=\"" + xml_escape(def ? def->shows : "") + "\">" + xml_escape(k) + "</th>";
        for (const std::string& c : m.candidates) {
            const case_result* r = m.find(c, k);
            if (r == nullptr) {
                s += "<td></td>";
                continue;
            }
            // These names must match the classes of the style sheet above, or the cell loses its
            // colour.
            std::string cls = r->result == outcome::passed ? "passed" : r->result == outcome::failed ? "failed" : "not-run";
            s += "<td class=\"" + cls + "\" title=\"" + xml_escape(r->reason) + "\">" + cell(r->result);
            if (!r->dir.empty()) {
                s += "<small><a href=\"" + xml_escape(relative_to(page_dir, r->dir + "/capture.pcap")) + "\">capture</a>";
                // Looked up while the page is being made: a viewer file written later gets no link
                // until the page is made again.
                if (access((r->dir + "/view.html").c_str(), R_OK) == 0)
                    s += " <a href=\"" + xml_escape(relative_to(page_dir, r->dir + "/view.html")) + "\">viewer</a>";
                s += " <a href=\"" + xml_escape(relative_to(page_dir, r->dir + "/output.txt")) + "\">output</a></small>";
            }
            s += "</td>";
        }
        s += "</tr>\n";
    }
    return s + "</table>\n" + failures_html(m.results) + "</body></html>\n";
}
