// Standard output and standard error of the code under test kept out of the
// test's console: each into a text of its own that a test may look at, or
// both into one given buffer.
#pragma once

#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>

namespace kerlon::test {

// Redirects std::cout and std::cerr while it lives (until restore()).
class Console {
public:
    // std::cout into out, std::cerr into err.
    Console()
        : m_savedOut(std::cout.rdbuf(out.rdbuf()))
        , m_savedErr(std::cerr.rdbuf(err.rdbuf()))
    {
    }
    // Both into one buffer (out and err stay empty).
    explicit Console(std::streambuf* both)
        : m_savedOut(std::cout.rdbuf(both))
        , m_savedErr(std::cerr.rdbuf(both))
    {
    }
    ~Console() { restore(); }
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // The streams write where they wrote before again.
    void restore()
    {
        if (!m_active) return;
        std::cout.rdbuf(m_savedOut);
        std::cerr.rdbuf(m_savedErr);
        m_active = false;
    }

    bool said(const std::string& text) const { return out.str().find(text) != std::string::npos; }
    bool warned(const std::string& text) const { return err.str().find(text) != std::string::npos; }
    // How often text appears on standard output.
    int count(const std::string& text) const
    {
        int n = 0;
        const std::string s = out.str();
        for (size_t p = s.find(text); p != std::string::npos; p = s.find(text, p + 1))
            ++n;
        return n;
    }
    void clear()
    {
        out.str("");
        err.str("");
    }

    std::stringstream out, err;

private:
    std::streambuf* m_savedOut;
    std::streambuf* m_savedErr;
    bool m_active = true;
};

} // namespace kerlon::test
