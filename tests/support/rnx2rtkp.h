// RTKLIB's rnx2rtkp as a test oracle: runs it on an observation and a
// navigation file with a configuration and returns its ECEF solutions by
// GPS second of week.
#pragma once

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "support/tempdir.h"

namespace kerlon::test {

struct Rnx2rtkpSolution {
    double xyz[3]; // ECEF, m
    int quality; // RTKLIB solution quality (5 single)
    int ns; // satellites used
};

inline bool haveRnx2rtkp()
{
    return std::system("command -v rnx2rtkp >/dev/null 2>&1") == 0;
}

// Solutions keyed by the rounded GPS second of week; empty when the program
// cannot be run. config holds "key=value" lines of an RTKLIB options file; the
// output format lines are added here.
inline std::map<long, Rnx2rtkpSolution> runRnx2rtkp(
    const std::string& obs, const std::string& nav, const std::string& config)
{
    std::map<long, Rnx2rtkpSolution> out;
    TempDir dir("kerlon_rnx2rtkp");
    const std::string conf = dir.file("options.conf"), pos = dir.file("out.pos");
    std::ofstream(conf) << config
                        << "\nout-solformat=xyz\nout-timesys=gpst\nout-timeform=tow\nout-outhead=off\n";
    const std::string cmd = "rnx2rtkp -k " + conf + " -o " + pos + " " + obs + " " + nav + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return out;
    std::ifstream in(pos);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '%') continue;
        std::istringstream is(line);
        double week, tow;
        Rnx2rtkpSolution s;
        if (is >> week >> tow >> s.xyz[0] >> s.xyz[1] >> s.xyz[2] >> s.quality >> s.ns)
            out[std::lround(tow)] = s;
    }
    return out;
}

} // namespace kerlon::test
