// `ixolab conform`: grades candidate programs, written in any language, against
// this project's reference side, case by case, each case in a namespace of its
// own; prints PASS or FAIL per case with the reason and writes the matrix.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <set>
#include <sstream>

#include "case_run.h"
#include "case_view.h"
#include "cases.h"
#include "commands.h"
#include "cli.h"
#include "runner.h"
#include "result.h"

namespace {

const char* const usage =
    "usage: ixolab conform [--server CMD] [--client CMD] [--candidates DIR]\n"
    "                      [--cases NAME,...] [--jobs J] [--timeout-us US] [--out DIR]\n"
    "                      [--markdown FILE] [--json FILE] [--junit FILE] [--html FILE]\n"
    "                      [--first-failure] [--name NAME] [--plan FILE]\n"
    "                      [--no-sandbox | --in-container] [--cpu-s S] [--memory-mib M]\n"
    "                      [--procs N] [--open-files N] [--file-mib M] [--scratch-mib M]\n"
    "                      [--max-output BYTES] [--first-uid UID]\n"
    "       ixolab conform --collect DIR [--markdown FILE] [--json FILE] [--junit FILE] [--html FILE]\n"
    "       ixolab conform --list\n"
    "\n"
    "Grades a client and a server written elsewhere, in any language, against this\n"
    "project's reference side: each case runs in a network namespace of its own\n"
    "(the fixed UDP ports, no network but its loopback), is captured on its\n"
    "loopback, and is judged from the capture, from what the candidate printed and\n"
    "from how it ended. Prints PASS or FAIL per case, with the reason.\n"
    "\n"
    "  --server CMD      a candidate server, tested against this project's client side\n"
    "  --client CMD      a candidate client, tested against this project's server side\n"
    "                    CMD is split into words as a shell splits them (quotes and\n"
    "                    backslashes), with nothing expanded; for a shell, give\n"
    "                    sh -c '...' yourself\n"
    "  --candidates DIR  a class: every subfolder holds one candidate's programs,\n"
    "                    named client and server, run in that subfolder\n"
    "  --cases LIST      only these cases (names, comma-separated; see --list)\n"
    "  --jobs J          cases at once (default: the number of processors)\n"
    "  --timeout-us US   the candidate's timeout, at which the reference side runs\n"
    "                    too (default 1000000, the programs' one second)\n"
    "  --out DIR         the cases' files: DIR/CANDIDATE/CASE/ holds result.json,\n"
    "                    capture.pcap, output.txt, ... (default: a new\n"
    "                    /tmp/ixolab-conform-*, removed when every case passed and\n"
    "                    no --html page links to it)\n"
    "  --markdown FILE   the matrix as Markdown\n"
    "  --json FILE       the matrix as JSON, every result with its failures\n"
    "  --junit FILE      the matrix as JUnit XML, a test suite per candidate\n"
    "  --html FILE       the matrix as a page that links to each case's capture,\n"
    "                    output and viewer page (ixolab view's, written beside it)\n"
    "  --first-failure   a candidate's cases run only until its first failure\n"
    "  --name NAME       the candidate's name in the results (default: candidate)\n"
    "  --plan FILE       run nothing: write one standalone command line per\n"
    "                    candidate and case, each writing its own result.json\n"
    "                    under --out, for GNU parallel, a job array or a CI matrix\n"
    "                    (and the list of its jobs, plan.json in --out, for --collect)\n"
    "  --collect DIR     run nothing: merge the result.json files under DIR; a\n"
    "                    planned job that wrote none is a case that could not run\n"
    "  --list            the cases, what each one shows and the trace lines it\n"
    "                    requires, with their counts\n"
    "\n"
    "Every process of a candidate runs in a sandbox (bubblewrap; the grader runs\n"
    "as root): a uid of its own, no capability, the system's programs read-only,\n"
    "its folder read-only at /submission and a writable copy of it as its folder,\n"
    "$HOME and /tmp, nothing else of the machine's. A limit it hits fails its case.\n"
    "  --no-sandbox      run candidates as the grader runs (every line says so)\n"
    "  --in-container    inside a course platform's container (root, no namespaces):\n"
    "                    cases one at a time in its network, a uid and limits each\n"
    "  --cpu-s S         CPU seconds of a candidate (default 60)\n"
    "  --memory-mib M    address space of each of its processes (default 1024)\n"
    "  --procs N         its processes and threads at once (default 64)\n"
    "  --open-files N    open files of each of its processes (default 256)\n"
    "  --file-mib M      the largest file it may write (default 16)\n"
    "  --scratch-mib M   its writable folder (default 64)\n"
    "  --max-output BYTES  what it may print; more stops the case (default 8388608)\n"
    "  --first-uid UID   the candidates' uids: UID to UID+4095, one per running case\n"
    "                    (default 900000)\n"
    "\n"
    "Exit status: 0 when every case passed, 1 when one failed or could not run,\n"
    "2 on bad usage or a missing program.\n";

bool is_dir(const std::string& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string absolute(const std::string& p) {
    if (p.empty() || p[0] == '/') return p;
    char buf[PATH_MAX];
    if (getcwd(buf, sizeof buf) == nullptr) return p;
    return std::string(buf) + "/" + p;
}

// For a plan: a word the shell reads back as it is.
std::string shell_quote(const std::string& w) {
    std::string out = "'";
    for (char c : w) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

bool mkdirs(const std::string& path) {
    for (size_t at = 1; at <= path.size(); at++) {
        if (at < path.size() && path[at] != '/') continue;
        std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return is_dir(path);
}

void remove_tree(const std::string& path) {
    DIR* d = opendir(path.c_str());
    if (d != nullptr) {
        for (dirent* e; (e = readdir(d)) != nullptr;) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            std::string p = path + "/" + name;
            struct stat st {};
            if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) remove_tree(p);
            else unlink(p.c_str());
        }
        closedir(d);
    }
    rmdir(path.c_str());
}

// What a plan writes beside its results: the jobs it planned (see result.h).
const char* const plan_list_name = "plan.json";

// Files of that name under dir, at any depth.
void find_files(const std::string& dir, const std::string& file, std::vector<std::string>* out) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    std::vector<std::string> names;
    for (dirent* e; (e = readdir(d)) != nullptr;) names.emplace_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (name == "." || name == "..") continue;
        std::string p = dir + "/" + name;
        if (name == file) out->push_back(p);
        else if (is_dir(p)) find_files(p, file, out);
    }
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// Ends every line the grader prints when candidates run unsandboxed.
std::string line_mark;

// Text for stdout, each of its lines marked.
std::string marked(const std::string& text) {
    if (line_mark.empty()) return text;
    std::string out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) out += line + line_mark + "\n";
    return out;
}

