// One receiver-data single-point solution (L1, satellite list with
// positions, clocks and delays as a receiver reports them) for 8 and 12
// satellites of the broadcast ephemerides of 2021-04-28.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/singlePointPositioning.h"
#include "gnss/frames.h"
#include "gnss/orbit.h"
#include "gnss/rinexnav.h"
#include "gnss/svnav.h"

namespace {

// The n highest satellites seen from Daejeon at 19:40 GPS time, with
// pseudoranges of the geometric range plus a receiver clock of 500 m and
// delays of a few metres that the satellite list reports.
std::unique_ptr<_gps_data> makeEpoch(int n)
{
    rinex::NAVReader nav;
    nav.open(std::string(KERLON_SOURCE_DIR) + "/tests/data/rinex/brdc1180.21n");
    nav.load(false);
    const _gnss_ephemeris_db db = nav.ephem2db(0, 0);
    const double llh[3] = { 36.37 * M_PI / 180, 127.36 * M_PI / 180, 95.0 };
    double truth[3];
    llh2xyz(llh, truth);
    const double tow = 330000;
    std::vector<std::pair<double, int>> byElevation; // (-elevation, PRN)
    for (int prn = 1; prn <= 32; ++prn) {
        double st[11], el, az;
        if (!loadnav(db, tow, prn, st)) continue;
        elevaz(truth, st + 1, &el, &az);
        byElevation.push_back({ -el, prn });
    }
    std::sort(byElevation.begin(), byElevation.end());
    auto e = std::make_unique<_gps_data>();
    std::memset(e.get(), 0, sizeof(_gps_data));
    e->obs.clear();
    e->week = 2155;
    e->tow = tow;
    for (int k = 0; k < n && k < int(byElevation.size()); ++k) {
        const int prn = byElevation[k].second;
        double st[11];
        loadnav(db, tow - 0.075, prn, st);
        gnss_svnav_t& sv = e->svnav.next();
        sv.prn = prn;
        sv.sat = prn - 1;
        sv.x = st[1];
        sv.y = st[2];
        sv.z = st[3];
        sv.clk = st[7] * 299792458.0;
        sv.iono = 3.0 + 0.1 * k;
        sv.trop = 2.5 + 0.2 * k;
        gnss_obs_t& o = e->obs.entry(prn - 1, prn);
        o.sig[0].P = geodist(st + 1, truth) - sv.clk + sv.iono + sv.trop + 500.0;
    }
    return e;
}

void BM_SinglePointPositioningSolve(benchmark::State& state)
{
    const auto e = makeEpoch(int(state.range(0)));
    pnt::v2::SinglePointPositioning spp(pnt::v2::SMODE_L1);
    for (auto _ : state) {
        const int ok = spp.solve(e.get());
        benchmark::DoNotOptimize(ok);
    }
    state.counters["nsv"] = e->obs.count;
    state.counters["hdop"] = spp.m_hdop;
}
BENCHMARK(BM_SinglePointPositioningSolve)->Arg(8)->Arg(12)->Unit(benchmark::kMicrosecond);

} // namespace
