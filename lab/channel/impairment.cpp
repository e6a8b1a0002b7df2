/*
 * Parses an impairment from words into one direction of a process_channel and writes records back
 * as lines. apply_impairment copies the direction's record, lets the helper for that form edit the
 * copy, and stores it only on success, which is why helpers may leave half-written fields behind.
 * The helpers share one convention: they return false through fail, with the reason in *err.
 * impairment_lines is the inverse, and traits_of condenses a channel into what it can do to the
 * exchange.
 */
#include "impairment.h"

#include <cmath>
#include <cstdio>
#include <sstream>

#include "printable.h"

namespace {

// "SYN, SYN-ACK, ... or ANY"
std::string kind_list() {
    std::string out;
    for (int k = IXO_KIND_ANY + 1; k < IXO_KINDS; k++) out += std::string(ixo_pdu_kind_name(static_cast<ixo_pdu_kind>(k))) + ", ";
    // Cuts the ", " left after the last kind, so that " or ANY" can follow.
    out.resize(out.size() - 2);
    return out + " or " + ixo_pdu_kind_name(IXO_KIND_ANY);
}

// Returns false so that a caller can report and leave in one statement; err may be null.
bool fail(std::string* err, const std::string& why) {
    if (err != nullptr) *err = why;
    return false;
}

std::string quoted(const std::string& w) { return "\"" + printable(w, 60, "\"") + "\""; }

// Digits, with at most one point among them: no sign, exponent, hex or "nan".
bool plain_number(const std::string& w) {
    int digits = 0, points = 0;
    for (char c : w) {
        if (c >= '0' && c <= '9') digits++;
        else if (c == '.') points++;
        else return false;
    }
    // "5." and ".5" pass, while "." has no digit and "1.2.3" has too many points.
    return digits > 0 && points <= 1;
}

// The form is checked first because strtod alone would also take "1e2", "nan" or a sign. *v is
// written only on success.
bool percent(const std::string& w, double* v, std::string* err) {
    if (plain_number(w)) {
        double x = std::strtod(w.c_str(), nullptr);
        if (x >= 0 && x <= 100) {
            *v = x;
            return true;
        }
    }
    return fail(err, "bad percentage " + quoted(w) + " (a number 0..100)");
}

bool whole(const std::string& w, unsigned long long lo, unsigned long long hi, const char* what, unsigned long long* v,
           std::string* err) {
    // Twelve digits at most, so strtoull cannot overflow; leading zeros count towards the twelve.
    // Signs and points fail the digit test.
    bool ok = !w.empty() && w.size() <= 12 && w.find_first_not_of("0123456789") == std::string::npos;
    unsigned long long x = ok ? std::strtoull(w.c_str(), nullptr, 10) : 0;
    if (ok && x >= lo && x <= hi) {
        *v = x;
        return true;
    }
    return fail(err, "bad " + std::string(what) + " " + quoted(w) + " (a whole number " + std::to_string(lo) + ".." +
                         std::to_string(hi) + ")");
}

// The caller picks the lower bound: 0 for a random setting, where it means off, and 1 for a
// scripted delay.
bool micros(const std::string& w, unsigned long long lo, uint32_t* v, std::string* err) {
    unsigned long long x = 0;
    if (!whole(w, lo, IXO_CHANNEL_MAX_DELAY_US, "time in µs", &x, err)) return false;
    *v = static_cast<uint32_t>(x);
    return true;
}

bool burst_of(const std::string& w, ixo_gilbert_elliott* ge, std::string* err) {
    std::vector<std::string> parts;
    std::stringstream ss(w);
    std::string part;
    while (std::getline(ss, part, ':')) parts.push_back(part);
    // getline yields no empty part after a final colon, so "1:2:3:4:" would pass as four parts
    // without the second test. An empty word stops at the size test, before back() is reached.
    if (parts.size() != 4 || w.back() == ':')
        return fail(err, "bad burst " + quoted(w) + " (P_GB:P_BG:LOSS_GOOD:LOSS_BAD, four percentages)");
    // In the order of the text, P_GB first; the loop below relies on it.
    double* fields[] = {&ge->p_good_bad, &ge->p_bad_good, &ge->loss_good, &ge->loss_bad};
    for (size_t i = 0; i < 4; i++)
        if (!percent(parts[i], fields[i], err)) return false;
    return true;
}

// Ten significant digits without trailing zeros, so 12.5 prints as "12.5" and 5 as "5". Larger
// whole numbers turn to exponent form, such as 1e+12.
std::string number_text(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.10g", v);
    return buf;
}

// A scripted step: ACTION K KIND [AMOUNT].
bool step_of(const std::vector<std::string>& w, size_t at, ixo_channel_action action, ixo_channel* c, std::string* err) {
    const bool amount = action == IXO_STEP_DELAY || action == IXO_STEP_HOLD;
    // The exact word count, with the leading "receive" included through at: "receive drop 2 DATA"
    // has at = 1 and needs 4. Passing this test is what makes the indexing below valid.
    const size_t want = at + 3 + (amount ? 1 : 0);
    const std::string& name = w[at];
    if (w.size() != want) {
        const char* form = action == IXO_STEP_DELAY ? " K KIND US" : action == IXO_STEP_HOLD ? " K KIND N" : " K KIND";
        return fail(err, name + " takes" + form + (w.size() < want ? ": missing words" : ": too many words"));
    }
    // The amount stays 0 for drop and duplicate, which carry none.
    ixo_channel_step s{IXO_KIND_ANY, 0, action, 0};
    unsigned long long rank = 0;
    if (!whole(w[at + 1], 1, 4294967295ull, "rank", &rank, err)) return false;
    s.rank = static_cast<uint32_t>(rank);
    if (!kind_from_word(w[at + 2], &s.kind)) return fail(err, "bad kind " + quoted(w[at + 2]) + " (" + kind_list() + ")");
    if (action == IXO_STEP_DELAY && !micros(w[at + 3], 1, &s.amount, err)) return false;
    if (action == IXO_STEP_HOLD) {
        unsigned long long n = 0;
        if (!whole(w[at + 3], 1, IXO_CHANNEL_MAX_HOLD, "count of datagrams", &n, err)) return false;
        s.amount = static_cast<uint32_t>(n);
    }
    // Checked after the words, so a malformed line is reported as such even when the table is
    // full. Each direction has its own table and count.
    if (c->steps >= IXO_CHANNEL_MAX_STEPS)
        return fail(err, "more than " + std::to_string(IXO_CHANNEL_MAX_STEPS) + " scripted impairments in one direction");
    c->step[c->steps++] = s;
    return true;
}

// A unit as it is written, the kind of rate it selects and the factor to that kind's base unit,
// datagrams or bits a second.
struct rate_unit_word {
    const char* word;
    ixo_rate_unit unit;
    double scale;
};
const rate_unit_word rate_units[] = {
    {"/s", IXO_RATE_DATAGRAMS, 1}, {"bit", IXO_RATE_BITS, 1}, {"kbit", IXO_RATE_BITS, 1e3}, {"Mbit", IXO_RATE_BITS, 1e6}};

// rate N/s, rate N bit|kbit|Mbit, the unit alone or against the number.
bool rate_of(const std::vector<std::string>& w, size_t at, ixo_channel* c, std::string* err) {
    if (w.size() < at + 2 || w.size() > at + 3) return fail(err, "rate takes N/s or N bit, kbit or Mbit");
    // The user's spelling, blank included, is kept for messages, while text joins the words so
    // that "10 Mbit" and "10Mbit" parse alike.
    const std::string written = w[at + 1] + (w.size() == at + 3 ? " " + w[at + 2] : "");
    const std::string text = w[at + 1] + (w.size() == at + 3 ? w[at + 2] : "");
    // Splits at the first character that cannot belong to a number: "2.5Mbit" gives "2.5" and
    // "Mbit". For "-5/s" the split is at 0, so the number is empty and refused below.
    const size_t digits = text.find_first_not_of("0123456789.");
    const std::string number = text.substr(0, digits), unit = digits == std::string::npos ? "" : text.substr(digits);
    const rate_unit_word* u = nullptr;
    for (const rate_unit_word& r : rate_units)
        if (unit == r.word) u = &r;
    // The last condition catches two numbers, as in "2000 5", which joining would otherwise turn
    // into 20005. A single number without a unit gets its own message next.
    if (number.empty() || (!unit.empty() && u == nullptr) || (unit.empty() && w.size() == at + 3))
        return fail(err, "bad rate " + quoted(written) + ": the unit is /s, bit, kbit or Mbit");
    if (u == nullptr) return fail(err, "rate " + quoted(written) + " needs a unit: /s, bit, kbit or Mbit");
    // A malformed number such as "1.2.3" becomes -1 and falls to the range test.
    const double v = plain_number(number) ? std::strtod(number.c_str(), nullptr) * u->scale : -1;
    const double most = static_cast<double>(IXO_CHANNEL_MAX_RATE[u->unit]);
    // The number is judged after scaling, so 2.5 Mbit is fine (2500000 bits) but 1.5/s is not. The
    // small tolerance absorbs the rounding of a decimal times its scale, and llround then gives
    // the exact integer.
    if (!(v >= 1) || v > most || std::fabs(v - std::round(v)) > 1e-6)
        return fail(err, "bad rate " + quoted(written) + " (a whole number of " +
                             (u->unit == IXO_RATE_DATAGRAMS ? "datagrams" : "bits") + " a second, 1.." +
                             number_text(most) + ")");
    c->rate_unit = u->unit;
    c->rate = static_cast<uint64_t>(std::llround(v));
    return true;
}

// The rate as the line that sets it, in the largest unit it is a whole number of.
std::string rate_text(const ixo_channel& c) {
    if (c.rate_unit == IXO_RATE_DATAGRAMS) return std::to_string(c.rate) + "/s";
    // 2500000 is no multiple of a million but is one of a thousand, so it becomes "2500 kbit".
    if (c.rate % 1000000 == 0) return std::to_string(c.rate / 1000000) + " Mbit";
    if (c.rate % 1000 == 0) return std::to_string(c.rate / 1000) + " kbit";
    return std::to_string(c.rate) + " bit";
}

// Callers test this before reading w[at + 1], which need not exist otherwise.
bool one_value(const std::vector<std::string>& w, size_t at, std::string* err) {
    if (w.size() == at + 2) return true;
    return fail(err, w[at] + (w.size() < at + 2 ? " needs a value" : " takes one value"));
}

}  // namespace

