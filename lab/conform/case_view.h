// A case's viewer page (lab/view): the reference side's own event log beside the
// candidate's side as the capture saw it, which writes no log of its own.
#ifndef IXOTCP_LAB_CONFORM_CASE_VIEW_H
#define IXOTCP_LAB_CONFORM_CASE_VIEW_H

#include <string>

#include "cases.h"
#include "result.h"

// The case's two clocks read together, written by its runner: the capture stamps
// with CLOCK_REALTIME, the event logs with CLOCK_MONOTONIC.
bool write_case_clocks(const std::string& dir);

// The case's page, r.dir/view.html, from what the case left there (its capture,
// the reference side's log, the traces and clocks, whichever it has), titled
// with the candidate, the case and the verdict, its reasons above the ladder,
// opening on the failing frame; false, with the reason, when it cannot be written.
bool write_case_view(const case_result& r, tested_side side, std::string* err);

#endif
