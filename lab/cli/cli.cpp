#include "cli.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "exchange_common.h"
#include "printable.h"

bool parse_whole(const std::string& text, long long lo, long long hi, long long* v) {
    if (text.empty()) return false;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would
    // refuse a good number. The test of *end refuses "5x" and "5 ", while a leading blank or sign
    // is accepted, as strtoll skips it.
    errno = 0;
    long long x = std::strtoll(text.c_str(), &end, 10);
    if (*end != '\0' || errno != 0 || x < lo || x > hi) return false;
    *v = x;
    return true;
}

bool parse_number(const std::string& text, double lo, double hi, double* v) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    double x = std::strtod(text.c_str(), &end);
    // strtod accepts "nan" and "inf". NaN compares false with both bounds and would slip through
    // the range test, hence isfinite.
    if (*end != '\0' || errno != 0 || !std::isfinite(x) || x < lo || x > hi) return false;
    *v = x;
    return true;
}

bool cli_args::get_int(const std::string& name, long long lo, long long hi, long long* v) {
    auto it = values.find(name);
    if (it == values.end()) return true;
    if (parse_whole(it->second, lo, hi, v)) return true;
    error = "bad value for " + name + ": \"" + printable(it->second, 60, "\"") + "\" (a whole number " + std::to_string(lo) + ".." +
            std::to_string(hi) + ")";
    return false;
}

bool cli_args::get_int(const std::string& name, int lo, int hi, int* v) {
    // Starting from *v lets the default survive the copy back when the option is absent. A given
    // value lies between two int bounds, so the narrowing loses nothing.
    long long x = *v;
    if (!get_int(name, static_cast<long long>(lo), static_cast<long long>(hi), &x)) return false;
    *v = static_cast<int>(x);
    return true;
}

bool cli_args::get_double(const std::string& name, double lo, double hi, double* v) {
    auto it = values.find(name);
    if (it == values.end()) return true;
    if (parse_number(it->second, lo, hi, v)) return true;
    char range[96];
    std::snprintf(range, sizeof range, "a number %g..%g", lo, hi);
    error = "bad value for " + name + ": \"" + printable(it->second, 60, "\"") + "\" (" + range + ")";
    return false;
}

// An empty value is an error here, unlike an absent option, which keeps the caller's text.
bool cli_args::get_text(const std::string& name, std::string* v) {
    auto it = values.find(name);
    if (it == values.end()) return true;
    if (!it->second.empty()) {
        *v = it->second;
        return true;
    }
    error = "empty value for " + name;
    return false;
}

bool parse_cli(const std::string& sub, int argc, char** argv, const std::vector<std::string>& with_value,
               const std::vector<std::string>& bare, cli_args* out) {
    *out = cli_args{};
    out->sub = sub;
    auto known = [](const std::vector<std::string>& list, const std::string& name) {
        return std::find(list.begin(), list.end(), name) != list.end();
    };
    for (int i = 0; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            out->flags.insert("--help");
            return true;
        }
        if (known(bare, a)) {
            out->flags.insert(a);
        } else if (known(with_value, a)) {
            if (i + 1 >= argc) {
                out->error = "missing value after " + printable(a);
                return false;
            }
            if (out->values.count(a) != 0) {
                out->error = printable(a) + " given twice";
                return false;
            }
            out->values[a] = argv[++i];
        } else {
            out->error = a.compare(0, 1, "-") == 0 ? "unknown option " + printable(a, 60)
                                                  : "unexpected argument \"" + printable(a, 60, "\"") + "\"";
            return false;
        }
    }
    return true;
}

int usage_error(const std::string& sub, const std::string& message) {
    std::fprintf(stderr, "ixolab %s: %s\n(ixolab %s --help shows the usage)\n", sub.c_str(), message.c_str(),
                 sub.c_str());
    return 2;
}

int usage_error(const cli_args& a) { return usage_error(a.sub, a.error); }

bool write_whole(const std::string& path, const std::string& text) { return write_file_whole(path, text); }