void print_result(const case_result& r) {
    const char* word = r.result == outcome::passed ? "PASS" : r.result == outcome::failed ? "FAIL" : "NOT RUN";
    std::printf("%-7s %s %s (%.1f s)%s%s%s\n", word, r.candidate.c_str(), r.case_name.c_str(), r.seconds,
                r.reason.empty() ? "" : ": ", r.reason.c_str(), line_mark.c_str());
    std::fflush(stdout);
}

struct outputs {
    std::string markdown, json, junit, html;
};

// Checks that each output can be written, before any work; one right in the
// folder of --out (made later) once it is made.
bool outputs_writable(const outputs& o, const std::string& later_dir, std::string* why) {
    const std::pair<const char*, const std::string*> named[] = {
        {"--markdown", &o.markdown}, {"--json", &o.json}, {"--junit", &o.junit}, {"--html", &o.html}};
    for (const auto& [option, path] : named)
        if (!path->empty() && !check_output_file(option, *path, why, later_dir)) return false;
    return true;
}

bool write_outputs(const matrix& m, const outputs& o) {
    bool ok = true;
    auto put = [&ok](const std::string& path, const std::string& text) {
        if (path.empty()) return;
        if (!write_whole(path, text)) {
            std::fprintf(stderr, "ixolab conform: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
            ok = false;
        }
    };
    put(o.markdown, matrix_markdown(m));
    put(o.json, matrix_json(m));
    put(o.junit, matrix_junit(m));
    if (!o.html.empty()) {
        // Each case's viewer page beside its capture, where the case left what it needs.
        for (const case_result& r : m.results) {
            const conform_case* c = find_case(r.case_name);
            std::string err;
            if (c != nullptr && !r.dir.empty() && r.result != outcome::not_run &&
                !write_case_view(r, c->side, &err))
                std::fprintf(stderr, "ixolab conform: no viewer page for %s %s: %s\n", r.candidate.c_str(),
                             r.case_name.c_str(), err.c_str());
        }
        std::string page = absolute(o.html);
        put(o.html, matrix_html(m, page.substr(0, page.rfind('/'))));
    }
    return ok;
}

struct job {
    const conform_case* c;
    size_t who;
    std::string dir;
};

// Runs the jobs, J at a time; a candidate's later jobs are left out after its
// first failure when first_failure is set. A case that could not run is no
// verdict on the candidate: its other cases still run.
std::vector<case_result> run_jobs(const std::vector<job>& jobs, const std::vector<candidate>& people,
                                  const run_settings& s, int j, bool first_failure) {
    std::vector<case_result> results;
    std::deque<size_t> waiting;
    for (size_t i = 0; i < jobs.size(); i++) waiting.push_back(i);
    struct running {
        pid_t pid;
        size_t job;
        double limit;
    };
    std::vector<running> now;
    std::set<size_t> failed;  // candidates
    catch_interrupts();
    block_child_signal();
    while (!waiting.empty() || !now.empty()) {
        while (!lab_interrupted && !waiting.empty() && static_cast<int>(now.size()) < j) {
            size_t i = waiting.front();
            waiting.pop_front();
            const job& jb = jobs[i];
            if (first_failure && failed.count(jb.who) != 0) continue;
            pid_t pid = start_case(*jb.c, people[jb.who], s, jb.dir);
            if (pid < 0) {
                results.push_back(read_case_result(*jb.c, people[jb.who], jb.dir, "fork failed"));
                print_result(results.back());
                continue;
            }
            now.push_back({pid, i, now_s() + case_deadline_s(*jb.c, s.timeout_us) + 30});
        }
        wait_child_signal(200);
        for (size_t k = 0; k < now.size();) {
            const job& jb = jobs[now[k].job];
            int status = 0;
            bool done = waitpid(now[k].pid, &status, WNOHANG) == now[k].pid;
            std::string why;
            if (!done && (lab_interrupted || now_s() > now[k].limit)) {
                kill_case(now[k].pid);
                done = true;
                why = lab_interrupted ? "interrupted" : "the case's runner overran its limit and was killed";
            }
            if (!done) {
                k++;
                continue;
            }
            case_result r = read_case_result(*jb.c, people[jb.who], jb.dir, why);
            if (r.result == outcome::failed) failed.insert(jb.who);
            print_result(r);
            results.push_back(r);
            now.erase(now.begin() + static_cast<long>(k));
        }
    }
    return results;
}

// The candidates of --candidates DIR: each subfolder, its client and server.
bool class_of(const std::string& dir, std::vector<candidate>* out, std::string* why) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        *why = "cannot read --candidates " + dir + ": " + std::strerror(errno);
        return false;
    }
    std::vector<std::string> names;
    for (dirent* e; (e = readdir(d)) != nullptr;) {
        std::string name = e->d_name;
        if (name[0] != '.' && is_dir(dir + "/" + name)) names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    if (names.empty()) {
        *why = "--candidates " + dir + " holds no subfolder";
        return false;
    }
    for (const std::string& name : names) {
        candidate c;
        c.name = name;
        c.cwd = absolute(dir + "/" + name);
        c.client = {c.cwd + "/client"};
        c.server = {c.cwd + "/server"};
        out->push_back(c);
    }
    return true;
}

