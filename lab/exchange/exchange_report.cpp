/*
 * Parses the two reports of an exchange into structs and sets what the client sent against what
 * the server delivered. Both readers share one line loop and differ in the function that takes
 * each line; a malformed line ends the reading with a message. check_exchange then runs in stages
 * over one exchange_stats and one list of violations: the state of both ends, the matching of
 * deliveries to messages, each message's fate, and from level 5 the gap count. Each stage uses
 * figures left by the ones before, so their order matters. The impairment lines kept in the
 * reports decide which disorder and losses are excused.
 */
#include "exchange_report.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "events.h"
#include "impairment.h"

namespace {

// Returns false so that a caller can record the reason and leave in one statement. A null err
// drops the reason.
bool fail(std::string* err, const std::string& why) {
    if (err != nullptr) *err = why;
    return false;
}

// On bad hex the text is left as it was. The bytes are taken as they are, so a decoded message may
// hold spaces or control characters.
bool text_from_hex(const std::string& hex, std::string* text) {
    std::vector<uint8_t> bytes;
    if (!hex_decode(hex, &bytes)) return false;
    text->assign(bytes.begin(), bytes.end());
    return true;
}

// "name=value name=value ..." after the word "counters".
bool read_counters(std::istringstream& ls, counter_map* out) {
    std::string field;
    while (ls >> field) {
        // For "data_gaps=3" the '=' is at 9: the name is the first nine characters and the value
        // starts at 10. An empty name or an empty value makes the whole line malformed.
        size_t eq = field.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == field.size()) return false;
        char* end = nullptr;
        unsigned long long v = std::strtoull(field.c_str() + eq + 1, &end, 10);
        // Refuses digits followed by anything else, such as "12x". A name that comes twice keeps
        // its last value.
        if (*end != '\0') return false;
        (*out)[field.substr(0, eq)] = v;
    }
    return true;
}

// A report a line at a time: each line's first word, the rest of it and the whole
// line go to line_of, which says whether the line is well formed. The file must
// hold a well-formed line of the kind `header`.
template <class F>
bool read_report(const std::string& path, const std::string& header, std::string* err, F line_of) {
    std::ifstream in(path);
    if (!in) return fail(err, "cannot read " + path);
    std::string line;
    bool has_header = false;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string kind;
        ls >> kind;
        // A blank line gives an empty kind, which both readers refuse, so it ends the reading as a
        // bad line. What earlier lines put in the report stays there.
        if (!line_of(kind, ls, line)) return fail(err, path + ": bad line: " + line);
        // The header may stand on any line; only its presence is required.
        has_header = has_header || kind == header;
    }
    if (!has_header) return fail(err, path + ": no header line");
    return true;
}

// A delivered text as a violation shows it.
std::string shown(const std::string& text) { return printable(text, 60, "\""); }

// "impair LINE": a line the channel parser takes.
bool impairment_line(const std::string& line, std::vector<std::string>* out) {
    // The caller has already matched the first word, so the first "impair" found is the keyword
    // itself. "impair receive drop 1 DATA" is stored as "receive drop 1 DATA".
    std::string text = line.substr(line.find("impair") + 6);
    // A scratch channel: the line is applied only to learn whether it parses. Its effect is worked
    // out again from the stored text in traits_of_reports.
    process_channel ch;
    if (!apply_impairment(text, &ch, nullptr)) return false;
    out->push_back(text.substr(text.find_first_not_of(' ')));
    return true;
}

// What both channels may do; a report whose lines no longer parse changes nothing.
channel_traits traits_of_reports(const client_report& c, const server_report& s) {
    channel_traits t;
    for (const std::vector<std::string>* lines : {&c.impairments, &s.impairments}) {
        // Each side starts from a fresh channel and applies its own lines in order; the traits of
        // the two are then united, so an impairment on either side excuses both.
        process_channel ch;
        for (const std::string& line : *lines) apply_impairment(line, &ch, nullptr);
        t = t | traits_of(ch);
    }
    return t;
}

}  // namespace

// The text deliveries are matched by. Without a recorded text it rebuilds the client's default
// numbering: index 123 gives "msg 000123". has_text, not an empty string, marks the missing text,
// since a message may really be empty.
std::string message_text(const sent_message& m) {
    if (m.has_text) return m.text;
    char text[32];
    std::snprintf(text, sizeof text, "msg %06d", m.index);
    return text;
}

