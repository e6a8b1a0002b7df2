// A small JSON reader and writer for the event logs and the viewer's page: a
// value tree, a parser that says where a text went wrong, and the string
// escaping that every writer uses (so that no text from an exchange can close a
// <script> block: <, > and & are always written as \u escapes).
#ifndef IXOTCP_LAB_JSON_H
#define IXOTCP_LAB_JSON_H

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct json_value {
    enum kind_t { null_v, bool_v, number_v, string_v, array_v, object_v };
    kind_t kind = null_v;
    bool boolean = false;
    double number = 0;
    std::string text;  // a string's value
    std::vector<json_value> items;
    std::vector<std::pair<std::string, json_value>> members;  // in the order of the text

    const json_value* find(std::string_view key) const;
    bool is_integer() const;
};

// One value, with only white space around it. On failure *err says what and at
// which byte of text.
bool json_parse(std::string_view text, json_value* out, std::string* err);

// The value as compact JSON text, appended to *out (strings escaped as below).
void json_write(const json_value& v, std::string* out);

// s as a quoted JSON string appended to *out. Bytes that are not UTF-8 become
// U+FFFD; control characters (DEL too), ", \, <, > and & are escaped.
void json_append_string(std::string* out, std::string_view s);
// The same, returned.
std::string json_quote(std::string_view s);

// Whether s is UTF-8 throughout.
bool valid_utf8(std::string_view s);

#endif
