// A synthetic estimation epoch for the zero-difference model: satellites at
// chosen elevations and azimuths seen from a site at 36 N, 127.5 E, with
// every observation, correction and single-point model term set to a
// plausible number (the values are not a consistent physical epoch). Used by
// the model's tests and benchmark.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/pntSPPSolver.h"
#include "gnss/frames.h"
#include "solution_rev4/pnt.h"

namespace kerlon::test {

struct ZdSat {
    int prn;
    double el; // deg, as stored by the single-point stage (negative + 360)
    double az; // deg
};

struct ZdEpoch {
    pnt::_gps_blob gps = pnt::makeGpsBlob();
    pnt::_ssr_blob ssr = pnt::makeSsrBlob();
    pnt::v2::PNTSPPSolver::results_t spp;

    explicit ZdEpoch(const std::vector<ZdSat>& sats)
    {
        constexpr double D2R = 3.14159265358979323846 / 180.0;
        const double llh[3] = { 36.0 * D2R, 127.5 * D2R, 80.0 };
        llh2xyz(llh, spp.position);
        for (int i = 0; i < 3; ++i)
            spp.llh[i] = llh[i];
        double E[9];
        ecef2enum(spp.position, E);
        ssr.zwd = 0.12;
        for (const ZdSat& s : sats) {
            const int k = s.prn - 1;
            gps.prn[gps.nsv++] = s.prn;
            spp.prn[spp.nsv++] = s.prn;
            const double e = s.el * D2R, a = s.az * D2R;
            const double enu[3] = { std::cos(e) * std::sin(a), std::cos(e) * std::cos(a), std::sin(e) };
            for (int c = 0; c < 3; ++c)
                spp.lineOfSight[k][c] = E[c] * enu[0] + E[3 + c] * enu[1] + E[6 + c] * enu[2];
            spp.elevation[k] = s.el;
            spp.azimuth[k] = s.az;
            spp.range[k] = 2.2e7 + 1000 * s.prn;
            spp.relativisticDelay[k] = 0.01;
            spp.hydrostaticDelay[k] = 2.3 / std::max(std::sin(e), 0.1);
            spp.satClock[k] = 100.0 * s.prn;
            spp.rcvPCV[k] = spp.rcvPCOL1[k] = spp.rcvPCOL2[k] = spp.satPCOL1[k] = spp.satPCOL2[k] = 0;
            spp.windupEpoch[k] = 0.1;
            spp.wetMapping[k] = 1 / std::max(std::sin(e), 0.1);
            spp.orbitProjection[k][0] = -0.9;
            spp.orbitProjection[k][1] = 0.3;
            spp.orbitProjection[k][2] = 0.1;
            gps.C1[k] = spp.range[k] + 5;
            gps.P2[k] = spp.range[k] + 7;
            gps.L1[k] = spp.range[k] + 2;
            gps.L2[k] = spp.range[k] + 1;
            ssr.radial[k] = 0.2;
            ssr.along[k] = -0.4;
            ssr.cross[k] = 0.1;
            ssr.clock[k] = 0.5;
            ssr.phaseBiasL1[k] = 1.5;
            ssr.phaseBiasL2[k] = -2.5;
            ssr.stec[k] = 3.0;
        }
    }
};

// n satellites with distinct geometry: PRNs 32, 30, ... (descending) at
// elevations rising from 20 to 80 degrees, so the last (lowest PRN) is the
// highest.
inline std::vector<ZdSat> spreadSky(int n)
{
    std::vector<ZdSat> v;
    for (int i = 0; i < n; ++i)
        v.push_back({ 32 - 2 * i, 20.0 + 60.0 * i / std::max(n - 1, 1), 40.0 * i + 10 });
    return v;
}

} // namespace kerlon::test
