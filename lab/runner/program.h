// Other programs the lab runs (tshark, dumpcap, gnuplot): found on PATH and
// started with an argv, never through a shell.
#ifndef IXOTCP_LAB_RUNNER_PROGRAM_H
#define IXOTCP_LAB_RUNNER_PROGRAM_H

#include <string>
#include <vector>

// The full path of name on PATH, or "" when it is not there.
std::string find_program(const std::string& name);

// Runs argv[0] from PATH with no shell; its standard output in *out (may be null),
// its standard error in *err_text (may be null). The exit status, or -1 when it
// could not be started or was killed.
int run_program(const std::vector<std::string>& argv, std::string* out, std::string* err_text);

#endif