// The results under dir, and a "could not run" one for each planned job (the
// plans' lists under dir) that left none.
int collect_main(const std::string& dir, const outputs& o) {
    std::vector<std::string> files, plans;
    find_files(dir, "result.json", &files);
    find_files(dir, plan_list_name, &plans);
    if (files.empty() && plans.empty()) {
        std::fprintf(stderr, "ixolab conform: no result.json under %s\n", dir.c_str());
        return 1;
    }
    std::vector<case_result> results;
    for (const std::string& f : files) {
        case_result r;
        std::string err;
        if (!parse_result_json(read_text(f), &r, &err)) {
            std::fprintf(stderr, "ixolab conform: %s: %s\n", f.c_str(), err.c_str());
            return 1;
        }
        results.push_back(r);
    }
    std::set<std::pair<std::string, std::string>> have;
    for (const case_result& r : results) have.emplace(r.candidate, r.case_name);
    size_t missing = 0;
    for (const std::string& f : plans) {
        std::vector<case_result> planned;
        std::string err;
        if (!parse_plan_list(read_text(f), &planned, &err)) {
            std::fprintf(stderr, "ixolab conform: %s: %s\n", f.c_str(), err.c_str());
            return 1;
        }
        for (case_result& r : planned)
            if (have.emplace(r.candidate, r.case_name).second) {
                results.push_back(std::move(r));
                missing++;
            }
    }
    if (missing > 0)
        std::fprintf(stderr, "ixolab conform: %zu planned case(s) wrote no result.json under %s\n", missing,
                     dir.c_str());
    matrix m = make_matrix(results);
    for (const case_result& r : m.results) print_result(r);
    std::fputs(("\n" + matrix_markdown(m)).c_str(), stdout);
    if (!write_outputs(m, o)) return 1;
    return matrix_status(m);
}

