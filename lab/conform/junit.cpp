/*
 * Builds a JUnit XML document as one string, from the outside in: junit_xml writes the root
 * element, suite_xml a suite with the counts and time it sums from its cases, and case_xml one
 * case. Texts pass through xml_escape where they are added, while numbers are formatted here and
 * go in as they are.
 */
#include "junit.h"

#include <cstdio>

#include "view.h"  // xml_escape

namespace {

std::string seconds_text(double s) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", s);
    return buf;
}

std::string case_xml(const junit_case& c) {
    std::string s = "    <testcase classname=\"" + xml_escape(c.classname) + "\" name=\"" + xml_escape(c.name) +
                    "\" time=\"" + seconds_text(c.seconds) + "\"";
    // Without a failure, an error or output there are no children, so the element closes itself;
    // otherwise it stays open for those below.
    if (c.kind == junit_case::kind_t::passed && c.system_out.empty()) return s + "/>\n";
    s += ">\n";
    if (c.kind != junit_case::kind_t::passed) {
        const std::string tag = c.kind == junit_case::kind_t::failure ? "failure" : "error";
        s += "      <" + tag + " message=\"" + xml_escape(c.message) + "\">" + xml_escape(c.body) + "</" + tag + ">\n";
    }
    if (!c.system_out.empty()) s += "      <system-out>" + xml_escape(c.system_out) + "</system-out>\n";
    return s + "    </testcase>\n";
}

std::string suite_xml(const junit_suite& suite) {
    int failures = 0, errors = 0;
    double time = 0;
    for (const junit_case& c : suite.cases) {
        // A comparison adds 0 or 1, so a passed case counts only in the suite's size and time.
        failures += c.kind == junit_case::kind_t::failure;
        errors += c.kind == junit_case::kind_t::error;
        time += c.seconds;
    }
    std::string s = "  <testsuite name=\"" + xml_escape(suite.name) + "\" tests=\"" + std::to_string(suite.cases.size()) +
                    "\" failures=\"" + std::to_string(failures) + "\" errors=\"" + std::to_string(errors) +
                    "\" time=\"" + seconds_text(time) + "\">\n";
    for (const junit_case& c : suite.cases) s += case_xml(c);
    return s + "  </testsuite>\n";
}

}  // namespace

std::string junit_xml(const std::string& name, const std::vector<junit_suite>& suites) {
    // An empty name leaves the attribute out altogether.
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites" +
                    (name.empty() ? std::string() : " name=\"" + xml_escape(name) + "\"") + ">\n";
    for (const junit_suite& suite : suites) s += suite_xml(suite);
    return s + "</testsuites>\n";
}
