// The rules on what a case left beside the capture: how the candidate ended,
// what it printed, what the reference side delivered.
#include <sys/wait.h>

#include <algorithm>

#include "judging.h"

// Checks the run's end, its output and the reference side, one rule per function. An empty result
// means the rule holds or does not apply; a broken rule yields what was expected, what was seen
// and where. Only required_trace can return several findings, the others stop at their first.
// printed_messages and delivered_messages both rebuild the expected texts from the case's input
// through client_pieces and until_nul.
findings output_size(const judging& j) {
    if (!j.e.output_over_limit) return {};
    return {{"a trace of reasonable size", "more output than the runner keeps; the case was stopped",
             "the standard output"}};
}

namespace {

// With 3 cycles the limit is 50 + 30 = 80; is_flood compares strictly, so 80 datagrams pass and 81
// do not. The cast needs a cycle count that is not negative.
size_t most_datagrams(const judging& j) { return 50 + 10 * static_cast<size_t>(j.c.cycles); }

// Counts what the tested side sent: a client's datagrams go to server_udp, a server's come from
// it. Datagrams that did not decode as a PDU count too.
size_t datagrams_sent(const judging& j) {
    const bool client = j.c.side == tested_side::client;
    size_t sent = 0;
    for (const decoded_frame& d : j.frames)
        sent += d.f->udp && (client ? d.f->dst_port == server_udp : d.f->src_port == server_udp);
    return sent;
}

}  // namespace

bool is_flood(const judging& j) { return datagrams_sent(j) > most_datagrams(j); }

findings flood(const judging& j) {
    if (!is_flood(j)) return {};
    const std::vector<wire_frame>& fs = j.e.frames;
    // The span runs over all captured frames, not just the counted ones, and is 0 for an empty
    // capture.
    double span = fs.empty() ? 0 : static_cast<double>(fs.back().t_us - fs.front().t_us);
    return {{"a few datagrams a wait cycle, " + std::to_string(most_datagrams(j)) + " at most in this case",
             std::to_string(datagrams_sent(j)) + " datagrams in " + j.secs(span) + ": a flood", "the whole capture"}};
}

findings client_end(const judging& j) {
    const case_evidence& e = j.e;
    // The status means something only once the process has ended, so ended is tested first.
    if (e.ended && !(WIFEXITED(e.status) && WEXITSTATUS(e.status) == 0))
        return {{"exit status 0 at the end of the input", describe_status(e.status), "the client's end"}};
    if (!e.ended)
        return {{"the client ends by itself once its input is sent and the connection released",
                 "still running when the case's deadline came", "the client's end"}};
    return {};
}

findings server_end(const judging& j) {
    const case_evidence& e = j.e;
    // Any end is a failure here, even exit status 0. It is tested before bound, so a server that
    // died before binding is reported with its status.
    if (e.ended)
        return {{"the server runs until it is interrupted", "it ended by itself: " + describe_status(e.status),
                 "the server's end"}};
    if (!e.bound)
        return {{"the server binds UDP port 13487 and waits for its client", "nothing bound it within 5 s of the start",
                 "its start"}};
    return {};
}

namespace {

// Lines count from 1: an offset just after the first newline gives 2.
int line_of(const std::string& out, size_t at) {
    return 1 + static_cast<int>(std::count(out.begin(), out.begin() + static_cast<long>(at), '\n'));
}

}  // namespace