// The sandbox's options; false on a bad one.
bool sandbox_args(cli_args& a, run_settings* s) {
    sandbox_limits& l = s->box.limits;
    int first_uid = static_cast<int>(s->box.first_uid), output = static_cast<int>(s->output_limit);
    if (!a.get_int("--cpu-s", 1, 86400, &l.cpu_s) || !a.get_int("--memory-mib", 16, 1 << 20, &l.memory_mib) ||
        !a.get_int("--procs", 4, 1 << 20, &l.procs) || !a.get_int("--open-files", 16, 1 << 20, &l.open_files) ||
        !a.get_int("--file-mib", 1, 1 << 20, &l.file_mib) || !a.get_int("--scratch-mib", 1, 1 << 20, &l.scratch_mib) ||
        !a.get_int("--max-output", 1024, 1 << 30, &output) || !a.get_int("--first-uid", 1000, 2000000000, &first_uid))
        return false;
    s->output_limit = static_cast<size_t>(output);
    s->box.first_uid = static_cast<uid_t>(first_uid);
    s->box.mode = a.has("--no-sandbox") ? sandbox_mode::none
                  : a.has("--in-container") ? sandbox_mode::container : sandbox_mode::full;
    return true;
}

// What the command line asks for.
struct request {
    outputs o;
    run_settings s;
    std::string server_cmd, client_cmd, class_dir, case_list, out_dir, plan, collect, name = "candidate";
    int jobs = static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
    bool first_failure = false;
    bool own_out = false;  // out_dir is a temporary folder made here
};

// Every case with what it shows and the trace lines it requires, with their counts.
int list_cases() {
    for (const conform_case& c : all_cases()) {
        std::printf("%-24s %s\n", c.name.c_str(), c.shows.c_str());
        for (const trace_line& t : c.trace)
            std::printf("%-24s   prints \"%s\" %s\n", "", t.text.c_str(),
                        t.count < 0 ? "at least once" : (std::to_string(t.count) + " time(s)").c_str());
    }
    return 0;
}

