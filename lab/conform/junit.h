// JUnit XML, the one writer of it: the conformance matrix (a suite per
// candidate) and ixolab scenario (one suite) fill these records.
#ifndef IXOTCP_LAB_CONFORM_JUNIT_H
#define IXOTCP_LAB_CONFORM_JUNIT_H

#include <string>
#include <vector>

struct junit_case {
    enum class kind_t { passed, failure, error };
    std::string classname, name;
    double seconds = 0;
    kind_t kind = kind_t::passed;
    std::string message, body;  // the failure's or error's attribute and text
    std::string system_out;     // written when not empty
};

struct junit_suite {
    std::string name;
    std::vector<junit_case> cases;
};

// The document; its counts and times are summed from the cases. name: the
// <testsuites> element's, left out when empty.
std::string junit_xml(const std::string& name, const std::vector<junit_suite>& suites);

#endif
