// A small JSON reader and the escaping of strings for JSON, XML and HTML: enough
// for the results this runner writes and reads back.
#ifndef IXOTCP_LAB_CONFORM_JSON_H
#define IXOTCP_LAB_CONFORM_JSON_H

#include <map>
#include <memory>
#include <string>
#include <vector>

struct json_value {
    enum kind_t { null, boolean, number, string, array, object } kind = null;
    bool b = false;
    double n = 0;
    std::string s;
    std::vector<json_value> items;
    std::map<std::string, json_value> members;

    // Members of an object: a missing one is null.
    const json_value& operator[](const std::string& key) const;
};

// False, with the reason and the offset, on anything that is not one JSON value.
bool parse_json(const std::string& text, json_value* out, std::string* err);

std::string json_quote(const std::string& s);  // with its quotes
std::string xml_escape(const std::string& s);  // also for HTML text and attributes

#endif