bool read_options(cli_args& a, request* r) {
    return a.get_text("--server", &r->server_cmd) && a.get_text("--client", &r->client_cmd) &&
           a.get_text("--candidates", &r->class_dir) && a.get_text("--cases", &r->case_list) &&
           a.get_int("--jobs", 1, 1024, &r->jobs) && a.get_int("--timeout-us", 1000, 60000000, &r->s.timeout_us) &&
           a.get_text("--out", &r->out_dir) && a.get_text("--markdown", &r->o.markdown) &&
           a.get_text("--json", &r->o.json) && a.get_text("--junit", &r->o.junit) &&
           a.get_text("--html", &r->o.html) && a.get_text("--plan", &r->plan) &&
           a.get_text("--collect", &r->collect) && a.get_text("--name", &r->name) && sandbox_args(a, &r->s);
}

// The options that only make sense together, checked before any work.
bool check_combination(const request& r, std::string* why) {
    if (r.class_dir.empty() && r.server_cmd.empty() && r.client_cmd.empty())
        *why = "give --server CMD, --client CMD or --candidates DIR";
    else if (!r.class_dir.empty() && (!r.server_cmd.empty() || !r.client_cmd.empty()))
        *why = "--candidates excludes --server and --client";
    else if (r.name.empty() || r.name.find('/') != std::string::npos || r.name[0] == '.')
        *why = "--name must be a plain name";
    return why->empty();
}

// The candidates: a class's subfolders, or the one of --server and --client.
bool gather_candidates(request& r, std::vector<candidate>* people, std::string* why) {
    if (!r.class_dir.empty()) {
        if (!is_dir(r.class_dir)) {
            *why = "--candidates " + r.class_dir + ": no such folder";
            return false;
        }
        if (!class_of(r.class_dir, people, why)) return false;
        for (candidate& c : *people) {
            if (find_program(c.client[0], "").empty()) c.client_problem = "no executable " + c.client[0];
            if (find_program(c.server[0], "").empty()) c.server_problem = "no executable " + c.server[0];
        }
        return true;
    }
    candidate c;
    c.name = r.name;
    for (auto [cmd, words, what] : {std::tuple{&r.client_cmd, &c.client, "--client"},
                                    std::tuple{&r.server_cmd, &c.server, "--server"}}) {
        if (cmd->empty()) continue;
        if (!split_command(*cmd, words, why)) {
            *why = std::string(what) + ": " + *why;
            return false;
        }
        std::string found = find_program((*words)[0], "");
        if (found.empty()) {
            *why = std::string(what) + ": no program " + (*words)[0];
            return false;
        }
        (*words)[0] = absolute(found);
    }
    people->push_back(c);
    return true;
}

bool choose_cases(const std::string& list, std::vector<const conform_case*>* chosen, std::string* why) {
    if (list.empty()) {
        for (const conform_case& c : all_cases()) chosen->push_back(&c);
        return true;
    }
    std::istringstream names(list);
    for (std::string n; std::getline(names, n, ',');) {
        const conform_case* c = find_case(n);
        if (c == nullptr) {
            *why = "no case " + n + " (ixolab conform --list shows them)";
            return false;
        }
        chosen->push_back(c);
    }
    return true;
}

// Each candidate with each chosen case of a side it gave; dir relative to --out.
std::vector<job> make_jobs(const std::vector<candidate>& people, const std::vector<const conform_case*>& chosen) {
    std::vector<job> work;
    for (size_t w = 0; w < people.size(); w++)
        for (const conform_case* c : chosen) {
            const bool has = c->side == tested_side::client ? !people[w].client.empty() : !people[w].server.empty();
            if (has) work.push_back({c, w, people[w].name + "/" + c->name});
        }
    return work;
}

