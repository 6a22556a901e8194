// A synthetic single-point epoch for the solver tests: the broadcast
// ephemerides of 2021-04-28 (IGS brdc1180.21n), a receiver in Daejeon and
// pseudoranges that the solver's own observation model reproduces exactly
// (range with Sagnac term at transmission, satellite clock, receiver clock,
// standard-atmosphere troposphere), so that the solution must return the
// receiver's position and clock.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "engine/pntSPPSolver.h"
#include "engine/troposphere.h"
#include "gnss/frames.h"
#include "gnss/orbit.h"
#include "gnss/rinexnav.h"
#include "solution_rev4/pnt.h"

namespace kerlon::test {

struct SppScenario {
    static constexpr double C = 299792458.0;
    double truth[3]; // receiver ECEF, m
    double clock = 1234.5; // receiver clock, m
    double week = 2155;
    double tow = 330000; // 2021-04-28 19:40 GPS time
    _gnss_ephemeris_db db;
    double ion[8];
    std::vector<int> visible; // PRNs above the elevation bound, by PRN (no two at one place)
    std::vector<double> elevation; // their elevations from the truth, deg (geocentric vertical)

    // minEl / maxEl in degrees (geocentric vertical).
    explicit SppScenario(double minEl = 5.0, double maxEl = 90.0)
    {
        const double llh[3] = { 36.37 * M_PI / 180, 127.36 * M_PI / 180, 95.0 };
        llh2xyz(llh, truth);
        rinex::NAVReader nav;
        nav.open(std::string(KERLON_SOURCE_DIR) + "/tests/data/rinex/brdc1180.21n");
        nav.load(false);
        db = nav.ephem2db(0, 0);
        for (int i = 0; i < 4; ++i) {
            ion[i] = nav.m_alpha[i];
            ion[4 + i] = nav.m_beta[i];
        }
        std::vector<std::vector<double>> taken;
        for (int prn = 1; prn <= 32; ++prn) {
            double st[11];
            if (!loadnav(db, tow, prn, st)) continue;
            // The file (a unit-test copy of the IGS file) carries PRN 11 with
            // PRN 10's orbit; two satellites at one place would make a
            // four-satellite geometry singular, so the second is left out.
            bool twin = false;
            for (const std::vector<double>& q : taken)
                twin = twin || (q[0] == st[1] && q[1] == st[2] && q[2] == st[3]);
            if (twin) continue;
            taken.push_back({ st[1], st[2], st[3] });
            double d[3] = { st[1] - truth[0], st[2] - truth[1], st[3] - truth[2] };
            const double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
            for (double& v : d)
                v /= r;
            double el, az;
            pnt::v2::PNTSPPSolver::elevazpsr(truth, d, &el, &az);
            el *= 180 / M_PI;
            if (el >= minEl && el <= maxEl) {
                visible.push_back(prn);
                elevation.push_back(el);
            }
        }
    }

    // The pseudorange of prn (m) that the solver's model (with the given
    // troposphere model) reproduces at the truth. clockTerm adds c * TGD
    // (for the C1 options) when tgd is set.
    double pseudorange(
        int prn, pnt::v2::TroposhpereDelayModel& tropo, bool tgd = false, double rcvClock = NAN) const
    {
        if (std::isnan(rcvClock)) rcvClock = clock;
        double llh[3];
        xyz2llh(truth, llh, LLH_FERRARI, 20);
        const pnt::v2::ConvertGPSTime t = pnt::v2::ConvertGPSTime::at(int(week), tow, 0, 0, 0);
        double P = 2.2e7 + rcvClock;
        for (int k = 0; k < 10; ++k) {
            double st[11];
            double ts = tow - P / C;
            for (int j = 0; j < 5; ++j) {
                loadnav(db, ts, prn, st);
                ts = tow - P / C - st[7];
            }
            loadnav(db, ts, prn, st);
            double range, los[3];
            rangerate(0, st + 1, st + 4, truth, nullptr, &range, los, 1);
            double el, az;
            pnt::v2::PNTSPPSolver::elevazpsr(truth, llh, los, &el, &az);
            const double T = tropo.process(t.mjd, llh, el, t.doy);
            P = range - st[7] * C + (tgd ? st[8] * C : 0.0) + rcvClock + T;
        }
        return P;
    }

    // An epoch of the listed PRNs with C1 = P2 = the model pseudorange.
    pnt::_gps_blob epoch(const std::vector<int>& prns, pnt::v2::TroposhpereDelayModel& tropo) const
    {
        pnt::_gps_blob b = pnt::makeGpsBlob();
        b.week = week;
        b.tow = tow;
        for (int p : prns) {
            const double P = pseudorange(p, tropo);
            b.C1[p - 1] = P;
            b.P2[p - 1] = P;
            b.prn[b.nsv++] = p;
        }
        return b;
    }
};

} // namespace kerlon::test
