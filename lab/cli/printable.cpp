#include "printable.h"

#include <cstdio>
#include <cstring>

std::string printable(const std::string& text, size_t max, const char* also) {
    std::string out;
    const size_t n = text.size() < max ? text.size() : max;
    for (size_t i = 0; i < n; i++) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7f && std::strchr(also, c) == nullptr) {
            out += static_cast<char>(c);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        }
    }
    return text.size() > n ? out + "..." : out;
}
