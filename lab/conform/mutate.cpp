// mutate MUTANT TREE: applies a mutant, one small patch, to a copy of the source.
//
// A mutant file holds "what: ..." (the fault, in one line), then one or more
// pairs of blocks: the lines after "find:" are replaced by the lines after
// "replace:". Each find text must occur exactly once in TREE's src/ and include/,
// whatever file holds it, so that a patch survives the code moving between files.
// "@TIMEOUT@" in a replacement stands for the value of --timeout US.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

void sources(const std::string& dir, std::vector<std::string>* out) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    for (dirent* e; (e = readdir(d)) != nullptr;) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string p = dir + "/" + name;
        struct stat st {};
        if (stat(p.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) sources(p, out);
        else if (name.size() > 2 && (name.ends_with(".cpp") || name.ends_with(".h"))) out->push_back(p);
    }
    closedir(d);
}

}  // namespace

int main(int argc, char** argv) {
    std::string timeout;
    std::vector<std::string> args;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--timeout" && i + 1 < argc) timeout = argv[++i];
        else args.push_back(a);
    }
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: mutate [--timeout US] MUTANT TREE\n");
        return 2;
    }
    std::istringstream in(read(args[0]));
    std::vector<std::pair<std::string, std::string>> patches;
    std::string line, *block = nullptr, what;
    while (std::getline(in, line)) {
        if (line.rfind("what:", 0) == 0) what = line;
        else if (line == "find:") patches.emplace_back(), block = &patches.back().first;
        else if (line == "replace:" && !patches.empty()) block = &patches.back().second;
        else if (block != nullptr) *block += line + "\n";
    }
    if (what.empty() || patches.empty()) {
        std::fprintf(stderr, "mutate: %s has no \"what:\" line or no find/replace pair\n", args[0].c_str());
        return 1;
    }
    std::vector<std::string> files;
    sources(args[1] + "/src", &files);
    sources(args[1] + "/include", &files);
    for (auto& [find, replace] : patches) {
        for (size_t at; !timeout.empty() && (at = replace.find("@TIMEOUT@")) != std::string::npos;)
            replace.replace(at, 9, timeout);
        std::string where;
        int count = 0;
        for (const std::string& f : files) {
            std::string text = read(f);
            for (size_t at = text.find(find); at != std::string::npos; at = text.find(find, at + 1)) count++;
            if (text.find(find) != std::string::npos) where = f;
        }
        if (count != 1) {
            std::fprintf(stderr, "mutate: %s: the text to find occurs %d times in %s/src and include (once is needed):\n%s",
                         args[0].c_str(), count, args[1].c_str(), find.c_str());
            return 1;
        }
        std::string text = read(where);
        text.replace(text.find(find), find.size(), replace);
        std::ofstream(where, std::ios::binary | std::ios::trunc) << text;
    }
    return 0;
}
