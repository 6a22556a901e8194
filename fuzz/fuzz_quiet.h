// Keeps a fuzz run quiet: the code under test reports to the standard streams,
// through std::cout and std::cerr and through printf and fprintf(stderr, ...).
#pragma once

#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <sstream>
#include <string>
#include <unistd.h>

// Where the sanitizers write their reports; present when the binary is built
// with a sanitizer.
extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

// Sends std::cout and std::cerr to a sink and file descriptors 1 and 2 to
// /dev/null while it lives; the sink is emptied at the end, so that it does not
// grow across inputs. Sanitizer reports keep going to the real standard error.
class QuietStreams {
public:
    QuietStreams()
        : m_out(std::cout.rdbuf(sink().rdbuf()))
        , m_err(std::cerr.rdbuf(sink().rdbuf()))
    {
        const Fds& f = fds();
        if (!f.good) return;
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(f.null, STDOUT_FILENO);
        ::dup2(f.null, STDERR_FILENO);
    }
    ~QuietStreams()
    {
        std::cout.rdbuf(m_out);
        std::cerr.rdbuf(m_err);
        sink().str(std::string());
        const Fds& f = fds();
        if (!f.good) return;
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(f.out, STDOUT_FILENO);
        ::dup2(f.err, STDERR_FILENO);
    }
    QuietStreams(const QuietStreams&) = delete;
    QuietStreams& operator=(const QuietStreams&) = delete;

private:
    struct Fds {
        int out = ::dup(STDOUT_FILENO);
        int err = ::dup(STDERR_FILENO);
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        bool good = out >= 0 && err >= 0 && null >= 0;
        Fds()
        {
            if (good && __sanitizer_set_report_fd)
                __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(err)));
        }
    };
    static const Fds& fds()
    {
        static const Fds f;
        return f;
    }
    static std::ostringstream& sink()
    {
        static std::ostringstream s;
        return s;
    }
    std::streambuf* m_out;
    std::streambuf* m_err;
};
