// What a course makes of the matrix: the teacher's grading file (the points of
// each case and whether the student sees it), the student's text of a result,
// and the results files of the graders courses use, Gradescope's and
// PrairieLearn's, for one submission.
//
// The grading file is JSON:
//   {"cases": {"client-lines": {"points": 2},
//              "client-nine-of-ten": {"points": 3, "visibility": "hidden"}}}
// It names the cases to grade; points default to 1, visibility to "visible"
// ("hidden", "after_due_date" and "after_published" are the others).
#ifndef IXOTCP_LAB_CONFORM_GRADING_H
#define IXOTCP_LAB_CONFORM_GRADING_H

#include <string>
#include <vector>

#include "result.h"

struct graded_case {
    std::string name;
    double points = 1;
    std::string visibility = "visible";
};

struct grading {
    std::vector<graded_case> cases;  // in the file's order; empty: no file
};

// The file's grading; false, with "FILE:LINE: what" in *err, when it cannot be
// read or parsed, names an unknown case or key, or gives negative points or an
// unknown visibility.
bool read_grading(const std::string& path, grading* g, std::string* err);
bool parse_grading(const std::string& path, const std::string& text, grading* g, std::string* err);

// A case's points and visibility: the file's, else one point, visible.
graded_case grading_of(const grading& g, const std::string& case_name);

// What the student reads of a result: passed or not, the case's scenario in
// words, and for a failure what was expected, what was seen and where. A hidden
// case says where it failed and keeps what was expected and seen (which may
// hold its input) for the teacher.
std::string student_text(const case_result& r, const std::string& visibility);

// How the submission was graded, for the files' top-level output (the
// sandbox's line, the timeout).
struct grading_run {
    std::string note;
    double seconds = 0;
};

// Gradescope's results.json and PrairieLearn's external grader results.json, for
// the results of one submission.
std::string gradescope_json(const std::vector<case_result>& results, const grading& g, const grading_run& run);
std::string prairielearn_json(const std::vector<case_result>& results, const grading& g, const grading_run& run);
// The same for a submission that cannot be graded (it lacks a program): a zero
// with the reason for Gradescope, which has no other word for it; "gradable":
// false for PrairieLearn.
std::string gradescope_ungradable_json(const std::string& why, const grading_run& run);
std::string prairielearn_ungradable_json(const std::string& why, const grading_run& run);

#endif
