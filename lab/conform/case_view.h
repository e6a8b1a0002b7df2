// A case's viewer page (lab/view): the reference side's own event log beside the
// candidate's side as the capture saw it, which writes no log of its own.
#ifndef IXOTCP_LAB_CONFORM_CASE_VIEW_H
#define IXOTCP_LAB_CONFORM_CASE_VIEW_H

#include <string>

#include "cases.h"

// The case's two clocks read together, written by its runner: the capture stamps
// with CLOCK_REALTIME, the event logs with CLOCK_MONOTONIC.
bool write_case_clocks(const std::string& dir);

// DIR/view.html from DIR's capture, reference log, traces and clocks; false,
// with the reason, when one of them is missing or the page cannot be made.
bool write_case_view(const std::string& dir, tested_side side, int timeout_us, std::string* err);

#endif
