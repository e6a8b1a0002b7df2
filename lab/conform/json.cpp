/*
 * Turns JSON text into a tree of json_value by recursive descent, and escapes strings for JSON and
 * XML output. parse_json sets up a reader whose one cursor moves through the text; value picks the
 * kind from the first character and calls itself for array items and object members. A step that
 * meets bad input records a message and returns false, which its callers pass straight up. The
 * escaping functions hold no state and do not use the reader.
 */
#include "json.h"

#include <cstdio>
#include <cstdlib>

namespace {

// The text is held by reference, so it must outlive the reader. i is the offset of the next unread
// byte.
struct reader {
    const std::string& t;
    size_t i = 0;
    std::string err;

    void space() {
        while (i < t.size() && (t[i] == ' ' || t[i] == '\n' || t[i] == '\t' || t[i] == '\r')) i++;
    }
    // Keeps only the first message and returns false, so that callers can write "return
    // fail(...)". The offset is where the cursor stands, which can be past the bad byte: for "\q"
    // with its quotes, the q is at byte 2 but the message says byte 3.
    bool fail(const std::string& what) {
        if (err.empty()) err = what + " at byte " + std::to_string(i);
        return false;
    }
    // compare stops at the end of the text, so a cut word such as "tru" is unequal and is not read
    // past its end. What follows the word is left to the caller: "truex" passes here and fails on
    // the x.
    bool literal(const char* word) {
        std::string w = word;
        if (t.compare(i, w.size(), w) != 0) return fail("unexpected text");
        i += w.size();
        return true;
    }
    // The lead byte holds the high bits and each further byte holds six more: 0xe9 gives 0xc3
    // (0xc0 | 3) and 0xa9 (0x80 | 0x29).
    static void utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xc0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xe0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        }
    }
    // Needs the cursor on the first digit and leaves it after the fourth. The length is checked
    // once here, so the loop can index freely.
    bool hex4(unsigned* v) {
        if (i + 4 > t.size()) return fail("a cut \\u escape");
        *v = 0;
        for (int k = 0; k < 4; k++) {
            char c = t[i++];
            *v <<= 4;
            if (c >= '0' && c <= '9') *v |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') *v |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') *v |= static_cast<unsigned>(c - 'A' + 10);
            else return fail("a bad \\u escape");
        }
        return true;
    }
    // Needs the cursor on the opening quote and leaves it after the closing one. It appends to
    // *out without clearing it. Bytes from 0x80 up are copied as they are, with no UTF-8 check.
    bool string(std::string* out) {
        i++;  // the opening quote
        while (i < t.size() && t[i] != '"') {
            char c = t[i++];
            // Without the cast, a platform with signed char would see bytes from 0x80 up as
            // negative and refuse non-ASCII text.
            if (static_cast<unsigned char>(c) < 0x20) return fail("a control character in a string");
            if (c != '\\') {
                *out += c;
                continue;
            }
            // A backslash as the last byte leaves the loop and is reported below as an open
            // string.
            if (i >= t.size()) break;
            char e = t[i++];
            switch (e) {
            case '"': case '\\': case '/': *out += e; break;
            case 'b': *out += '\b'; break;
            case 'f': *out += '\f'; break;
            case 'n': *out += '\n'; break;
            case 'r': *out += '\r'; break;
            case 't': *out += '\t'; break;
            case 'u': {
                unsigned cp = 0;
                if (!hex4(&cp)) return false;
                if (cp >= 0xd800 && cp < 0xdc00 && t.compare(i, 2, "\\u") == 0) {
                    i += 2;
                    unsigned lo = 0;
                    if (!hex4(&lo)) return false;
                    cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
                }
                utf8(*out, cp);
                break;
            }
            default: return fail("a bad escape");
            }
        }
        if (i >= t.size()) return fail("an open string");
        i++;
        return true;
    }
    // depth is 0 for the outermost value and grows by one per array or object; the limit bounds
    // the stack that nested input can use.
    bool value(json_value* v, int depth) {
        if (depth > 64) return fail("nesting too deep");
        space();
        if (i >= t.size()) return fail("no value");
        char c = t[i];
        if (c == '{') {
            v->kind = json_value::object;
            i++;
            space();
            // The empty object is settled before the loop, because the loop demands a member after
            // each comma: {"a":1,} fails there.
            if (i < t.size() && t[i] == '}') return ++i, true;
            for (;;) {
                space();
                if (i >= t.size() || t[i] != '"') return fail("a member name expected");
                std::string key;
                if (!string(&key)) return false;
                space();
                if (i >= t.size() || t[i] != ':') return fail("':' expected");
                i++;
                if (!value(&v->members[key], depth + 1)) return false;
                space();
                if (i < t.size() && t[i] == ',') {
                    i++;
                    continue;
                }
                if (i < t.size() && t[i] == '}') return ++i, true;
                return fail("',' or '}' expected");
            }
        }
        if (c == '[') {
            v->kind = json_value::array;
            i++;
            space();
            if (i < t.size() && t[i] == ']') return ++i, true;
            for (;;) {
                // The item is parsed in place. The pointer stays valid during the nested call, as
                // the vector grows again only after that call returns.
                v->items.emplace_back();
                if (!value(&v->items.back(), depth + 1)) return false;
                space();
                if (i < t.size() && t[i] == ',') {
                    i++;
                    continue;
                }
                if (i < t.size() && t[i] == ']') return ++i, true;
                return fail("',' or ']' expected");
            }
        }
        if (c == '"') {
            v->kind = json_value::string;
            return string(&v->s);
        }
        if (c == 't') return v->kind = json_value::boolean, v->b = true, literal("true");
        if (c == 'f') return v->kind = json_value::boolean, v->b = false, literal("false");
        if (c == 'n') return v->kind = json_value::null, literal("null");
        // strtod takes no length: it relies on the terminator that c_str gives, and end shows how
        // many bytes the number took.
        const char* start = t.c_str() + i;
        char* end = nullptr;
        v->n = std::strtod(start, &end);
        if (end == start) return fail("unexpected text");
        v->kind = json_value::number;
        i += static_cast<size_t>(end - start);
        return true;
    }
};

}  // namespace

const json_value& json_value::operator[](const std::string& key) const {
    // A static null lets a reference be returned for a missing name. It has no members itself, so
    // a chain such as v["a"]["b"] also ends in null.
    static const json_value none;
    auto it = members.find(key);
    return it == members.end() ? none : it->second;
}

// *out is reset first and filled as the text is read, so after a failure it may hold the part
// before the error. *err is written only on failure.
bool parse_json(const std::string& text, json_value* out, std::string* err) {
    reader r{text, 0, {}};
    *out = json_value{};
    if (!r.value(out, 0)) {
        *err = r.err;
        return false;
    }
    // White space may follow the value, but nothing else: "1 2" fails at byte 2.
    r.space();
    if (r.i != text.size()) {
        r.fail("text after the value");
        *err = r.err;
        return false;
    }
    return true;
}

std::string json_quote(const std::string& s) {
    std::string out = "\"";
    // unsigned char keeps bytes from 0x80 up out of the control range, so UTF-8 sequences pass
    // unchanged.
    for (unsigned char c : s) {
        if (c == '"') out += "\\\"";
        else if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Works on raw text, once: text that is already escaped would be escaped again, "&lt;" becoming
// "&amp;lt;". Bytes of multi-byte UTF-8 characters match no case and are copied.
std::string xml_escape(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default:
            // XML 1.0 allows no control characters but tab, newline and return.
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') out += "?";
            else out += static_cast<char>(c);
        }
    }
    return out;
}