// Clears the report first, so nothing from an earlier read survives. After a false return it may
// be partly filled and should not be checked.
bool read_client_report(const std::string& path, client_report* r, std::string* err) {
    *r = client_report{};
    return read_report(path, "client", err, [r](const std::string& kind, std::istringstream& ls, const std::string& line) {
        std::string w1, w2, w3, w4, w5;
        if (kind == "client") {
            // The label words are read and dropped, so the values count by position: "client level
            // 4 loss 10 timeout 2000 count 100". The seed may be absent, but a word after the
            // count must be "seed" with a number.
            bool ok = static_cast<bool>(ls >> w1 >> r->level >> w2 >> r->loss >> w3 >> r->timeout >> w4 >> r->count);
            if (ok && ls >> w5) ok = w5 == "seed" && static_cast<bool>(ls >> r->seed);
            return ok;
        }
        // The flag says only that a complete line was there. Whether connect succeeded is judged
        // from connect_result in check_ends; the close line works the same way.
        if (kind == "connect")
            return r->connected = static_cast<bool>(ls >> r->connect_start >> r->connect_end >> r->connect_result);
        if (kind == "m") {
            sent_message m;
            std::string hex;
            bool ok = static_cast<bool>(ls >> m.index >> m.given_up >> m.accepted >> m.sends >> m.start_us >>
                                        m.end_us >> m.result);
            // The text is optional, and message_text fills in for it. When present it must decode,
            // or the line is refused.
            if (ok && ls >> hex) ok = m.has_text = text_from_hex(hex, &m.text);
            if (ok) r->messages.push_back(m);
            return ok;
        }
        if (kind == "close")
            return r->closed = static_cast<bool>(ls >> r->close_start >> r->close_end >> r->close_result);
        if (kind == "timer") return static_cast<bool>(ls >> r->base_rto_us) && r->base_rto_us > 0;
        if (kind == "counters") return read_counters(ls, &r->counters);
        if (kind == "end") return static_cast<bool>(ls >> r->end);
        if (kind == "impair") return impairment_line(line, &r->impairments);
        return false;
    });
}

bool read_server_report(const std::string& path, server_report* r, std::string* err) {
    *r = server_report{};
    return read_report(path, "server", err, [r](const std::string& kind, std::istringstream& ls, const std::string& line) {
        std::string word, hex, text;
        // A bare "server" is accepted and leaves the level at its default; a word after it must be
        // "level" with a number.
        if (kind == "server") return !(ls >> word) || (word == "level" && static_cast<bool>(ls >> r->level));
        if (kind == "d") {  // an older report: "d " and the text itself, spaces and all
            // The text is cut from the whole line because reading it by words would lose its
            // spaces. Exactly "d " must open the line; nothing after it means an empty message.
            if (line.compare(0, 2, "d ") != 0) return false;
            r->delivered.push_back(line.substr(2));
            return true;
        }
        if (kind == "x") {
            bool ok = static_cast<bool>(ls >> hex) && text_from_hex(hex, &text);
            if (ok) r->delivered.push_back(text);
            return ok;
        }
        if (kind == "accepted") return static_cast<bool>(ls >> r->accepted_us);
        if (kind == "counters") return read_counters(ls, &r->counters);
        if (kind == "end") return static_cast<bool>(ls >> r->end);
        if (kind == "impair") return impairment_line(line, &r->impairments);
        return false;
    });
}

namespace {
// In the order of message_fate's enumerators: both functions below cast between a position here
// and the enum, so a new fate must be added at the same place in both.
const char* const fate_names[] = {"delivered", "given_up", "given_up_delivered", "lost_silently", "lost_at_opening",
                                  "lost"};
}  // namespace

const char* message_fate_name(message_fate f) { return fate_names[static_cast<size_t>(f)]; }

// An unknown name returns false and leaves out untouched.
bool message_fate_of(const std::string& name, message_fate* out) {
    for (size_t k = 0; k < std::size(fate_names); k++)
        if (name == fate_names[k]) {
            *out = static_cast<message_fate>(k);
            return true;
        }
    return false;
}

