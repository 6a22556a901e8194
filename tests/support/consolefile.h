// Standard output and standard error sent into one file at the descriptor
// level while the object lives, as the program's console log does: what the
// streams, C stdio and the console line buffers write lands in the file.
#pragma once

#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace kerlon::test {

class ConsoleFile {
public:
    explicit ConsoleFile(const std::string& path)
    {
        flushAll();
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) return;
        m_out = ::dup(STDOUT_FILENO);
        m_err = ::dup(STDERR_FILENO);
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~ConsoleFile() { restore(); }
    ConsoleFile(const ConsoleFile&) = delete;
    ConsoleFile& operator=(const ConsoleFile&) = delete;

    bool good() const { return m_out >= 0; }

    // The descriptors as they were before.
    void restore()
    {
        if (m_out < 0) return;
        flushAll();
        ::dup2(m_out, STDOUT_FILENO);
        ::dup2(m_err, STDERR_FILENO);
        ::close(m_out);
        ::close(m_err);
        m_out = m_err = -1;
    }

private:
    static void flushAll()
    {
        std::cout.flush();
        std::cerr.flush();
        std::fflush(stdout);
        std::fflush(stderr);
    }
    int m_out = -1;
    int m_err = -1;
};

// The lines of text (a last line without its line end counts).
inline std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

} // namespace kerlon::test
