/*
 * Parses the two line-based reports into structs, then judges one exchange by comparing them. The
 * readers stop at the first malformed line, while the check goes on after a violation and collects
 * them all. Deliveries are first marked by message number; the pass over the client's messages
 * then needs those marks to sort each undelivered one into given up, excused or violation.
 */
#include "exchange_report.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

// Returns false so that a reader can set the reason and leave in one statement; err may be null.
bool fail(std::string* err, const std::string& why) {
    if (err != nullptr) *err = why;
    return false;
}

// The index of "msg 000123", or -1 for any other text.
int message_index(const std::string& text) {
    // Exactly six digits after "msg ", so the value stays within 999999 and cannot overflow: "msg
    // 000123" gives 123, "msg 123" gives -1.
    if (text.size() != 10 || text.compare(0, 4, "msg ") != 0) return -1;
    int v = 0;
    for (size_t i = 4; i < 10; i++) {
        if (text[i] < '0' || text[i] > '9') return -1;
        v = v * 10 + (text[i] - '0');
    }
    return v;
}

}  // namespace

// A file that cannot be opened leaves *r as it was; a bad line leaves it partly filled. Use *r
// only after true.
bool read_client_report(const std::string& path, client_report* r, std::string* err) {
    std::ifstream in(path);
    if (!in) return fail(err, "cannot read " + path);
    *r = client_report{};
    std::string line;
    bool header = false;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string kind, w1, w2, w3, w4;
        ls >> kind;
        bool ok = true;
        if (kind == "client") {
            // The label words are skipped by position, not compared; only the numbers must parse.
            ok = static_cast<bool>(ls >> w1 >> r->level >> w2 >> r->loss >> w3 >> r->timeout >> w4 >> r->count);
            header = ok;
        } else if (kind == "connect") {
            ok = static_cast<bool>(ls >> r->connect_start >> r->connect_end >> r->connect_result);
            // Tells that the line was there; whether the connection succeeded is in
            // connect_result.
            r->connected = ok;
        } else if (kind == "m") {
            sent_message m;
            ok = static_cast<bool>(ls >> m.index >> m.given_up >> m.accepted >> m.sends >> m.start_us >> m.end_us >>
                                   m.result);
            if (ok) r->messages.push_back(m);
        } else if (kind == "close") {
            ok = static_cast<bool>(ls >> r->close_start >> r->close_end >> r->close_result);
            r->closed = ok;
        } else if (kind == "end") {
            ok = static_cast<bool>(ls >> r->end);
        } else {
            // An empty line ends here too, since its kind is empty.
            ok = false;
        }
        if (!ok) return fail(err, path + ": bad line: " + line);
    }
    if (!header) return fail(err, path + ": no header line");
    return true;
}

bool read_server_report(const std::string& path, server_report* r, std::string* err) {
    std::ifstream in(path);
    if (!in) return fail(err, "cannot read " + path);
    *r = server_report{};
    std::string line;
    bool header = false;
    while (std::getline(in, line)) {
        // Taken before any word splitting, because the text holds a space: "d msg 000123" must
        // give "msg 000123", not "msg".
        if (line.compare(0, 2, "d ") == 0) {
            r->delivered.push_back(line.substr(2));
            continue;
        }
        std::istringstream ls(line);
        std::string kind;
        ls >> kind;
        bool ok = true;
        if (kind == "server") header = true;
        else if (kind == "accepted") ok = static_cast<bool>(ls >> r->accepted_us);
        else if (kind == "end") ok = static_cast<bool>(ls >> r->end);
        else ok = false;
        if (!ok) return fail(err, path + ": bad line: " + line);
    }
    if (!header) return fail(err, path + ": no header line");
    return true;
}

