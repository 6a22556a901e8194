// RTKLIB's single-point solutions of the legacy tests' RINEX pair: runs
// rnx2rtkp -p 0 (Debian rtklib) once per option set.
#pragma once

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "legacy/spptestdata.h"
#include "support/tempdir.h"

namespace kerlon::test {

// ECEF positions of rnx2rtkp -p 0 per second of week with the ionosphere
// option ionoopt ("brdc", "dual-freq", "off") and the troposphere option
// tropopt ("saas", "off"), elevation mask 0; empty when rnx2rtkp cannot run.
inline std::map<long, std::vector<double>> rtklibSingle(
    const std::string& ionoopt, const std::string& tropopt)
{
    TempDir tmp("legacy_rtklib");
    const std::string conf = tmp.file("spp.conf"), out = tmp.file("spp.pos");
    std::ofstream(conf) << "pos1-posmode =single\npos1-elmask =0\npos1-ionoopt =" << ionoopt
                        << "\npos1-tropopt =" << tropopt
                        << "\npos1-navsys =1\nout-solformat =xyz\n"
                           "out-timesys =gpst\nout-timeform =tow\n";
    const std::string cmd = "rnx2rtkp -k '" + conf + "' -p 0 -o '" + out + "' '" + SppData::OBS + "' '"
        + SppData::NAV + "' 2>/dev/null";
    std::map<long, std::vector<double>> sol;
    if (std::system(cmd.c_str()) != 0) return sol;
    std::ifstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '%') continue;
        std::istringstream is(line);
        double week, tow, x, y, z;
        if (is >> week >> tow >> x >> y >> z) sol[std::lround(tow)] = { x, y, z };
    }
    return sol;
}

} // namespace kerlon::test
