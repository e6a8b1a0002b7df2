// The judge's wording: bytes shown safely, statuses, failures one a line.
#include <sys/wait.h>

#include <cstdio>
#include <cstring>

#include "judging.h"
#include "printable.h"

// Formats numbers, bytes, statuses and failures as the text a report prints. grouped_failures
// builds on the rest: it merges failures with the same expectation, words the first with
// failure_text and finds frame numbers with failure_frame.
std::string fmt(const char* format, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

std::string shown(const std::string& s) {
    return "`" + printable(s, 60, "`") + "` (" + std::to_string(s.size()) + " bytes)";
}

// Without a NUL, find gives npos and the whole string is kept; a leading NUL gives an empty one.
std::string until_nul(const std::string& s) { return s.substr(0, s.find('\0')); }

std::string describe_status(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("killed by signal ") + strsignal(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

const char* outcome_name(outcome o) {
    switch (o) {
    case outcome::passed: return "passed";
    case outcome::failed: return "failed";
    case outcome::not_run: return "could not run";
    }
    return "?";
}

std::string failure_text(const failure& f) {
    return "expected " + f.expected + "; seen " + f.seen + " (" + f.where + ")";
}

int failure_frame(const failure& f) {
    int n = 0;
    // Only a where text that begins like judging::where's yields a number. Frames count from 1, so
    // 0 is free to mean that no frame is named.
    return std::sscanf(f.where.c_str(), "frame %d", &n) == 1 ? n : 0;
}

std::vector<std::string> grouped_failures(const std::vector<failure>& fs) {
    struct group {
        size_t first;
        int count = 0;
        int first_frame = 0, last_frame = 0;
    };
    std::vector<group> groups;
    for (size_t i = 0; i < fs.size(); i++) {
        group* g = nullptr;
        // Groups match on the exact expected text, so wording that contains a varying number keeps
        // failures apart.
        for (group& h : groups)
            if (fs[h.first].expected == fs[i].expected) g = &h;
        if (g == nullptr) {
            groups.push_back({i});
            // push_back may move the groups, so g is found afresh for each failure and not kept.
            g = &groups.back();
        }
        g->count++;
        if (int n = failure_frame(fs[i]); n > 0) {
            if (g->first_frame == 0) g->first_frame = n;
            g->last_frame = n;
        }
    }
    std::vector<std::string> lines;
    for (const group& g : groups) {
        std::string line = failure_text(fs[g.first]);
        if (g.count > 1) {
            line += " and " + std::to_string(g.count - 1) + " more like it, " + std::to_string(g.count) + " in all";
            // Failures at frames 3, 7 and 9 end in "and 2 more like it, 3 in all, frames 3 to 9";
            // the range is left out when they name no frame or just one.
            if (g.first_frame > 0 && g.last_frame != g.first_frame)
                line += ", frames " + std::to_string(g.first_frame) + " to " + std::to_string(g.last_frame);
        }
        lines.push_back(line);
    }
    return lines;
}
