#include "json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Length of the UTF-8 sequence at s[i], or 0 when none starts there.
size_t utf8_length(std::string_view s, size_t i) {
    // The lead byte gives the length and the first payload bits, and each continuation byte adds
    // six: E2 82 AC gives 2, then 0x82, then 0x20AC. The caller must pass i below s.size().
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0) n = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) n = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) n = 4, cp = c & 0x07;
    else return 0;
    // A sequence cut off by the end of the text is refused here, before the loop could read past
    // it.
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; k++) {
        unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static const uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
    // least is indexed by the length: C0 80 decodes to 0 in two bytes, below 0x80, and is refused.
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

// Does not check cp: the caller must already have replaced surrogates and kept it at or below
// U+10FFFF.
void append_utf8(std::string* out, uint32_t cp) {
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// One pass over the text. i is the next byte to read and moves only forward, except to point an
// error at a bad escape. The readers return false through fail(), and a false ends the whole
// parse, so nothing has to be undone on the way out. s is only a view: the text must outlive the
// parser.
struct parser {
    std::string_view s;
    size_t i = 0;
    std::string err;
    int depth = 0;

    bool fail(const std::string& what) {
        // Keeps the first error, the one nearest the cause. It always returns false, so callers
        // can return its result directly.
        if (err.empty()) err = what + " at byte " + std::to_string(i);
        return false;
    }
    void blank() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
    }
    bool literal(const char* word, json_value* v, json_value::kind_t k, bool b) {
        size_t n = std::strlen(word);
        // compare() clips at the end of the text, so "tr" is a mismatch and not an overrun. What
        // follows the word is not looked at: in "truex" the x is left for the caller to refuse.
        if (s.compare(i, n, word) != 0) return fail("unexpected text");
        i += n;
        v->kind = k;
        v->boolean = b;
        return true;
    }
    // Four hex digits as a number, 0041 giving 65, or -1. i moves past them only on success, so
    // the error for a bad escape points at its first digit.
    int hex4() {
        if (i + 4 > s.size()) return -1;
        int v = 0;
        for (int k = 0; k < 4; k++) {
            char c = s[i + static_cast<size_t>(k)];
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) return -1;
            v = v * 16 + d;
        }
        i += 4;
        return v;
    }
    // Expects i on the opening quote, which value() has checked, and leaves it behind the closing
    // one.
    bool string(std::string* out) {
        i++;  // the opening quote
        out->clear();
        for (;;) {
            size_t start = i;
            while (i < s.size() && s[i] != '"' && s[i] != '\\' && static_cast<unsigned char>(s[i]) >= 0x20) i++;
            // Runs of ordinary characters are copied in one piece; only a quote, a backslash, a
            // control character or the end stops the run.
            out->append(s.substr(start, i - start));
            if (i >= s.size()) return fail("unterminated string");
            char c = s[i];
            if (c == '"') {
                i++;
                break;
            }
            if (c != '\\') return fail("control character in a string");
            i++;
            if (i >= s.size()) return fail("unterminated string");
            char e = s[i++];
            switch (e) {
                case '"': out->push_back('"'); break;
                case '\\': out->push_back('\\'); break;
                case '/': out->push_back('/'); break;
                case 'b': out->push_back('\b'); break;
                case 'f': out->push_back('\f'); break;
                case 'n': out->push_back('\n'); break;
                case 'r': out->push_back('\r'); break;
                case 't': out->push_back('\t'); break;
                case 'u': {
                    int cp = hex4();
                    if (cp < 0) return fail("bad \\u escape");
                    if (cp >= 0xD800 && cp <= 0xDBFF && s.compare(i, 2, "\\u") == 0) {
                        i += 2;
                        int lo = hex4();
                        if (lo < 0xDC00 || lo > 0xDFFF) return fail("bad surrogate pair");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
                        // A half on its own has no UTF-8 form, so U+FFFD takes its place;
                        // otherwise the check at the end would refuse the whole string.
                        cp = 0xFFFD;
                    }
                    append_utf8(out, static_cast<uint32_t>(cp));
                    break;
                }
                // Steps back so that the error names the unknown character and not the one after
                // it.
                default: i--; return fail("bad escape");
            }
        }
        // Raw bytes of 0x80 and up were copied unchecked, so the finished string is checked as a
        // whole. The error position is therefore just behind the closing quote.
        if (!valid_utf8(*out)) return fail("a string that is not UTF-8");
        return true;
    }
    // Checks the JSON grammar by hand, because strtod also accepts forms that JSON does not, such
    // as "inf", hex or a leading plus.
    bool number(json_value* v) {
        size_t start = i;
        if (i < s.size() && s[i] == '-') i++;
        if (i >= s.size() || !(s[i] >= '0' && s[i] <= '9')) return fail("bad number");
        // A leading zero stands alone: in "012" the number ends after the 0, and the caller then
        // refuses the 1.
        if (s[i] == '0') i++;
        else
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
        if (i < s.size() && s[i] == '.') {
            i++;
            if (i >= s.size() || !(s[i] >= '0' && s[i] <= '9')) return fail("bad number");
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
        }
        if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
            i++;
            if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
            if (i >= s.size() || !(s[i] >= '0' && s[i] <= '9')) return fail("bad number");
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
        }
        // Copied because strtod needs a terminating NUL, which the view does not promise. A number
        // too large for a double, such as 1e999, becomes infinity and is not an error;
        // is_integer() is false for it and write_number puts null.
        std::string text(s.substr(start, i - start));
        v->kind = json_value::number_v;
        v->number = std::strtod(text.c_str(), nullptr);
        return true;
    }
    // Skips the blanks before the value but not those after it; the callers do that. On failure *v
    // may be partly filled.
    bool value(json_value* v) {
        // Bounds the recursion, and with it the stack: 64 levels are accepted, the 65th fails. The
        // failure returns below skip the decrement, which does no harm as the parse is over by
        // then.
        if (++depth > 64) return fail("nested too deeply");
        blank();
        if (i >= s.size()) return fail("unexpected end");
        bool ok = false;
        char c = s[i];
        if (c == '{') {
            v->kind = json_value::object_v;
            v->members.reserve(8);  // most objects of a log are that small: no growing
            i++;
            blank();
            if (i < s.size() && s[i] == '}') {
                i++;
                ok = true;
            } else {
                for (;;) {
                    // Reached again after a comma, so a trailing one as in {"a":1,} fails here for
                    // want of a name.
                    blank();
                    if (i >= s.size() || s[i] != '"') return fail("expected a member name");
                    std::pair<std::string, json_value> m;
                    if (!string(&m.first)) return false;
                    blank();
                    if (i >= s.size() || s[i] != ':') return fail("expected ':'");
                    i++;
                    if (!value(&m.second)) return false;
                    // Members keep the order of the text, and a repeated name is kept as well;
                    // find() returns the first.
                    v->members.push_back(std::move(m));
                    blank();
                    if (i < s.size() && s[i] == ',') {
                        i++;
                        continue;
                    }
                    if (i < s.size() && s[i] == '}') {
                        i++;
                        ok = true;
                        break;
                    }
                    return fail(i >= s.size() ? "unexpected end" : "expected ',' or '}'");
                }
            }
        } else if (c == '[') {
            v->kind = json_value::array_v;
            i++;
            blank();
            if (i < s.size() && s[i] == ']') {
                i++;
                ok = true;
            } else {
                for (;;) {
                    // The item is parsed in its place in the vector. The pointer holds during the
                    // call, since nested values grow only their own vectors. After a trailing
                    // comma value() meets the ']' and fails with "bad number".
                    v->items.emplace_back();
                    if (!value(&v->items.back())) return false;
                    blank();
                    if (i < s.size() && s[i] == ',') {
                        i++;
                        continue;
                    }
                    if (i < s.size() && s[i] == ']') {
                        i++;
                        ok = true;
                        break;
                    }
                    return fail(i >= s.size() ? "unexpected end" : "expected ',' or ']'");
                }
            }
        } else if (c == '"') {
            v->kind = json_value::string_v;
            ok = string(&v->text);
        } else if (c == 't') {
            ok = literal("true", v, json_value::bool_v, true);
        } else if (c == 'f') {
            ok = literal("false", v, json_value::bool_v, false);
        } else if (c == 'n') {
            ok = literal("null", v, json_value::null_v, false);
        } else {
            // Any other character lands here too, so stray text is reported as "bad number".
            ok = number(v);
        }
        depth--;
        return ok;
    }
};