// Gives "?" for OTHER, which is -1, and for values past the last kind, so the result is never null
// for those.
const char* kind_word(ixo_pdu_kind kind) {
    int k = static_cast<int>(kind);
    return k >= 0 && k < IXO_KINDS ? ixo_pdu_kind_name(kind) : "?";
}

// The match is exact, so "data" is refused. *kind is untouched on failure.
bool kind_from_word(const std::string& word, ixo_pdu_kind* kind) {
    for (int k = 0; k < IXO_KINDS; k++)
        if (word == ixo_pdu_kind_name(static_cast<ixo_pdu_kind>(k))) {
            *kind = static_cast<ixo_pdu_kind>(k);
            return true;
        }
    return false;
}

bool apply_impairment(const std::vector<std::string>& w, process_channel* ch, std::string* err) {
    if (w.empty()) return fail(err, "no impairment");
    // at is the index of the impairment's name, and also tells the direction: 1 after "receive", 0
    // for the send side.
    size_t at = w[0] == "receive" ? 1 : 0;
    if (at >= w.size()) return fail(err, "receive: which impairment?");
    // A copy, edited below and stored only once the whole line has been accepted; this keeps *ch
    // unchanged on any failure. It starts from the current record, so earlier settings and steps
    // survive.
    ixo_channel c = at ? ch->receive : ch->send;
    const std::string& name = w[at];
    // More than one value makes delay and duplicate scripted: "delay 1 ACK 30000".
    const bool scripted = w.size() > at + 2;
    bool ok = false;
    // The scripted forms of delay and duplicate must be tested before the random ones of the same
    // name. "duplicate 5 ANY" thus becomes a step, while "duplicate 5" reaches the percentage.
    if (name == "drop") ok = step_of(w, at, IXO_STEP_DROP, &c, err);
    else if (name == "hold") ok = step_of(w, at, IXO_STEP_HOLD, &c, err);
    else if (name == "delay" && scripted) ok = step_of(w, at, IXO_STEP_DELAY, &c, err);
    else if (name == "duplicate" && scripted) ok = step_of(w, at, IXO_STEP_DUPLICATE, &c, err);
    else if (name == "loss") ok = one_value(w, at, err) && percent(w[at + 1], &c.loss, err);
    else if (name == "delay") ok = one_value(w, at, err) && micros(w[at + 1], 0, &c.delay_us, err);
    else if (name == "jitter") ok = one_value(w, at, err) && micros(w[at + 1], 0, &c.jitter_us, err);
    else if (name == "reorder") ok = one_value(w, at, err) && percent(w[at + 1], &c.reorder, err);
    else if (name == "duplicate") ok = one_value(w, at, err) && percent(w[at + 1], &c.duplicate, err);
    else if (name == "corrupt") ok = one_value(w, at, err) && percent(w[at + 1], &c.corrupt, err);
    else if (name == "burst") ok = one_value(w, at, err) && burst_of(w[at + 1], &c.ge, err);
    else if (name == "rate") ok = rate_of(w, at, &c, err);
    else if (name == "queue") {
        unsigned long long n = 0;
        ok = one_value(w, at, err) && whole(w[at + 1], 1, IXO_CHANNEL_MAX_QUEUE, "queue", &n, err);
        c.queue = static_cast<uint32_t>(n);
    }
    else return fail(err, "unknown impairment " + quoted(name));
    // The flag records that a burst was given, even one whose four percentages are all 0. Setting
    // it before the check of ok does no harm, since a refused copy is dropped.
    if (name == "burst") c.burst = 1;
    if (!ok) return false;
    (at ? ch->receive : ch->send) = c;
    return true;
}

