// Simulated records in the engine's own conventions and the single-point
// stage as the tests on them run it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "engine/pntSPPSolver.h"
#include "gnss/antex.h"
#include "solution_rev4/pnt.h"
#include "support/simulator/scenario.h"

namespace kerlon::test {

// The solver set up for the simulator's conventions: the standard-atmosphere
// troposphere (model 0) and the leap seconds the application passes.
inline void configureConventionsSpp(pnt::v2::PNTSPPSolver& spp)
{
    spp.m_tropoModel = 0;
    spp.init();
    spp.m_leapSeconds = 37;
}

// One full epoch of the single-point and model-term stages with their console
// lines (small satellite counts are reported) kept out of the test output.
inline bool runSppQuietly(pnt::v2::PNTSPPSolver& spp, const double* approx, const pnt::_gps_blob& blob,
    const _gnss_ephemeris_db& db, const apcv_t* rcv)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool ok = spp.process(approx, blob, db, nullptr, nullptr, rcv, nullptr, nullptr);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    return ok;
}

// A conventions-mode scenario without noise at grid node 8 (35 N, 127 E,
// height 0, where the interpolated corrections are exact) with the receiver
// antenna TRM29659.00 of data/igs05.atx; `extra` adds scenario lines.
inline sim::Scenario conventionsNodeScenario(const std::string& extra)
{
    const std::string src = KERLON_SOURCE_DIR;
    sim::Scenario sc = sim::Scenario::parse("mode conventions\nstart 2021-04-28 19:00:00\nnoise off\n"
                                            "site 35 127 0\nantenna TRM29659.00 NONE\nantex "
        + src + "/data/igs05.atx\n" + extra);
    sc.navPath = src + "/tests/data/rinex/brdc1180.21n";
    return sc;
}

// That scenario's receiver antenna as the program reads it.
inline void loadNodeAntenna(apcv_t& rcv)
{
    rinex::ANTEXReader antex;
    ASSERT_TRUE(antex.open(std::string(KERLON_SOURCE_DIR) + "/data/igs05.atx"));
    antex.load();
    ASSERT_TRUE(antex.find("TRM29659.00     NONE", 59332.0, "", rcv));
}

} // namespace kerlon::test