void write_number(double d, std::string* out) {
    char buf[40];
    // Whole numbers below 2^53 are written in full, without exponent or point: 1500000 stays
    // 1500000. The bound also keeps the cast to long long in range.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.007199254740992e15)
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(d));
    else if (std::isfinite(d)) {
        std::snprintf(buf, sizeof buf, "%.15g", d);  // the shortest that reads back the same
        // 17 digits are enough for any double, but they are used only when 15 lose something: 0.1
        // stays 0.1, while a third needs 0.33333333333333331. Infinity and NaN have no JSON form
        // and become null below.
        if (std::strtod(buf, nullptr) != d) std::snprintf(buf, sizeof buf, "%.17g", d);
    }
    else
        std::snprintf(buf, sizeof buf, "null");
    out->append(buf);
}

}  // namespace

// A linear search that gives the first member of that name, or null. The pointer leads into
// members and is no longer valid once that vector grows.
const json_value* json_value::find(std::string_view key) const {
    for (const auto& [k, v] : members)
        if (k == key) return &v;
    return nullptr;
}

// isfinite is needed because infinity equals its own floor.
bool json_value::is_integer() const { return kind == number_v && std::isfinite(number) && number == std::floor(number); }

bool valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        size_t n = utf8_length(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// *out is reset first, so nothing of an earlier parse remains, but after false it may hold the
// part read so far. err may be null.
bool json_parse(std::string_view text, json_value* out, std::string* err) {
    parser p{text, 0, {}, 0};
    *out = json_value{};
    bool ok = p.value(out);
    if (ok) {
        p.blank();
        // Only blanks may follow the value: "1 2" is an error.
        if (p.i != text.size()) ok = p.fail("text after the value");
    }
    if (!ok && err != nullptr) *err = p.err;
    return ok;
}

void json_append_string(std::string* out, std::string_view s) {
    static const char digits[] = "0123456789abcdef";
    out->push_back('"');
    for (size_t i = 0; i < s.size();) {
        // The plain characters up to the next one that needs care, at once.
        size_t plain = i;
        while (plain < s.size()) {
            unsigned char p = static_cast<unsigned char>(s[plain]);
            if (p < 0x20 || p >= 0x7f || p == '"' || p == '\\' || p == '<' || p == '>' || p == '&') break;
            plain++;
        }
        out->append(s.substr(i, plain - i));
        i = plain;
        if (i >= s.size()) break;
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            size_t n = utf8_length(s, i);
            if (n == 0) {
                out->append("\\ufffd");
                i++;
            } else {
                out->append(s.substr(i, n));
                i += n;
            }
            continue;
        }
        i++;
        switch (c) {
            case '"': out->append("\\\""); break;
            case '\\': out->append("\\\\"); break;
            case '\n': out->append("\\n"); break;
            case '\t': out->append("\\t"); break;
            case '\r': out->append("\\r"); break;
            default:
                if (c < 0x20 || c == 0x7f || c == '<' || c == '>' || c == '&') {
                    out->append("\\u00");
                    out->push_back(digits[c >> 4]);
                    out->push_back(digits[c & 15]);
                } else {
                    out->push_back(static_cast<char>(c));
                }
        }
    }
    out->push_back('"');
}

std::string json_quote(std::string_view s) {
    std::string out;
    json_append_string(&out, s);
    return out;
}

// Appends without blanks or line breaks, members in their stored order. The recursion has no limit
// of its own, and a tree nested deeper than 64 levels gives text that json_parse refuses.
void json_write(const json_value& v, std::string* out) {
    switch (v.kind) {
        case json_value::null_v: out->append("null"); break;
        case json_value::bool_v: out->append(v.boolean ? "true" : "false"); break;
        case json_value::number_v: write_number(v.number, out); break;
        case json_value::string_v: json_append_string(out, v.text); break;
        case json_value::array_v:
            out->push_back('[');
            for (size_t k = 0; k < v.items.size(); k++) {
                if (k > 0) out->push_back(',');
                json_write(v.items[k], out);
            }
            out->push_back(']');
            break;
        case json_value::object_v:
            out->push_back('{');
            for (size_t k = 0; k < v.members.size(); k++) {
                if (k > 0) out->push_back(',');
                json_append_string(out, v.members[k].first);
                out->push_back(':');
                json_write(v.members[k].second, out);
            }
            out->push_back('}');
            break;
    }
}
