// PPP-RTK solver on simulated receiver records fed as a receiver and a
// correction stream would: observation epochs, new ephemerides and correction
// epochs through the base's add operations, one solveSync per epoch. Reports,
// per solution code, the number of epochs, the horizontal and vertical errors
// against the truth (RMS and 95 %) and the time to the first fix; in the
// mode that follows the engine's own conventions, checks every fixed integer
// and the fixed positions.
//
// The default runs 20 minutes static and 10 minutes vehicle; with
// KERLON_PPPRTK_LONG set in the environment, 2 hours and 1 hour.
#include "engine/pppRTKSolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gnss/frames.h"
#include "support/accuracy_harness.h"
#include "support/console.h"
#include "support/simulator/simulator.h"

using pnt::v2::PPPRTKSolver;
namespace sim = kerlon::test::sim;

namespace {

const std::string NAV = std::string(KERLON_SOURCE_DIR) + "/tests/data/rinex/brdc1180.21n";

struct CodeStats {
    int epochs = 0;
    std::vector<double> h, v; // m
};

struct RunStats {
    std::map<int, CodeStats> byCode; // solution code; -1: no solution written
    double ttff = -1; // s from the first epoch to the first fixed solution
    int fixedIntegersChecked = 0;
    int fixedIntegersWrong = 0;
    double worstFarHorizontal = 0; // m, fixes with a ratio above 3
    std::string report;
};

double percentile95(std::vector<double> v)
{
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(std::ceil(0.95 * static_cast<double>(v.size()))) - 1];
}

double rms(const std::vector<double>& v)
{
    if (v.empty()) return NAN;
    double s = 0;
    for (double x : v)
        s += x * x;
    return std::sqrt(s / static_cast<double>(v.size()));
}

// Span of a run in minutes: the short default, or the long one when
// KERLON_PPPRTK_LONG is set.
int minutes(int shortRun, int longRun)
{
    return std::getenv("KERLON_PPPRTK_LONG") ? longRun : shortRun;
}

RunStats run(const std::string& scenario)
{
    sim::Scenario sc = sim::Scenario::parse(scenario);
    sc.navPath = NAV;
    const sim::Simulator s(sc);
    PPPRTKSolver solver("SIM");
    kerlon::test::accuracy::setUpSolver(solver, sc);

    RunStats st;
    kerlon::test::Console quiet;
    const std::vector<int> corrEpochs = s.correctionEpochs();
    size_t nextCorr = 0;
    const double t0 = s.epochs().front().tow;
    for (size_t k = 0; k < s.epochs().size(); ++k) {
        const sim::Epoch& ep = s.epochs()[k];
        for (const _gnss_ephemeris& e : s.newEphemerides(k))
            solver.addEphemeris(&e);
        const auto obs = s.gpsData(k);
        solver.addObservationData(obs.get());
        while (nextCorr < corrEpochs.size() && corrEpochs[nextCorr] <= std::lround(ep.tow)) {
            const auto c = s.corrections(corrEpochs[nextCorr++]);
            solver.addTarvoData(c.get(), false);
        }
        quiet.clear();
        const bool ok = solver.solveSync();
        const int code = ok ? solver.m_solutionType : -1;
        CodeStats& cs = st.byCode[code];
        ++cs.epochs;
        if (!ok) continue;
        // The marker: the engine takes the solid Earth tide off.
        const double truth[3] = { ep.position[0], ep.position[1], ep.position[2] };
        const double d[3]
            = { solver.m_position[0] - truth[0], solver.m_position[1] - truth[1], solver.m_position[2] - truth[2] };
        double e, n, u;
        kerlon::test::accuracy::enu(truth, d, e, n, u);
        cs.h.push_back(std::hypot(e, n));
        cs.v.push_back(std::fabs(u));
        if (code < pnt::v2::SOL_PPPRTK_FIXED_PAR) continue;
        if (st.ttff < 0) st.ttff = ep.tow - t0;
        if (code == pnt::v2::SOL_PPPRTK_FIXED_FAR)
            st.worstFarHorizontal = std::max(st.worstFarHorizontal, std::hypot(e, n));

        int checked = 0, wrong = 0;
        kerlon::test::accuracy::checkFixedIntegers(solver, ep, checked, wrong);
        st.fixedIntegersChecked += checked;
        st.fixedIntegersWrong += wrong;
    }
    quiet.restore();

    std::ostringstream rep;
    char line[200];
    std::snprintf(line, sizeof line, "%-18s %7s %9s %9s %9s %9s\n", "code", "epochs", "H rms", "H 95%", "V rms",
        "V 95%");
    rep << line;
    for (const auto& [code, cs] : st.byCode) {
        std::snprintf(line, sizeof line, "%-18s %7d %9.4f %9.4f %9.4f %9.4f\n",
            code < 0 ? "(none written)" : pnt::v2::solutionName(code), cs.epochs, rms(cs.h), percentile95(cs.h),
            rms(cs.v), percentile95(cs.v));
        rep << line;
    }
    rep << "time to first fix: " << st.ttff << " s; fixed integers checked " << st.fixedIntegersChecked
        << ", wrong " << st.fixedIntegersWrong << "; worst horizontal error of a FAR fix " << st.worstFarHorizontal
        << " m\n";
    st.report = rep.str();
    return st;
}

} // namespace