// The folder of --out, or a temporary one; the jobs' folders under it. 0 when
// ready, else the exit status.
int make_out_dir(request& r, std::vector<job>* work) {
    if (r.out_dir.empty()) {
        if (!r.plan.empty()) return usage_error("conform", "--plan needs --out DIR, where its results go");
        char tmpl[] = "/tmp/ixolab-conform-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            std::perror("ixolab conform: mkdtemp");
            return 1;
        }
        r.out_dir = tmpl;
        r.own_out = true;
    } else if (!mkdirs(r.out_dir)) {
        return usage_error("conform", "cannot create --out " + r.out_dir + ": " + std::strerror(errno));
    }
    r.out_dir = absolute(r.out_dir);
    for (job& jb : *work) jb.dir = r.out_dir + "/" + jb.dir;
    std::string why;
    if (!outputs_writable(r.o, "", &why)) return usage_error("conform", why);
    return 0;
}

// One line per job, each runnable anywhere that sees these paths, and the
// list of the jobs for --collect.
int write_plan(const request& r, const std::vector<job>& work, const std::vector<candidate>& people) {
    std::string text;
    const std::string self = own_bin_dir() + "/ixolab";
    for (const job& jb : work) {
        const candidate& c = people[jb.who];
        const std::vector<std::string>& words = jb.c->side == tested_side::client ? c.client : c.server;
        std::string cmd, options;
        for (const std::string& w : words) cmd += (cmd.empty() ? "" : " ") + shell_quote(w);
        for (const std::string& w : sandbox_options(r.s.box)) options += " " + w;
        std::string line = shell_quote(self) + " conform --cases " + jb.c->name + options + " --timeout-us " +
                           std::to_string(r.s.timeout_us) + " --jobs 1 --name " + shell_quote(c.name) + " --out " +
                           shell_quote(r.out_dir) + (jb.c->side == tested_side::client ? " --client " : " --server ") +
                           shell_quote(cmd);
        if (!r.class_dir.empty()) line = "cd " + shell_quote(c.cwd) + " && " + line;
        text += line + "\n";
    }
    // What each job's result is until it writes its own: --collect reads it back.
    std::vector<case_result> planned;
    for (const job& jb : work) {
        case_result res = not_run(*jb.c, people[jb.who], "", "no result: its command in the plan never wrote " +
                                                                 jb.dir + "/result.json");
        res.timeout_us = r.s.timeout_us;
        planned.push_back(std::move(res));
    }
    const std::string list = r.out_dir + "/" + plan_list_name;
    for (const auto& [path, body] : {std::pair{list, plan_list_json(planned)}, std::pair{r.plan, text}})
        if (!write_whole(path, body)) {
            std::fprintf(stderr, "ixolab conform: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
            return 1;
        }
    std::fprintf(stderr, "ixolab conform: %zu commands in %s; then: ixolab conform --collect %s\n", work.size(),
                 r.plan.c_str(), r.out_dir.c_str());
    return 0;
}

// Runs the jobs here, then prints and writes the matrix.
int run_here(const request& r, const std::vector<job>& work, const std::vector<candidate>& people) {
    std::string why;
    if (r.s.box.mode != sandbox_mode::container && !own_netns_available(&why)) {
        std::fprintf(stderr, "ixolab conform: a case cannot have a network namespace of its own here (%s)\n",
                     why.c_str());
        return 1;
    }
    for (const candidate& c : people)
        if (!mkdirs(r.out_dir + "/" + c.name) || chmod((r.out_dir + "/" + c.name).c_str(), 0750) != 0) {
            std::fprintf(stderr, "ixolab conform: cannot create %s/%s\n", r.out_dir.c_str(), c.name.c_str());
            return 1;
        }
    std::fprintf(stderr, "ixolab conform: %zu case(s), %d at once, timeout %d us; files in %s%s\nixolab conform: %s\n",
                 work.size(), std::min(r.jobs, static_cast<int>(work.size())), r.s.timeout_us, r.out_dir.c_str(),
                 line_mark.c_str(), sandbox_summary(r.s.box).c_str());
    std::vector<case_result> results = run_jobs(work, people, r.s, r.jobs, r.first_failure);
    if (lab_interrupted) {
        std::fprintf(stderr, "ixolab conform: interrupted; files in %s%s\n", r.out_dir.c_str(), line_mark.c_str());
        return 130;
    }
    matrix m = make_matrix(results);
    if (people.size() > 1) std::fputs(marked("\n" + matrix_markdown(m)).c_str(), stdout);
    int passed = 0;
    for (const case_result& res : m.results) passed += res.result == outcome::passed;
    std::printf("%d of %zu case(s) passed%s\n", passed, m.results.size(), line_mark.c_str());
    bool ok = write_outputs(m, r.o);
    const int status = matrix_status(m);
    if (r.own_out && status == 0 && r.o.html.empty()) remove_tree(r.out_dir);
    else std::fprintf(stderr, "ixolab conform: files in %s%s\n", r.out_dir.c_str(), line_mark.c_str());
    return ok ? status : 1;
}

int collect_request(cli_args& a, const request& r) {
    if (a.has("--server") || a.has("--client") || a.has("--candidates") || a.has("--plan"))
        return usage_error("conform", "--collect merges results: it takes no candidate and no --plan");
    if (!is_dir(r.collect)) return usage_error("conform", "--collect " + r.collect + ": no such folder");
    return collect_main(r.collect, r.o);
}

}  // namespace

