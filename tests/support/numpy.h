// Runs a short numpy program through /usr/bin/python3 as a test oracle.
#pragma once

#include "support/python.h"

#include <string>
#include <vector>

namespace kerlon::test {

// Runs `program` after "import numpy as np" and returns the numbers it prints,
// one or more per line (blank-separated). Empty when python cannot be run.
inline std::vector<double> runNumpy(const std::string& program)
{
    return pythonNumbers("import numpy as np\n" + program);
}

// A Python list literal of the values, with 17 significant digits.
inline std::string pyList(const std::vector<double>& v) { return pythonList(v); }

} // namespace kerlon::test
