// RTKLIB's single-point solutions of the legacy tests' RINEX pair: runs
// rnx2rtkp -p 0 (Debian rtklib) once per option set.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "legacy/spptestdata.h"
#include "support/rnx2rtkp.h"

namespace kerlon::test {

// ECEF positions of rnx2rtkp -p 0 per second of week with the ionosphere
// option ionoopt ("brdc", "dual-freq", "off") and the troposphere option
// tropopt ("saas", "off"), elevation mask 0; empty when rnx2rtkp cannot run.
inline std::map<long, std::vector<double>> rtklibSingle(
    const std::string& ionoopt, const std::string& tropopt)
{
    std::map<long, std::vector<double>> sol;
    const auto all = runRnx2rtkp(SppData::OBS, SppData::NAV,
        "pos1-posmode=single\npos1-elmask=0\npos1-ionoopt=" + ionoopt + "\npos1-tropopt=" + tropopt
            + "\npos1-navsys=1\n");
    for (const auto& [tow, s] : all)
        sol[tow] = { s.xyz[0], s.xyz[1], s.xyz[2] };
    return sol;
}

} // namespace kerlon::test