// A printed message is the bytes after the tag, as many as the message sent had
// before its NUL: the server adds nothing, and what follows (other threads' lines,
// up to the next "[GRELL] ") is trace.
findings printed_messages(const judging& j) {
    static const std::string tag = "[GRELL] Message Recu : ";
    const std::string& out = j.e.output;
    std::vector<std::string> want;
    for (const std::string& piece : client_pieces(j.c.input)) want.push_back(until_nul(piece));
    const std::string how = " (the bytes after \"[GRELL] Message Recu : \", as many as the message had before its NUL)";
    size_t k = 0;
    for (size_t at = out.find(tag); at != std::string::npos; k++) {
        const size_t from = at + tag.size();
        const std::string where = "line " + std::to_string(line_of(out, at)) + " of the output";
        const size_t next = out.find("[GRELL] ", from);
        // The text stops at the next tagged line or at the end of the output; this whole stretch
        // is what an extra message shows.
        const std::string rest = out.substr(from, next == std::string::npos ? std::string::npos : next - from);
        // This must come before want[k] is read below, since k may already equal want.size().
        if (k >= want.size()) return {{"the " + std::to_string(want.size()) + " messages, each once", "one more: " + shown(rest), where}};
        // Cutting to the expected length drops trace that follows: for "hello", the rest "hello"
        // plus a newline and other lines still matches. A shorter print stays short and fails the
        // comparison.
        const std::string got = rest.substr(0, want[k].size());
        if (got != want[k])
            return {{"message " + std::to_string(k + 1) + " printed as " + shown(want[k]) + how, shown(got), where}};
        // The search goes on after the tag and the matched bytes, so it advances even when the
        // message is empty.
        at = out.find(tag, from + got.size());
    }
    // k is both the count printed and the index of the first one missing: 2 printed of 3 reports
    // message 3.
    if (k < want.size())
        return {{"message " + std::to_string(k + 1) + " printed (\"[GRELL] Message Recu : " + shown(want[k]) + "\")",
                 std::to_string(k) + " message(s) printed", "the whole output"}};
    return {};
}

findings delivered_messages(const judging& j) {
    // An unfinished reference is reported by reference_done, so its partial delivery is not judged
    // as well.
    if (!j.e.reference_finished) return {};
    std::vector<std::string> want;
    const std::vector<std::string> pieces = client_pieces(j.c.input);
    // c.lost holds message numbers from 1. With three pieces and lost = {2}, pieces 1 and 3 are
    // wanted, and piece 3 is then called delivered message 2.
    for (size_t m = 0; m < pieces.size(); m++)
        if (std::find(j.c.lost.begin(), j.c.lost.end(), static_cast<int>(m + 1)) == j.c.lost.end())
            want.push_back(until_nul(pieces[m]));
    const std::vector<std::string>& got = j.e.delivered;
    // Running to the longer length catches both missing and surplus messages. If two are wanted
    // and three came, k = 2 reports "no more than 2 messages delivered".
    for (size_t k = 0; k < std::max(want.size(), got.size()); k++) {
        if (k < want.size() && k < got.size() && want[k] == got[k]) continue;
        return {{k < want.size() ? "delivered message " + std::to_string(k + 1) + ": " + shown(want[k])
                                 : "no more than " + std::to_string(want.size()) + " messages delivered",
                 k < got.size() ? shown(got[k]) : "nothing more", "the reference server's report"}};
    }
    return {};
}

findings reference_done(const judging& j) {
    if (j.e.reference_finished) return {};
    return {{"the reference client done with its exchange (connected, sent every line, closed)",
             j.e.reference_problem.empty() ? "it did not finish" : j.e.reference_problem, "the reference client"}};
}

findings required_trace(const judging& j) {
    findings out;
    const std::string& text = j.e.output;
    for (const trace_line& t : j.c.trace) {
        int count = 0;
        // The search resumes after each match, so overlapping occurrences count once.
        for (size_t at = text.find(t.text); at != std::string::npos; at = text.find(t.text, at + t.text.size()))
            count++;
        // A negative count asks for at least one occurrence; any other count is exact, so 0
        // forbids the line.
        if (t.count < 0 ? count > 0 : count == t.count) continue;
        out.push_back({"the line \"" + t.text + "\" printed " +
                           (t.count < 0 ? std::string("at least once") : std::to_string(t.count) + " time(s)") +
                           " (docs/protocol.md lists the trace lines)",
                       std::to_string(count) + " time(s)", "the whole output"});
    }
    return out;
}