// Returns an empty string when the window is allowed, else the rule it breaks. With k = 3 the
// limit is 7 for "gbn" and 4 for any other mode, so w = 5 passes the first and breaks the second.
// k must be at least 1 for the shift by k - 1. parse_options applies the same limits.
std::string window_rule_broken(long long w, const std::string& mode, int k) {
    const bool gbn = mode == "gbn";
    const long long limit = gbn ? (1LL << k) - 1 : 1LL << (k - 1);
    return w <= limit ? "" : gbn ? "W <= 2^k - 1" : "W <= 2^(k-1)";
}

// Mean duration of the messages that went through on one send, so no wait for a re-send is counted
// in it. Returns 0 when there is no such message.
double first_try_us(const client_report& c) {
    double sum = 0;
    int n = 0;
    for (const sent_message& m : c.messages)
        if (m.sends == 1 && !m.given_up) {
            sum += static_cast<double>(m.end_us - m.start_us);
            n++;
        }
    return n > 0 ? sum / n : 0;
}

namespace {

// What the rules found: the text of each broken one, and its rule's name.
struct violations {
    // Parallel lists: texts[i] describes a breach of rules[i]. Adding only through add keeps them
    // the same length.
    std::vector<std::string> texts, rules;
    void add(const char* rule, const std::string& what) {
        texts.push_back(what);
        rules.push_back(rule);
    }
};

// Both ends finished, with every message sent.
void check_ends(const client_report& c, const server_report& s, violations* v) {
    if (c.end != "complete") v->add("client-unfinished", "client did not finish (end " + c.end + ")");
    if (!c.connected || c.connect_result != 0) v->add("connect-failed", "connect did not return 0");
    if (!c.closed || c.close_result != 0) v->add("close-failed", "close did not return 0");
    // The count announced in the header against the "m" lines present; a client stopped by its
    // deadline may list fewer.
    if (static_cast<int>(c.messages.size()) != c.count)
        v->add("messages-unsent",
               "client sent " + std::to_string(c.messages.size()) + " of " + std::to_string(c.count) + " messages");
    // At level 1 nothing closes the server's side: it ends once the client is quiet.
    if (s.end != "closed" && s.end != "closing" && !(c.level == 1 && s.end == "quiet"))
        v->add("server-unfinished", "server did not finish (end " + s.end + ")");
}

// Which messages were delivered, and the last one matched.
struct deliveries {
    std::vector<int> at;  // by message: 1 once delivered
    int last = -1;
};

// Each delivered text goes to the first message after the last match that
// carried it; the matches only move forward. One that cannot move forward is a
// message delivered late (out of order) or again (twice).
deliveries match_deliveries(const client_report& c, const server_report& s, bool corrupts, bool unordered,
                            exchange_stats* st, violations* v) {
    std::map<std::string, std::vector<int>> sent_at;
    // Messages may share a text, so each text maps to all the indexes that carried it.
    for (const sent_message& m : c.messages) sent_at[message_text(m)].push_back(m.index);
    deliveries d;
    d.at.assign(c.messages.size(), 0);
    std::vector<int> twice(c.messages.size(), 0);
    // Indexes come from the report and may lie outside the vector; they are tested before they are
    // used as positions.
    auto known = [&d](int i) { return i >= 0 && i < static_cast<int>(d.at.size()); };
    for (const std::string& text : s.delivered) {
        auto it = sent_at.find(text);
        if (it == sent_at.end()) {
            // Counted even when the channel corrupts data; only the violation is then withheld.
            st->corrupted++;
            if (!corrupts) v->add("delivered-never-sent", "delivered a message never sent: \"" + shown(text) + "\"");
            continue;
        }
        const std::vector<int>& at = it->second;
        // Finds the first carrier beyond the last match, which needs the indexes in ascending
        // order. With "a", "b", "a" sent as 0, 1, 2 and "a", "a", "b" delivered, the two "a" match
        // 0 and 2; "b" then has no carrier after 2 and is found late at 1.
        auto next = std::upper_bound(at.begin(), at.end(), d.last);
        if (next != at.end() && known(*next)) {
            d.at[static_cast<size_t>(*next)] = 1;
            d.last = *next;
            continue;
        }
        int late = -1, again = -1;
        // Looks back at the carriers up to the last match, keeping the highest undelivered one as
        // late and the highest delivered one as again. Late is preferred below: a copy counts as a
        // repeat only when no earlier carrier is still missing. d.last does not move for either.
        for (int i : at)
            if (known(i) && i <= d.last) (d.at[static_cast<size_t>(i)] ? again : late) = i;
        if (late >= 0) {
            d.at[static_cast<size_t>(late)] = 1;
            st->out_of_order++;
            if (!unordered)
                v->add("out-of-order",
                       "delivered out of order: " + shown(text) + " after message " + std::to_string(d.last));
        } else if (again >= 0) {
            // The figure counts messages, not copies: a message delivered three times adds one
            // here, but gives two violations.
            if (twice[static_cast<size_t>(again)]++ == 0) st->delivered_twice++;
            if (!unordered) v->add("delivered-twice", "delivered twice: " + shown(text));
        }
    }
    return d;
}

// Sent before the server's accept returned (half a timeout of slack for the
// scheduling of its main thread): such a message, and the one after the last
// of them, may be lost to a late SYN-ACK. The last such index, or -1.
int opening_end(const client_report& c, const server_report& s) {
    // With accept at 10000 and a timeout of 2000, messages started before 11000 qualify; if the
    // last of them is 3, the result is 4. A negative accepted_us leaves -1, so no message falls in
    // the opening.
    int end = -1;
    if (s.accepted_us >= 0)
        for (const sent_message& m : c.messages)
            if (m.start_us < s.accepted_us + c.timeout / 2) end = m.index + 1;
    return end;
}

// Each message's own rules and its fate: delivered, given up, or lost, and
// whether that loss is allowed. Adds the re-sends and the time spent.
void check_messages(const client_report& c, const deliveries& d, int opening, bool unordered, exchange_stats* st,
                    long* resends, int64_t* busy, violations* v) {
    for (size_t k = 0; k < c.messages.size(); k++) {
        const sent_message& m = c.messages[k];
        const std::string name = "message " + std::to_string(m.index);
        // d.at was filled by index and is read below by position; the two agree only while the
        // report lists its messages in order.
        if (m.index != static_cast<int>(k)) v->add("report-out-of-order", "client report out of order at " + name);
        if (m.result == -1) v->add("send-failed", name + ": send returned -1");
        if (m.sends < 1) v->add("never-sent", name + ": fewer than one send");
        // Both should be 0 or 1 together: they record the same decision by two separate routes.
        if (m.given_up != m.accepted)
            v->add("window-disagrees", name + ": outcome window and accepted losses disagree");
        if (m.given_up && c.level < 3)
            v->add("given-up-below-3", name + ": given up at level " + std::to_string(c.level));
        bool got = d.at[k] != 0;
        bool after_given_up = k > 0 && c.messages[k - 1].given_up;
        bool in_opening = m.index <= opening;
        message_fate fate = got ? message_fate::delivered : message_fate::lost_silently;
        if (m.given_up) {
            st->given_up++;
            if (got) st->given_up_delivered++;
            // A give-up after the last forward match has no later delivery to reveal it to the
            // server, so check_gaps leaves it out below level 7.
            if (static_cast<int>(k) > d.last) st->given_up_trailing++;
            fate = got ? message_fate::given_up_delivered : message_fate::given_up;
        } else if (!got) {
            // The order of these cases decides the verdict. Level 1 and an unordered channel
            // excuse any loss. From level 5 a loss is a violation before the next two excuses are
            // looked at. At levels 2 to 4 a loss is excused right after a given-up message, or in
            // the opening.
            if (c.level == 1) st->lost_silently++;
            else if (unordered) st->lost_silently++;
            else if (c.level >= 5) {
                st->lost_silently++;
                v->add("lost-silently", name + ": neither given up nor delivered (none may be lost at level " +
                                            std::to_string(c.level) + ")");
            }
            else if (after_given_up) st->lost_silently++;
            else if (in_opening) {
                st->lost_at_opening++;
                fate = message_fate::lost_at_opening;
            } else {
                // The one unexcused loss that adds to no loss figure: it shows as a violation and
                // as the fate lost, while lost_silently stays unchanged.
                v->add("lost-silently", name + ": neither given up nor delivered");
                fate = message_fate::lost;
            }
        }
        st->fates.push_back(fate);
        *resends += m.sends - 1;
        *busy += m.end_us - m.start_us;
    }
}

// Level 5: every message the server saw is delivered or counted in its gaps.
void check_gaps(const client_report& c, const server_report& s, bool corrupts, exchange_stats* st, violations* v) {
    // A missing counter is itself a violation, not taken as zero, since a zero could make the sum
    // below come out right by chance.
    auto gaps = s.counters.find("data_gaps");
    if (gaps == s.counters.end()) {
        v->add("gaps-missing", "level 5: the server report has no data_gaps counter");
        return;
    }
    st->gaps = static_cast<int>(gaps->second);
    // Level 7's FIN carries the forward point: the trailing give-ups are gaps too.
    int seen = c.level == 7 ? c.count : c.count - st->given_up_trailing;
    // Of 10 messages, 3, 8 and 9 are given up and the rest delivered: 7 delivered plus 1 gap must
    // make 8 below level 7, and 7 plus 3 must make 10 at level 7. Corruption lifts the rule.
    if (st->delivered + st->gaps != seen && !corrupts)
        v->add("gaps-wrong", "level " + std::to_string(c.level) + ": delivered " + std::to_string(st->delivered) +
                                 " + gaps " + std::to_string(st->gaps) + " != sent " + std::to_string(c.count) +
                                 (c.level == 7 ? std::string()
                                               : " - trailing given up " + std::to_string(st->given_up_trailing)));
}

}  // namespace

