// Runs a short numpy program through /usr/bin/python3 as a test oracle.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace kerlon::test {

// Runs `program` after "import numpy as np" and returns the numbers it prints,
// one or more per line (blank-separated). Empty when python cannot be run.
inline std::vector<double> runNumpy(const std::string& program)
{
    const std::string cmd = "/usr/bin/python3 -c \"import numpy as np\n" + program + "\"";
    std::vector<double> out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return out;
    char line[4096];
    while (std::fgets(line, sizeof line, f)) {
        std::istringstream is(line);
        std::string tok;
        while (is >> tok)
            out.push_back(std::strtod(tok.c_str(), nullptr));
    }
    pclose(f);
    return out;
}

// A Python list literal of the values, with 17 significant digits.
inline std::string pyList(const std::vector<double>& v)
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
