/*
 * Runs socat as a child process and learns the names of the two terminals it made from the notices
 * on its standard error, which arrive through a pipe. When the pipe, the fork or socat itself
 * fails, the constructor returns with a name left empty, so good() has to be checked before the
 * names are used. The stty helpers turn a terminal's settings into one word per line, which
 * sttyHas then matches as whole lines.
 */
#include "support/socatpty.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace kerlon::test {

namespace {

// The terminal name of a socat notice "... N PTY is /dev/pts/5".
std::string ptyName(const std::string& line)
{
    const std::string mark = "PTY is ";
    const auto pos = line.find(mark);
    if (pos == std::string::npos) return std::string();
    std::string name = line.substr(pos + mark.size());
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r' || name.back() == ' '))
        name.pop_back();
    return name;
}

} // namespace

SocatPty::SocatPty()
{
    int fds[2];
    // Close-on-exec keeps both pipe ends out of socat; the copy that dup2 makes as descriptor 2
    // lacks the flag and survives the exec.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    m_pid = ::fork();
    if (m_pid == 0) {
        ::dup2(fds[1], 2);
        const int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
        }
        ::execlp(
            "socat", "socat", "-d", "-d", "pty,raw,echo=0", "pty,raw,echo=0", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    if (m_pid < 0) {
        ::close(fds[0]);
        return;
    }
    m_log = fds[0];

    std::string pending;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (m_second.empty() && std::chrono::steady_clock::now() < deadline) {
        pollfd p { m_log, POLLIN, 0 };
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[256];
        const ssize_t n = ::read(m_log, buf, sizeof(buf));
        // End of file comes once socat has ended, for instance with 127 when it is not installed,
        // because the parent closed its own write end above.
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t eol;
        while ((eol = pending.find('\n')) != std::string::npos) {
            const std::string name = ptyName(pending.substr(0, eol));
            pending.erase(0, eol + 1);
            if (name.empty()) continue;
            (m_first.empty() ? m_first : m_second) = name;
        }
    }
    // socat has opened both sides once both names are out; give it a moment to
    // enter its transfer loop.
    if (good()) ::usleep(50 * 1000);
}

SocatPty::~SocatPty()
{
    // A failed pipe or fork leaves m_pid at -1, and kill(-1) would signal every process the test
    // may signal.
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    if (m_log >= 0) ::close(m_log);
}

std::string sttyReport(const std::string& tty)
{
    std::string out;
    FILE* p = ::popen(("stty -F " + tty + " -a 2>/dev/null").c_str(), "r");
    if (!p) return out;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof(buf), p))
        out.append(buf, n);
    if (::pclose(p) != 0) return std::string();
    // One word per line; "speed 9600 baud;" becomes the word "speed 9600".
    std::istringstream in(out);
    std::string word;
    std::string words;
    while (in >> word) {
        if (!word.empty() && word.back() == ';') word.pop_back();
        if (word == "speed" && in >> word) word = "speed " + word;
        words += word + "\n";
    }
    return words;
}

bool sttyHas(const std::string& report, const std::string& word)
{
    // The line ends on both sides keep "cstopb" from matching inside "-cstopb".
    return ("\n" + report).find("\n" + word + "\n") != std::string::npos;
}

} // namespace kerlon::test
