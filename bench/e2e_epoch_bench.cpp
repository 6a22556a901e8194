// One receiver epoch end to end: its NovAtel binary logs (BESTPOSB, RANGEB,
// GPGSV, SATXYZ2B; ephemerides as they are first sent) pushed through the
// NovAtel driver, the application's handler pairing the observations with the
// satellite positions of the same time and queueing them, the epoch's
// correction record queued, and one solveSync. Simulated static receiver in
// the engine's own modelling conventions, 10 minutes at 1 Hz; the solver
// starts again after the last epoch (outside the timing). The label states
// the satellites of the observation epochs the driver delivers, the counter
// "satellites" their mean per epoch.
#include <benchmark/benchmark.h>

#include <cmath>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "drivers/novatel/novatel.h"
#include "engine/pppRTKSolver.h"
#include "satellites.h"
#include "support/accuracy_harness.h"
#include "support/console.h"
#include "support/memorystream.h"
#include "support/scenario_streams.h"

namespace {

namespace sim = kerlon::test::sim;

struct Session {
    sim::Scenario scenario;
    sim::ByteStream stream;
    std::vector<std::unique_ptr<_tarvo_data>> corr; // per epoch
};

const Session& session()
{
    static const Session s = [] {
        sim::Scenario sc = sim::Scenario::parse("mode conventions\nstart 2021-04-28 19:00:00\nduration 600\n");
        sc.navPath = std::string(KERLON_SOURCE_DIR) + "/tests/data/rinex/brdc1180.21n";
        const sim::Simulator simulator(sc);
        Session out;
        out.scenario = sc;
        out.stream = sim::novatelStream(simulator);
        for (const sim::Epoch& ep : simulator.epochs())
            out.corr.push_back(simulator.corrections(static_cast<int>(std::lround(ep.tow))));
        return out;
    }();
    return s;
}

void BM_NovatelEpochToSolution(benchmark::State& state)
{
    const Session& s = session();
    kerlon::test::Console quiet;
    kerlon::test::MemoryStream device;
    std::unique_ptr<pnt::v2::PPPRTKSolver> solver;
    std::unique_ptr<Novatel> driver;
    std::vector<uint8_t> bytes;
    size_t k = s.stream.marks.size();
    int solved = 0;
    SatelliteCount satellites;
    for (auto _ : state) {
        if (k == s.stream.marks.size()) {
            state.PauseTiming();
            solver = std::make_unique<pnt::v2::PPPRTKSolver>("BNCH");
            kerlon::test::accuracy::setUpSolver(*solver, s.scenario);
            driver = std::make_unique<Novatel>(&device, "");
            driver->m_requiredLogs = 27;
            pnt::v2::PPPRTKSolver* engine = solver.get();
            driver->m_handler = [engine, &solved, &satellites](gnss_msg_t kind, void* data, void*) {
                if (kind == GNSS_MSG_EPH) engine->addEphemeris(static_cast<_gnss_ephemeris*>(data));
                if (kind != GNSS_MSG_SVPOS) return;
                const auto* d = static_cast<const _gps_data*>(data);
                if (d->obs.tow != d->svnav.tow) return;
                satellites.add(d->obs);
                engine->addObservationData(d);
                solved += engine->solveSync();
            };
            k = 0;
            state.ResumeTiming();
        }
        const sim::StreamMark& m = s.stream.marks[k];
        bytes.assign(s.stream.bytes.begin() + static_cast<std::ptrdiff_t>(m.begin),
            s.stream.bytes.begin() + static_cast<std::ptrdiff_t>(m.end));
        // The correction epoch is queued first, as a caster keeping pace would.
        solver->addTarvoData(s.corr[k].get(), false);
        driver->process(bytes.data(), static_cast<unsigned>(bytes.size()));
        ++k;
        quiet.clear();
    }
    state.counters["solved"] = solved;
    state.counters["satellites"] = satellites.mean();
    state.SetLabel(satellites.label());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NovatelEpochToSolution)->Unit(benchmark::kMicrosecond);

} // namespace
