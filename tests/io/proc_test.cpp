/*
 * Tests proc::process and the matching TarvoerManager calls against real processes. Sandbox copies
 * a system program under a unique name, so that a lookup by name can find only what the test
 * started. Children from startChild() belong to the test, which has to reap them with waitpid();
 * programs started with launch() are detached and can only be followed by name or id. Starting and
 * ending take effect some time after the call, so the tests poll with waitFor before they check
 * the outcome.
 */
#include "io/manager.h"
#include "io/proc.h"

#include <gtest/gtest.h>

#include "support/tempdir.h"
#include "support/waitfor.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using kerlon::test::waitFor;

// The cast to unsigned char is required: toupper() is undefined for negative values, which a plain
// char can have.
std::string upper(std::string s)
{
    for (auto& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// A temporary folder with copies of system programs under names no other
// process on the host carries.
class Sandbox {
public:
    const std::string& path() const { return m_dir.path(); }

    // Copies the system program tool under a unique name; returns the copy's path.
    std::string program(const std::string& tool)
    {
        std::string source;
        for (const char* dir : { "/usr/bin/", "/bin/" })
            if (access((std::string(dir) + tool).c_str(), X_OK) == 0) {
                source = std::string(dir) + tool;
                break;
            }
        // An empty result means that the tool is in neither folder; callers have to check for it
        // before using the path.
        if (source.empty()) return std::string();
        // The process id separates test programs running at the same time and the counter
        // separates copies within one Sandbox, as in kerlon-sleep-4711-2.
        const std::string name
            = "kerlon-" + tool + "-" + std::to_string(getpid()) + "-" + std::to_string(++m_count);
        const std::string dest = m_dir.file(name);
        {
            // The inner block closes both streams before the copy is used. Linux refuses to
            // execute a file that is still open for writing.
            std::ifstream in(source, std::ios::binary);
            std::ofstream out(dest, std::ios::binary);
            out << in.rdbuf();
        }
        // Copying the bytes does not copy the permissions, and without the execute bit the program
        // could not be started.
        chmod(dest.c_str(), 0755);
        return dest;
    }

private:
    kerlon::test::TempDir m_dir { "kerlon_proc" };
    int m_count = 0;
};

std::string baseName(const std::string& p)
{
    // Without a slash rfind() gives npos, and npos + 1 wraps to 0, so the whole string is
    // returned.
    return p.substr(p.rfind('/') + 1);
}

// Starts program with one argument as a child of the test.
pid_t startChild(const std::string& program, const char* arg)
{
    const pid_t child = fork();
    if (child == 0) {
        execl(program.c_str(), program.c_str(), arg, static_cast<char*>(nullptr));
        // Reached only if execl() failed. _exit() keeps the forked copy from running on into the
        // rest of the test and from flushing output buffers it shares with the parent.
        _exit(127);
    }
    return child;
}

TEST(Process, ChildFoundByNameStoppedAndReaped)
{
    Sandbox box;
    const std::string program = box.program("sleep");
    ASSERT_FALSE(program.empty());
    const std::string name = baseName(program);
    // 0 stands for no process of that name.
    EXPECT_EQ(proc::process::pid(name), 0u);
    EXPECT_FALSE(proc::process::running(name));

    const pid_t child = startChild(program, "30");
    ASSERT_GT(child, 0);
    // Found once it has executed the program; the name comparison ignores case.
    ASSERT_TRUE(waitFor([&] { return proc::process::pid(name) == static_cast<uint32_t>(child); }));
    EXPECT_EQ(proc::process::pid(upper(name)), static_cast<uint32_t>(child));
    EXPECT_TRUE(proc::process::running(upper(name)));
    // The cast selects the overload that takes an id instead of a name.
    EXPECT_TRUE(proc::process::running(static_cast<long long>(child)));
    EXPECT_EQ(TarvoerManager::pid(name), static_cast<uint32_t>(child));

    EXPECT_TRUE(proc::process::kill(static_cast<long long>(child)));
    // Ended but not reaped yet: a zombie is not running and not listed.
    ASSERT_TRUE(waitFor([&] { return !proc::process::running(static_cast<long long>(child)); }));
    EXPECT_FALSE(proc::process::running(name));
    EXPECT_EQ(proc::process::pid(name), 0u);

    int status = 0;
    // Until this call the zombie holds its id, so the checks above cannot have met another process
    // that reused it.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_FALSE(proc::process::running(static_cast<long long>(child)));
    // Once reaped there is nothing left to signal, so kill() has to report failure.
    EXPECT_FALSE(proc::process::kill(static_cast<long long>(child)));
}

TEST(Process, LastListedOfTwoSameNamedProcesses)
{
    Sandbox box;
    const std::string program = box.program("sleep");
    ASSERT_FALSE(program.empty());
    const std::string name = baseName(program);
    const pid_t a = startChild(program, "30");
    const pid_t b = startChild(program, "30");
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    // The list is expected in ascending order of id. Taking the larger one also holds if the ids
    // wrap around between the two forks.
    const uint32_t last = static_cast<uint32_t>(std::max(a, b));
    ASSERT_TRUE(waitFor([&] {
        return proc::process::running(static_cast<long long>(a))
            && proc::process::running(static_cast<long long>(b)) && proc::process::pid(name) == last;
    }));
    // Stopping by name ends both.
    proc::process::kill(name);
    // Waiting blocks until each child has ended. A child that was missed would sleep out its 30
    // seconds and exit normally, which the WIFSIGNALED check would then show.
    for (pid_t p : { a, b }) {
        int status = 0;
        EXPECT_EQ(waitpid(p, &status, 0), p);
        EXPECT_TRUE(WIFSIGNALED(status));
    }
    EXPECT_FALSE(proc::process::running(name));
}

TEST(Process, RefusesIdsThatAreNoSingleProcess)
{
    // 0 and negative ids would signal process groups or every process.
    const long long ids[] = { 0, -1, -2, LLONG_MIN, static_cast<long long>(INT_MAX) + 1, LLONG_MAX };
    // The ids above INT_MAX would change their meaning if cut down to pid_t: INT_MAX + 1 turns
    // negative, and LLONG_MAX turns into -1, which the system call takes as every process it may
    // signal.
    for (long long id : ids) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(proc::process::kill(id));
        EXPECT_FALSE(TarvoerManager::kill(id));
        EXPECT_FALSE(proc::process::running(id));
    }
    EXPECT_FALSE(proc::process::running(static_cast<long long>(INT_MAX))); // beyond any pid_max

    // A thread of this process is not a process of its own.
    std::atomic<long> tid { 0 };
    std::atomic<bool> stop { false };
    std::thread t([&] {
        tid = syscall(SYS_gettid);
        while (!stop)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    // The thread has to publish its id first; 0 means that it has not run yet.
    while (tid == 0)
        std::this_thread::yield();
    EXPECT_FALSE(proc::process::running(static_cast<long long>(tid)));
    // Linux accepts a thread's id in kill() and signals the whole process, so without the refusal
    // this test would end itself. EXPECT is used until the join, because an early return would
    // destroy a running std::thread and terminate the program.
    EXPECT_FALSE(proc::process::kill(static_cast<long long>(tid)));
    stop = true;
    t.join();

    EXPECT_TRUE(proc::process::running(static_cast<long long>(getpid())));
    EXPECT_EQ(proc::process::pid(), static_cast<uint32_t>(getpid()));
    EXPECT_EQ(TarvoerManager::pid(), static_cast<uint32_t>(getpid()));
}

TEST(Process, ExecutablePathAndWorkingFolder)
{
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    ASSERT_GT(n, 0);
    // readlink() writes no terminating zero, so the length has to come from its result.
    const std::string exe(buf, static_cast<size_t>(n));
    EXPECT_EQ(proc::process::apppath(), exe);
    EXPECT_EQ(TarvoerManager::apppath(), exe);
    EXPECT_EQ(exe.substr(0, exe.rfind('/')), std::string(KERLON_BINARY_DIR));
    // Tied to the name of the built test program; renaming that means changing this line.
    EXPECT_EQ(baseName(exe), "io_proc_test");

    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(proc::process::pwd(), cwd);
    Sandbox box;
    ASSERT_EQ(chdir(box.path().c_str()), 0);
    EXPECT_EQ(proc::process::pwd(), box.path());
    EXPECT_EQ(proc::process::apppath(), exe); // independent of the working folder
    // The working folder belongs to the whole process, so it is put back for the tests that
    // follow.
    ASSERT_EQ(chdir(cwd), 0);
}

TEST(Process, LaunchStartsWithoutShell)
{
    Sandbox box;
    // Shell characters in the arguments reach the program literally.
    const std::string touch = box.program("touch");
    ASSERT_FALSE(touch.empty());
    // A shell would end the command at the semicolon and create a file named f, which the check
    // below rules out.
    const std::string literal = box.path() + "/f;$(id)`id`|&>x";
    ASSERT_TRUE(proc::process::launch(touch, literal));
    ASSERT_TRUE(waitFor([&] { return access(literal.c_str(), F_OK) == 0; }));
    EXPECT_NE(access((box.path() + "/f").c_str(), F_OK), 0);

    // A launched program runs detached: found by name, not a child of the caller.
    const std::string sleeper = box.program("sleep");
    const std::string name = baseName(sleeper);
    // The blanks around the argument must not keep sleep from accepting its 30.
    ASSERT_TRUE(TarvoerManager::launch(sleeper, "  30  "));
    ASSERT_TRUE(waitFor([&] { return proc::process::running(name); }));
    const uint32_t id = proc::process::pid(name);
    ASSERT_NE(id, 0u);
    // Cleared so that ECHILD can only come from the waitpid() call, which fails this way for a
    // process that is not a child.
    errno = 0;
    EXPECT_EQ(waitpid(static_cast<pid_t>(id), nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    proc::process::kill(name);
    // A detached program cannot be waited for here, so its end is seen by polling for the name.
    EXPECT_TRUE(waitFor([&] { return !proc::process::running(name); }));
    EXPECT_FALSE(proc::process::running(static_cast<long long>(id)));

    // A program that cannot be started has to be reported to the caller, whether given by path, by
    // a name to be searched or not at all.
    EXPECT_FALSE(proc::process::launch(box.path() + "/missing-program", "1"));
    EXPECT_FALSE(proc::process::launch("kerlon-no-such-program-in-path", ""));
    EXPECT_FALSE(proc::process::launch("", ""));
}

} // namespace