// Returns the violations in the order found; stats may be null and is filled even when rules were
// broken.
std::vector<std::string> check_exchange(const client_report& c, const server_report& s, exchange_stats* stats) {
    std::vector<std::string> v;
    auto violation = [&v](const std::string& what) { v.push_back(what); };
    const int n = c.count;

    if (c.end != "complete") violation("client did not finish (end " + c.end + ")");
    if (!c.connected || c.connect_result != 0) violation("connect did not return 0");
    if (!c.closed || c.close_result != 0) violation("close did not return 0");
    if (static_cast<int>(c.messages.size()) != n)
        violation("client sent " + std::to_string(c.messages.size()) + " of " + std::to_string(n) + " messages");
    if (s.end != "closed" && s.end != "closing") violation("server did not finish (end " + s.end + ")");

    std::vector<int> delivered_at(static_cast<size_t>(n), 0);
    int last = -1;
    for (const std::string& text : s.delivered) {
        int i = message_index(text);
        if (i < 0 || i >= n) {
            violation("delivered a message never sent: \"" + text + "\"");
            continue;
        }
        // With deliveries 0, 2, 1, message 1 is out of order because last is already 2. A repeat
        // is reported as a repeat only.
        if (delivered_at[static_cast<size_t>(i)]) violation("delivered twice: " + text);
        else if (i < last) violation("delivered out of order: " + text + " after message " + std::to_string(last));
        delivered_at[static_cast<size_t>(i)] = 1;
        if (i > last) last = i;
    }

    // Sent before the server's accept returned (half a timeout of slack for
    // the scheduling of its main thread): such a message, and the one after
    // the last of them, may be lost to a late SYN-ACK.
    int opening_end = -1;
    // With accept at 10000 and a timeout of 2000, the limit is 11000: if message 3 is the last to
    // start before it, opening_end is 4. Without an accept time it stays -1 and excuses nothing.
    if (s.accepted_us >= 0)
        for (const sent_message& m : c.messages)
            if (m.start_us < s.accepted_us + c.timeout / 2) opening_end = m.index + 1;

    exchange_stats st;
    st.sent = n;
    long resends = 0;
    int64_t busy = 0;
    for (size_t k = 0; k < c.messages.size(); k++) {
        const sent_message& m = c.messages[k];
        const std::string name = "message " + std::to_string(m.index);
        if (m.index != static_cast<int>(k)) violation("client report out of order at " + name);
        if (m.result == -1) violation(name + ": send returned -1");
        if (m.sends < 1) violation(name + ": fewer than one send");
        // accepted is a count and given_up a flag, so two accepted losses for one message are
        // reported as well.
        if (m.given_up != m.accepted) violation(name + ": outcome window and \"Perte acceptée\" disagree");
        if (m.given_up && c.level < 3) violation(name + ": given up at level " + std::to_string(c.level));
        // The index comes from the file, so its range is checked before it selects a mark.
        bool got = m.index >= 0 && m.index < n && delivered_at[static_cast<size_t>(m.index)];
        bool after_given_up = k > 0 && c.messages[k - 1].given_up;
        bool opening = m.index <= opening_end;
        if (m.given_up) {
            st.given_up++;
            if (got) st.given_up_delivered++;
        } else if (!got) {
            // The order decides the figure: a loss that fits both excuses counts as silent only.
            if (after_given_up) st.lost_silently++;
            else if (opening) st.lost_at_opening++;
            else violation(name + ": neither given up nor delivered");
        }
        // The first send is no re-send: 3 sends add 2.
        resends += m.sends - 1;
        busy += m.end_us - m.start_us;
    }
    // The marks are 0 or 1, so a message delivered twice counts once.
    for (int d : delivered_at) st.delivered += d;
    st.resends = static_cast<int>(resends);
    // With no messages the averages stay 0 instead of dividing by zero.
    if (!c.messages.empty()) {
        st.resends_per_message = static_cast<double>(resends) / static_cast<double>(c.messages.size());
        st.us_per_message = static_cast<double>(busy) / static_cast<double>(c.messages.size());
    }
    if (stats != nullptr) *stats = st;
    return v;
}
