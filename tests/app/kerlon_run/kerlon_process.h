// The kerlon program run as a child process by the process tests: its
// standard output and error in files, signals, the exit status; and the
// helpers those tests share to look at its console and its log folder.
#pragma once

#include "support/occurrences.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kerlon::test {

using Clock = std::chrono::steady_clock;

inline const std::string kProgram = std::string(KERLON_BINARY_DIR) + "/../../src/app/kerlon";

// Files of the folder whose names begin with prefix and end with suffix.
inline std::vector<std::string> filesLike(const std::string& folder, const std::string& prefix, const std::string& suffix)
{
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(prefix, 0) == 0 && name.size() >= suffix.size()
            && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(e.path().string());
    }
    return out;
}

// Whether the lines occur in text in this order.
inline ::testing::AssertionResult inOrder(const std::string& text, const std::vector<std::string>& lines)
{
    size_t at = 0;
    for (const std::string& l : lines) {
        const size_t found = text.find(l, at);
        if (found == std::string::npos) return ::testing::AssertionFailure() << "no \"" << l << "\" in order in:\n" << text;
        at = found + l.size();
    }
    return ::testing::AssertionSuccess();
}

// Lines of the position log (epoch, correction epoch, code, ...).
inline size_t positionLines(const std::string& text)
{
    std::istringstream in(text);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
        long epoch = 0, ssrEpoch = 0;
        int code = 0;
        if (std::sscanf(line.c_str(), "%ld %ld %d", &epoch, &ssrEpoch, &code) == 3) ++n;
    }
    return n;
}

// Resident memory of a process in kB; -1 when it is gone.
inline long residentKB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// The whole minutes an environment variable asks a test's replay to last,
// for measuring; fallback when it is not set or not a positive number.
inline int minutesFromEnvironment(const char* name, int fallback)
{
    const char* value = std::getenv(name);
    return value && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

// How many of the four MAT-files of a run (-z) the folder holds with more
// than their header.
inline size_t matFilesIn(const std::string& folder)
{
    size_t n = 0;
    for (const char* prefix : { "gpsData_", "ssrData_", "pos_", "ephem_" }) {
        const auto files = filesLike(folder, prefix, ".mat");
        n += files.size() == 1 && std::filesystem::file_size(files[0]) > 128;
    }
    return n;
}

// The figures of a run through a place that takes no data, for the record
// (--gtest_output=xml:FILE): receiver epochs in the position log of those
// sent, resident memory once the solving runs and its growth from there,
// seconds from SIGTERM to the exit, MAT-files written.
inline void recordRunFigures(size_t logged, size_t sent, long startKb, long growthKb, double exitS, size_t matFiles)
{
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f", exitS);
    ::testing::Test::RecordProperty("epochs_logged", std::to_string(logged));
    ::testing::Test::RecordProperty("epochs_sent", std::to_string(sent));
    ::testing::Test::RecordProperty("rss_start_kb", std::to_string(startKb));
    ::testing::Test::RecordProperty("rss_growth_kb", std::to_string(growthKb));
    ::testing::Test::RecordProperty("sigterm_to_exit_s", seconds);
    ::testing::Test::RecordProperty("mat_files", std::to_string(matFiles));
}

// In a forked child: runs argv (argv[0] the program's path); never returns.
[[noreturn]] inline void execArgs(std::vector<std::string> argv)
{
    std::vector<char*> raw;
    for (auto& a : argv)
        raw.push_back(&a[0]);
    raw.push_back(nullptr);
    ::execv(argv[0].c_str(), raw.data());
    ::_exit(127);
}

// One kerlon process with its standard output and error in files.
class Process {
public:
    // inChild (may be empty) runs in the child once its output files are
    // open, before the program is executed.
    Process(const std::vector<std::string>& args, const std::string& folder, const std::string& program = kProgram,
        const std::function<void()>& inChild = {})
        : m_out(folder + "/stdout.txt")
        , m_err(folder + "/stderr.txt")
    {
        std::vector<std::string> argv = { program };
        argv.insert(argv.end(), args.begin(), args.end());
        m_start = Clock::now();
        m_pid = ::fork();
        if (m_pid == 0) {
            const int out = ::open(m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open(m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(err, STDERR_FILENO);
            if (inChild) inChild();
            execArgs(argv);
        }
    }
    ~Process()
    {
        if (m_pid > 0 && !m_done) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    // Waits until standard output holds text (at least `times` times); false
    // after timeoutS or when the process ended.
    bool waitForOutput(const std::string& text, double timeoutS, size_t times = 1)
    {
        return waitFor(m_out, text, timeoutS, times);
    }
    // The same on standard error.
    bool waitForError(const std::string& text, double timeoutS, size_t times = 1)
    {
        return waitFor(m_err, text, timeoutS, times);
    }

    void signal(int sig) { ::kill(m_pid, sig); }
    pid_t pid() const { return m_pid; }

    // Exit status (0..255), or -1 when the process did not end within timeoutS
    // (it is then killed) or ended by a signal.
    int wait(double timeoutS)
    {
        const auto end = Clock::now() + std::chrono::duration<double>(timeoutS);
        while (!m_done && Clock::now() < end) {
            if (::waitpid(m_pid, &m_status, WNOHANG) == m_pid) m_done = true;
            else std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        m_seconds = std::chrono::duration<double>(Clock::now() - m_start).count();
        if (!m_done) return -1;
        return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1;
    }

    std::string out() const { return kerlon::test::readFile(m_out); }
    std::string err() const { return kerlon::test::readFile(m_err); }
    double seconds() const { return m_seconds; }

private:
    bool waitFor(const std::string& file, const std::string& text, double timeoutS, size_t times)
    {
        const auto end = Clock::now() + std::chrono::duration<double>(timeoutS);
        while (Clock::now() < end) {
            if (occurrences(kerlon::test::readFile(file), text) >= times) return true;
            int status = 0;
            if (!m_done && ::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_done = true;
                m_status = status;
            }
            if (m_done) return occurrences(kerlon::test::readFile(file), text) >= times;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::string m_out, m_err;
    pid_t m_pid = -1;
    bool m_done = false;
    int m_status = 0;
    Clock::time_point m_start;
    double m_seconds = 0;
};

} // namespace kerlon::test
