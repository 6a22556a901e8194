// Independent numeric oracles: runs a Python program with the system
// interpreter (/usr/bin/python3, with numpy and scipy from scripts/deps) and
// returns the numbers it prints.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/tempdir.h"

namespace kerlon::test {

// Standard output of the program; empty when the interpreter cannot be run.
// The program goes through a temporary file, so it may hold any quotes.
inline std::string pythonText(const std::string& program)
{
    TempDir tmp("pyoracle");
    const std::string script = tmp.file("oracle.py");
    std::ofstream(script) << program;
    return commandOutput("/usr/bin/python3 '" + script + "'");
}

// Every whitespace-separated number the program prints, in order; empty
// when the interpreter cannot be run.
inline std::vector<double> pythonNumbers(const std::string& program)
{
    std::vector<double> out;
    std::istringstream is(pythonText(program));
    std::string word;
    while (is >> word)
        out.push_back(std::strtod(word.c_str(), nullptr));
    return out;
}

// A Python list literal of the values with 17 significant digits.
inline std::string pythonList(const std::vector<double>& v)
{
    std::ostringstream os;
    os.precision(17);
    os << "[";
    for (size_t i = 0; i < v.size(); ++i)
        os << (i ? "," : "") << v[i];
    os << "]";
    return os.str();
}

} // namespace kerlon::test
