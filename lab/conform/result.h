// The result of one case for one candidate, as its JSON file holds it, and the
// matrix of many: text, Markdown, JSON, JUnit XML and an HTML page.
#ifndef IXOTCP_LAB_CONFORM_RESULT_H
#define IXOTCP_LAB_CONFORM_RESULT_H

#include <string>
#include <vector>

#include "verdict.h"

struct case_result {
    std::string candidate;
    std::string case_name;
    std::string side;
    outcome result = outcome::not_run;
    std::string reason;
    std::vector<failure> failures;
    double seconds = 0;
    int timeout_us = 0;
    std::string dir;  // the case's files: capture.pcap, output.txt, ...
    std::string partner;  // candidates against each other: the server (candidate is the client)
    std::string blame;    // ... the side that broke a rule: "client", "server" or "both"
};

// A path from a page's folder to a file (both absolute).
std::string relative_to(const std::string& from_dir, const std::string& path);

std::string result_json(const case_result& r);
bool parse_result_json(const std::string& text, case_result* r, std::string* err);

// The jobs of a plan, written beside their results so that --collect knows
// which ones never wrote theirs: each as its result stands before it runs
// (could not run, with the reason to give if it stays so).
std::string plan_list_json(const std::vector<case_result>& planned);
bool parse_plan_list(const std::string& text, std::vector<case_result>* planned, std::string* err);

struct matrix {
    std::vector<std::string> candidates;  // in order of first appearance
    std::vector<std::string> cases;       // in the order of the case table
    std::vector<case_result> results;
    const case_result* find(const std::string& candidate, const std::string& case_name) const;
};

// Sorted into the table's order: candidates by name, cases as the case table lists them.
matrix make_matrix(std::vector<case_result> results);

std::string matrix_markdown(const matrix& m);
std::string matrix_json(const matrix& m);
std::string matrix_junit(const matrix& m);
// Links are relative to the page's folder; viewer: make a link to DIR/view.html
// beside each capture when that file exists.
std::string matrix_html(const matrix& m, const std::string& page_dir);

// 0 when every result passed, else 1.
int matrix_status(const matrix& m);
int results_status(const std::vector<case_result>& results);

// The count of results passed, then each one that did not pass with its
// failures: as Markdown, and as a page's list.
std::string failures_markdown(const std::vector<case_result>& results);
std::string failures_html(const std::vector<case_result>& results);

#endif
