// A pseudo-terminal pair for serial-port tests: the port under test opens the
// terminal side by name, the test talks through the controlling side.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <poll.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace kerlon::test {

using PtyClock = std::chrono::steady_clock;

// Milliseconds since t0.
inline double msSince(PtyClock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(PtyClock::now() - t0).count();
}

struct Pty {
    int master = -1;
    int slave = -1;
    std::string name; // "/dev/pts/N"; empty when no pair could be made

    Pty()
    {
        char buf[128] = { 0 };
        if (::openpty(&master, &slave, buf, nullptr, nullptr) == 0) name = buf;
    }
    ~Pty()
    {
        closeMaster();
        if (slave >= 0) ::close(slave);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    // Hangs up the controlling side: the terminal side then reads end of file or an error.
    void closeMaster()
    {
        if (master >= 0) ::close(master);
        master = -1;
    }
    void send(const std::string& s) const
    {
        ASSERT_EQ(::write(master, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }
    // What the port wrote, waiting until n bytes came or timeoutMs passed.
    std::string receive(size_t n, double timeoutMs = 30000) const
    {
        std::string out;
        const auto t0 = PtyClock::now();
        while (out.size() < n && msSince(t0) < timeoutMs) {
            struct pollfd p = { master, POLLIN, 0 };
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[512];
            const ssize_t r = ::read(master, buf, sizeof(buf));
            if (r > 0) out.append(buf, static_cast<size_t>(r));
        }
        return out;
    }
};

// Puts a terminal in raw mode, so that the line discipline passes bytes unchanged.
inline void makeRaw(int fd)
{
    struct termios t;
    ASSERT_EQ(::tcgetattr(fd, &t), 0);
    ::cfmakeraw(&t);
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
}

} // namespace kerlon::test
