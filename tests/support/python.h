// Independent numeric oracles: runs a Python program with the system
// interpreter (/usr/bin/python3, with numpy and scipy from scripts/deps) and
// returns the numbers it prints.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/tempdir.h"

namespace kerlon::test {

// Every whitespace-separated number the program prints, in order; empty
// when the interpreter cannot be run. The program goes through a temporary
// file, so it may hold any quotes.
inline std::vector<double> pythonNumbers(const std::string& program)
{
    TempDir tmp("pyoracle");
    const std::string script = tmp.file("oracle.py");
    std::ofstream(script) << program;
    std::vector<double> out;
    FILE* f = ::popen(("/usr/bin/python3 '" + script + "'").c_str(), "r");
    if (!f) return out;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    ::pclose(f);
    std::istringstream is(text);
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
