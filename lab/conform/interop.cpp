#include "interop.h"

#include <algorithm>
#include <set>

#include "cases.h"
#include "escape.h"
#include "printed.h"

const char* const interop_ours = "ixotcp";

const std::vector<std::string>& interop_cases() {
    static const std::vector<std::string> names = {"lines", "long-line", "empty-lines", "no-newline"};
    return names;
}

const conform_case* interop_client_case(const std::string& name) { return find_case("client-" + name); }
const conform_case* interop_server_case(const std::string& name) { return find_case("server-" + name); }

std::vector<std::string> printed_messages(const std::string& output) {
    const std::string tag = "Message Recu : ";
    std::vector<std::string> out;
    for (const std::string& l : grell_lines(output))
        if (l.compare(0, tag.size(), tag) == 0) out.push_back(l.substr(tag.size()));
    return out;
}

void as_interop_cell(case_result* r, const std::string& client, const std::string& server) {
    if (!r->partner.empty()) return;
    r->candidate = client;
    r->partner = server;
    if (r->case_name.rfind("server-", 0) == 0) r->case_name = r->case_name.substr(7);
    r->side = "both";
}

case_result judge_interop(const std::string& name, const std::string& client, const std::string& server,
                          const case_evidence& client_side, const case_evidence& server_side, int timeout_us) {
    case_result r;
    r.candidate = client;
    r.partner = server;
    r.case_name = name;
    r.side = "both";
    r.timeout_us = timeout_us;
    const conform_case* cc = interop_client_case(name);
    const conform_case* sc = interop_server_case(name);
    if (cc == nullptr || sc == nullptr) {
        r.reason = "no interop case " + name;
        return r;
    }
    // What a reference side's report would say comes from the server's own output here.
    case_evidence ce = client_side;
    ce.reference_finished = true;
    ce.delivered = printed_messages(server_side.output);
    case_evidence se = server_side;
    se.reference_finished = true;  // the client's end is judged on the client's side
    const verdict vc = judge(*cc, ce, timeout_us);
    const verdict vs = judge(*sc, se, timeout_us);
    // A side whose datagrams kept every rule is not blamed for what it printed or
    // how it ended when the other's broke one: those follow from the other's fault.
    auto on_wire = [](const verdict& v) {
        return std::any_of(v.failures.begin(), v.failures.end(),
                           [](const failure& f) { return f.where.compare(0, 6, "frame ") == 0; });
    };
    const bool wire_c = on_wire(vc), wire_s = on_wire(vs);
    bool client_broke = false, server_broke = false;
    for (auto [v, who, broke, wire, other_wire] :
         {std::tuple{&vc, "client", &client_broke, wire_c, wire_s}, std::tuple{&vs, "server", &server_broke, wire_s, wire_c}})
        for (failure f : v->failures) {
            if (!wire && other_wire) continue;
            if (f.where == "the reference server's report") f.where = "the server's printed messages";
            f.where = std::string("the ") + who + "'s rules, " + f.where;
            r.failures.push_back(f);
            *broke = true;
        }
    r.blame = client_broke && server_broke ? "both" : client_broke ? "client" : server_broke ? "server" : "";
    r.result = r.failures.empty() ? outcome::passed : outcome::failed;
    r.reason = r.failures.empty() ? "" : r.blame + " broke a rule: " + failure_text(r.failures.front());
    return r;
}

const case_result* interop_matrix::find(const std::string& client, const std::string& server,
                                        const std::string& c) const {
    for (const case_result& r : results)
        if (r.candidate == client && r.partner == server && r.case_name == c) return &r;
    return nullptr;
}

namespace {

// This project's pair last, the candidates by name before it.
bool before(const std::string& a, const std::string& b) {
    if ((a == interop_ours) != (b == interop_ours)) return b == interop_ours;
    return a < b;
}

size_t rank(const std::string& c) {
    const auto& n = interop_cases();
    return static_cast<size_t>(std::find(n.begin(), n.end(), c) - n.begin());
}

struct cell_text {
    std::string word;  // PASS, FAIL or NOT RUN
    std::string detail;
    std::string cls;
};

cell_text cell_of(const interop_matrix& m, const std::string& c, const std::string& s) {
    // The failed cases by the side that broke a rule: "client: lines, no-newline", or "client: every case".
    std::vector<std::pair<std::string, std::vector<std::string>>> broke;
    std::vector<std::string> not_run;
    int seen = 0;
    for (const std::string& k : m.cases) {
        const case_result* r = m.find(c, s, k);
        if (r == nullptr) continue;
        seen++;
        if (r->result == outcome::failed) {
            auto at = std::find_if(broke.begin(), broke.end(), [&](const auto& b) { return b.first == r->blame; });
            if (at == broke.end()) broke.push_back({r->blame, {k}});
            else at->second.push_back(k);
        } else if (r->result == outcome::not_run) {
            not_run.push_back(k);
        }
    }
    if (seen == 0) return {"", "", ""};
    if (!broke.empty()) {
        std::string d;
        for (const auto& [side, cases] : broke) {
            d += (d.empty() ? "" : "; ") + side + ": ";
            if (static_cast<int>(cases.size()) == seen) {
                d += "every case";
                continue;
            }
            for (size_t i = 0; i < cases.size(); i++) d += (i ? ", " : "") + cases[i];
        }
        return {"FAIL", d, "failed"};
    }
    if (!not_run.empty()) {
        std::string d;
        for (const std::string& b : not_run) d += (d.empty() ? "" : ", ") + b;
        return {"NOT RUN", d, "not-run"};
    }
    return {"PASS", "", "passed"};
}

// Markdown shows text as it is only between code marks without backticks or bars.
std::string md(const std::string& s) {
    std::string out;
    for (char ch : s) out += ch == '|' ? std::string("\\|") : ch == '`' ? std::string("'") : std::string(1, ch);
    return out;
}

}  // namespace

