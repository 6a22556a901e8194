// A pseudo-terminal pair made by socat (Debian package socat): two terminals
// /dev/pts/N joined back to back, so that what is written to one is read from the
// other. The names are the kernel's own (no symbolic link). socat ends with the object.
#pragma once

#include <string>
#include <sys/types.h>

namespace kerlon::test {

class SocatPty {
public:
    // Starts "socat -d -d pty,raw,echo=0 pty,raw,echo=0" and waits up to 5 s for the
    // two terminal names it reports.
    SocatPty();
    ~SocatPty();
    SocatPty(const SocatPty&) = delete;
    SocatPty& operator=(const SocatPty&) = delete;

    bool good() const { return !m_first.empty() && !m_second.empty(); }
    const std::string& first() const { return m_first; }
    const std::string& second() const { return m_second; }

private:
    pid_t m_pid = -1;
    int m_log = -1; // read end of socat's standard error
    std::string m_first;
    std::string m_second;
};

// What "stty -F tty -a" reports, as a set-like text of words: "speed 9600", "cs8",
// "-parenb", "cstopb", "-crtscts"... Empty when stty fails.
std::string sttyReport(const std::string& tty);
// True when report holds word as a whole word ("cs8", "-cstopb", "speed 115200").
bool sttyHas(const std::string& report, const std::string& word);

} // namespace kerlon::test
