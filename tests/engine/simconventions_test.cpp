// The scenario simulator's "conventions" mode against the engine's own model
// terms, term by term and satellite by satellite: in that mode every term of
// the simulated observations must be the one the single-point stage and the
// model-term stage form (given the exact corrections), so that an estimation
// test on such records measures the estimator and nothing else.
//
// Compared per satellite, for epochs spread over two hours of a static site
// with a receiver antenna: the satellite clock with its correction, the
// corrected geometric range (orbit correction included), the relativistic
// path delay, the troposphere (hydrostatic plus mapped wet delay), the
// receiver antenna terms of L1 and L2, and the wind-up; and the station
// displacement by the solid Earth tide.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "engine/pntSPPSolver.h"
#include "engine/pppRTKbase.h"
#include "gnss/antex.h"
#include "solution_rev4/pnt.h"
#include "support/simulator/simulator.h"
#include "conventions.h"

using namespace pnt::v2;

namespace {

// Largest absolute difference of each term over the run.
struct Worst {
    double clock = 0, geometry = 0, shapiro = 0, troposphere = 0, antenna = 0, windup = 0, tide = 0;
    int satellites = 0;
};

} // namespace

TEST(SimulatorConventions, EveryModelTermIsTheEngines)
{
    using namespace kerlon::test::sim;
    const Scenario sc = kerlon::test::conventionsNodeScenario("duration 7200\ninterval 600\n");
    const Simulator sim(sc);
    apcv_t rcv;
    kerlon::test::loadNodeAntenna(rcv);
    if (HasFatalFailure()) return;

    Worst w;
    for (size_t k = 0; k < sim.epochs().size(); ++k) {
        const Epoch& ep = sim.epochs()[k];
        SCOPED_TRACE("t = " + std::to_string(ep.tow - sc.start) + " s");
        PPPRTKBase base;
        const pnt::_gps_blob blob = base.convert(*sim.gpsData(k), true, 0);
        const auto corr = sim.corrections(static_cast<int>(std::lround(ep.tow)));
        const pnt::_ssr_blob ssr = base.convert(*corr, 35.0, 127.0, '0');
        _gnss_ephemeris_db db;
        pnt::_gps_blob matchedBlob = blob;
        base.match(ssr, sim.ephemerisStore(ep.time), db, matchedBlob);
        // Model terms at the marker itself (the approximate position enters
        // the hydrostatic delay through its height), with and without the
        // receiver antenna.
        const double* marker = ep.position.data();
        PNTSPPSolver spp, plain;
        for (PNTSPPSolver* s : { &spp, &plain })
            kerlon::test::configureConventionsSpp(*s);
        ASSERT_TRUE(kerlon::test::runSppQuietly(plain, marker, matchedBlob, db, nullptr));
        ASSERT_TRUE(kerlon::test::runSppQuietly(spp, marker, matchedBlob, db, &rcv));
        const PNTSPPSolver::results_t& r = plain.m_results;
        const PNTSPPSolver::results_t& a = spp.m_results;

        Vec3 dTide;
        for (int i = 0; i < 3; ++i)
            dTide[i] = (r.position[i] - marker[i]) - ep.tide[i];
        w.tide = std::max(w.tide, norm(dTide));

        std::printf("t = %5.0f s; tide (program - simulator) %9.2e %9.2e %9.2e m\n"
                    " PRN    el   clock     range   shapiro   tropo     ant L1    ant L2    windup (m; cycles)\n",
            ep.tow - sc.start, dTide[0], dTide[1], dTide[2]);
        for (const SatEpoch& e : ep.sats) {
            const int p = e.prn - 1;
            if (std::find(r.prn, r.prn + r.nsv, e.prn) == r.prn + r.nsv) continue;
            ++w.satellites;
            // The engine's truth clock: broadcast clock plus correction.
            const double clock = r.satClock[p] + ssr.clock[p] - e.satClock;
            // The corrected range; the simulated range runs to the marker
            // plus the simulator's own tide, so that tide is moved to the
            // program's along the line of sight.
            const double orbit = r.orbitProjection[p][0] * ssr.radial[p] + r.orbitProjection[p][1] * ssr.along[p]
                + r.orbitProjection[p][2] * ssr.cross[p];
            double losTide = 0;
            for (int i = 0; i < 3; ++i)
                losTide += r.lineOfSight[p][i] * dTide[i];
            const double range = r.range[p] + orbit + losTide - e.range;
            const double shapiro = r.relativisticDelay[p] - e.shapiro;
            const double tropo = r.hydrostaticDelay[p] + r.wetMapping[p] * ssr.zwd - e.tropo;
            // Antenna: the ionosphere-free offset moves the station, the
            // offset terms take each frequency back to its own centre.
            const double shift = a.range[p] - r.range[p];
            const double ant1 = shift + a.rcvPCV[p] + a.rcvPCOL1[p] - e.antenna[0];
            const double ant2 = shift + a.rcvPCV[p] + a.rcvPCOL2[p] - e.antenna[1];
            const double windup = r.windupEpoch[p] - e.windup;
            std::printf("%4d %5.1f %9.6f %9.6f %9.6f %9.6f %9.6f %9.6f %9.6f\n", e.prn, e.el, clock, range, shapiro,
                tropo, ant1, ant2, windup);
            w.clock = std::max(w.clock, std::fabs(clock));
            w.geometry = std::max(w.geometry, std::fabs(range));
            w.shapiro = std::max(w.shapiro, std::fabs(shapiro));
            w.troposphere = std::max(w.troposphere, std::fabs(tropo));
            w.antenna = std::max({ w.antenna, std::fabs(ant1), std::fabs(ant2) });
            w.windup = std::max(w.windup, std::fabs(windup));
        }
    }
    std::printf("largest differences over %d satellite epochs: clock %.2e m, range %.2e m, relativistic delay "
                "%.2e m, troposphere %.2e m, antenna %.2e m, wind-up %.2e cycles, tide %.2e m\n",
        w.satellites, w.clock, w.geometry, w.shapiro, w.troposphere, w.antenna, w.windup, w.tide);
    EXPECT_GT(w.satellites, 80);
    EXPECT_LT(w.clock, 3e-6) << "satellite clock, m";
    EXPECT_LT(w.geometry, 5e-6) << "corrected range, m";
    EXPECT_LT(w.shapiro, 1e-6) << "relativistic path delay, m";
    EXPECT_LT(w.troposphere, 2e-5) << "troposphere, m";
    EXPECT_LT(w.antenna, 1e-6) << "receiver antenna, m";
    EXPECT_LT(w.windup, 1e-6) << "wind-up, cycles";
    EXPECT_LT(w.tide, 1e-6) << "solid Earth tide, m";
}