interop_matrix make_interop_matrix(std::vector<case_result> results) {
    std::sort(results.begin(), results.end(), [](const case_result& a, const case_result& b) {
        if (a.candidate != b.candidate) return before(a.candidate, b.candidate);
        if (a.partner != b.partner) return before(a.partner, b.partner);
        return rank(a.case_name) < rank(b.case_name);
    });
    interop_matrix m;
    std::set<std::string> clients, servers, cases;
    for (const case_result& r : results) {
        clients.insert(r.candidate);
        servers.insert(r.partner);
        cases.insert(r.case_name);
    }
    m.clients.assign(clients.begin(), clients.end());
    m.servers.assign(servers.begin(), servers.end());
    m.cases.assign(cases.begin(), cases.end());
    std::sort(m.clients.begin(), m.clients.end(), before);
    std::sort(m.servers.begin(), m.servers.end(), before);
    std::sort(m.cases.begin(), m.cases.end(), [](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
    m.results = std::move(results);
    return m;
}

int interop_status(const interop_matrix& m) { return results_status(m.results); }

std::string interop_markdown(const interop_matrix& m) {
    std::string s = "| client \\ server |", rule = "|---|";
    for (const std::string& sv : m.servers) {
        s += " " + md(sv) + " |";
        rule += "---|";
    }
    s += "\n" + rule + "\n";
    for (const std::string& c : m.clients) {
        s += "| " + md(c) + " |";
        for (const std::string& sv : m.servers) {
            cell_text t = cell_of(m, c, sv);
            s += " " + t.word + (t.detail.empty() ? "" : " (" + md(t.detail) + ")") + " |";
        }
        s += "\n";
    }
    return s + failures_markdown(m.results);
}

std::string interop_json(const interop_matrix& m) {
    auto list = [](const std::vector<std::string>& v) {
        std::string s = "[";
        for (size_t i = 0; i < v.size(); i++) s += (i ? ", " : "") + json_quote(v[i]);
        return s + "]";
    };
    std::string s = "{\n\"clients\": " + list(m.clients) + ",\n\"servers\": " + list(m.servers) +
                    ",\n\"cases\": " + list(m.cases) + ",\n\"status\": " + std::to_string(interop_status(m)) +
                    ",\n\"results\": [\n";
    for (size_t i = 0; i < m.results.size(); i++) {
        std::string r = result_json(m.results[i]);
        r.pop_back();
        s += (i ? ",\n" : "") + r;
    }
    return s + "\n]\n}\n";
}

std::string interop_html(const interop_matrix& m, const std::string& page_dir) {
    std::string s =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>IXO-TCP interoperability</title>\n"
        "<style>body{font-family:sans-serif;margin:2em}table{border-collapse:collapse}"
        "td,th{border:1px solid #999;padding:.3em .6em;text-align:left;vertical-align:top}"
        ".passed{background:#cfc}.failed{background:#fcc}.not-run{background:#eee}"
        "td small{display:block}</style></head><body>\n<h1>IXO-TCP interoperability</h1>\n"
        "<p>Clients as rows, servers as columns; each cell holds the cases ";
    for (size_t i = 0; i < m.cases.size(); i++) s += (i ? ", " : "") + xml_escape(m.cases[i]);
    s += ", each judged by the rules of both sides on its capture.</p>\n<table>\n<tr><th>client \\ server</th>";
    for (const std::string& sv : m.servers) s += "<th>" + xml_escape(sv) + "</th>";
    s += "</tr>\n";
    for (const std::string& c : m.clients) {
        s += "<tr><th>" + xml_escape(c) + "</th>";
        for (const std::string& sv : m.servers) {
            cell_text t = cell_of(m, c, sv);
            s += "<td class=\"" + t.cls + "\">" + t.word;
            for (const std::string& k : m.cases) {
                const case_result* r = m.find(c, sv, k);
                if (r == nullptr || r->dir.empty()) continue;
                const std::string mark = r->result == outcome::passed ? "" : r->result == outcome::failed ? " (" + r->blame + ")" : " (not run)";
                s += "<small><a href=\"" + xml_escape(relative_to(page_dir, r->dir)) + "/\" title=\"" +
                     xml_escape(r->reason) + "\">" + xml_escape(k + mark) + "</a></small>";
            }
            s += "</td>";
        }
        s += "</tr>\n";
    }
    s += "</table>\n" + failures_html(m.results);
    return s + "</body></html>\n";
}
