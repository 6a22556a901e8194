// Keeps a fuzz run quiet: the code under test reports to the standard streams.
#pragma once

#include <iostream>
#include <sstream>
#include <string>

// Sends std::cout and std::cerr to a sink while it lives; the sink is emptied
// at the end, so that it does not grow across inputs.
class QuietStreams {
public:
    QuietStreams()
        : m_out(std::cout.rdbuf(sink().rdbuf()))
        , m_err(std::cerr.rdbuf(sink().rdbuf()))
    {
    }
    ~QuietStreams()
    {
        std::cout.rdbuf(m_out);
        std::cerr.rdbuf(m_err);
        sink().str(std::string());
    }
    QuietStreams(const QuietStreams&) = delete;
    QuietStreams& operator=(const QuietStreams&) = delete;

private:
    static std::ostringstream& sink()
    {
        static std::ostringstream s;
        return s;
    }
    std::streambuf* m_out;
    std::streambuf* m_err;
};
