// The look-up helper program, kerlon-lookup, as a reader of its standard
// output meets it: a reader that reads while the helper runs (as a shell's
// $(...) does, or one that takes the answer of another helper writing into
// the same pipe) ends nothing and gets every answer, with status 0; a reader
// that is gone ends the helper, also one whose resolver never returns (a
// preloaded getaddrinfo that waits for ever, stuck_resolver.c). Its exit
// status tells a name found and written from one not found and from an
// answer that could not be written, in every build the tests are built in.
#include "quorra/platform/lookup.h"

#include "support/command.h"
#include "support/waitfor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// The name the stuck helpers look up: a label longer than a name server
// takes (63 characters), so that not even a resolver that the preload
// missed would ask one.
const std::string kNoQuestion(70, 'k');

// Helpers started by a test: each is ended and reaped at the end of its case
// when it has not ended by itself.
class Helpers {
public:
    ~Helpers()
    {
        for (pid_t pid : m_running) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // kerlon-lookup NAME with standard output the pipe end `out`; stuck: its
    // getaddrinfo never returns. -1 when it could not be started.
    pid_t start(const std::string& name, int out, bool stuck)
    {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (!stuck
                || (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 && std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0))
                env.push_back(*e);
        if (stuck) {
            // After any preload already there (a sanitizer's runtime comes first).
            const char* preload = std::getenv("LD_PRELOAD");
            const char* asan = std::getenv("ASAN_OPTIONS");
            env.push_back(std::string("LD_PRELOAD=") + (preload && *preload ? std::string(preload) + ":" : "")
                + KERLON_STUCK_RESOLVER);
            env.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "")
                + "verify_asan_link_order=0");
        }
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string helper = platform::lookUpHelperPath();
        std::string arg = name;
        char* argv[] = { helper.data(), arg.data(), nullptr };
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
        pid_t pid = -1;
        const int failed = ::posix_spawn(&pid, helper.c_str(), &actions, nullptr, argv, envp.data());
        ::posix_spawn_file_actions_destroy(&actions);
        if (failed != 0) return -1;
        m_running.push_back(pid);
        return pid;
    }

    // The helper's exit status once it has ended (-1: ended by a signal), or
    // -2 while it runs.
    int status(pid_t pid)
    {
        for (const auto& e : m_ended)
            if (e.first == pid) return e.second;
        int st = 0;
        if (::waitpid(pid, &st, WNOHANG) != pid) return -2;
        m_running.erase(std::remove(m_running.begin(), m_running.end(), pid), m_running.end());
        m_ended.push_back({ pid, WIFEXITED(st) ? WEXITSTATUS(st) : -1 });
        return m_ended.back().second;
    }

    // Waits for the helper's end within the tests' patience (far below its
    // own bound of kLookUpProcessS): its exit status, -2 when it runs on.
    int ended(pid_t pid)
    {
        int st = -2;
        kerlon::test::waitFor([&] { return (st = status(pid)) != -2; });
        return st;
    }

private:
    std::vector<pid_t> m_running;
    std::vector<std::pair<pid_t, int>> m_ended;
};

// A pipe whose read end does not block.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            read = fds[0];
            write = fds[1];
            ::fcntl(read, F_SETFL, O_NONBLOCK);
        }
    }
    ~Pipe()
    {
        closeRead();
        closeWrite();
    }
    void closeRead()
    {
        if (read >= 0) ::close(read);
        read = -1;
    }
    void closeWrite()
    {
        if (write >= 0) ::close(write);
        write = -1;
    }
    // One read that does not wait: what it got; *end set at the end of the
    // data (no writer left).
    std::string readOnce(bool* end)
    {
        char buf[256];
        const ssize_t n = ::read(read, buf, sizeof(buf));
        *end = n == 0;
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
};

// The helper has set up its watch of the reader (O_ASYNC on its standard
// output), or has ended.
bool watching(Helpers& helpers, pid_t pid)
{
    return kerlon::test::waitFor([&] {
        std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/1");
        for (std::string line; std::getline(info, line);)
            if (line.rfind("flags:", 0) == 0 && (std::strtol(line.c_str() + 6, nullptr, 8) & O_ASYNC))
                return true;
        return helpers.status(pid) != -2;
    });
}

} // namespace