// Extraction skips leading, trailing and repeated blanks. An empty line gives no words and is
// refused as "no impairment".
bool apply_impairment(const std::string& text, process_channel* ch, std::string* err) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return apply_impairment(words, ch, err);
}

// Values come out in a fixed order, not the order given, and in canonical spelling. Settings at 0
// are skipped, so "loss 0" reads back as no line at all.
std::vector<std::string> impairment_lines(const process_channel& ch) {
    std::vector<std::string> lines;
    for (int dir = 0; dir < 2; dir++) {
        const ixo_channel& c = dir ? ch.receive : ch.send;
        const std::string in = dir ? "receive " : "";
        if (c.loss > 0) lines.push_back(in + "loss " + number_text(c.loss));
        // Decided by the flag, not the values, so a burst of all zeros is still written.
        if (c.burst)
            lines.push_back(in + "burst " + number_text(c.ge.p_good_bad) + ":" + number_text(c.ge.p_bad_good) + ":" +
                            number_text(c.ge.loss_good) + ":" + number_text(c.ge.loss_bad));
        if (c.delay_us > 0) lines.push_back(in + "delay " + std::to_string(c.delay_us));
        if (c.jitter_us > 0) lines.push_back(in + "jitter " + std::to_string(c.jitter_us));
        if (c.reorder > 0) lines.push_back(in + "reorder " + number_text(c.reorder));
        if (c.duplicate > 0) lines.push_back(in + "duplicate " + number_text(c.duplicate));
        if (c.corrupt > 0) lines.push_back(in + "corrupt " + number_text(c.corrupt));
        if (c.rate_unit != IXO_RATE_NONE) lines.push_back(in + "rate " + rate_text(c));
        if (c.queue > 0) lines.push_back(in + "queue " + std::to_string(c.queue));
        for (int i = 0; i < c.steps; i++) {
            const ixo_channel_step& s = c.step[i];
            // Indexed by the step's action, so the order must follow ixo_channel_action.
            const char* const names[] = {"drop", "delay", "duplicate", "hold"};
            std::string line = in + names[s.action] + " " + std::to_string(s.rank) + " " + kind_word(s.kind);
            if (s.action == IXO_STEP_DELAY || s.action == IXO_STEP_HOLD) line += " " + std::to_string(s.amount);
            lines.push_back(line);
        }
    }
    return lines;
}

