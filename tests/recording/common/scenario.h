// A run of recorded solutions for the result-log tests: receiver epochs with
// a changing set of satellites, correction epochs (one satellite without
// ionosphere, so it drops out), positions and ephemerides.
#pragma once

#include <memory>
#include <vector>

#include "common/resultlog.h"
#include "recording/common/recordfixtures.h"

namespace kerlon::test {

struct Solution {
    std::unique_ptr<_gps_data> gps;
    std::unique_ptr<_tarvo_data> ssr;
    double xyz[3];
    unsigned epoch, ssrEpoch, quality, ephSize;
};

inline double scenarioStec(int id)
{
    return 1.25 + 0.03 * id + 0.001 * ((id * 7) % 5);
}

inline double scenarioZwd(int id)
{
    return 0.11 + 0.002 * id;
}

inline double scenarioNoStec(int)
{
    return std::numeric_limits<double>::quiet_NaN();
}

// Solution j of a run: PRNs 2, 5, 7, 13, 19, 24, 30 observed, one of them
// missing in turn; corrections for all of them plus PRN 28 without STEC.
inline Solution scenarioSolution(int j)
{
    static const int prns[] = { 2, 5, 7, 13, 19, 24, 30 };
    Solution s;
    std::vector<Obs> obs;
    std::vector<Corr> corr;
    for (int k = 0; k < 7; ++k) {
        const int p = prns[k];
        const double c1 = 2.0e7 + 1000.0 * p + 0.123 * j;
        if (k != j % 7)
            obs.push_back(
                { p, c1, -(1.05e8 + 100.0 * p + 0.37 * j), c1 + 3.5, -(0.82e8 + 77.0 * p + 0.29 * j) });
        corr.push_back({ p, 40 + p, 0.01 * p - 0.001 * j, -0.02 * p, 0.005 * j, 1.5 - 0.1 * p,
            { { 0, 0.1, 0.011 * p }, { 11, 0.2, -0.007 * p } }, scenarioStec });
    }
    corr.push_back({ 28, 99, 0.5, 0.5, 0.5, 0.5, {}, scenarioNoStec });
    s.gps = receiverEpoch(2290, 345600.0 + j, obs);
    s.ssr = correctionEpoch(345595 + j, corr, scenarioZwd);
    s.xyz[0] = -3026675.0 + 0.001 * j;
    s.xyz[1] = 4067187.0 - 0.002 * j;
    s.xyz[2] = 3857246.0 + 0.0005 * j;
    s.epoch = 345600 + j;
    s.ssrEpoch = 345595 + j;
    s.quality = 3 + j % 3;
    s.ephSize = 10 + j % 4;
    return s;
}

// Records solution s in the log as the solve step does with text and MAT on.
inline void record(ResultLog& log, const Solution& s, char ssrMode, const std::vector<int>& gridList)
{
    log.writeGPSData(*s.gps);
    log.writeSSRData(*s.ssr, ssrMode, gridList);
    log.write(s.xyz, s.epoch, s.ssrEpoch, static_cast<int>(s.quality));
    log.push_back(s.epoch, s.ssrEpoch, s.quality, s.xyz, *s.gps, *s.ssr, s.ephSize);
}

} // namespace kerlon::test
