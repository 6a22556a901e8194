// One full epoch of the code single-point solver (single-point stage and
// model terms, ionosphere-free C1/P2, standard-atmosphere troposphere) for 8
// and 12 satellites of the broadcast ephemerides of 2021-04-28.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine/pntSPPSolver.h"
#include "gnss/frames.h"
#include "gnss/orbit.h"
#include "gnss/rinexnav.h"

namespace {

struct Epoch {
    _gnss_ephemeris_db db;
    pnt::_gps_blob blob = pnt::makeGpsBlob();
    double approx[3];
};

// The n highest satellites seen from Daejeon at 19:40 GPS time, with
// pseudoranges of the geometric range plus a receiver clock.
Epoch makeEpoch(int n)
{
    Epoch e;
    rinex::NAVReader nav;
    nav.open(std::string(KERLON_SOURCE_DIR) + "/tests/data/rinex/brdc1180.21n");
    nav.load(false);
    e.db = nav.ephem2db(0, 0);
    const double llh[3] = { 36.37 * M_PI / 180, 127.36 * M_PI / 180, 95.0 };
    double truth[3];
    llh2xyz(llh, truth);
    const double tow = 330000;
    std::vector<std::pair<double, int>> byElevation;
    std::vector<std::vector<double>> taken;
    for (int prn = 1; prn <= 32; ++prn) {
        double st[11];
        if (!loadnav(e.db, tow, prn, st)) continue;
        // The file carries PRN 11 with PRN 10's orbit: one satellite per place.
        const std::vector<double> at(st + 1, st + 4);
        if (std::find(taken.begin(), taken.end(), at) != taken.end()) continue;
        taken.push_back(at);
        double up = 0, d[3];
        for (int i = 0; i < 3; ++i)
            d[i] = st[1 + i] - truth[i];
        for (int i = 0; i < 3; ++i)
            up += d[i] * truth[i];
        byElevation.push_back({ -up / std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]), prn });
    }
    std::sort(byElevation.begin(), byElevation.end());
    e.blob.week = 2155;
    e.blob.tow = tow;
    for (int k = 0; k < n && k < int(byElevation.size()); ++k) {
        const int prn = byElevation[k].second;
        double st[11];
        loadnav(e.db, tow - 0.075, prn, st);
        const double P = geodist(st + 1, truth) - st[7] * 299792458.0 + 500.0;
        e.blob.C1[prn - 1] = e.blob.P2[prn - 1] = P;
        e.blob.prn[e.blob.nsv++] = prn;
    }
    for (int i = 0; i < 3; ++i)
        e.approx[i] = truth[i] + 20.0;
    return e;
}

void BM_SPPProcess(benchmark::State& state)
{
    const Epoch e = makeEpoch(int(state.range(0)));
    pnt::v2::PNTSPPSolver spp;
    spp.m_tropoModel = 0;
    spp.init();
    for (auto _ : state) {
        const bool ok = spp.process(e.approx, e.blob, e.db, nullptr, nullptr, nullptr, nullptr, nullptr);
        benchmark::DoNotOptimize(ok);
    }
    state.counters["nsv"] = spp.m_sppNsv;
}
BENCHMARK(BM_SPPProcess)->Arg(8)->Arg(12)->Unit(benchmark::kMicrosecond);

} // namespace
