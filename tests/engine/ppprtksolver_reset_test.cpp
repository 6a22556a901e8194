// PPP-RTK solver: the monitoring application's reset command arrives on
// another thread while the receiver thread solves epochs. A reset must land
// between two solution steps: a fixed position is never the sum of a cleared
// approximate position and the fixed state (a point near the Earth's centre).
#include "engine/pppRTKSolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "support/accuracy_harness.h"
#include "support/console.h"
#include "support/simulator/simulator.h"

namespace sim = kerlon::test::sim;

TEST(PPPRTKSolverReset, ResetFromAnotherThreadNeverGivesAFixNearTheEarthsCentre)
{
    sim::Scenario sc = sim::Scenario::parse(
        "mode conventions\nnoise off\nstart 2021-04-28 19:00:00\nduration 900\ninterval 1\n");
    sc.navPath = std::string(KERLON_SOURCE_DIR) + "/tests/data/rinex/brdc1180.21n";
    const sim::Simulator s(sc);

    pnt::v2::PPPRTKSolver solver("RST");
    kerlon::test::accuracy::setUpSolver(solver, sc);
    kerlon::test::Console quiet;

    // A reset lands at any point of the solving thread's work, but only
    // after it has solved some 30 epochs since the last one: a start needs
    // several epochs before its position is of fixed quality, and a loaded
    // machine must not keep every fix away.
    constexpr int kCallsBetweenResets = 60;
    std::atomic<bool> done { false };
    std::atomic<int> resets { 0 };
    std::atomic<int> progress { 0 };
    std::thread mqtt([&] {
        int last = 0;
        while (!done) {
            if (progress.load() - last < kCallsBetweenResets) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            solver.reset(false);
            ++resets;
            last = progress.load();
        }
    });

    int calls = 0, fixes = 0, wrong = 0;
    double worst = 0;
    for (size_t k = 0; k < s.epochs().size(); ++k) {
        for (const _gnss_ephemeris& e : s.newEphemerides(k))
            solver.addEphemeris(&e);
        const auto obs = s.gpsData(k);
        solver.addObservationData(obs.get());
        const auto corr = s.corrections(static_cast<int>(std::lround(s.epochs()[k].tow)));
        solver.addTarvoData(corr.get(), false);
        // A second call finds the queues empty of new pairs.
        for (int i = 0; i < 2; ++i) {
            ++calls;
            ++progress;
            if (!solver.solveSync() || solver.m_solutionType < pnt::v2::SOL_PPPRTK_FIXED_PAR) continue;
            ++fixes;
            const sim::Epoch& ep = s.epochs()[k];
            const double d = std::hypot(solver.m_position[0] - ep.position[0], solver.m_position[1] - ep.position[1],
                solver.m_position[2] - ep.position[2]);
            worst = std::max(worst, d);
            if (d > 100.0) ++wrong;
        }
        if (k % 200 == 0) {
            // The solver writes its console lines under its mutex, the reset too.
            std::lock_guard<std::recursive_mutex> lock(solver.m_mutex);
            quiet.clear();
        }
    }
    done = true;
    mqtt.join();
    quiet.restore();
    std::cout << calls << " solve calls, " << resets << " resets, " << fixes << " fixed solutions, worst distance "
              << worst << " m\n";
    EXPECT_GE(calls, 1800);
    EXPECT_GT(resets, 10);
    EXPECT_GT(fixes, 0);
    EXPECT_EQ(wrong, 0);
}
