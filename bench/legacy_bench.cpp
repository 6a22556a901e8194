// Legacy single-point solver: one whole epoch (satellite states, the weighted
// least-squares solution and the per-satellite terms) for 12 satellites.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "gnss/frames.h"
#include "gnss/orbit.h"
#include "gnss/rinexnav.h"
#include "gnss/svnav.h"
#include "solution_rev1/pntspp.h"

namespace {

constexpr double C = 299792458.0;

// Twelve satellites above the horizon at 00:30 GPS time of 2005-04-02, seen
// from the place of most visible satellites on a 30-degree grid: pseudoranges
// from the geometric ranges plus the clocks.
struct Epoch {
    _gnss_ephemeris_db db;
    double approx[3] = { 0, 0, 0 };
    // Six days of 86400 s plus 30 minutes, counted from the start of the GPS week.
    double tow = 518400 + 1800;
    int week = 1316;
    std::vector<int> prns;
    // Indexed by PRN - 1, unlike prns, which is a packed list; NAN marks a satellite without an
    // observation.
    std::vector<double> c1 = std::vector<double>(32, NAN), p2 = std::vector<double>(32, NAN);
};

// Tries 5 latitudes by 12 longitudes, 60 sites in all, and keeps the one that sees the most
// satellites. The comparison is strict, so the first of equal sites wins.
Epoch makeEpoch()
{
    Epoch e;
    rinex::NAVReader nav;
    nav.open(std::string(KERLON_SOURCE_DIR) + "/tests/data/rinex/07590920.05n");
    nav.load(false);
    e.db = nav.ephem2db(0, 0);
    std::vector<int> best;
    for (double lat = -60; lat <= 60; lat += 30) {
        for (double lon = 0; lon < 360; lon += 30) {
            const double lla[3] = { lat, lon, 50.0 };
            double xyz[3];
            lla2xyz(lla, xyz);
            std::vector<int> seen;
            for (int prn = 1; prn <= 32; ++prn) {
                double st[11];
                // The states are taken 0.07 s before reception, about the travel time of a signal
                // over 21000 km. The test for an empty list comes first, so loadnav is not called
                // for a PRN without ephemerides.
                if (e.db[prn].empty() || !loadnav(e.db, e.tow - 0.07, prn, st)) continue;
                double el, az;
                elevaz(xyz, st + 1, &el, &az);
                if (el > 0.1) seen.push_back(prn);
            }
            if (seen.size() > best.size()) {
                best = seen;
                std::copy(xyz, xyz + 3, e.approx);
            }
        }
    }
    // The true position lies about 37 m from the approximate one, so the solver has a real
    // correction to find.
    const double truth[3] = { e.approx[0] + 30, e.approx[1] - 20, e.approx[2] + 10 };
    for (int prn : best) {
        // best is in ascending PRN order, so the lowest twelve are kept; with fewer in view, all
        // of them are used.
        if (e.prns.size() == 12) break;
        double st[11];
        loadnav(e.db, e.tow - 0.07, prn, st);
        e.prns.push_back(prn);
        // The satellite clock st[7] is in seconds and is subtracted in metres: a clock 1
        // microsecond ahead shortens the pseudorange by about 300 m.
        e.c1[prn - 1] = geodist(st + 1, truth) - st[7] * C + 150.0; // receiver clock 150 m
        e.p2[prn - 1] = e.c1[prn - 1] + 2.0;
    }
    return e;
}

void BM_LegacySinglePointEpoch(benchmark::State& state)
{
    // Static because the library may call this function several times while it settles the
    // iteration count; the file is read and the grid searched only once.
    static const Epoch e = makeEpoch();
    pnt::v1::PNTSPPSolver s;
    s.m_tropoModel = pnt::v1::UNB3M;
    s.init();
    for (auto _ : state) {
        const bool ok = s.process(e.approx, e.week, e.tow, static_cast<int>(e.prns.size()), e.prns.data(),
            e.c1.data(), e.p2.data(), nullptr, e.db, nullptr, nullptr, nullptr, nullptr);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(s.results.windup);
    }
    state.counters["satellites"] = static_cast<double>(s.results.nsv);
}
BENCHMARK(BM_LegacySinglePointEpoch)->Name("legacy single-point epoch");

} // namespace
