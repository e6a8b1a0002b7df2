#include "trace_ranges.h"

#include <algorithm>

std::vector<trace_range> trace_ranges(const std::vector<trace_mark>& marks, int64_t start, int64_t end) {
    std::vector<trace_range> out(marks.size());
    if (start < 0) return out;
    std::vector<size_t> placed;  // the marks with an offset, in order
    std::vector<long> where(marks.size(), -1);
    for (size_t k = 0; k < marks.size(); k++)
        if (marks[k].at >= 0) {
            where[k] = static_cast<long>(placed.size());
            placed.push_back(k);
        }
    // A reply a wait cycle took is read once that cycle has ended.
    std::vector<size_t> read_by(placed.size());
    for (size_t p = 0; p < placed.size(); p++) read_by[p] = p;
    for (size_t p = 0; p < placed.size(); p++) {
        int took = marks[placed[p]].took;
        if (took < 0 || static_cast<size_t>(took) >= marks.size()) continue;
        long q = where[static_cast<size_t>(took)];
        if (q >= 0 && static_cast<size_t>(q) < p) read_by[static_cast<size_t>(q)] = std::max(read_by[static_cast<size_t>(q)], p);
    }
    auto at = [&](size_t p) { return marks[placed[p]].at; };
    auto after = [&](size_t p) { return p + 1 < placed.size() ? at(p + 1) : std::max(end, at(p)); };
    for (size_t p = 0; p < placed.size(); p++) {
        const trace_mark& m = marks[placed[p]];
        trace_range& r = out[placed[p]];
        r.from = (m.reach & REACH_BEFORE) ? (p > 0 ? at(p - 1) : std::min(start, m.at)) : m.at;
        r.to = m.at;
        if (m.reach & REACH_AFTER)
            r.to = after(read_by[p]);
        else if (p + 1 < placed.size() && !(marks[placed[p + 1]].reach & REACH_BEFORE))
            r.to = at(p + 1);  // the next one only looks ahead: what lies between is this one's
        r.to = std::max(r.to, r.from);
    }
    return out;
}