// One helper on a pipe of its own and two that share one pipe end (as two
// started side by side into one shell pipe do), each stuck in its resolver: a
// reader that reads the empty pipe again and again (each read signals the
// writers) leaves them running; once the reader has closed its end, each
// ends by itself with status 3 (ended before its answer).
TEST(LookUpHelperProgram, EndsOnlyOnceItsReaderIsGone)
{
    for (const int count : { 1, 2 }) {
        SCOPED_TRACE(std::to_string(count) + " helper(s) on the pipe");
        Helpers helpers;
        Pipe pipe;
        ASSERT_GE(pipe.read, 0);
        std::vector<pid_t> pids;
        for (int i = 0; i < count; ++i) {
            pids.push_back(helpers.start(kNoQuestion, pipe.write, true));
            ASSERT_GT(pids.back(), 0) << std::strerror(errno);
        }
        pipe.closeWrite();
        for (pid_t pid : pids) {
            ASSERT_TRUE(watching(helpers, pid));
            ASSERT_EQ(helpers.status(pid), -2) << "ended before its reader read";
        }
        bool end = false;
        for (int i = 0; i < 50; ++i) {
            EXPECT_EQ(pipe.readOnce(&end), "");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        for (pid_t pid : pids)
            EXPECT_EQ(helpers.status(pid), -2) << "a read of its reader ended it";
        pipe.closeRead();
        for (pid_t pid : pids)
            EXPECT_EQ(helpers.ended(pid), 3) << "not ended by itself once its reader was gone";
    }
}

// 100 look-ups each (8 under way at a time), read by a reader that reads
// while the helpers run: one helper on its pipe, two on one pipe end (one
// answer read before the other is written), and a shell's $(...) (10 shells
// side by side). Every helper ends with status 0 and every answer arrives.
// "localhost" is in the hosts file; a dotted address is its own answer.
TEST(LookUpHelperProgram, ReaderThatReadsWhileItRunsGetsEveryAnswer)
{
    constexpr int kRuns = 100;
    constexpr size_t kAtOnce = 8;
    struct Run {
        Helpers helpers;
        Pipe pipe;
        std::vector<pid_t> pids;
        std::string got;
        std::chrono::steady_clock::time_point limit;
    };
    const std::vector<std::vector<std::string>> cases = { { "localhost" }, { "localhost", "127.0.0.9" } };
    for (const auto& names : cases) {
        SCOPED_TRACE(std::to_string(names.size()) + " helper(s) on the pipe");
        std::vector<std::string> expected;
        for (const std::string& name : names)
            expected.push_back(name == "localhost" ? "127.0.0.1\n" : name + "\n");
        std::sort(expected.begin(), expected.end());
        int started = 0;
        int whole = 0;
        std::vector<std::unique_ptr<Run>> active;
        while (started < kRuns || !active.empty()) {
            while (active.size() < kAtOnce && started < kRuns) {
                auto run = std::make_unique<Run>();
                ASSERT_GE(run->pipe.read, 0);
                for (const std::string& name : names) {
                    run->pids.push_back(run->helpers.start(name, run->pipe.write, false));
                    ASSERT_GT(run->pids.back(), 0) << std::strerror(errno);
                }
                run->pipe.closeWrite();
                run->limit = std::chrono::steady_clock::now()
                    + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(kerlon::test::kPatienceS));
                active.push_back(std::move(run));
                ++started;
            }
            for (auto it = active.begin(); it != active.end();) {
                Run& run = **it;
                bool end = false;
                run.got += run.pipe.readOnce(&end);
                if (!end && std::chrono::steady_clock::now() < run.limit) {
                    ++it;
                    continue;
                }
                std::vector<std::string> lines;
                for (size_t at = 0, next; (next = run.got.find('\n', at)) != std::string::npos; at = next + 1)
                    lines.push_back(run.got.substr(at, next + 1 - at));
                std::sort(lines.begin(), lines.end());
                bool zero = true;
                for (pid_t pid : run.pids) {
                    const int status = run.helpers.ended(pid);
                    EXPECT_EQ(status, 0) << "output \"" << run.got << "\"";
                    zero = zero && status == 0;
                }
                EXPECT_EQ(lines, expected);
                whole += zero && lines == expected;
                it = active.erase(it);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        EXPECT_EQ(whole, kRuns);
    }

    const kerlon::test::CommandRun shell = kerlon::test::runCommand(
        "sh -c 'for j in 1 2 3 4 5 6 7 8 9 10; do (i=0; while [ $i -lt 10 ]; do "
        "x=$(\"$0\" localhost) && [ \"$x\" = 127.0.0.1 ] && echo found; i=$((i + 1)); done) & done; wait' "
        + platform::lookUpHelperPath() + " | grep -c found");
    EXPECT_EQ(shell.out, std::to_string(kRuns) + "\n") << "of " << kRuns << " $(kerlon-lookup localhost)";
}

// The helper as built (whatever sanitizer the build has), its standard error
// read with its standard output: "localhost" found and written, status 0 and
// the address alone; found but written nowhere (standard output closed, or a
// device that is full), status 4, never 1 (not found); a name not found is
// that whatever its output, status 1.
TEST(LookUpHelperProgram, StatusSaysWhatBecameOfItsAnswer)
{
    struct Case {
        const char* what;
        std::string name;
        const char* redirect; // after "2>&1"
        int status;
        const char* out;
    };
    const Case cases[] = {
        { "written", "localhost", "", 0, "127.0.0.1\n" },
        { "standard output closed", "localhost", ">&-", 4, "" },
        { "standard output full", "localhost", ">/dev/full", 4, "" },
        { "not found, standard output closed", kNoQuestion, ">&-", 1, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const kerlon::test::CommandRun run = kerlon::test::runCommand(
            "exec '" + platform::lookUpHelperPath() + "' " + c.name + " 2>&1 " + c.redirect);
        EXPECT_EQ(run.status, c.status) << run.out;
        EXPECT_EQ(run.out, c.out);
    }
}