// The names are the ones given to violations::add, matched by spelling alone, so a rule renamed or
// added there needs the same change here. The table is built on the first call and the reference
// stays valid afterwards.
const std::vector<exchange_rule>& exchange_rules() {
    static const std::vector<exchange_rule> rules = {
        {"client-unfinished", "the client ended otherwise than complete"},
        {"connect-failed", "connect did not return 0"},
        {"close-failed", "close did not return 0"},
        {"messages-unsent", "the client sent fewer messages than it had"},
        {"server-unfinished", "the server did not finish"},
        {"delivered-never-sent", "a delivery that no message carried"},
        {"out-of-order", "a message delivered after a later one"},
        {"delivered-twice", "a message delivered more than once"},
        {"report-out-of-order", "the client's report lists its messages out of order"},
        {"send-failed", "a send returned -1"},
        {"never-sent", "a message sent fewer than once"},
        {"window-disagrees", "a message given up without a loss accepted, or the reverse"},
        {"given-up-below-3", "a message given up at level 1 or 2"},
        {"lost-silently", "a message neither given up nor delivered, where no rule excuses it"},
        {"gaps-missing", "level 5: the server's report has no data_gaps"},
        {"gaps-wrong", "level 5: delivered + gaps differs from sent - trailing given up (level 7: from sent)"},
        {"exit-status", "a program exited otherwise than with 0"},
    };
    return rules;
}

