// The state diagram of docs/ against the states the code has.
//
// Rule: every name that Graphviz takes for a node in docs/protocol-states.dot
// (declared with [..], named at either end of an edge, or standing alone as a
// statement) is a state of the enum protocol_state in include/ixotcp.h, written
// as it is there, with an optional side in front: client_ or server_. The states
// so named must be exactly the enum's states.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string root = IXOTCP_SOURCE_DIR;
const std::string dot_file = root + "/docs/protocol-states.dot";
const std::string svg_file = root + "/docs/protocol-states.svg";

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string strip_line_comments(const std::string& text) {
    return std::regex_replace(text, std::regex("//[^\n]*"), "");
}

std::set<std::string> enum_states(const std::string& header) {
    std::smatch m;
    std::string text = strip_line_comments(header);
    if (!std::regex_search(text, m, std::regex(R"(enum\s+protocol_state\b[^{]*\{([^}]*)\})"))) return {};
    std::set<std::string> out;
    std::string body = m[1];
    std::regex entry(R"(([A-Za-z_]\w*)\s*(=[^,]*)?(,|$))");
    for (std::sregex_iterator it(body.begin(), body.end(), entry), end; it != end; ++it) out.insert((*it)[1]);
    return out;
}

// The node names of a DOT text: IDs that are no keyword, no graph name, no
// attribute name or value and no port; attribute lists and strings are skipped.
std::set<std::string> dot_nodes(const std::string& dot) {
    struct token {
        std::string text;
        bool id;
    };
    std::vector<token> toks;
    for (size_t i = 0; i < dot.size();) {
        char c = dot[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            i++;
        } else if (dot.compare(i, 2, "//") == 0 || c == '#') {
            i = dot.find('\n', i);
            if (i == std::string::npos) break;
        } else if (dot.compare(i, 2, "/*") == 0) {
            i = dot.find("*/", i);
            if (i == std::string::npos) break;
            i += 2;
        } else if (c == '"') {
            size_t j = i + 1;
            while (j < dot.size() && dot[j] != '"') j += dot[j] == '\\' ? 2 : 1;
            toks.push_back({"\"\"", false});
            i = j + 1;
        } else if (c == '[') {
            int depth = 0;  // an attribute list, strings in it included
            bool in_string = false;
            size_t j = i;
            for (; j < dot.size(); j++) {
                if (in_string) {
                    if (dot[j] == '\\') j++;
                    else if (dot[j] == '"') in_string = false;
                } else if (dot[j] == '"') {
                    in_string = true;
                } else if (dot[j] == '[') {
                    depth++;
                } else if (dot[j] == ']' && --depth == 0) {
                    break;
                }
            }
            toks.push_back({"[]", false});
            i = j + 1;
        } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.') {
            size_t j = i;
            while (j < dot.size() && (std::isalnum(static_cast<unsigned char>(dot[j])) || dot[j] == '_' || dot[j] == '.'))
                j++;
            toks.push_back({dot.substr(i, j - i), true});
            i = j;
        } else if (dot.compare(i, 2, "->") == 0 || dot.compare(i, 2, "--") == 0) {
            toks.push_back({dot.substr(i, 2), false});
            i += 2;
        } else {
            toks.push_back({std::string(1, c), false});
            i++;
        }
    }
    const std::set<std::string> keywords{"graph", "node", "edge", "digraph", "subgraph", "strict"};
    std::set<std::string> nodes;
    for (size_t k = 0; k < toks.size(); k++) {
        const token& t = toks[k];
        if (!t.id) continue;
        std::string lower = t.text;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
        if (keywords.count(lower)) continue;
        const std::string& before = k > 0 ? toks[k - 1].text : "";
        const std::string& after = k + 1 < toks.size() ? toks[k + 1].text : "";
        if (before == "subgraph" || before == "digraph" || before == "graph") continue;  // a graph's name
        if (before == "=" || after == "=" || before == ":") continue;  // attribute or port
        nodes.insert(t.text);
    }
    return nodes;
}