int conform_main(int argc, char** argv) {
    cli_args a;
    if (!parse_cli("conform", argc, argv,
                   {"--server", "--client", "--candidates", "--cases", "--jobs", "--timeout-us", "--out", "--markdown",
                    "--json", "--junit", "--html", "--plan", "--collect", "--name", "--cpu-s", "--memory-mib",
                    "--procs", "--open-files", "--file-mib", "--scratch-mib", "--max-output", "--first-uid"},
                   {"--first-failure", "--list", "--no-sandbox", "--in-container"}, &a))
        return usage_error(a);
    if (a.has("--help")) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (a.has("--list")) return list_cases();
    request r;
    if (!read_options(a, &r)) return usage_error(a);
    r.first_failure = a.has("--first-failure");
    std::string why;
    if (!outputs_writable(r.o, r.out_dir, &why)) return usage_error("conform", why);
    if (a.has("--collect")) return collect_request(a, r);
    if (!check_combination(r, &why)) return usage_error("conform", why);
    if (a.has("--no-sandbox") && a.has("--in-container"))
        return usage_error("conform", "--no-sandbox and --in-container exclude each other");

    std::vector<candidate> people;
    std::vector<const conform_case*> chosen;
    if (!gather_candidates(r, &people, &why) || !choose_cases(r.case_list, &chosen, &why))
        return usage_error("conform", why);
    r.s.bin_dir = exchange_programs_dir();
    for (const char* p : {"/exchange_client", "/exchange_server"})
        if (access((r.s.bin_dir + p).c_str(), X_OK) != 0)
            return usage_error("conform", "the reference programs are missing: no " + r.s.bin_dir + p);
    std::vector<job> work = make_jobs(people, chosen);
    if (work.empty()) return usage_error("conform", "no case tests the side given");
    // Refused before anything is made: the candidates never run where the sandbox cannot be had.
    if (r.plan.empty() && !sandbox_check(&r.s.box, &why)) {
        std::fprintf(stderr, "ixolab conform: %s\n", why.c_str());
        return 2;
    }
    if (r.s.box.mode == sandbox_mode::none) line_mark = "  [no sandbox]";
    if (r.s.box.mode == sandbox_mode::container) r.jobs = 1;  // the container's one network: its ports are shared
    if (int status = make_out_dir(r, &work); status != 0) return status;
    return r.plan.empty() ? run_here(r, work, people) : write_plan(r, work, people);
}