// Returns the text of each violation, empty when every rule held. rules, when given, receives the
// rule names in the same order; both output pointers may be null.
std::vector<std::string> check_exchange(const client_report& c, const server_report& s, exchange_stats* stats,
                                        std::vector<std::string>* rules) {
    violations v;
    check_ends(c, s, &v);
    const channel_traits ch = traits_of_reports(c, s);
    // One-bit numbers cannot tell a late copy from a new message; a flipped bit
    // can make of a datagram anything at all.
    const bool unordered = ch.corrupts || ((ch.late || ch.duplicates) && c.level < 5);
    exchange_stats st;
    const deliveries d = match_deliveries(c, s, ch.corrupts, unordered, &st, &v);
    st.sent = c.count;
    long resends = 0;
    int64_t busy = 0;
    check_messages(c, d, opening_end(c, s), unordered, &st, &resends, &busy, &v);
    // d.at holds 1 at most for a message, so copies do not inflate the sum; given-up messages that
    // arrived are included. check_gaps reads this total, so it must be complete before that call.
    for (int x : d.at) st.delivered += x;
    if (c.level >= 5) check_gaps(c, s, ch.corrupts, &st, &v);
    st.resends = static_cast<int>(resends);
    // With no messages the averages keep their defaults instead of dividing by zero.
    if (!c.messages.empty()) {
        st.resends_per_message = static_cast<double>(resends) / static_cast<double>(c.messages.size());
        st.us_per_message = static_cast<double>(busy) / static_cast<double>(c.messages.size());
    }
    if (stats != nullptr) *stats = st;
    if (rules != nullptr) *rules = v.rules;
    return v.texts;
}
