// Options of ixolab's commands: --name value pairs and bare flags, each value
// checked against its range, the paths checked before the work starts, every
// fault a message and exit status 2.
#ifndef IXOTCP_LAB_CLI_H
#define IXOTCP_LAB_CLI_H

#include <map>
#include <set>
#include <string>
#include <vector>

struct cli_args {
    std::string sub;  // "run", "sweep", ...
    std::map<std::string, std::string> values;
    std::set<std::string> flags;
    std::string error;  // the first fault met

    bool has(const std::string& name) const { return values.count(name) != 0 || flags.count(name) != 0; }
    // Each false (with error set) when the value is malformed or out of range;
    // the value stays as it was when the option is absent.
    bool get_int(const std::string& name, long long lo, long long hi, long long* v);
    bool get_int(const std::string& name, int lo, int hi, int* v);
    bool get_double(const std::string& name, double lo, double hi, double* v);
    bool get_text(const std::string& name, std::string* v);
};

// False (with error set) on an unknown option, a missing value or a stray word.
// "--help" anywhere sets the flag "--help" and stops.
bool parse_cli(const std::string& sub, int argc, char** argv, const std::vector<std::string>& with_value,
               const std::vector<std::string>& bare, cli_args* out);

// "ixolab SUB: MESSAGE" and where to look; returns 2, the exit status.
int usage_error(const cli_args& a);
int usage_error(const std::string& sub, const std::string& message);

// Parses a whole integer or number; false on anything else.
bool parse_whole(const std::string& text, long long lo, long long hi, long long* v);
bool parse_number(const std::string& text, double lo, double hi, double* v);

// Paths checked before the work starts; each false with *why naming what and
// the path, and saying what is wrong. `what` is an option ("--input") or a
// word ("the capture").
// Something to read: an existing, readable regular file, or "-" where dash is true.
bool check_input_file(const std::string& what, const std::string& path, bool dash, std::string* why);
// A file to write: not a folder, in an existing folder that may be written,
// or right in `made`, a folder the command makes before it writes (its --out
// or --keep DIR), when that one can be made.
bool check_output_file(const std::string& what, const std::string& path, std::string* why,
                       const std::string& made = "");
// A folder to write into: an existing one that may be written, or one that can
// be made in such a folder.
bool check_output_dir(const std::string& what, const std::string& path, std::string* why);

// Paths that must be different files, each named by what it is for ("--out",
// "the event log"); empty paths and "-" are passed over. False, with *why
// naming both, when two are one file (the same path, or a link to it): an
// output would otherwise replace an input, or another output, whole.
bool check_distinct(const std::vector<std::pair<std::string, std::string>>& named, std::string* why);

// The names in a folder (none when it does not exist): an output folder that
// holds any is refused unless the command is told what to do with them.
std::vector<std::string> entries_of(const std::string& dir);

// The whole text to path, or nothing (a temporary file beside it, then a rename).
bool write_whole(const std::string& path, const std::string& text);

#endif
