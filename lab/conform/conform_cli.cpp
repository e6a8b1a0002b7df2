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
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "case_run.h"
#include "case_view.h"
#include "cases.h"
#include "commands.h"
#include "cli.h"
#include "digest.h"
#include "grading.h"
#include "interop.h"
#include "runner.h"
#include "result.h"

namespace {

// Printed by --help in conform_main. The text is kept by hand: an option named here also has to
// stand in one of the two lists given to parse_cli and be read in read_options, in sandbox_args or
// by a.has, and a default quoted here has to agree with the one the settings start from.
const char* const usage =
    "usage: ixolab conform [--server CMD] [--client CMD] [--candidates DIR]\n"
    "                      [--submission DIR] [--cases NAME,...] [--jobs J]\n"
    "                      [--timeout-us US] [--out DIR] [--markdown FILE]\n"
    "                      [--json FILE] [--junit FILE] [--html FILE] [--grading FILE]\n"
    "                      [--gradescope FILE] [--prairielearn FILE]\n"
    "                      [--first-failure] [--name NAME] [--plan FILE]\n"
    "                      [--no-sandbox | --in-container] [--cpu-s S] [--memory-mib M]\n"
    "                      [--procs N] [--open-files N] [--file-mib M] [--scratch-mib M]\n"
    "                      [--max-output BYTES] [--first-uid UID]\n"
    "       ixolab conform --interop --candidates DIR [--ours DIR] [--cases NAME,...]\n"
    "                      [--markdown FILE] [--json FILE] [--html FILE] [--plan FILE]\n"
    "       ixolab conform --collect DIR [--markdown FILE] [--json FILE] [--junit FILE] [--html FILE]\n"
    "       ixolab conform --gradescope-autograder DIR [--grading FILE]\n"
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
    "  --submission DIR  one candidate's folder, with its client and server\n"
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
    "  --grading FILE    the cases to grade, the points of each and whether the\n"
    "                    student sees it (JSON; see ixolab(1)); default: every\n"
    "                    case, one point, visible\n"
    "  --gradescope FILE  Gradescope's results.json for the one submission graded\n"
    "  --prairielearn FILE  PrairieLearn's external grader results.json; a\n"
    "                    submission that lacks a program is gradable: false\n"
    "  --gradescope-autograder DIR  run nothing: write Gradescope's setup.sh and\n"
    "                    run_autograder (and the grading file) into DIR\n"
    "  --interop         candidates against each other: every client of the class\n"
    "                    against every server, this project's pair as one more of\n"
    "                    each, on the plain cases (lines, long-line, empty-lines,\n"
    "                    no-newline); a cell says which side broke a rule\n"
    "  --ours DIR        with --interop: the folder of this project's client and\n"
    "                    server, copied whole into each sandbox (default: copies of\n"
    "                    the two beside ixolab alone)\n"
    "  --pair C,S        with --interop: only client C against server S\n"
    "  --plan FILE       run nothing: write one standalone command line per\n"
    "                    candidate and case, each writing its own result.json\n"
    "                    under --out, for GNU parallel, a job array or a CI matrix\n"
    "                    (and the list of its jobs, plan.json in --out, for\n"
    "                    --collect, and plan.key, mode 0600, the key its jobs\n"
    "                    sign their results with)\n"
    "  --job N           in a plan's line: the job's number, signed with its result\n"
    "  --collect DIR     run nothing: merge the results of the plans under DIR; a\n"
    "                    planned job that wrote none, or whose result does not\n"
    "                    match its digest, is a case that could not run\n"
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

// stat follows symbolic links, so a link to a folder counts as a folder. A path that is missing or
// cannot be examined is simply not a folder, with no error reported.
bool is_dir(const std::string& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Works on the text alone: the path need not exist, and "." or ".." parts stay in it. An empty
// path stays empty, which callers lean on, since an empty option means it was not given. When the
// current folder cannot be read, the path comes back as it was.
std::string absolute(const std::string& p) {
    if (p.empty() || p[0] == '/') return p;
    char buf[PATH_MAX];
    if (getcwd(buf, sizeof buf) == nullptr) return p;
    return std::string(buf) + "/" + p;
}

// For a plan: a word the shell reads back as it is.
std::string shell_quote(const std::string& w) {
    // Inside single quotes the shell takes every character as it is except the quote itself, so
    // each quote closes the string, adds an escaped quote and opens it again: it's becomes
    // 'it'\''s'. An empty word becomes '', which still counts as a word.
    std::string out = "'";
    for (char c : w) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Makes every prefix that ends before a slash, then the whole path: for a/b it makes a, then a/b.
// Starting at 1 keeps the leading slash of an absolute path from giving an empty first part.
bool mkdirs(const std::string& path) {
    for (size_t at = 1; at <= path.size(); at++) {
        if (at < path.size() && path[at] != '/') continue;
        std::string part = path.substr(0, at);
        // A part that is already there is no failure, so the call can be repeated on the same
        // path. EEXIST also comes back for a plain file of that name, which the is_dir at the end
        // turns into false.
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return is_dir(path);
}

// Removes what it can and reports nothing; a folder that could not be emptied stays, because rmdir
// refuses it.
void remove_tree(const std::string& path) {
    DIR* d = opendir(path.c_str());
    if (d != nullptr) {
        for (dirent* e; (e = readdir(d)) != nullptr;) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            std::string p = path + "/" + name;
            struct stat st {};
            // lstat, unlike the stat in is_dir, does not follow links: a link to a folder is
            // unlinked as a link, and what it points to outside the tree is left alone. With stat
            // here, the removal would go on into the link's target.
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
    // All names are read and the folder closed before any subfolder is entered, so a deep tree
    // holds one open folder at a time. readdir gives no fixed order; sorting makes the order of
    // the files found, and so of the collected results, the same on each run.
    for (dirent* e; (e = readdir(d)) != nullptr;) names.emplace_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (name == "." || name == "..") continue;
        std::string p = dir + "/" + name;
        // A name that matches is taken and not searched further. The matches are appended to out,
        // so the recursive calls all fill the one list.
        if (name == file) out->push_back(p);
        else if (is_dir(p)) find_files(p, file, out);
    }
}

// A file that cannot be read gives an empty string, not an error. collect_main hands that to
// parse_plan_list as it is, and autograder_request only comes here after read_grading has accepted
// the same file.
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
    // With no mark the text goes back untouched. With one, the text is split at newlines and every
    // line is written again with the mark before its newline, blank lines too; a last line without
    // a newline gains one. conform_main sets the mark once, before the first result is printed.
    if (line_mark.empty()) return text;
    std::string out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) out += line + line_mark + "\n";
    return out;
}

// The one line a case gets on stdout, used for a running job as it ends and for collected results.
// The arrow and the partner's name appear only for an interop cell, the one kind of result with a
// partner.
void print_result(const case_result& r) {
    const char* word = r.result == outcome::passed ? "PASS" : r.result == outcome::failed ? "FAIL" : "NOT RUN";
    std::printf("%-7s %s%s%s %s (%.1f s)%s%s%s\n", word, r.candidate.c_str(), r.partner.empty() ? "" : " -> ",
                r.partner.c_str(), r.case_name.c_str(), r.seconds, r.reason.empty() ? "" : ": ", r.reason.c_str(),
                line_mark.c_str());
    // stdout into a pipe or a file is buffered in blocks; flushing here shows each verdict as its
    // case ends and not all of them at the end of a long run.
    std::fflush(stdout);
}

// The paths of the reports asked for; an empty one means that report was not requested, and
// put_file then does nothing.
struct outputs {
    std::string markdown, json, junit, html, gradescope, prairielearn;
};

// Checks that each output can be written, before any work; one right in the
// folder of --out (made later) once it is made.
bool outputs_writable(const outputs& o, const std::string& later_dir, std::string* why) {
    // Called twice: by conform_main with the folder of --out as later_dir, before anything is
    // made, and by make_out_dir with an empty later_dir once that folder exists. The first call
    // stops a run whose reports could not be saved before any candidate has been started.
    const std::pair<const char*, const std::string*> named[] = {
        {"--markdown", &o.markdown}, {"--json", &o.json},   {"--junit", &o.junit},
        {"--html", &o.html},         {"--gradescope", &o.gradescope}, {"--prairielearn", &o.prairielearn}};
    for (const auto& [option, path] : named)
        if (!path->empty() && !check_output_file(option, *path, why, later_dir)) return false;
    return true;
}

// The text to path, when one is given; false, said, when it cannot be written.
bool put_file(const std::string& path, const std::string& text) {
    // An empty path counts as success, so the callers can pass every report without asking first
    // whether it was wanted. Only a real write error gives false, with its reason on stderr.
    if (path.empty() || write_whole(path, text)) return true;
    std::fprintf(stderr, "ixolab conform: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
}

bool write_outputs(const matrix& m, const outputs& o) {
    bool ok = true;
    // put_file stands left of && so that it runs even after an earlier failure: one report that
    // cannot be written does not keep the others from being written, while ok remembers that
    // something failed.
    auto put = [&ok](const std::string& path, const std::string& text) { ok = put_file(path, text) && ok; };
    put(o.markdown, matrix_markdown(m));
    put(o.json, matrix_json(m));
    put(o.junit, matrix_junit(m));
    if (!o.html.empty()) {
        // Each case's viewer page beside its capture, where the case left what it needs.
        for (const case_result& r : m.results) {
            // A case that did not run, or that has no folder, gets no viewer page. A page that
            // cannot be written is only a warning: it leaves ok alone and so does not change the
            // exit status.
            const conform_case* c = find_case(r.case_name);
            std::string err;
            if (c != nullptr && !r.dir.empty() && r.result != outcome::not_run &&
                !write_case_view(r, c->side, &err))
                std::fprintf(stderr, "ixolab conform: no viewer page for %s %s: %s\n", r.candidate.c_str(),
                             r.case_name.c_str(), err.c_str());
        }
        // matrix_html is given the folder the page will lie in, beside the results with their
        // folders. The path is made absolute first so that there is a slash to cut at:
        // /tmp/x/m.html gives /tmp/x, while a bare m.html would have none.
        std::string page = absolute(o.html);
        put(o.html, matrix_html(m, page.substr(0, page.rfind('/'))));
    }
    return ok;
}

bool write_interop_outputs(const interop_matrix& m, const outputs& o) {
    // The interop matrix has three forms only: Markdown, JSON and HTML. As in write_outputs, each
    // put_file stands before && so that one failure does not skip the next report. With no --html,
    // page stays empty and is not used.
    std::string page = absolute(o.html);
    bool ok = put_file(o.markdown, interop_markdown(m));
    ok = put_file(o.json, interop_json(m)) && ok;
    if (!o.html.empty()) ok = put_file(o.html, interop_html(m, page.substr(0, page.rfind('/')))) && ok;
    return ok;
}

// One case to run for one candidate. The jobs refer to candidates by their index, so the list of
// candidates must keep its order from the moment the jobs are made until their results are read.
struct job {
    const conform_case* c;
    // Index of the candidate under test. In an interop cell this is the server, and partner is the
    // client.
    size_t who;
    // Relative to the output folder when the job is made; make_out_dir puts the folder's absolute
    // path in front, so a job must not be started before that.
    std::string dir;
    size_t partner = SIZE_MAX;  // candidates against each other: whose client plays the reference client
    // The job's name in a plan and its digest: the candidate's (an interop cell's client) and the case's.
    std::string candidate, case_name;
};

// The result a job left, as its own: an interop cell's names its client and its server.
case_result result_of_job(const job& jb, const std::vector<candidate>& people, const std::string& why_missing) {
    // The verdict is read from the job's folder and not from the child's exit status; why_missing
    // is the reason handed on for a job whose runner was killed or could not start. Both run_jobs
    // and its fork failure path come through here, so the names of an interop cell are set in one
    // place.
    case_result r = read_case_result(*jb.c, people[jb.who], jb.dir, why_missing);
    if (jb.partner != SIZE_MAX) as_interop_cell(&r, people[jb.partner].name, people[jb.who].name);
    return r;
}

// Runs the jobs, J at a time; a candidate's later jobs are left out after its
// first failure when first_failure is set. A case that could not run is no
// verdict on the candidate: its other cases still run.
std::vector<case_result> run_jobs(const std::vector<job>& jobs, const std::vector<candidate>& people,
                                  const run_settings& s, int j, bool first_failure) {
    // Results are added as jobs end, not in the order of jobs, so with several at once the two
    // orders can differ. The loop fills the free places, waits, then looks at every running child
    // once.
    std::vector<case_result> results;
    std::deque<size_t> waiting;
    for (size_t i = 0; i < jobs.size(); i++) waiting.push_back(i);
    struct running {
        pid_t pid;
        size_t job;
        // A point in time on now_s()'s clock, not a length of time.
        double limit;
    };
    std::vector<running> now;
    std::set<size_t> failed;  // candidates
    // Set up before the first child is started, because the loops below read lab_interrupted to
    // decide whether to start, go on with or kill a job.
    catch_interrupts();
    block_child_signal();
    // Once interrupted, the jobs still waiting never start: the loop ends with the running ones.
    while ((!waiting.empty() && !lab_interrupted) || !now.empty()) {
        while (!lab_interrupted && !waiting.empty() && static_cast<int>(now.size()) < j) {
            size_t i = waiting.front();
            waiting.pop_front();
            const job& jb = jobs[i];
            // A job left out here leaves no result at all, not even a not-run one. Jobs of the
            // same candidate that were already running when the failure came in go on to their end
            // and are reported, so with --jobs above 1 a candidate can show more than one failure.
            if (first_failure && failed.count(jb.who) != 0) continue;
            // A copy for this job alone: the partner differs from cell to cell, while s is shared
            // by all jobs.
            run_settings own = s;
            if (jb.partner != SIZE_MAX) own.partner = &people[jb.partner];
            pid_t pid = start_case(*jb.c, people[jb.who], own, jb.dir);
            // No child exists, so nothing goes into now. The job still gets a result that says
            // why, and the loop goes on with the next one.
            if (pid < 0) {
                results.push_back(result_of_job(jb, people, "fork failed"));
                print_result(results.back());
                continue;
            }
            // A backstop behind the case's own deadline: the child gets that deadline and 30
            // seconds more before this loop kills it. A longer timeout_us is passed to
            // case_deadline_s and so moves this limit as well.
            now.push_back({pid, i, now_s() + case_deadline_s(*jb.c, s.timeout_us) + 30});
        }
        wait_child_signal(200);
        // k moves on only past a job that is still running. After an erase the next job slides
        // into place k, so adding one then would skip it for this round.
        for (size_t k = 0; k < now.size();) {
            const job& jb = jobs[now[k].job];
            int status = 0;
            // WNOHANG keeps one long case from holding up the others. The child is asked for
            // before the limit is checked, so a case that has just ended is read as ended, even if
            // its limit passed in the meantime.
            bool done = waitpid(now[k].pid, &status, WNOHANG) == now[k].pid;
            std::string why;
            // Past its limit or after an interrupt, a child still running is killed and treated as
            // done in the same round, with the reason kept for its result. This is how now empties
            // after an interrupt and the outer loop comes to its end.
            if (!done && (lab_interrupted || now_s() > now[k].limit)) {
                kill_case(now[k].pid);
                done = true;
                why = lab_interrupted ? "interrupted" : "the case's runner overran its limit and was killed";
            }
            if (!done) {
                k++;
                continue;
            }
            case_result r = result_of_job(jb, people, why);
            // Recorded whether or not --first-failure was given; only the check before a start
            // looks at that option.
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
        // The test for a leading dot drops "." and ".." together with hidden folders such as .git.
        // Plain files lying in the class's folder are passed over and are not an error.
        if (name[0] != '.' && is_dir(dir + "/" + name)) names.push_back(name);
    }
    closedir(d);
    // Sorted because readdir has no fixed order. The order decides how the jobs are laid out, and
    // with that the job numbers of a plan.
    std::sort(names.begin(), names.end());
    if (names.empty()) {
        *why = "--candidates " + dir + " holds no subfolder";
        return false;
    }
    for (const std::string& name : names) {
        candidate c;
        c.name = name;
        // Absolute, so that the program paths built from it hold whatever the current folder is
        // when they are used. Whether the two programs exist is not looked at here;
        // gather_candidates does so through mark_missing.
        c.cwd = absolute(dir + "/" + name);
        c.client = {c.cwd + "/client"};
        c.server = {c.cwd + "/server"};
        out->push_back(c);
    }
    return true;
}

// The results of the plans under dir, each planned job's read back only when its
// digest matches: a job that wrote none, or whose result does not match, is a
// case that could not run.
int collect_main(const std::string& dir, const outputs& o) {
    // Works in two passes: every plan and its key is read first, then the results. A plan that
    // cannot be parsed, or a key that cannot be read, ends the command as bad usage before any
    // result has been judged or printed.
    std::vector<std::string> plans;
    find_files(dir, plan_list_name, &plans);
    if (plans.empty())
        return usage_error("conform", "--collect " + dir + ": no plan there (" + plan_list_name + ", written by --plan)");
    struct plan_read {
        std::vector<case_result> planned;
        std::string key;
    };
    std::vector<plan_read> read;
    for (const std::string& f : plans) {
        plan_read pr;
        std::string err;
        if (!parse_plan_list(read_text(f), &pr.planned, &err)) return usage_error("conform", f + ": " + err);
        // The key lies beside its plan, so the path is the plan's folder with the key's name. Each
        // plan found keeps its own key, and its jobs are checked with that key alone.
        if (!read_plan_key(f.substr(0, f.rfind('/')) + "/" + plan_key_name, &pr.key, &err))
            return usage_error("conform", err);
        read.push_back(std::move(pr));
    }
    std::vector<case_result> results;
    size_t missing = 0, refused = 0;
    bool interop = false;
    for (const plan_read& pr : read)
        for (size_t i = 0; i < pr.planned.size(); i++) {
            const case_result& want = pr.planned[i];
            // Job numbers start at 1 and follow the order of the planned list. write_plan numbers
            // its command lines in the same way from the same jobs, so the first entry answers to
            // --job 1; sorting the list in one of the two places would make each signature fail to
            // match.
            const int number = static_cast<int>(i + 1);
            // A partner is only set for interop cells. One such entry is enough to have everything
            // collected printed as an interop matrix below.
            interop = interop || !want.partner.empty();
            std::string text, why, err;
            bool absent = false;
            case_result got;
            // Two checks in turn: the signed digest for this job's folder, names and number, then
            // the names inside the result itself, which must equal the planned ones. A result is
            // accepted exactly when why is still empty after them, so a check that fails has to
            // leave a reason in why.
            if (checked_job_result(pr.key, want.dir, want.candidate, want.case_name, number, &text, &absent, &why) &&
                !(parse_result_json(text, &got, &err) && got.candidate == want.candidate &&
                  got.case_name == want.case_name && got.partner == want.partner))
                why = "its result is not this job's";
            else if (why.empty()) {
                results.push_back(got);
                continue;
            }
            // For a job that wrote nothing, the planned entry stands in as its result: write_plan
            // stored it as not run, with the reason and the path where result.json was expected.
            if (absent) {
                results.push_back(want);
                missing++;
                continue;
            }
            std::fprintf(stderr, "ixolab conform: job %d (%s%s%s %s): %s: refused, counted as not run\n", number,
                         want.candidate.c_str(), want.partner.empty() ? "" : " -> ", want.partner.c_str(),
                         want.case_name.c_str(), why.c_str());
            // Nothing from the refused result is carried over: the entry is the planned not-run
            // one, with its reason replaced, so a refused job can count neither as a pass nor as a
            // failure.
            case_result r = want;
            r.reason = "refused: job " + std::to_string(number) + ": " + why;
            results.push_back(r);
            refused++;
        }
    if (missing > 0)
        std::fprintf(stderr, "ixolab conform: %zu planned case(s) wrote no result.json under %s\n", missing,
                     dir.c_str());
    if (interop) {
        interop_matrix m = make_interop_matrix(results);
        for (const case_result& r : m.results) print_result(r);
        std::fputs(("\n" + interop_markdown(m)).c_str(), stdout);
        // A report that could not be written gives 1 whatever the cases gave, so the command does
        // not end with 0 when a file that was asked for is absent.
        if (!write_interop_outputs(m, o)) return 1;
        return interop_status(m);
    }
    matrix m = make_matrix(results);
    for (const case_result& r : m.results) print_result(r);
    std::fputs(("\n" + matrix_markdown(m)).c_str(), stdout);
    if (!write_outputs(m, o)) return 1;
    return matrix_status(m);
}

// The sandbox's options; false on a bad one.
bool sandbox_args(cli_args& a, run_settings* s) {
    sandbox_limits& l = s->box.limits;
    // get_int fills an int, while these two settings have other types, so they go through locals.
    // Each local starts from the current setting, which therefore remains when the option is not
    // given.
    int first_uid = static_cast<int>(s->box.first_uid), output = static_cast<int>(s->output_limit);
    // The ranges also keep the numbers inside an int: 1 << 30 is 1073741824 bytes for
    // --max-output, and the highest --first-uid, 2000000000, still leaves room for the 4095 uids
    // after it, below 2147483647.
    if (!a.get_int("--cpu-s", 1, 86400, &l.cpu_s) || !a.get_int("--memory-mib", 16, 1 << 20, &l.memory_mib) ||
        !a.get_int("--procs", 4, 1 << 20, &l.procs) || !a.get_int("--open-files", 16, 1 << 20, &l.open_files) ||
        !a.get_int("--file-mib", 1, 1 << 20, &l.file_mib) || !a.get_int("--scratch-mib", 1, 1 << 20, &l.scratch_mib) ||
        !a.get_int("--max-output", 1024, 1 << 30, &output) || !a.get_int("--first-uid", 1000, 2000000000, &first_uid))
        return false;
    s->output_limit = static_cast<size_t>(output);
    s->box.first_uid = static_cast<uid_t>(first_uid);
    // With both switches given, none would win here; conform_main refuses that pair before
    // anything runs.
    s->box.mode = a.has("--no-sandbox") ? sandbox_mode::none
                  : a.has("--in-container") ? sandbox_mode::container : sandbox_mode::full;
    return true;
}

// What the command line asks for.
struct request {
    outputs o;
    run_settings s;
    std::string server_cmd, client_cmd, class_dir, case_list, out_dir, plan, collect, name = "candidate";
    // sysconf returns -1 when it cannot tell the number of processors; max turns that into one job
    // at a time. --jobs replaces the value.
    int jobs = static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
    bool first_failure = false;
    bool own_out = false;  // out_dir is a temporary folder made here
    std::string submission, grading_file, autograder, ours, pair;
    grading g;
    // 0 means this run is not a plan's job. read_options accepts numbers from 1 only, so 0 cannot
    // come from the command line.
    int job = 0;           // a plan's job: its number, with which its result is signed
    bool interop = false;
    std::string ours_copy;  // a folder made here for this project's pair, removed at the end
    // Taken from now_s() at the start of conform_main; the platforms' files report the time passed
    // since then.
    double started_s = 0;
};

// Every case with what it shows and the trace lines it requires, with their counts.
int list_cases() {
    // Reads the same table the runs use, so the list cannot drift from the cases. A negative count
    // is the table's way to say at least once; any other count is printed as the exact number.
    for (const conform_case& c : all_cases()) {
        std::printf("%-24s %s\n", c.name.c_str(), c.shows.c_str());
        for (const trace_line& t : c.trace)
            std::printf("%-24s   prints \"%s\" %s\n", "", t.text.c_str(),
                        t.count < 0 ? "at least once" : (std::to_string(t.count) + " time(s)").c_str());
    }
    return 0;
}

bool read_options(cli_args& a, request* r) {
    // One chain that stops at the first bad value; conform_main then reports it from the parsed
    // arguments. Fields whose option is absent keep their initial values. --timeout-us is in
    // microseconds, from 1000 (a millisecond) to 60000000 (a minute). The switches without a value
    // are read in conform_main instead.
    return a.get_text("--server", &r->server_cmd) && a.get_text("--client", &r->client_cmd) &&
           a.get_text("--candidates", &r->class_dir) && a.get_text("--cases", &r->case_list) &&
           a.get_int("--jobs", 1, 1024, &r->jobs) && a.get_int("--timeout-us", 1000, 60000000, &r->s.timeout_us) &&
           a.get_text("--out", &r->out_dir) && a.get_text("--markdown", &r->o.markdown) &&
           a.get_text("--json", &r->o.json) && a.get_text("--junit", &r->o.junit) &&
           a.get_text("--html", &r->o.html) && a.get_text("--plan", &r->plan) &&
           a.get_text("--collect", &r->collect) && a.get_text("--name", &r->name) && sandbox_args(a, &r->s) &&
           a.get_text("--submission", &r->submission) && a.get_text("--grading", &r->grading_file) &&
           a.get_text("--gradescope", &r->o.gradescope) && a.get_text("--prairielearn", &r->o.prairielearn) &&
           a.get_text("--gradescope-autograder", &r->autograder) && a.get_text("--ours", &r->ours) &&
           a.get_text("--pair", &r->pair) && a.get_int("--job", 1, 100000000, &r->job);
}

// The options that only make sense together, checked before any work.
bool check_combination(const request& r, std::string* why) {
    // Returns whether why is empty, so it must be empty on entry. The rules form one else-if
    // chain: the first that is broken is the one reported, and later rules may count on the
    // earlier ones, as the --interop rules do on some candidate having been given.
    const bool platform = !r.o.gradescope.empty() || !r.o.prairielearn.empty();
    if (r.class_dir.empty() && r.server_cmd.empty() && r.client_cmd.empty() && r.submission.empty())
        *why = "give --server CMD, --client CMD, --submission DIR or --candidates DIR";
    else if (!r.class_dir.empty() && (!r.server_cmd.empty() || !r.client_cmd.empty()))
        *why = "--candidates excludes --server and --client";
    else if (!r.submission.empty() && (!r.class_dir.empty() || !r.server_cmd.empty() || !r.client_cmd.empty()))
        *why = "--submission excludes --candidates, --server and --client";
    else if (platform && !r.class_dir.empty())
        *why = "--gradescope and --prairielearn grade one submission: give --submission DIR (or --client and --server)";
    else if (r.interop && r.class_dir.empty())
        *why = "--interop grades a class against itself: give --candidates DIR";
    else if (r.interop && (platform || !r.o.junit.empty() || !r.grading_file.empty() || r.first_failure))
        *why = "--interop writes its matrix as Markdown, JSON and HTML only, without --grading or --first-failure";
    else if (!r.interop && (!r.ours.empty() || !r.pair.empty()))
        *why = "--ours and --pair are options of --interop";
    else if (platform && !r.plan.empty())
        *why = "--gradescope and --prairielearn are written by a run here, not by --plan";
    else if (r.job > 0 && r.out_dir.empty())
        *why = "--job is a planned job's, whose result goes under --out";
    else if (r.name.empty() || r.name.find('/') != std::string::npos || r.name[0] == '.')
        *why = "--name must be a plain name";
    return why->empty();
}

// A program of a candidate's folder that is not there, said before its cases.
void mark_missing(candidate* c) {
    // Only notes the problem and leaves the command words in place. make_jobs looks at the words,
    // so the cases of a missing program are still made into jobs for an ordinary class, while
    // make_interop_jobs looks at the problem and leaves the cell out. Both word lists must have a
    // first element, which holds for candidates that come from a folder.
    if (find_program(c->client[0], "").empty()) c->client_problem = "no executable " + c->client[0];
    if (find_program(c->server[0], "").empty()) c->server_problem = "no executable " + c->server[0];
}

// A folder of the grader's own holding only the copies of dir's client and server.
bool copy_pair(const std::string& dir, std::string* made, std::string* why) {
    char tmpl[] = "/tmp/ixolab-ours-XXXXXX";
    // mkdtemp makes a folder only its owner can enter; 0755 opens it for reading to other uids,
    // such as those the candidates run under.
    if (mkdtemp(tmpl) == nullptr || chmod(tmpl, 0755) != 0) {
        *why = "cannot make a folder for this project's pair: " + std::string(std::strerror(errno));
        return false;
    }
    *made = tmpl;
    // The folder's name is handed out before the copying starts, so that conform_main removes the
    // folder even when a copy fails halfway. With an error_code, copy_file reports a failure
    // through ec and does not throw; it carries over the permission bits, so the copies stay
    // executable.
    for (const char* p : {"/client", "/server"}) {
        std::error_code ec;
        std::filesystem::copy_file(dir + p, *made + p, ec);
        if (ec) {
            *why = "cannot copy this project's " + dir + p + ": " + ec.message();
            return false;
        }
    }
    return true;
}

// The candidates: a class's subfolders (with this project's pair for --interop),
// a submission's folder, or the one of --server and --client.
bool gather_candidates(request& r, std::vector<candidate>* people, std::string* why) {
    if (!r.class_dir.empty()) {
        if (!is_dir(r.class_dir)) {
            *why = "--candidates " + r.class_dir + ": no such folder";
            return false;
        }
        if (!class_of(r.class_dir, people, why)) return false;
        for (candidate& c : *people) {
            mark_missing(&c);
            // A class member may lack one of the programs and still be tested with the other; a
            // folder with neither is taken for a wrong path and stops the whole command.
            if (!c.client_problem.empty() && !c.server_problem.empty()) {
                *why = "--candidates: " + c.cwd + " holds neither program (client, server)";
                return false;
            }
            // The name is a key in the matrix: a student's folder called the same would share a
            // row and a column with this project's pair, which is added below.
            if (r.interop && c.name == interop_ours) {
                *why = "--candidates: " + c.cwd + ": " + interop_ours + " is this project's pair's name in the matrix";
                return false;
            }
        }
        if (r.interop) {
            // This project's pair, one more row and column.
            candidate ours;
            // Added after the class has been read, so it is last in the list whatever its name.
            // From here on it is treated like any other candidate, as a client and as a server.
            ours.name = interop_ours;
            ours.cwd = absolute(r.ours);
            if (r.ours.empty()) {
                // Beside ixolab lie every test program too: its sandbox would copy them all.
                if (!copy_pair(own_bin_dir(), &r.ours_copy, why)) return false;
                ours.cwd = r.ours_copy;
            }
            ours.client = {ours.cwd + "/client"};
            ours.server = {ours.cwd + "/server"};
            mark_missing(&ours);
            // Stricter than for the class: both programs are required, since the pair is a full
            // row and a full column to compare the others with.
            if (!ours.client_problem.empty() || !ours.server_problem.empty()) {
                *why = "--ours: " + ours.cwd + " lacks this project's client or server";
                return false;
            }
            people->push_back(ours);
        }
        return true;
    }
    if (!r.submission.empty()) {
        if (!is_dir(r.submission)) {
            *why = "--submission " + r.submission + ": no such folder";
            return false;
        }
        candidate c;
        c.name = r.name;
        c.cwd = absolute(r.submission);
        c.client = {c.cwd + "/client"};
        c.server = {c.cwd + "/server"};
        // Missing programs are not refused here. check_submission decides on them later, because a
        // platform's results file may first have to say why there is no grade.
        mark_missing(&c);
        people->push_back(c);
        return true;
    }
    // A candidate given by commands has no folder, so cwd stays empty, and so does the word list
    // of a side that was not given. make_jobs reads that emptiness as a side not to be tested.
    candidate c;
    c.name = r.name;
    for (auto [cmd, words, what] : {std::tuple{&r.client_cmd, &c.client, "--client"},
                                    std::tuple{&r.server_cmd, &c.server, "--server"}}) {
        if (cmd->empty()) continue;
        if (!split_command(*cmd, words, why)) {
            *why = std::string(what) + ": " + *why;
            return false;
        }
        // The first word is looked up now and replaced by an absolute path, so a wrong name is
        // reported before any case runs, and a command from a plan finds the same program from
        // whatever folder it is started in.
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

bool choose_cases(const request& r, std::vector<const conform_case*>* chosen, std::string* why) {
    // Outside --interop the first source that applies decides: --cases, then the cases of the
    // grading file, then every case. A --cases list therefore narrows a graded run, too.
    // read_grading must have filled r.g before this is called.
    const std::string& list = r.case_list;
    if (r.interop) {
        // A cell's case is the server's of the plain pair; its client plays the other part.
        std::istringstream names(list.empty() ? "lines,long-line,empty-lines,no-newline" : list);
        // Split at commas with nothing trimmed, so "lines, no-newline" asks for a case whose name
        // starts with a space and is refused as unknown.
        for (std::string n; std::getline(names, n, ',');) {
            const auto& plain = interop_cases();
            if (std::find(plain.begin(), plain.end(), n) == plain.end()) {
                *why = "no interop case " + n + " (lines, long-line, empty-lines, no-newline)";
                return false;
            }
            chosen->push_back(interop_server_case(n));
        }
        return true;
    }
    // Takes the cases in the order of the grading file, not in that of the table.
    if (list.empty() && !r.g.cases.empty()) {
        for (const graded_case& gc : r.g.cases) chosen->push_back(find_case(gc.name));
        return true;
    }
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
    // All cases of the first candidate, then all of the second, and so on. write_plan numbers its
    // jobs by this order.
    std::vector<job> work;
    for (size_t w = 0; w < people.size(); w++)
        for (const conform_case* c : chosen) {
            // Having a side means having command words for it, not that the program exists. With
            // --client alone, each case that tests a server drops out here; if nothing is left,
            // conform_main reports bad usage.
            const bool has = c->side == tested_side::client ? !people[w].client.empty() : !people[w].server.empty();
            if (has) work.push_back({c, w, people[w].name + "/" + c->name, SIZE_MAX, people[w].name, c->name});
        }
    return work;
}

// Every client with every server, each plain case (chosen: the server's cases);
// --pair CLIENT,SERVER keeps one cell. Folders under --out: interop/CLIENT/SERVER/CASE.
bool make_interop_jobs(const request& r, const std::vector<candidate>& people,
                       const std::vector<const conform_case*>& chosen, std::vector<job>* work, std::string* why) {
    std::string only_client, only_server;
    if (!r.pair.empty()) {
        // Cut at the first comma, so a client's name cannot hold one; whatever follows belongs to
        // the server's name.
        const size_t comma = r.pair.find(',');
        if (comma == std::string::npos) {
            *why = "--pair CLIENT,SERVER: two names with a comma";
            return false;
        }
        only_client = r.pair.substr(0, comma);
        only_server = r.pair.substr(comma + 1);
    }
    // A client also meets the server from its own folder. Two candidates and this project's pair
    // on four cases give 3 x 3 x 4 = 36 jobs, less the cells where a program is missing.
    for (size_t cl = 0; cl < people.size(); cl++)
        for (size_t sv = 0; sv < people.size(); sv++) {
            const candidate &c = people[cl], &sc = people[sv];
            if (!c.client_problem.empty() || !sc.server_problem.empty()) continue;
            if (!r.pair.empty() && (c.name != only_client || sc.name != only_server)) continue;
            for (const conform_case* k : chosen) {
                // Cuts the name after its first dash only, so dashes in the plain name stay: a
                // case called side-long-line gives long-line. A name with no dash is kept whole,
                // since npos + 1 is 0.
                const std::string plain = k->name.substr(k->name.find('-') + 1);
                // The server is the candidate under test and the client its partner, yet the job
                // carries the client's name as candidate. That is the name its result is signed
                // and looked up by, so collect_main has to find the same one in the plan.
                work->push_back({k, sv, "interop/" + c.name + "/" + sc.name + "/" + plain, cl, c.name, plain});
            }
        }
    if (work->empty()) *why = r.pair.empty() ? "no client and server to pair" : "--pair " + r.pair + ": no such cell";
    return !work->empty();
}

// The folder of --out, or a temporary one; the jobs' folders under it. 0 when
// ready, else the exit status.
int make_out_dir(request& r, std::vector<job>* work) {
    if (r.out_dir.empty()) {
        // The results of a plan are written later by other processes, which need a folder that is
        // known beforehand and stays; a temporary one would not do.
        if (!r.plan.empty()) return usage_error("conform", "--plan needs --out DIR, where its results go");
        char tmpl[] = "/tmp/ixolab-conform-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            std::perror("ixolab conform: mkdtemp");
            return 1;
        }
        r.out_dir = tmpl;
        // Lets run_here remove the folder afterwards. A folder named by --out is never removed
        // there.
        r.own_out = true;
    } else if (!mkdirs(r.out_dir)) {
        return usage_error("conform", "cannot create --out " + r.out_dir + ": " + std::strerror(errno));
    }
    // Made absolute before the jobs' folders are built from it: a line of a plan may first change
    // to the candidate's folder, where a relative path would mean another place.
    r.out_dir = absolute(r.out_dir);
    for (job& jb : *work) jb.dir = r.out_dir + "/" + jb.dir;
    std::string why;
    // The second check, now that the folder is there; a report meant to lie in it can be tried for
    // real.
    if (!outputs_writable(r.o, "", &why)) return usage_error("conform", why);
    return 0;
}

// One line per job, each runnable anywhere that sees these paths, and the
// list of the jobs for --collect.
int write_plan(const request& r, const std::vector<job>& work, const std::vector<candidate>& people) {
    std::string text;
    // The absolute path of this program, so that the lines run the same one without relying on
    // PATH.
    const std::string self = own_bin_dir() + "/ixolab";
    for (size_t i = 0; i < work.size(); i++) {
        const job& jb = work[i];
        const candidate& c = people[jb.who];
        std::string options;
        for (const std::string& w : sandbox_options(r.s.box)) options += " " + w;
        // Each line runs its one job alone, with the same sandbox options and timeout as given
        // here. The number is the job's place in the list, from 1, under which its result is
        // signed and later checked.
        const std::string common = options + " --timeout-us " + std::to_string(r.s.timeout_us) + " --jobs 1 --out " +
                                   shell_quote(r.out_dir) + " --job " + std::to_string(i + 1);
        std::string line;
        // An interop line names the whole class and picks its cell with --pair, client first. When
        // --ours was not given the line leaves it out too, and each job makes its own copy of the
        // pair: the copy made for this run is removed when conform_main returns, before the plan
        // is run.
        if (jb.partner != SIZE_MAX) {
            line = shell_quote(self) + " conform --interop --candidates " + shell_quote(absolute(r.class_dir)) +
                   (r.ours.empty() ? "" : " --ours " + shell_quote(absolute(r.ours))) + " --pair " +
                   shell_quote(jb.candidate + "," + c.name) + " --cases " + jb.case_name + common;
        } else {
            const std::vector<std::string>& words = jb.c->side == tested_side::client ? c.client : c.server;
            // Quoted twice because it is split twice: each word once for split_command, then the
            // whole command once more for the shell that runs the line. A word with a space, such
            // as my prog.py, thus arrives as one word.
            std::string cmd;
            for (const std::string& w : words) cmd += (cmd.empty() ? "" : " ") + shell_quote(w);
            line = shell_quote(self) + " conform --cases " + jb.c->name + common + " --name " + shell_quote(c.name) +
                   (jb.c->side == tested_side::client ? " --client " : " --server ") + shell_quote(cmd);
            // Starts the job in the candidate's own folder. The paths in the line are absolute by
            // now, so the change does not affect them.
            if (!c.cwd.empty()) line = "cd " + shell_quote(c.cwd) + " && " + line;
        }
        text += line + "\n";
    }
    // What each job's result is until it writes its own: --collect reads it back.
    std::vector<case_result> planned;
    // Goes through the jobs in the same order as the lines above, since collect_main works out
    // each job's number from its position in this list.
    for (const job& jb : work) {
        case_result res = not_run(*jb.c, people[jb.who], jb.dir, "no result: its command in the plan never wrote " +
                                                                     jb.dir + "/result.json");
        if (jb.partner != SIZE_MAX) as_interop_cell(&res, jb.candidate, people[jb.who].name);
        res.timeout_us = r.s.timeout_us;
        planned.push_back(std::move(res));
    }
    // The key its jobs sign their results with; a new plan in the folder, a new key.
    std::string err;
    const std::string key = r.out_dir + "/" + plan_key_name;
    // An old key is removed first; that there was none is fine. Results signed under the old key
    // no longer match after this, so leftovers of an earlier plan in the same folder are refused
    // and not mixed in. An empty err means it was the unlink that failed, and errno then holds the
    // reason.
    if ((unlink(key.c_str()) != 0 && errno != ENOENT) || !make_plan_key(key, &err)) {
        std::fprintf(stderr, "ixolab conform: %s\n", err.empty() ? std::strerror(errno) : err.c_str());
        return 1;
    }
    const std::string list = r.out_dir + "/" + plan_list_name;
    // The list goes first: if it cannot be written, no command file appears whose jobs --collect
    // could not account for.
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
    // In container mode the cases share the container's network and no namespace is made, so its
    // absence is not an obstacle there. In the other modes the fixed UDP ports need a network per
    // case.
    if (r.s.box.mode != sandbox_mode::container && !own_netns_available(&why)) {
        std::fprintf(stderr, "ixolab conform: a case cannot have a network namespace of its own here (%s)\n",
                     why.c_str());
        return 1;
    }
    // Each job's folder's parents, which no candidate may enter.
    for (const job& jb : work)
        for (size_t at = jb.dir.find('/', r.out_dir.size() + 1); at != std::string::npos; at = jb.dir.find('/', at + 1)) {
            // The search starts behind the output folder's own slash, so that folder is left as it
            // is. For /o and /o/ann/lines the one parent is /o/ann; an interop job has three, down
            // to the server's. The last folder, the case's own, is not made here.
            const std::string parent = jb.dir.substr(0, at);
            // The chmod is needed besides mkdirs, which creates folders with 0755 and leaves the
            // mode of one that exists unchanged. 0750 shuts out every uid that is neither the
            // owner nor in the group, and so keeps one candidate from reading another's results.
            if (!mkdirs(parent) || chmod(parent.c_str(), 0750) != 0) {
                std::fprintf(stderr, "ixolab conform: cannot create %s\n", parent.c_str());
                return 1;
            }
        }
    std::fprintf(stderr, "ixolab conform: %zu case(s), %d at once, timeout %d us; files in %s%s\nixolab conform: %s\n",
                 work.size(), std::min(r.jobs, static_cast<int>(work.size())), r.s.timeout_us, r.out_dir.c_str(),
                 line_mark.c_str(), sandbox_summary(r.s.box).c_str());
    std::vector<case_result> results = run_jobs(work, people, r.s, r.jobs, r.first_failure);
    if (lab_interrupted) {
        std::fprintf(stderr, "ixolab conform: interrupted; files in %s%s\n", r.out_dir.c_str(), line_mark.c_str());
        // 130 is the shell's usual status for a program ended by Ctrl-C, 128 + 2. No matrix is
        // written and nothing signed, since the results are incomplete; the files are kept, even
        // in a temporary folder.
        return 130;
    }
    bool ok = true;
    if (r.job > 0) {
        // A plan's job signs its result, for --collect to know it as this job's.
        std::string err;
        // A job of a plan has exactly one entry in work, which conform_main has checked. The names
        // passed here must be the ones collect_main takes from the plan's list, or the digest does
        // not match. A failure to sign makes the status 1 but does not stop the reports.
        if (!sign_job_result(r.out_dir, work[0].dir, work[0].candidate, work[0].case_name, r.job, &err)) {
            std::fprintf(stderr, "ixolab conform: job %d: %s\n", r.job, err.c_str());
            ok = false;
        }
    }
    int passed = 0;
    for (const case_result& res : results) passed += res.result == outcome::passed;
    // Taken from the cases alone; a report that fails to be written is tracked in ok and only
    // joined with it at the return.
    const int status = results_status(results);
    if (r.interop) {
        interop_matrix im = make_interop_matrix(results);
        std::fputs(marked("\n" + interop_markdown(im)).c_str(), stdout);
        // The write is left of && so that it is tried even when signing failed.
        ok = write_interop_outputs(im, r.o) && ok;
    } else {
        matrix m = make_matrix(results);
        // For a single candidate the lines already printed say the same as the matrix would, so
        // only the count follows.
        if (people.size() > 1) std::fputs(marked("\n" + matrix_markdown(m)).c_str(), stdout);
        std::printf("%d of %zu case(s) passed%s\n", passed, m.results.size(), line_mark.c_str());
        ok = write_outputs(m, r.o) && ok;
        // What the platforms show about the run as a whole: the timeout and sandbox it was graded
        // under, and the seconds since conform_main began, which include the preparation.
        const grading_run run{"Graded by ixolab conform at a timeout of " + std::to_string(r.s.timeout_us) + " us; " +
                                  sandbox_summary(r.s.box) + ".",
                              now_s() - r.started_s};
        ok = put_file(r.o.gradescope, gradescope_json(m.results, r.g, run)) && ok;
        ok = put_file(r.o.prairielearn, prairielearn_json(m.results, r.g, run)) && ok;
    }
    // Three conditions before the files go: the folder was made here, every case passed, and no
    // HTML page links into it. Otherwise its path is printed so that the captures and outputs can
    // be looked at.
    if (r.own_out && status == 0 && r.o.html.empty()) remove_tree(r.out_dir);
    else std::fprintf(stderr, "ixolab conform: files in %s%s\n", r.out_dir.c_str(), line_mark.c_str());
    return ok ? status : 1;
}

// Gradescope's two scripts: setup.sh builds the image, run_autograder grades
// one submission. The root is /autograder, or AUTOGRADER_ROOT for a test.
const char* const autograder_setup =
    "#!/usr/bin/env bash\n"
    "# Gradescope runs this once, as root, to build the autograder's image: this\n"
    "# project's Debian package (ixotcp_*.deb, put beside this script in the\n"
    "# autograder's zip) and Python for submissions written in it.\n"
    "set -euo pipefail\n"
    "cd \"$(dirname \"$0\")\"\n"
    "export DEBIAN_FRONTEND=noninteractive\n"
    "apt-get update\n"
    "apt-get install -y --no-install-recommends ./ixotcp_*.deb python3\n";

std::string autograder_run(const request& r, bool grading) {
    std::string extra;
    // In double quotes, since the script has to expand $root when it runs. The case list below
    // goes through shell_quote instead, as it must reach ixolab unchanged.
    if (grading) extra += " --grading \"$root/source/grading.json\"";
    // 1000000 is the default timeout, so the option is written only when it differs and the script
    // stays short.
    if (r.s.timeout_us != 1000000) extra += " --timeout-us " + std::to_string(r.s.timeout_us);
    if (!r.case_list.empty()) extra += " --cases " + shell_quote(r.case_list);
    // The script runs without set -e on purpose of its flow: ixolab exits with 1 when a case
    // fails, which is an ordinary grade, and the lines after it must still run. The old results
    // file is deleted first, so the test for a non-empty file speaks of this run alone. It ends
    // with 0 in either case, and the results file carries the outcome.
    return "#!/usr/bin/env bash\n"
           "# Gradescope runs this for each submission, as root in the submission's own\n"
           "# container, where namespaces and mounts are denied: ixolab conform grades\n"
           "# /autograder/submission (its programs client and server) one case at a time,\n"
           "# each candidate process under a uid of its own and limits, into\n"
           "# /autograder/results/results.json.\n"
           "set -uo pipefail\n"
           "root=${AUTOGRADER_ROOT:-/autograder}\n"
           "mkdir -p \"$root/results\"\n"
           "rm -f \"$root/results/results.json\"\n"
           "ixolab conform --in-container --submission \"$root/submission\" --name submission \\\n"
           "    --out \"$root/cases\" --gradescope \"$root/results/results.json\"" + extra + "\n"
           "status=$?\n"
           "# A results file whatever happened, so that the student reads why.\n"
           "if [ ! -s \"$root/results/results.json\" ]; then\n"
           "    printf '{\"score\": 0, \"execution_time\": 0, \"output\": \"The grader could not run (exit status %d): tell your teacher.\", \"tests\": []}\\n' \"$status\" \\\n"
           "        > \"$root/results/results.json\"\n"
           "fi\n"
           "exit 0\n";
}

// --gradescope-autograder DIR: the two scripts, and the grading file beside them.
int autograder_request(cli_args& a, const request& r) {
    // The options that choose candidates, or that the generated script sets itself, are refused by
    // name, so that none is silently dropped.
    for (const char* o : {"--server", "--client", "--candidates", "--submission", "--plan", "--collect", "--interop",
                          "--gradescope", "--prairielearn", "--out"})
        if (a.has(o))
            return usage_error("conform", std::string("--gradescope-autograder writes Gradescope's scripts: it takes no ") + o);
    // Read only to check it; the file itself is copied as text below. A mistake in it shows now,
    // to the person who sets up the autograder, and not later in each submission's run.
    grading g;
    std::string why;
    if (!r.grading_file.empty() && !read_grading(r.grading_file, &g, &why)) return usage_error("conform", why);
    if (!r.case_list.empty()) {
        // The same early check for the case names. The chosen list is thrown away, and the script
        // passes on the text of --cases.
        std::vector<const conform_case*> chosen;
        if (!choose_cases(r, &chosen, &why)) return usage_error("conform", why);
    }
    if (!mkdirs(r.autograder)) return usage_error("conform", "cannot create " + r.autograder + ": " + std::strerror(errno));
    const std::string dir = r.autograder;
    bool ok = put_file(dir + "/setup.sh", autograder_setup) &&
              put_file(dir + "/run_autograder", autograder_run(r, !r.grading_file.empty())) &&
              (r.grading_file.empty() || put_file(dir + "/grading.json", read_text(r.grading_file)));
    // Both scripts are to be executed, which a newly written file does not allow by itself. The ok
    // before && skips the rest after a failure, here and in the writes above, as an incomplete set
    // of scripts is of no use.
    for (const char* f : {"/setup.sh", "/run_autograder"}) ok = ok && chmod((dir + f).c_str(), 0755) == 0;
    if (!ok) return 1;
    std::fprintf(stderr,
                 "ixolab conform: Gradescope's setup.sh and run_autograder in %s; put ixotcp_*.deb beside them and zip "
                 "the folder's files as the autograder\n",
                 dir.c_str());
    return 0;
}

// A submission that lacks a program: no grade at all on the platforms (their
// files say why); lacking both, bad usage too.
int check_submission(const request& r, const candidate& c) {
    // Returns 0 when the run may go on. One program missing without a platform's file: 0, and the
    // cases run. One missing with such a file: the file says not gradable, and the status is 1.
    // Both missing: the file is written if asked for, and the command ends as bad usage.
    std::string missing;
    for (const std::string& p : {c.client_problem, c.server_problem})
        if (!p.empty()) missing += (missing.empty() ? "" : "; ") + p;
    if (missing.empty()) return 0;
    const bool both = !c.client_problem.empty() && !c.server_problem.empty();
    if (!both && r.o.gradescope.empty() && r.o.prairielearn.empty()) return 0;  // its other side is graded
    const std::string why = "the submission " + c.cwd + " lacks a program: " + missing;
    const grading_run run{"Nothing was run.", now_s() - r.started_s};
    // Written before the return for two missing programs, so that the platform has its explanation
    // in that case as well. put_file passes over the format that was not asked for.
    bool ok = put_file(r.o.gradescope, gradescope_ungradable_json(why, run));
    ok = put_file(r.o.prairielearn, prairielearn_ungradable_json(why, run)) && ok;
    if (both) return usage_error("conform", "--submission " + r.submission + " holds neither program (client, server)");
    std::fprintf(stderr, "ixolab conform: %s: not graded\n", why.c_str());
    return 1;
}

int collect_request(cli_args& a, const request& r) {
    // What is merged was fixed when the plan was made, so options that would choose candidates or
    // grade anew are refused and not ignored. The matrix files remain allowed; conform_main has
    // checked them before it comes here.
    if (a.has("--server") || a.has("--client") || a.has("--candidates") || a.has("--plan") || a.has("--submission") ||
        a.has("--interop") || a.has("--gradescope") || a.has("--prairielearn") || a.has("--grading"))
        return usage_error("conform", "--collect merges results: it takes no candidate, no --plan and no platform's file");
    if (!is_dir(r.collect)) return usage_error("conform", "--collect " + r.collect + ": no such folder");
    return collect_main(r.collect, r.o);
}

}  // namespace

int conform_main(int argc, char** argv) {
    cli_args a;
    // The first list holds the options that take a value, the second the plain switches. An option
    // in the wrong list would swallow the next word or leave its value behind.
    if (!parse_cli("conform", argc, argv,
                   {"--server", "--client", "--candidates", "--cases", "--jobs", "--timeout-us", "--out", "--markdown",
                    "--json", "--junit", "--html", "--plan", "--collect", "--name", "--cpu-s", "--memory-mib",
                    "--procs", "--open-files", "--file-mib", "--scratch-mib", "--max-output", "--first-uid",
                    "--submission", "--grading", "--gradescope", "--prairielearn", "--gradescope-autograder", "--ours",
                    "--pair", "--job"},
                   {"--first-failure", "--list", "--no-sandbox", "--in-container", "--interop"}, &a))
        return usage_error(a);
    if (a.has("--help")) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (a.has("--list")) return list_cases();
    request r;
    // Taken before any work, so that the reported time covers the checks and the copying as well
    // as the cases.
    r.started_s = now_s();
    // Holds a reference to r.ours_copy, which is still empty here and is filled by
    // gather_candidates. Being declared after r, it is destroyed before r, so the string is still
    // alive when the folder is removed. This happens on every return below, errors included; an
    // empty name removes nothing.
    struct removed_at_end {
        const std::string& dir;
        ~removed_at_end() {
            if (!dir.empty()) remove_tree(dir);
        }
    } ours_copy{r.ours_copy};
    if (!read_options(a, &r)) return usage_error(a);
    r.first_failure = a.has("--first-failure");
    r.interop = a.has("--interop");
    std::string why;
    // Two reports sent to one file would overwrite each other, and a report sent to the grading
    // file would destroy the input, so all these paths are compared together before one of them is
    // opened.
    if (!check_distinct({{"--gradescope", r.o.gradescope}, {"--prairielearn", r.o.prairielearn},
                         {"--markdown", r.o.markdown}, {"--json", r.o.json}, {"--junit", r.o.junit},
                         {"--html", r.o.html}, {"--grading", r.grading_file}},
                        &why))
        return usage_error("conform", why);
    // Handled before the checks on candidates, since it runs none, and before the outputs are
    // tried.
    if (!r.autograder.empty()) return autograder_request(a, r);
    if (!outputs_writable(r.o, r.out_dir, &why)) return usage_error("conform", why);
    // Has to come before check_combination, which insists on a candidate, while collecting takes
    // none.
    if (a.has("--collect")) return collect_request(a, r);
    if (!check_combination(r, &why)) return usage_error("conform", why);
    if (a.has("--no-sandbox") && a.has("--in-container"))
        return usage_error("conform", "--no-sandbox and --in-container exclude each other");
    // Loaded before choose_cases, which takes its cases from r.g when --cases was not given.
    if (!r.grading_file.empty() && !read_grading(r.grading_file, &r.g, &why)) return usage_error("conform", why);

    std::vector<candidate> people;
    std::vector<const conform_case*> chosen;
    if (!gather_candidates(r, &people, &why) || !choose_cases(r, &chosen, &why)) return usage_error("conform", why);
    if (!r.submission.empty()) {
        // The folder of --submission gives exactly one candidate, hence people[0]. Any status but
        // 0 ends the run before a job is made.
        if (int status = check_submission(r, people[0]); status != 0) return status;
    }
    r.s.bin_dir = exchange_programs_dir();
    // Both are looked for even if only one side is tested, so that an incomplete installation is
    // reported at once and not as cases that fail.
    for (const char* p : {"/exchange_client", "/exchange_server"})
        if (access((r.s.bin_dir + p).c_str(), X_OK) != 0)
            return usage_error("conform", "the reference programs are missing: no " + r.s.bin_dir + p);
    std::vector<job> work;
    if (r.interop) {
        if (!make_interop_jobs(r, people, chosen, &work, &why)) return usage_error("conform", why);
    } else {
        work = make_jobs(people, chosen);
        if (work.empty()) return usage_error("conform", "no case tests the side given");
    }
    // One signature covers one result. A planned line whose --cases was widened to two names would
    // leave the second result unsigned, so it is refused before anything runs.
    if (r.job > 0 && work.size() != 1)
        return usage_error("conform", "--job is one planned job's: its line names one candidate and one case");
    // Refused before anything is made: the candidates never run where the sandbox cannot be had.
    if (r.plan.empty() && !sandbox_check(&r.s.box, &why)) {
        std::fprintf(stderr, "ixolab conform: %s\n", why.c_str());
        return 2;
    }
    // Set after the options are settled and before run_jobs prints its first line, so that no
    // verdict of an unsandboxed run appears without the mark.
    if (r.s.box.mode == sandbox_mode::none) line_mark = "  [no sandbox]";
    if (r.s.box.mode == sandbox_mode::container) r.jobs = 1;  // the container's one network: its ports are shared
    if (int status = make_out_dir(r, &work); status != 0) return status;
    // The jobs now have absolute folders, and both ways use the same list: one runs it, the other
    // writes it down for later.
    return r.plan.empty() ? run_here(r, work, people) : write_plan(r, work, people);
}
