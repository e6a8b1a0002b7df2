#include "escape.h"

#include "json.h"

#include <cstdio>

#include "qlog.h"

std::string json_quote(const std::string& text) {
    // A candidate may print bytes that are not UTF-8: JSON holds only UTF-8, so
    // they become U+FFFD, as the event logs write them.
    const std::string s = valid_utf8(text) ? text : bytes_as_text(text);
    std::string out = "\"";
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
