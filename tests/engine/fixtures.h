// Records shared by the engine tests.
#pragma once

#include <cstring>
#include <memory>
#include <string>

#include "engine/pppRTKSolver.h"
#include "gnssdef.h"
#include "support/simulator/simulator.h"

namespace kerlon::test {

// An empty correction epoch (reset record) carrying the given epoch.
inline std::unique_ptr<_tarvo_data> correctionEpoch(uint32_t epoch)
{
    auto d = std::make_unique<_tarvo_data>();
    std::memset(d.get(), 0, sizeof(_tarvo_data));
    d->reset();
    d->epoch = epoch;
    return d;
}

// One receiver epoch as a driver delivers it (receiver position flagged,
// satellite states for a stand-alone solution), simulated without noise at
// 2021-04-28 21:00:00. The receiver reports no ionosphere and troposphere
// delays: they count as zero.
inline const _gps_data& simulatedReceiverEpoch()
{
    static const std::unique_ptr<_gps_data> epoch = [] {
        sim::Scenario sc = sim::Scenario::parse("start 2021-04-28 21:00:00\nduration 1\nnoise off\n");
        sc.navPath = std::string(KERLON_SOURCE_DIR) + "/tests/data/rinex/brdc1180.21n";
        const sim::Simulator s(sc);
        std::unique_ptr<_gps_data> g = s.gpsData(0);
        for (int i = 0; i < g->svnav.count; ++i)
            g->svnav.data[i].iono = g->svnav.data[i].trop = 0;
        return g;
    }();
    return *epoch;
}

// A zeroed ephemeris with PRN, IODE and toe set.
inline _gnss_ephemeris ephemerisOf(int prn, int iode, double toe)
{
    _gnss_ephemeris e;
    std::memset(&e, 0, sizeof e);
    e.PRN = prn;
    e.sat = prn - 1;
    e.IODE = iode;
    e.toe = toe;
    return e;
}

// The program's solve calls once a receiver epoch is queued: one, then more
// while the solver has an epoch due (at most as many as are queued; a
// synchronous call that gives no solution waits). async: the solver's
// m_solutionMode is not 0 and solveOnce calls solveAsync. solveOnce makes one call
// and keeps what the test needs of it; it returns whether the call gave a
// solution.
template <typename SolveOnce>
void solveAsTheProgram(pnt::v2::PPPRTKSolver& solver, SolveOnce solveOnce, bool async = false)
{
    solveOnce();
    for (size_t n = solver.m_gpsQueue.size(); n > 0 && solver.epochDue(); --n)
        if (!solveOnce() && !async) break;
}

} // namespace kerlon::test