// Either direction is enough to set a trait. Loss, burst and dropped datagrams set none, and a
// queue without a rate does not either.
channel_traits traits_of(const process_channel& ch) {
    channel_traits t;
    for (const ixo_channel* c : {&ch.send, &ch.receive}) {
        // A rate counts as late because datagrams wait for the link.
        t.late = t.late || c->delay_us > 0 || c->jitter_us > 0 || c->reorder > 0 || c->rate_unit != IXO_RATE_NONE;
        t.duplicates = t.duplicates || c->duplicate > 0;
        t.corrupts = t.corrupts || c->corrupt > 0;
        for (int i = 0; i < c->steps; i++) {
            // Scripted steps set the same traits as their random counterparts, even if they touch
            // a single datagram.
            t.late = t.late || c->step[i].action == IXO_STEP_DELAY || c->step[i].action == IXO_STEP_HOLD;
            t.duplicates = t.duplicates || c->step[i].action == IXO_STEP_DUPLICATE;
        }
    }
    return t;
}

// Merges field by field, for example the traits of two processes. The braces fill channel_traits
// in declaration order, so reordering its fields would mix them up.
channel_traits operator|(channel_traits a, channel_traits b) {
    return {a.late || b.late, a.duplicates || b.duplicates, a.corrupts || b.corrupts};
}
