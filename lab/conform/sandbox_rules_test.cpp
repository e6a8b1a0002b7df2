// The sandbox's rules that need no root: which folder a command owns, the
// status a candidate ended with once bubblewrap has passed it on, and which
// limit an end names. The sandbox itself is tested by sandbox_test.sh.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sandbox.h"

namespace {

// A wait status as waitpid lays it out: the exit code sits in the second byte and the low bits,
// zero here, say that no signal ended the process. exited(3) is 0x300; a bare signal number used
// as a status reads as death by that signal.
int exited(int code) { return code << 8; }

TEST(SandboxFolder, TheCommandsFolderOrTheScriptsOrNone) {
    // mkdtemp writes the chosen name over the Xs, so this has to be a writable array.
    char tmpl[] = "/tmp/sandbox-rules-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, script = dir + "/client.py";
    std::FILE* f = std::fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    // A non-empty own wins whatever argv says: the last row keeps /class/bob although sh is the
    // system's. With own empty the folder comes from argv, and an option such as -u before the
    // script does not hide it.
    struct row {
        std::vector<std::string> argv;
        std::string own, want;
    } rows[] = {
        {{"/home/alice/bin/client"}, "", "/home/alice/bin"},
        {{"/usr/bin/python3", script}, "", dir},
        {{"/usr/bin/python3", "-u", script}, "", dir},
        {{"/usr/bin/sh", "-c", "exit 0"}, "", ""},
        {{"/usr/bin/python3", "/usr/lib/python3/dist-packages/x.py"}, "", ""},
        {{"/class/bob/client"}, "/class/bob", "/class/bob"},
        {{"/usr/bin/sh", "-c", "exit 0"}, "/class/bob", "/class/bob"},
    };
    for (const row& r : rows) EXPECT_EQ(submission_folder(r.argv, r.own), r.want) << r.argv.back();
    // rmdir removes only an empty folder, so the script goes first.
    unlink(script.c_str());
    rmdir(dir.c_str());
}

TEST(SandboxFolder, AFolderLargerThanTheScratchSaysItsSizeAgainstTheLimit) {
    char tmpl[] = "/tmp/sandbox-rules-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // 3 MiB in a subfolder, and a link, which the copy keeps as a link: not its target's size.
    ASSERT_EQ(mkdir((dir + "/tests").c_str(), 0755), 0);
    std::FILE* o = std::fopen((dir + "/tests/a").c_str(), "w");
    ASSERT_NE(o, nullptr);
    std::fclose(o);
    // Sets the length without writing any data, so the size expected below is the file's length,
    // not the disk blocks it takes.
    ASSERT_EQ(truncate((dir + "/tests/a").c_str(), 3 * 1024 * 1024), 0);
    ASSERT_EQ(symlink("/usr/bin/bash", (dir + "/link").c_str()), 0);
    std::string why;
    // The limit is inclusive: 3 MiB fits in 3, and the link's own few bytes do not tip it over.
    EXPECT_TRUE(folder_fits(dir, 3, &why)) << why;
    EXPECT_FALSE(folder_fits(dir, 2, &why));
    EXPECT_EQ(why, dir + " holds 3 MiB, more than the candidate's scratch folder of 2 MiB (--scratch-mib)");
    for (const char* f : {"/tests/a", "/link"}) unlink((dir + f).c_str());
    rmdir((dir + "/tests").c_str());
    rmdir(dir.c_str());
}

TEST(SandboxStatus, BubblewrapsExitCodeIsTheSignalThatEndedTheCandidate) {
    sandbox_settings full, container;
    container.mode = sandbox_mode::container;
    // An exit code of 128 + n is turned back into death by signal n.
    EXPECT_TRUE(WIFSIGNALED(sandbox_status(full, exited(128 + SIGXCPU))));
    EXPECT_EQ(WTERMSIG(sandbox_status(full, exited(128 + SIGXCPU))), SIGXCPU);
    EXPECT_EQ(sandbox_status(full, exited(3)), exited(3));
    // 128 itself would mean signal 0, which is none, so it stays an ordinary exit code.
    EXPECT_EQ(sandbox_status(full, exited(128)), exited(128));
    // In a container nothing stands between: the status is the candidate's own.
    EXPECT_EQ(sandbox_status(container, exited(128 + SIGXCPU)), exited(128 + SIGXCPU));
}

TEST(SandboxLimits, EachHitNamesItsLimitAndAnEndWithinThemNamesNone) {
    sandbox_settings s;
    s.limits.cpu_s = 2;
    s.limits.memory_mib = 100;
    s.limits.procs = 10;
    s.limits.open_files = 20;
    s.limits.file_mib = 4;
    s.limits.scratch_mib = 8;
    const rusage idle{};
    rusage spun{}, big{};
    spun.ru_utime.tv_sec = 2;
    // 90 of the 100 MiB allowed: coming close counts when the process also failed, as the two rows
    // using big show.
    big.ru_maxrss = 90 * 1024;  // KiB
    sandbox b;
    struct row {
        const char* what;
        bool ended;
        // A raw wait status: exited(n), or a bare signal number for a death by signal. The row
        // with ended false carries 0, as nothing was waited for.
        int status;
        rusage used;
        int tasks, files;
        bool full;
        std::string want;  // empty: no limit was hit
    } rows[] = {
        {"a clean end", true, exited(0), idle, 3, 5, false, ""},
        {"SIGXCPU", true, SIGXCPU, idle, 1, 3, false, "at most its CPU limit of 2 s"},
        {"CPU used up, killed", true, SIGKILL, spun, 1, 3, false, "at most its CPU limit of 2 s"},
        {"a large process that failed", true, exited(1), big, 1, 3, false, "at most its memory limit of 100 MiB"},
        {"a large process that ended well", true, exited(0), big, 1, 3, false, ""},
        {"as many processes as allowed", false, 0, idle, 10, 3, false, "at most its limit of 10 processes"},
        {"as many files as allowed", true, exited(1), idle, 1, 20, false, "at most its limit of 20 open files"},
        {"SIGXFSZ", true, SIGXFSZ, idle, 1, 3, false, "files of at most 4 MiB"},
        {"its folder full", true, exited(0), idle, 1, 3, true, "at most its folder's limit of 8 MiB"},
    };
    for (const row& r : rows) {
        // b is shared by the rows, so each one sets all three samples again.
        b.most_tasks = r.tasks;
        b.most_files = r.files;
        b.scratch_full = r.full;
        std::vector<failure> hit = sandbox_limits_hit(s, b, r.ended, r.status, r.used);
        if (r.want.empty()) {
            EXPECT_TRUE(hit.empty()) << r.what << ": " << (hit.empty() ? "" : hit.front().expected);
            continue;
        }
        // Stops the test here unless there is exactly one hit, since hit[0] is read next.
        ASSERT_EQ(hit.size(), 1u) << r.what;
        // rfind from position 0 matches only at the start, so want is a prefix and the rest of the
        // wording stays free.
        EXPECT_EQ(hit[0].expected.rfind(r.want, 0), 0u) << r.what << ": " << hit[0].expected;
        EXPECT_EQ(hit[0].where, "the sandbox's limits") << r.what;
    }
    // Without a sandbox there are no limits to hit.
    s.mode = sandbox_mode::none;
    // Tasks at their limit, SIGXCPU, used-up CPU time and the full folder left by the last row
    // would each be a hit in another mode.
    b.most_tasks = 10;
    EXPECT_TRUE(sandbox_limits_hit(s, b, true, SIGXCPU, spun).empty());
}

}  // namespace
