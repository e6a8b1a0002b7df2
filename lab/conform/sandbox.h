// The sandbox every process of a candidate runs in.
//
// full: bubblewrap, started by the case's runner as root: the candidate sees
// only the system's programs and libraries (read-only), its submission folder
// (read-only, at /submission) and a writable copy of it on a size-capped tmpfs,
// which is its folder, $HOME and /tmp; it runs under a uid and gid of its own
// (one per running case, taken from a range), with no supplementary group, no
// new privileges and no capability, in a PID namespace of its own inside the
// case's, and under rlimits.
// container: inside a course platform's container, where namespaces and mounts
// are denied: the same uid, gid and limits, a copy of its folder in a
// root-owned one, and no view of its own.
// none: as the grader runs, said on every line of output.
#ifndef IXOTCP_LAB_CONFORM_SANDBOX_H
#define IXOTCP_LAB_CONFORM_SANDBOX_H

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "verdict.h"

enum class sandbox_mode { full, container, none };

struct sandbox_limits {
    int cpu_s = 60;          // CPU seconds of the candidate's processes
    int memory_mib = 1024;   // address space of each process
    int procs = 64;          // processes and threads of its uid
    int open_files = 256;    // per process
    int file_mib = 16;       // the largest file it may write
    int scratch_mib = 64;    // its writable folder (a tmpfs)
};

struct sandbox_settings {
    sandbox_mode mode = sandbox_mode::full;
    sandbox_limits limits;
    uid_t first_uid = 900000;  // a running case takes one of first_uid .. first_uid + uids - 1
    int uids = 4096;
    std::string bwrap, setpriv;  // found by sandbox_check
};

// Whether this machine can run the mode (full: root and bubblewrap; container:
// root that cannot make namespaces); false with one line saying why.
bool sandbox_check(sandbox_settings* s, std::string* why);
// How the mode reads in the grader's output.
std::string sandbox_summary(const sandbox_settings& s);
// The options that give a standalone command (a plan's line) these settings.
std::vector<std::string> sandbox_options(const sandbox_settings& s);

// One running case's sandbox.
struct sandbox {
    uid_t uid = 0;
    int lock = -1;          // held while the uid is this case's
    std::string folder;     // the submission's folder; empty: none (a command of the system's)
    std::string scratch;    // the writable copy, as the grader sees it
    std::string mountpoint; // full: where the tmpfs is mounted
    std::string cwd;        // where the candidate runs, as it sees it
    int most_tasks = 0;     // the most processes and threads of its uid seen at once
    int most_files = 0;     // the most files one of its processes held open
    bool scratch_full = false;
};

// The folder a command's candidate owns: its own, or the folder of the program
// (or of an interpreter's script) when that is not one of the system's.
std::string submission_folder(const std::vector<std::string>& argv, const std::string& own);
// Whether folder's files fit in a scratch folder of mib MiB; false with its size against it.
bool folder_fits(const std::string& folder, int mib, std::string* why);
// Takes a uid, makes the writable copy of folder (in case_dir for the full
// mode). False with the reason.
bool sandbox_open(const sandbox_settings& s, const std::string& folder, const std::string& case_dir, sandbox* b,
                  std::string* why);
// The command that runs argv in the sandbox.
std::vector<std::string> sandbox_argv(const sandbox_settings& s, const sandbox& b, const std::vector<std::string>& argv);
// In the candidate's process, between fork and exec: the limits, and in a
// container the identity, the folder and the environment. False (errno set) on failure.
bool sandbox_enter(const sandbox_settings& s, const sandbox& b);
// Samples what the candidate's uid holds (processes, open files).
void sandbox_watch(sandbox* b);
// Sends sig to every process of the case's uid.
void sandbox_signal(const sandbox* b, int sig);
// Kills every process of the case's uid, and sees whether its folder is full.
void sandbox_end(sandbox* b);
// The limits the candidate hit: its wait status (as the sandbox gives it) and
// the resources its processes used.
std::vector<failure> sandbox_limits_hit(const sandbox_settings& s, const sandbox& b, bool ended, int status,
                                        const rusage& used);
// The status of the candidate's process, from the status of what ran it.
int sandbox_status(const sandbox_settings& s, int status);
// Removes the copy, gives the uid back.
void sandbox_close(sandbox* b);

#endif