// What is wrong between the diagram and the enum; empty when they agree.
std::vector<std::string> diagram_problems(const std::string& dot, const std::set<std::string>& states) {
    std::vector<std::string> problems;
    std::set<std::string> drawn;
    for (const std::string& n : dot_nodes(dot)) {
        std::string state = n;
        for (const char* side : {"client_", "server_"})
            if (state.rfind(side, 0) == 0) state = state.substr(std::string(side).size());
        if (states.count(state))
            drawn.insert(state);
        else
            problems.push_back("node " + n + " is no state");
    }
    for (const std::string& s : states)
        if (!drawn.count(s)) problems.push_back("state " + s + " is not in the diagram");
    return problems;
}

std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (const std::string& s : v) out += s + "\n";
    return out;
}

TEST(diagram, names_exactly_the_states_of_the_code) {
    std::set<std::string> states = enum_states(read_file(root + "/include/ixotcp.h"));
    // The enum itself: a parse that found nothing would make the check empty.
    EXPECT_EQ(states, (std::set<std::string>{"IDLE", "CLOSED", "SYN_SENT", "SYN_RECEIVED", "ESTABLISHED", "CLOSING",
                                             "ACCEPTING", "WAITING"}));
    std::string dot = read_file(dot_file);
    ASSERT_FALSE(dot.empty()) << dot_file;
    EXPECT_EQ(joined(diagram_problems(dot, states)), "");
}

TEST(diagram, the_rule_catches_drift) {
    const std::set<std::string> states{"IDLE", "ESTABLISHED", "CLOSED"};
    struct drift_case {
        const char* dot;
        std::string problems;
    };
    const drift_case cases[] = {
        {R"(digraph g { client_IDLE [label="IDLE"]; server_ESTABLISHED; CLOSED -> IDLE [label="a -> b"]; })", ""},
        // a state of the code that the diagram lacks
        {R"(digraph g { client_IDLE -> client_ESTABLISHED; })", "state CLOSED is not in the diagram\n"},
        // a node that is no state: a typo at the end of an edge makes a node of its own
        {R"(digraph g { IDLE; CLOSED; ESTABLISHED -> CLOSD; })", "node CLOSD is no state\n"},
        {R"(digraph g { IDLE; CLOSED; peer_ESTABLISHED [shape=box]; })",
         "node peer_ESTABLISHED is no state\nstate ESTABLISHED is not in the diagram\n"},
        // names that are no nodes: graph names, attributes, ports, comments
        {"digraph g { subgraph cluster_x { label=IDLE; rankdir=LR }\n // FOO -> BAR\n"
         " IDLE:e -> CLOSED:w; ESTABLISHED; }",
         ""},
    };
    for (const drift_case& c : cases) EXPECT_EQ(joined(diagram_problems(c.dot, states)), c.problems) << c.dot;
}

std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

std::string graphviz_version(const std::string& text) {
    std::smatch m;
    return std::regex_search(text, m, std::regex(R"(graphviz version ([0-9.]+))")) ? m[1].str() : "";
}

TEST(diagram, committed_svg_is_drawn_from_the_dot) {
    if (std::system("command -v dot >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "dot is not installed (Debian package graphviz; scripts/deps.sh installs it): "
                        "the SVG is not compared with the .dot";
    std::string committed = read_file(svg_file);
    ASSERT_FALSE(committed.empty()) << svg_file;
    std::string drawn = run("dot -Tsvg '" + dot_file + "'");
    ASSERT_FALSE(drawn.empty()) << "dot -Tsvg produced nothing";
    if (drawn == committed) return;
    std::string mine = graphviz_version(run("dot -V 2>&1"));
    std::string theirs = graphviz_version(committed);
    if (mine != theirs)
        GTEST_SKIP() << "the SVG was drawn by graphviz " << theirs << ", this machine has " << mine
                     << ": their layouts differ, so the two are not compared";
    FAIL() << svg_file << " is not what " << dot_file << " draws: run scripts/diagram.sh and commit the SVG";
}

}  // namespace
