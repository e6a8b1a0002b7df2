// schema_check SCHEMA FILE...: each FILE is JSON and, unless SCHEMA is "-",
// satisfies the schema, checked with the project's own json_schema_check.
// Exit 0 when all do; 1, with the file and the rule it breaks, otherwise.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "json.h"
#include "json_schema.h"

namespace {

bool load(const char* path, json_value* v) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "schema_check: cannot read %s\n", path);
        return false;
    }
    std::ostringstream all;
    all << in.rdbuf();
    std::string err;
    if (!json_parse(all.str(), v, &err)) {
        std::fprintf(stderr, "schema_check: %s is not JSON: %s\n", path, err.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: schema_check SCHEMA|- FILE...\n");
        return 2;
    }
    json_value schema;
    const bool any = std::string(argv[1]) == "-";
    std::string err;
    if (!any && (!load(argv[1], &schema) || !json_schema_supported(schema, &err))) {
        std::fprintf(stderr, "schema_check: %s: %s\n", argv[1], err.c_str());
        return 2;
    }
    int status = 0;
    for (int i = 2; i < argc; i++) {
        json_value v;
        if (!load(argv[i], &v)) {
            status = 1;
        } else if (!any && !json_schema_check(schema, v, &err)) {
            std::fprintf(stderr, "schema_check: %s breaks %s: %s\n", argv[i], argv[1], err.c_str());
            status = 1;
        }
    }
    return status;
}
