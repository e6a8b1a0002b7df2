// Candidates graded against each other: every candidate client against every
// candidate server (this project's pair as one more of each), on the plain
// cases, which need no reference side to play directives. Each cell is judged
// by the rules of both sides on its one capture: the client's by the client's
// rules, with the server's printed messages for what was delivered; the
// server's by the server's rules.
#ifndef IXOTCP_LAB_CONFORM_INTEROP_H
#define IXOTCP_LAB_CONFORM_INTEROP_H

#include <string>
#include <vector>

#include "result.h"
#include "verdict.h"

// "lines", "long-line", "empty-lines", "no-newline": the case pairs client-X and server-X.
const std::vector<std::string>& interop_cases();
// The client case of a pair; the server case is "server-" + name.
const conform_case* interop_client_case(const std::string& name);
const conform_case* interop_server_case(const std::string& name);

// The name of this project's pair in the matrix.
extern const char* const interop_ours;

// The messages a server printed ("[GRELL] Message Recu : " lines), as delivered.
std::vector<std::string> printed_messages(const std::string& output);

// A result of the cell's server case as the cell's: its client, its server, the plain case.
void as_interop_cell(case_result* r, const std::string& client, const std::string& server);

// One cell's result: candidate the client, partner the server, blame the side
// (or sides) that broke a rule; each failure's place says whose rules it breaks.
case_result judge_interop(const std::string& name, const std::string& client, const std::string& server,
                          const case_evidence& client_side, const case_evidence& server_side, int timeout_us);

struct interop_matrix {
    std::vector<std::string> clients, servers, cases;
    std::vector<case_result> results;
    const case_result* find(const std::string& client, const std::string& server, const std::string& c) const;
};
interop_matrix make_interop_matrix(std::vector<case_result> results);

// Clients as rows, servers as columns; a cell says PASS or which side broke a
// rule in which case, and links the case's folders.
std::string interop_markdown(const interop_matrix& m);
std::string interop_json(const interop_matrix& m);
std::string interop_html(const interop_matrix& m, const std::string& page_dir);
int interop_status(const interop_matrix& m);

#endif
