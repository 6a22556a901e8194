// PPP-RTK solver: one solveSync call on simulated records (static receiver,
// the engine's own modelling conventions, exact corrections), with the epoch
// pairing, the conversions, the estimation epoch and the GGA, TARVO and
// $SSRPOS sentences written to an in-memory output. Satellites beyond the
// ten highest are dropped from each observation epoch; the label states the
// satellites of the epochs solved, the counter "satellites" their mean.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/pppRTKSolver.h"
#include "satellites.h"
#include "support/accuracy_harness.h"
#include "support/console.h"
#include "support/memorystream.h"
#include "support/simulator/simulator.h"

namespace {

namespace sim = kerlon::test::sim;

constexpr int SATELLITES = 10;

struct Records {
    sim::Scenario scenario;
    std::vector<std::unique_ptr<_gps_data>> obs;
    std::vector<std::unique_ptr<_tarvo_data>> corr;
    std::vector<std::vector<_gnss_ephemeris>> eph;
};

const Records& records()
{
    static const Records r = [] {
        sim::Scenario sc = sim::Scenario::parse("mode conventions\nstart 2021-04-28 19:00:00\nduration 600\n");
        sc.navPath = std::string(KERLON_SOURCE_DIR) + "/tests/data/rinex/brdc1180.21n";
        const sim::Simulator s(sc);
        Records out;
        out.scenario = sc;
        for (size_t k = 0; k < s.epochs().size(); ++k) {
            auto g = s.gpsData(k);
            // The ten highest satellites.
            std::vector<std::pair<double, int>> el;
            for (const sim::SatEpoch& se : s.epochs()[k].sats)
                el.emplace_back(se.el, se.prn);
            std::sort(el.rbegin(), el.rend());
            std::vector<int> keep;
            for (size_t i = 0; i < el.size() && i < static_cast<size_t>(SATELLITES); ++i)
                keep.push_back(el[i].second);
            _gnss_obs kept = g->obs;
            kept.count = 0;
            for (int i = 0; i < g->obs.count; ++i)
                if (std::find(keep.begin(), keep.end(), g->obs.data[i].sat + 1) != keep.end())
                    kept.data[kept.count++] = g->obs.data[i];
            g->obs = kept;
            out.obs.push_back(std::move(g));
            out.corr.push_back(s.corrections(static_cast<int>(std::lround(s.epochs()[k].tow))));
            out.eph.push_back(s.newEphemerides(k));
        }
        return out;
    }();
    return r;
}

void BM_SolveSync(benchmark::State& state)
{
    const Records& r = records();
    kerlon::test::Console quiet;
    kerlon::test::MemoryStream device;
    std::unique_ptr<pnt::v2::PPPRTKSolver> solver;
    size_t k = r.obs.size();
    SatelliteCount satellites;
    for (auto _ : state) {
        state.PauseTiming();
        if (k == r.obs.size()) {
            solver = std::make_unique<pnt::v2::PPPRTKSolver>("BNCH");
            kerlon::test::accuracy::setUpSolver(*solver, r.scenario);
            solver->m_outputStream = &device;
            solver->m_outputFlags = pnt::v2::PPPRTKSolver::OUTPUT_GGA | pnt::v2::PPPRTKSolver::OUTPUT_TARVO
                | pnt::v2::PPPRTKSolver::OUTPUT_SSRPOS;
            k = 0;
        }
        for (const _gnss_ephemeris& e : r.eph[k])
            solver->addEphemeris(&e);
        solver->addObservationData(r.obs[k].get());
        satellites.add(r.obs[k]->obs);
        solver->addTarvoData(r.corr[k].get(), false);
        ++k;
        quiet.clear();
        state.ResumeTiming();
        benchmark::DoNotOptimize(solver->solveSync());
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["satellites"] = satellites.mean();
    state.SetLabel(satellites.label());
}
BENCHMARK(BM_SolveSync)->Unit(benchmark::kMicrosecond);

} // namespace
