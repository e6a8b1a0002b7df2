/*
 * Confines a candidate program: a uid of its own, resource limits, a scratch folder holding a copy
 * of its submission and, in full mode, bubblewrap around it. sandbox_check tests the machine and
 * fills in the tool paths that sandbox_argv uses. sandbox_open then takes the uid and makes the
 * folder, on which sandbox_argv and sandbox_enter depend. sandbox_watch records peaks while the
 * candidate runs, and sandbox_end kills what is left and measures the folder. sandbox_limits_hit
 * reads those records, and sandbox_close removes the folder and gives the uid back.
 */
#include "sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "program.h"

namespace fs = std::filesystem;

namespace {

// Where the candidate runs when it has no folder of its own.
const char* const no_folder_cwd = "/candidate";
// The closing slash keeps a name that merely starts alike, such as /usrdata/x, from counting as
// the system's.
const char* const system_dirs[] = {"/usr/", "/bin/", "/sbin/", "/lib/", "/lib64/", "/lib32/", "/etc/"};

// A test of the text alone: a relative path or a bare program name is never the system's.
bool is_system(const std::string& path) {
    for (const char* d : system_dirs)
        if (path.rfind(d, 0) == 0) return true;
    return false;
}

// Follows symbolic links, so a link to a folder counts as one.
bool is_dir(const std::string& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether a child can make a network namespace without a user namespace.
bool can_make_namespaces() {
    // Tried in a child, because unshare would move the grader itself into the new namespaces. The
    // child leaves by _exit, so it neither runs the parent's exit handlers nor writes its buffered
    // output a second time.
    pid_t pid = fork();
    if (pid == 0) _exit(unshare(CLONE_NEWNET | CLONE_NEWNS) == 0 ? 0 : 1);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The folder of the uids' locks: root's own, where no candidate reaches.
bool lock_dir(std::string* dir, std::string* why) {
    // What mkdir returns does not matter, since the folder may exist already; the check after it
    // decides. lstat does not follow a symbolic link, so a link is refused, as is a folder of
    // another owner or one that gives group or others any right: mode 0755 leaves 055 under the
    // mask.
    for (const char* d : {"/run/ixolab-conform", "/tmp/ixolab-conform-uids"}) {
        mkdir(d, 0700);
        struct stat st {};
        if (lstat(d, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 077) == 0) {
            *dir = d;
            return true;
        }
    }
    *why = "no folder of root's own for the uids' locks (/run/ixolab-conform)";
    return false;
}

// Claims the first free uid of the range by locking a file named after it, which keeps graders
// running side by side from sharing one. The lock lasts as long as the descriptor kept in b->lock,
// so the kernel frees it even when the grader dies. O_CLOEXEC keeps it from passing to a program
// that is executed.
bool take_uid(const sandbox_settings& s, sandbox* b, std::string* why) {
    std::string dir;
    if (!lock_dir(&dir, why)) return false;
    for (int i = 0; i < s.uids; i++) {
        const uid_t uid = s.first_uid + static_cast<uid_t>(i);
        int fd = open((dir + "/" + std::to_string(uid)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) continue;
        // Does not wait: a uid held elsewhere is skipped and the next one tried.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            b->uid = uid;
            b->lock = fd;
            return true;
        }
        close(fd);
    }
    *why = "every uid of the sandbox's range is in use";
    return false;
}

// Copies the submission into to, owned by uid: its files, folders and symbolic
// links as links (never followed: the copy is made as root).
bool copy_folder(const std::string& from, const std::string& to, uid_t uid, std::string* why) {
    // A folder is visited before what it holds, so its copy exists by the time its files arrive.
    // The first error ends the loop, and the message after it reports that error.
    std::error_code ec;
    fs::recursive_directory_iterator it(from, fs::directory_options::none, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path rel = fs::relative(it->path(), from, ec);
        const fs::path dest = fs::path(to) / rel;
        const fs::file_status st = it->symlink_status(ec);
        // Links are tested first and copied as links, whatever they point to. Sockets, pipes and
        // devices fall through to the last branch and are left out.
        if (fs::is_symlink(st)) fs::copy_symlink(it->path(), dest, ec);
        else if (fs::is_directory(st)) fs::create_directory(dest, ec);
        else if (fs::is_regular_file(st)) fs::copy_file(it->path(), dest, ec);
        else continue;
        if (ec) break;
        // lchown changes a link itself; chown would change the owner of the file it points to.
        if (lchown(dest.c_str(), uid, uid) != 0) ec.assign(errno, std::generic_category());
    }
    if (ec) {
        *why = "cannot copy " + from + " into its scratch folder: " + ec.message();
        return false;
    }
    return true;
}

// Every bind of the system's: a folder read-only, or the link merged /usr made of it.
void system_binds(std::vector<std::string>* a) {
    // Adds to bubblewrap's arguments. Where /bin is a link to usr/bin, the same link is made
    // inside; where it is a real folder, it is bound read-only; where it does not exist, it is
    // left out.
    a->insert(a->end(), {"--ro-bind", "/usr", "/usr", "--ro-bind", "/etc", "/etc"});
    for (const char* d : {"/bin", "/sbin", "/lib", "/lib64", "/lib32"}) {
        char target[4096];
        // readlink adds no terminating zero, so the string is built from the length. It fails on a
        // real folder, which the next branch takes.
        ssize_t n = readlink(d, target, sizeof target - 1);
        if (n > 0) a->insert(a->end(), {"--symlink", std::string(target, static_cast<size_t>(n)), d});
        else if (is_dir(d)) a->insert(a->end(), {"--ro-bind", d, d});
    }
}

std::string mib_text(int n) { return std::to_string(n) + " MiB"; }

// Whether every uid of the range exists here (a container's user namespace may map fewer).
bool uids_mapped(const sandbox_settings& s) {
    // Each line of the map gives a first id inside, the id it stands for outside, and a count. The
    // whole range must fit in one line: with "0 100000 65536", uids 65000 to 65999 are refused, as
    // the line ends at 65535. The wide type keeps the sums from wrapping near the top of the
    // 32-bit uids.
    std::ifstream map("/proc/self/uid_map");
    const unsigned long long first = s.first_uid, last = first + static_cast<unsigned>(s.uids) - 1;
    for (unsigned long long inside, outside, count; map >> inside >> outside >> count;)
        if (inside <= first && last < inside + count) return true;
    return false;
}

}  // namespace

// Must succeed before the other functions are used with these settings: in full mode it finds the
// programs sandbox_argv starts. The cheap tests come first, and each refusal says what to do about
// it.
bool sandbox_check(sandbox_settings* s, std::string* why) {
    if (s->mode == sandbox_mode::none) return true;
    if (geteuid() != 0) {
        *why = "the sandbox gives each candidate a uid of its own, which needs root; run as root, or say --no-sandbox";
        return false;
    }
    if (!uids_mapped(*s)) {
        *why = "the candidates' uids " + std::to_string(s->first_uid) + " to " +
               std::to_string(s->first_uid + static_cast<unsigned>(s->uids) - 1) +
               " do not all exist here (/proc/self/uid_map): give --first-uid within its range";
        return false;
    }
    // The two modes want opposite answers: container mode is refused where namespaces can be made,
    // full mode where they cannot.
    const bool namespaces = can_make_namespaces();
    if (s->mode == sandbox_mode::container) {
        if (namespaces) {
            *why = "--in-container: this process can make namespaces, so the full sandbox works here: drop --in-container";
            return false;
        }
        return true;
    }
    if (!namespaces) {
        *why = "no sandbox here: this root cannot make namespaces (inside a course platform's container, say "
               "--in-container), or say --no-sandbox";
        return false;
    }
    s->bwrap = find_program("bwrap");
    s->setpriv = find_program("setpriv");
    if (s->bwrap.empty() || s->setpriv.empty()) {
        *why = std::string("no sandbox here: ") + (s->bwrap.empty() ? "bwrap" : "setpriv") +
               " is not installed (Debian's bubblewrap and util-linux), or say --no-sandbox";
        return false;
    }
    return true;
}

// One sentence for the reader of a run. Mode none leaves the switch for the last return, and its
// sentence names no limits because none are applied.
std::string sandbox_summary(const sandbox_settings& s) {
    const sandbox_limits& l = s.limits;
    const std::string limits = std::to_string(l.cpu_s) + " s of CPU, " + mib_text(l.memory_mib) + " of memory, " +
                               std::to_string(l.procs) + " processes, " + std::to_string(l.open_files) +
                               " open files, files up to " + mib_text(l.file_mib) + ", a folder of " + mib_text(l.scratch_mib);
    switch (s.mode) {
    case sandbox_mode::full:
        return "each candidate sandboxed (bubblewrap, a uid of its own; " + limits + ")";
    case sandbox_mode::container:
        return "in a container: cases one at a time in the container's own network, each candidate under a uid of "
               "its own (" + limits + "), its files seen as the container shows them";
    case sandbox_mode::none:
        break;
    }
    return "NOT SANDBOXED: every candidate runs as this grader, with all it can reach";
}

// The settings turned back into command-line words, each flag followed by its value, so that
// another run of the program can be given the same limits and mode.
std::vector<std::string> sandbox_options(const sandbox_settings& s) {
    if (s.mode == sandbox_mode::none) return {"--no-sandbox"};
    const sandbox_limits& l = s.limits;
    std::vector<std::string> o = {"--cpu-s",        std::to_string(l.cpu_s),      "--memory-mib",
                                  std::to_string(l.memory_mib), "--procs",         std::to_string(l.procs),
                                  "--open-files",   std::to_string(l.open_files), "--file-mib",
                                  std::to_string(l.file_mib),   "--scratch-mib",   std::to_string(l.scratch_mib),
                                  "--first-uid",    std::to_string(s.first_uid)};
    if (s.mode == sandbox_mode::container) o.push_back("--in-container");
    return o;
}

// A folder given by the caller wins. Otherwise a program outside the system's folders brings its
// own: build/client started in /work gives /work/build. For an interpreter, python3 in /usr/bin
// with -u and /home/x/client.py gives /home/x. An empty result means there is nothing to copy.
std::string submission_folder(const std::vector<std::string>& argv, const std::string& own) {
    if (!own.empty() || argv.empty()) return own;
    std::error_code ec;
    if (!is_system(argv[0])) return fs::absolute(argv[0], ec).parent_path().string();
    // An interpreter: the folder of the script it is given.
    for (size_t i = 1; i < argv.size(); i++) {
        // Options are passed over, and the first other word settles the matter: it is a file
        // outside the system's folders, or there is no folder.
        if (argv[i].empty() || argv[i][0] == '-') continue;
        fs::path p = fs::absolute(argv[i], ec);
        if (!ec && fs::is_regular_file(p, ec) && !is_system(p.string())) return p.parent_path().string();
        break;
    }
    return "";
}

// Adds up the sizes of regular files, without following links, so that a submission too large is
// refused with its size before the copy runs out of room halfway.
bool folder_fits(const std::string& folder, int mib, std::string* why) {
    std::error_code ec;
    uintmax_t bytes = 0;
    fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end;
    for (; !ec && it != end; it.increment(ec))
        if (fs::is_regular_file(it->symlink_status(ec))) bytes += fs::file_size(it->path(), ec);
    // Widened before it is multiplied, since 2048 MiB in bytes no longer fits in an int. The
    // message rounds up, so one byte over 64 MiB reads as 65 and not as the limit itself.
    const uintmax_t limit = static_cast<uintmax_t>(mib) * 1024 * 1024;
    if (ec || bytes <= limit) return true;  // what cannot be read is said by the copy
    *why = folder + " holds " + std::to_string((bytes + 1024 * 1024 - 1) / (1024 * 1024)) +
           " MiB, more than the candidate's scratch folder of " + mib_text(mib) + " (--scratch-mib)";
    return false;
}

// The uid comes first, because the folder and the copy are made for it. A false return may leave a
// lock and a folder recorded in b, which sandbox_close gives back.
bool sandbox_open(const sandbox_settings& s, const std::string& folder, const std::string& case_dir, sandbox* b,
                  std::string* why) {
    b->folder = folder;
    if (!take_uid(s, b, why)) return false;
    // 0755: bubblewrap enters it as root without its capabilities.
    const std::string size = "size=" + std::to_string(s.limits.scratch_mib) + "m,nr_inodes=65536,mode=0755,uid=" +
                             std::to_string(b->uid) + ",gid=" + std::to_string(b->uid);
    if (s.mode == sandbox_mode::full) {
        // The case's runner has a mount namespace of its own: no one else sees this tmpfs.
        b->mountpoint = b->scratch = case_dir + "/.scratch";
        // The tmpfs brings its own limits on bytes and files, so a candidate that fills it does
        // not fill the disk. Here the mount point and the scratch folder are the same path, which
        // is how sandbox_close knows that it has to unmount.
        if (mkdir(b->scratch.c_str(), 0700) != 0 ||
            mount("tmpfs", b->scratch.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, size.c_str()) != 0) {
            *why = "cannot mount the candidate's scratch folder: " + std::string(std::strerror(errno));
            return false;
        }
        // The copy will appear at the submission's own path, so absolute paths in the candidate's
        // command still hold inside.
        b->cwd = folder.empty() ? no_folder_cwd : folder;
    } else {
        // A root folder others may cross but not read, holding the candidate's own.
        char tmpl[] = "/tmp/ixolab-scratch-XXXXXX";
        // mkdtemp makes the folder for its owner alone; 0711 then lets the candidate pass through
        // to its home without listing what is beside it.
        if (mkdtemp(tmpl) == nullptr || chmod(tmpl, 0711) != 0) {
            *why = "cannot make the candidate's scratch folder: " + std::string(std::strerror(errno));
            return false;
        }
        b->mountpoint = tmpl;
        // One level below the mount point: the two paths differ, and sandbox_close removes the
        // tree instead of unmounting it.
        b->scratch = b->mountpoint + "/home";
        if (mkdir(b->scratch.c_str(), 0700) != 0 || chown(b->scratch.c_str(), b->uid, b->uid) != 0) {
            *why = "cannot make the candidate's scratch folder: " + std::string(std::strerror(errno));
            return false;
        }
        b->cwd = b->scratch;
    }
    // The size is checked before anything is copied; without a submission the scratch folder stays
    // empty.
    return folder.empty() || (folder_fits(folder, s.limits.scratch_mib, why) && copy_folder(folder, b->scratch, b->uid, why));
}

// The command to execute for the candidate. Container mode only redirects paths into the copy,
// while full mode puts bubblewrap and then setpriv in front of the candidate's own words.
std::vector<std::string> sandbox_argv(const sandbox_settings& s, const sandbox& b, const std::vector<std::string>& argv) {
    if (s.mode == sandbox_mode::container) {
        // Its programs run from the copy.
        std::vector<std::string> a = argv;
        // Only words that start with the folder and a slash are changed: for /sub/a, the word
        // /sub/a/client moves to the copy, while /sub/ab/client stays. The working directory is
        // the copy's, so relative paths need nothing.
        for (std::string& w : a)
            if (!b.folder.empty() && w.rfind(b.folder + "/", 0) == 0) w = b.scratch + w.substr(b.folder.size());
        return a;
    }
    const std::string uid = std::to_string(b.uid);
    // The candidate gets process, IPC, host name and, where possible, cgroup namespaces of its
    // own, but not a network one: it keeps the network it is started in. --die-with-parent ends it
    // when the process that started bubblewrap ends.
    std::vector<std::string> a = {s.bwrap, "--die-with-parent", "--new-session", "--unshare-pid", "--unshare-ipc",
                                  "--unshare-uts", "--unshare-cgroup-try", "--hostname", "candidate"};
    system_binds(&a);
    // The scratch folder is bound twice, here as /tmp and below as the working directory, so both
    // names show the same files and share one size limit.
    a.insert(a.end(), {"--dev", "/dev", "--proc", "/proc", "--bind", b.scratch, "/tmp"});
    // The folders on the way to its own, which bubblewrap would make for root alone.
    for (size_t at = b.cwd.find('/', 1); at != std::string::npos; at = b.cwd.find('/', at + 1))
        a.insert(a.end(), {"--perms", "0755", "--dir", b.cwd.substr(0, at)});
    // Bubblewrap carries out its options in order, so this bind has to follow the folders made on
    // the way: for /home/x/sub, the loop has made /home and /home/x.
    a.insert(a.end(), {"--bind", b.scratch, b.cwd});
    // The submission as it was handed in, read-only, beside the copy the candidate may change.
    if (!b.folder.empty()) a.insert(a.end(), {"--ro-bind", b.folder, "/submission"});
    // The environment is emptied before the few variables are set, so none of the grader's own get
    // through.
    a.insert(a.end(), {"--chdir", b.cwd, "--clearenv", "--setenv", "PATH", "/usr/local/bin:/usr/bin:/bin",
                       "--setenv", "HOME", b.cwd, "--setenv", "TMPDIR", "/tmp", "--setenv", "LANG", "C.UTF-8",
                       // Kept only for setpriv, which takes the uid and drops them all.
                       "--cap-drop", "ALL", "--cap-add", "CAP_SETUID", "--cap-add", "CAP_SETGID", "--cap-add",
                       "CAP_SETPCAP", "--", s.setpriv, "--reuid=" + uid, "--regid=" + uid, "--clear-groups",
                       "--no-new-privs", "--bounding-set=-all", "--inh-caps=-all", "--"});
    // These follow the last "--", so setpriv takes none of the candidate's arguments for its own
    // options.
    a.insert(a.end(), argv.begin(), argv.end());
    return a;
}

// Changes the calling process for good, so it belongs in the child that is about to execute the
// command. The limits come first, while it is still root and may set any hard limit; they outlast
// exec and therefore hold for bubblewrap and setpriv too. On false, the candidate must not be
// started.
bool sandbox_enter(const sandbox_settings& s, const sandbox& b) {
    const sandbox_limits& l = s.limits;
    auto set = [](int what, rlim_t soft, rlim_t hard) {
        rlimit r{soft, hard};
        return setrlimit(what, &r) == 0;
    };
    const rlim_t mb = 1024 * 1024;
    // CPU time has a hard limit one second above the soft one: with 10 s, SIGXCPU comes at 10 and
    // SIGKILL at 11 if the first was caught. The kernel counts processes per uid, so a uid for
    // each candidate keeps their counts apart. Memory, descriptors and file size are limits on
    // each process.
    if (!set(RLIMIT_CPU, static_cast<rlim_t>(l.cpu_s), static_cast<rlim_t>(l.cpu_s) + 1) ||
        !set(RLIMIT_AS, static_cast<rlim_t>(l.memory_mib) * mb, static_cast<rlim_t>(l.memory_mib) * mb) ||
        !set(RLIMIT_NPROC, static_cast<rlim_t>(l.procs), static_cast<rlim_t>(l.procs)) ||
        !set(RLIMIT_NOFILE, static_cast<rlim_t>(l.open_files), static_cast<rlim_t>(l.open_files)) ||
        !set(RLIMIT_FSIZE, static_cast<rlim_t>(l.file_mib) * mb, static_cast<rlim_t>(l.file_mib) * mb) ||
        !set(RLIMIT_CORE, 0, 0))
        return false;
    // In full mode the rest is done by the options sandbox_argv gave to bubblewrap and setpriv.
    if (s.mode != sandbox_mode::container) return true;
    if (chdir(b.cwd.c_str()) != 0) return false;
    clearenv();
    setenv("PATH", "/usr/local/bin:/usr/bin:/bin", 1);
    setenv("HOME", b.cwd.c_str(), 1);
    setenv("TMPDIR", b.cwd.c_str(), 1);
    setenv("LANG", "C.UTF-8", 1);
    // Where the container allows it, no capability is left to gain back; the uid's change drops the rest.
    for (int cap = 0; cap <= 63; cap++) prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
    // The order matters: groups and gid change while the process is still root, because after the
    // uid's change it no longer may. Setting the real, effective and saved ids together leaves
    // none to return to, and with no_new_privs a setuid program gives nothing back on exec.
    return setgroups(0, nullptr) == 0 && setresgid(b.uid, b.uid, b.uid) == 0 && setresuid(b.uid, b.uid, b.uid) == 0 &&
           prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
}

// Takes one sample of the uid's processes and keeps the highest counts seen, so it has to be
// called again and again while the candidate runs; a peak between two calls goes unnoticed.
void sandbox_watch(sandbox* b) {
    DIR* d = opendir("/proc");
    if (d == nullptr) return;
    int tasks = 0;
    for (dirent* e; (e = readdir(d)) != nullptr;) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const std::string p = std::string("/proc/") + e->d_name;
        struct stat st {};
        // The owner of a /proc entry tells whose process it is. One that ended since the folder
        // was read fails the stat and is passed over.
        if (stat(p.c_str(), &st) != 0 || st.st_uid != b->uid) continue;
        std::ifstream status(p + "/status");
        // Threads are added up rather than processes, because the limit on processes counts them
        // as well.
        for (std::string line; std::getline(status, line);)
            if (line.rfind("Threads:", 0) == 0) tasks += std::atoi(line.c_str() + 8);
        // The listing includes "." and "..", taken off below. The peak is that of a single
        // process, as the limit on open files is.
        int files = 0;
        if (DIR* fd = opendir((p + "/fd").c_str())) {
            while (readdir(fd) != nullptr) files++;
            closedir(fd);
        }
        b->most_files = std::max(b->most_files, files - 2);
    }
    closedir(d);
    b->most_tasks = std::max(b->most_tasks, tasks);
}

// Does nothing while no uid is taken: sent as root, the same kill would reach nearly every process
// of the machine.
void sandbox_signal(const sandbox* b, int sig) {
    if (b->uid == 0) return;
    // Signals from the uid itself reach all of its processes, and nothing else.
    pid_t pid = fork();
    if (pid == 0) {
        // If the change of ids fails, the child must leave before the kill, for the same reason.
        // On Linux kill(-1) spares the caller, so it fails once no other process of the uid is
        // left, and that ends the loop. SIGKILL is repeated up to 1000 times, other signals are
        // sent once.
        if (setresgid(b->uid, b->uid, b->uid) != 0 || setresuid(b->uid, b->uid, b->uid) != 0) _exit(1);
        // Until none is left: a fork bomb's children come while the first ones go.
        for (int i = 0; i < (sig == SIGKILL ? 1000 : 1) && kill(-1, sig) == 0; i++) {
        }
        _exit(0);
    }
    // Waited for, so that the signals have been sent when the function returns, and no zombie
    // stays behind.
    if (pid > 0) waitpid(pid, nullptr, 0);
}

// The order matters: a last sample while the processes exist, then the kill, then the measure of a
// folder nothing writes to any more. It has to come before sandbox_close, which removes that
// folder.
void sandbox_end(sandbox* b) {
    if (b->uid == 0) return;
    sandbox_watch(b);
    sandbox_signal(b, SIGKILL);
    // Full means less than 64 KiB free or no inode left, since many empty files can exhaust a file
    // system that still has bytes.
    struct statvfs fsinfo {};
    if (!b->scratch.empty() && statvfs(b->scratch.c_str(), &fsinfo) == 0)
        b->scratch_full = fsinfo.f_bavail * fsinfo.f_frsize < 64 * 1024 || fsinfo.f_favail == 0;
}

// Turns an exit code back into the wait status of a signal: 137 gives 9, which WIFSIGNALED and
// WTERMSIG read as SIGKILL. Codes up to 128, and any status in the other modes, pass unchanged.
// sandbox_limits_hit looks for signals, so it needs the status after this step.
int sandbox_status(const sandbox_settings& s, int status) {
    // bubblewrap ends as a shell does: 128 and the signal that ended the candidate.
    if (s.mode == sandbox_mode::full && WIFEXITED(status) && WEXITSTATUS(status) > 128 && WEXITSTATUS(status) < 128 + 65)
        return WEXITSTATUS(status) - 128;
    return status;
}

// Gathers a failure for each limit the candidate seems to have met, and several may apply at once.
// status is read only when ended is true; the peaks and the full folder come from sandbox_watch
// and sandbox_end, which must have run.
std::vector<failure> sandbox_limits_hit(const sandbox_settings& s, const sandbox& b, bool ended, int status,
                                        const rusage& used) {
    std::vector<failure> out;
    if (s.mode == sandbox_mode::none) return out;
    const sandbox_limits& l = s.limits;
    const char* where = "the sandbox's limits";
    const double cpu = static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
                       static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
    const int sig = ended && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    char seen[160];
    // The time counts as well as the signal, for a candidate that caught SIGXCPU or was ended in
    // another way. The margin takes in a reading just short of the limit: with 10 s, 9.95 is
    // enough.
    if (sig == SIGXCPU || cpu >= l.cpu_s - 0.05) {
        std::snprintf(seen, sizeof seen, "it used %.1f s of CPU and was stopped", cpu);
        out.push_back({"at most its CPU limit of " + std::to_string(l.cpu_s) + " s", seen, where});
    }
    const bool clean = ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // Linux gives ru_maxrss in KiB. The limit is on address space, so an allocation can fail while
    // less is resident; three quarters is taken as the sign, 384 MiB for a limit of 512. A
    // candidate that ended with status 0 is not reported, however much it used.
    if (!clean && used.ru_maxrss >= static_cast<long>(l.memory_mib) * 1024 * 3 / 4) {
        std::snprintf(seen, sizeof seen, "a process of %ld MiB, which failed", used.ru_maxrss / 1024);
        out.push_back({"at most its memory limit of " + mib_text(l.memory_mib), seen, where});
    }
    // Reaching the limit is enough, because it is the next process or thread that is refused and
    // the count cannot show it.
    if (b.most_tasks >= l.procs)
        out.push_back({"at most its limit of " + std::to_string(l.procs) + " processes and threads",
                       std::to_string(b.most_tasks) + " at once: more could not start", where});
    if (b.most_files >= l.open_files)
        out.push_back({"at most its limit of " + std::to_string(l.open_files) + " open files",
                       "a process that held " + std::to_string(b.most_files), where});
    if (sig == SIGXFSZ)
        out.push_back({"files of at most " + mib_text(l.file_mib), "it wrote a larger one and was stopped", where});
    if (b.scratch_full)
        out.push_back({"at most its folder's limit of " + mib_text(l.scratch_mib), "it filled its folder", where});
    return out;
}

// Also clears up after a sandbox_open that failed halfway, and a second call does nothing, since
// the path is emptied and the lock set to -1.
void sandbox_close(sandbox* b) {
    if (!b->mountpoint.empty()) {
        if (b->mountpoint != b->scratch) {
            std::error_code ec;
            fs::remove_all(b->mountpoint, ec);
        } else {
            // Detached even if something still uses it; the folder underneath is then empty and
            // can be removed.
            umount2(b->mountpoint.c_str(), MNT_DETACH);
            rmdir(b->mountpoint.c_str());
        }
    }
    // Released last, so that the next holder of the uid does not start while this one's folder is
    // still being removed.
    if (b->lock >= 0) close(b->lock);
    b->lock = -1;
    b->mountpoint.clear();
}