// A folder that cannot be opened gives an empty list, just like an empty one. The names come in
// the order of readdir, which is not sorted, and without the folder in front.
std::vector<std::string> entries_of(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

namespace {

bool fail(std::string* why, const std::string& text) {
    *why = text;
    return false;
}

std::string folder_of(const std::string& path) {
    // Trailing slashes are skipped first, so that the parent of a folder is found: "out/run/"
    // gives "out", as "out/run" does. "a.csv" gives "." and "/a.csv" gives "/".
    size_t slash = path.find_last_not_of('/');
    slash = slash == std::string::npos ? std::string::npos : path.rfind('/', slash);
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Two paths of one place, the second perhaps not made yet.
bool same_place(const std::string& a, const std::string& b) {
    namespace fs = std::filesystem;
    std::error_code ea, eb;
    const fs::path pa = fs::weakly_canonical(fs::absolute(a, ea), ea), pb = fs::weakly_canonical(fs::absolute(b, eb), eb);
    return !ea && !eb && pa == pb;
}

// The folder exists and a file may be made in it.
bool writable_folder(const std::string& what, const std::string& path, const std::string& folder, std::string* why) {
    const std::string head = "cannot write " + what + " " + printable(path) + ": ";
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0) return fail(why, head + "no folder " + printable(folder));
    if (!S_ISDIR(st.st_mode)) return fail(why, head + printable(folder) + " is not a folder");
    if (access(folder.c_str(), W_OK | X_OK) != 0)
        return fail(why, head + printable(folder) + ": " + std::strerror(errno));
    return true;
}

}  // namespace

bool check_input_file(const std::string& what, const std::string& path, bool dash, std::string* why) {
    if (dash && path == "-") return true;
    struct stat st {};
    const std::string head = "cannot read " + what + " " + printable(path) + ": ";
    if (stat(path.c_str(), &st) != 0) return fail(why, head + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) return fail(why, head + "a folder, not a file");
    if (!S_ISREG(st.st_mode)) return fail(why, head + "not a regular file");
    if (access(path.c_str(), R_OK) != 0) return fail(why, head + std::strerror(errno));
    return true;
}

bool check_output_file(const std::string& what, const std::string& path, std::string* why, const std::string& made) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return fail(why, "cannot write " + what + " " + printable(path) + ": a folder, not a file");
    const std::string folder = folder_of(path);
    if (!made.empty() && stat(made.c_str(), &st) != 0 && same_place(folder, made))
        return writable_folder(what, path, folder_of(made), why);
    return writable_folder(what, path, folder, why);
}

bool check_output_dir(const std::string& what, const std::string& path, std::string* why) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return writable_folder(what, path, folder_of(path), why);
    if (!S_ISDIR(st.st_mode)) return fail(why, "cannot write into " + what + " " + printable(path) + ": not a folder");
    if (access(path.c_str(), W_OK | X_OK) != 0)
        return fail(why, "cannot write into " + what + " " + printable(path) + ": " + std::strerror(errno));
    return true;
}

bool check_distinct(const std::vector<std::pair<std::string, std::string>>& named, std::string* why) {
    namespace fs = std::filesystem;
    std::vector<fs::path> where;
    for (const auto& [what, path] : named) {
        std::error_code ec;
        fs::path p = path.empty() || path == "-" ? fs::path() : fs::weakly_canonical(fs::absolute(path, ec), ec);
        where.push_back(ec ? fs::path(path) : p);
    }
    for (size_t i = 0; i < named.size(); i++)
        for (size_t j = i + 1; j < named.size(); j++) {
            if (where[i].empty() || where[j].empty()) continue;
            std::error_code ec;
            if (where[i] != where[j] && !fs::equivalent(where[i], where[j], ec)) continue;
            return fail(why, named[i].first + " and " + named[j].first + " are one file, " + printable(named[j].second) +
                                 ": one would replace the other");
        }
    return true;
}