// The engine's own conventions without measurement noise: every fixed
// integer equals the truth's single difference, and every fix with a ratio
// above 3 lies within 2 cm of the truth horizontally.
void checkConventions(const char* what, int m, const std::string& extra)
{
    const RunStats st = run("mode conventions\nnoise off\nstart 2021-04-28 19:00:00\nduration "
        + std::to_string(m * 60) + "\ninterval 1\n" + extra);
    std::cout << what << ", conventions, " << m << " min\n" << st.report;
    EXPECT_GT(st.fixedIntegersChecked, 0);
    EXPECT_EQ(st.fixedIntegersWrong, 0);
    EXPECT_GE(st.ttff, 0) << "a fix within the span";
    EXPECT_GT(st.byCode.count(pnt::v2::SOL_PPPRTK_FIXED_FAR), 0u);
    EXPECT_LT(st.worstFarHorizontal, 0.02);
}

TEST(PPPRTKSolverScenario, StaticConventions)
{
    checkConventions("static", minutes(20, 120), "");
}

TEST(PPPRTKSolverScenario, VehicleConventions)
{
    checkConventions("vehicle", minutes(10, 60), "track 36.0 127.5 80 1500 12\n");
}

// With measurement noise and the physical models the figures are reported
// (they go into docs/measurements.md); a run must solve its epochs.
TEST(PPPRTKSolverScenario, PhysicsFiguresReported)
{
    const int m = minutes(10, 60);
    for (const char* track : { "", "track 36.0 127.5 80 1500 12\n" }) {
        const int span = *track ? m : 2 * m;
        const RunStats st = run("mode physics\nstart 2021-04-28 19:00:00\nduration " + std::to_string(span * 60)
            + "\ninterval 1\n" + track);
        std::cout << (*track ? "vehicle" : "static") << ", physics, " << span << " min\n" << st.report;
        int solved = 0;
        for (const auto& [code, cs] : st.byCode)
            if (code > 0) solved += cs.epochs;
        EXPECT_GT(solved, span * 30) << "most epochs give a position";
    }
}

// One epoch of code and phase resolves some integer combinations with a
// large ratio, but cannot give a position of fixed quality: the first epoch
// after the start, and the first after a restart (a 6 s receiver gap), is
// never reported fixed, in either model and for any seed. The filter starts
// from least squares exactly twice (no other restart), and after each an
// epoch is coded fixed within 15 s (8 s in these runs).
TEST(PPPRTKSolverScenario, FirstEpochOfAStartOrRestartIsNotFixed)
{
    struct Case {
        const char* mode;
        int seed;
    };
    const Case cases[] = { { "physics", 1 }, { "physics", 2 }, { "physics", 3 }, { "conventions", 4 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mode << ", seed " << c.seed);
        sim::Scenario sc = sim::Scenario::parse(std::string("mode ") + c.mode + "\nseed " + std::to_string(c.seed)
            + "\nstart 2021-04-28 19:00:00\nduration 60\ninterval 1\ngap 0 25 30\n");
        sc.navPath = NAV;
        const sim::Simulator s(sc);
        PPPRTKSolver solver("SIM");
        kerlon::test::accuracy::setUpSolver(solver, sc);
        kerlon::test::Console console;
        const std::vector<int> corrEpochs = s.correctionEpochs();
        size_t nextCorr = 0;
        int firsts = 0; // filter epochs initialised from least squares (one epoch of code)
        std::vector<double> starts, fixes; // s after the start: the filter's starts, the first fix after each
        for (size_t k = 0; k < s.epochs().size(); ++k) {
            const sim::Epoch& ep = s.epochs()[k];
            for (const _gnss_ephemeris& e : s.newEphemerides(k))
                solver.addEphemeris(&e);
            solver.addObservationData(s.gpsData(k).get());
            while (nextCorr < corrEpochs.size() && corrEpochs[nextCorr] <= std::lround(ep.tow)) {
                const auto corr = s.corrections(corrEpochs[nextCorr++]);
                solver.addTarvoData(corr.get(), false);
            }
            solver.m_positionEstimator.m_results.transitionCase = -2; // set by this call's estimation only
            const bool ok = solver.solveSync();
            if (!ok) continue;
            const double t = ep.tow - s.epochs().front().tow;
            const bool fixed = solver.m_solutionType >= pnt::v2::SOL_PPPRTK_FIXED_PAR;
            if (solver.m_positionEstimator.m_results.transitionCase == -1) {
                ++firsts;
                EXPECT_FALSE(fixed) << "epoch " << ep.tow;
                if (fixes.size() < starts.size()) fixes.push_back(-1); // none after the previous start
                starts.push_back(t);
            } else if (fixed && fixes.size() < starts.size()) {
                fixes.push_back(t);
            }
        }
        EXPECT_EQ(firsts, 2) << "the start and the restart";
        fixes.resize(starts.size(), -1);
        for (size_t i = 0; i < starts.size(); ++i) {
            EXPECT_GT(fixes[i], starts[i]) << "a fix after the start at " << starts[i] << " s";
            EXPECT_LE(fixes[i], starts[i] + 15) << "first fix after the start at " << starts[i] << " s";
        }
    }
}
