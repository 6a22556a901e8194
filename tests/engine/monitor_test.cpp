// Consistency monitor on simulated epochs: satellite time-outs, geometry-free
// slips, code-minus-carrier jumps, the track-count rule for risen
// satellites, hand-over, filter time-out and periodic reset, and the history
// commits (the fixed state is carried only after a fix).
#include "engine/monitor.h"

#include "engine/blobconvert.h"
#include "support/simulator/simulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace pnt::v2;
using namespace kerlon::test::sim;

namespace {

// Observation epochs of a static site in solver form (phases in metres),
// simulated once for every test: 260 s at 1 Hz with observation noise.
class SimulatedEpochs : public testing::Test {
protected:
    // GoogleTest runs this once for each of the two suite names declared below, since both are
    // aliases of this class. The stored epochs are shared between tests and have to stay
    // unchanged, which is why tests edit copies.
    static void SetUpTestSuite()
    {
        Scenario sc = Scenario::parse("start 2021-04-28 19:00:00\nduration 260\nseed 11\nmask 15\n");
        sc.navPath = std::string(KERLON_SOURCE_DIR) + "/tests/data/rinex/brdc1180.21n";
        Simulator sim(sc);
        s_blobs = new std::vector<pnt::_gps_blob>();
        for (size_t k = 0; k < sim.epochs().size(); ++k) {
            pnt::_gps_blob b = pnt::makeGpsBlob();
            convertObservationEpoch(*sim.gpsData(k), b, true, 1);
            s_blobs->push_back(b);
        }
        // The highest satellite of the first epoch, tracked throughout.
        double best = -90;
        for (const SatEpoch& s : sim.epochs().front().sats)
            if (s.el > best) {
                best = s.el;
                s_prn = s.prn;
            }
    }
    static void TearDownTestSuite()
    {
        delete s_blobs;
        s_blobs = nullptr;
    }

    void SetUp() override
    {
        // The longest test screens epochs up to index 249, so a shorter simulation would index
        // past the end of the vector.
        ASSERT_GE(s_blobs->size(), 250u);
        monitor.configure(&spp, &zd, &pe);
    }

    // Screens epochs [from, to) of the simulation, each first passed through
    // edit (epoch index, blob); returns the console lines and keeps the last
    // screened blob.
    std::string run(
        size_t from, size_t to, const std::function<void(size_t, pnt::_gps_blob&)>& edit = nullptr)
    {
        return run(monitor, from, to, edit);
    }
    // Takes the monitor as an argument so that a test can screen with a fresh one, whose counts
    // and rings carry nothing over from an earlier case. Such a monitor is not given the three
    // solver modules.
    std::string run(Monitor& m, size_t from, size_t to,
        const std::function<void(size_t, pnt::_gps_blob&)>& edit = nullptr)
    {
        testing::internal::CaptureStdout();
        for (size_t k = from; k < to; ++k) {
            last = (*s_blobs)[k];
            // The edit runs before the screening, so it sees the monitor's history as the previous
            // epoch left it.
            if (edit) edit(k, last);
            m.checkConsistency(last);
        }
        return testing::internal::GetCapturedStdout();
    }

    bool listed(int prn) const
    {
        return std::find(last.prn, last.prn + last.nsv, prn) != last.prn + last.nsv;
    }

    // A satellite lives in two places: its observations in slot prn - 1 and its number somewhere
    // in the first nsv entries of the list. Both have to go.
    static void drop(pnt::_gps_blob& b, int prn)
    {
        const int i = prn - 1;
        b.C1[i] = b.P2[i] = b.L1[i] = b.L2[i] = GNSS_NAN;
        int n = 0;
        // Compacts the list in place; n never passes j, so no unread entry is overwritten.
        // Dropping 7 from 3, 7, 9 leaves 3, 9 and a count of 2.
        for (int j = 0; j < b.nsv; ++j)
            if (b.prn[j] != prn) b.prn[n++] = b.prn[j];
        b.nsv = n;
    }

    static std::string error(int prn, int code)
    {
        static const char* reasons[] = { "", " (timeout)", " (num. disc)", " (cycleslip)" };
        return ", PRN: " + std::to_string(prn) + ", ERROR: " + std::to_string(code) + reasons[code] + "\n";
    }

    static std::vector<pnt::_gps_blob>* s_blobs;
    static int s_prn;

    PNTSPPSolver spp;
    ZeroDifferencer zd;
    PositionEstimator pe;
    Monitor monitor;
    pnt::_gps_blob last = pnt::makeGpsBlob();
};

std::vector<pnt::_gps_blob>* SimulatedEpochs::s_blobs = nullptr;
int SimulatedEpochs::s_prn = 0;

bool has(const std::string& text, const std::string& what)
{
    return text.find(what) != std::string::npos;
}

using MonitorScreening = SimulatedEpochs;
using MonitorCommits = SimulatedEpochs;

} // namespace

TEST_F(MonitorScreening, FirstEpochUsesEverySatelliteWithPhases)
{
    const pnt::_gps_blob& in = (*s_blobs)[0];
    const std::string out = run(0, 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(last.nsv, in.nsv);
    EXPECT_GE(last.nsv, 6);
    // The count starts at 1 and rises after the epoch, so it reads one more than the number of
    // epochs screened until it reaches its cap.
    EXPECT_EQ(monitor.m_buffer.m_epochCount, 2);
    for (int j = 0; j < in.nsv; ++j)
        EXPECT_TRUE(monitor.m_buffer.m_satValid[in.prn[j] - 1]) << in.prn[j];
}

TEST_F(MonitorScreening, EpochCountCapsAndRestartsWithoutValidSatellites)
{
    run(0, 130);
    EXPECT_EQ(monitor.m_buffer.m_epochCount, 120);
    // Blanking L1 alone is enough to leave no satellite valid; the empty epoch sets the count back
    // to 1, as for a new monitor.
    const std::string out = run(130, 131, [](size_t, pnt::_gps_blob& b) {
        for (int i = 0; i < MAXSAT; ++i)
            b.L1[i] = GNSS_NAN;
    });
    EXPECT_EQ(monitor.m_buffer.m_epochCount, 1);
    EXPECT_EQ(last.nsv, 0);
    EXPECT_TRUE(has(out, " : numSV changed: ")) << out;
}

TEST_F(MonitorScreening, PhasePauseTimesTheSatelliteOut)
{
    // The pause is measured between epochs with both phases; the satellite
    // returns at epoch 130, when the epoch count is at its cap.
    struct Case {
        int pause; // s
        bool timedOut;
    };
    for (const Case c : { Case { 3, true }, Case { 2, false } }) {
        SCOPED_TRACE(c.pause);
        Monitor fresh;
        const int prn = s_prn;
        const size_t back = 130;
        const std::string out = run(fresh, 0, back + 1, [&](size_t k, pnt::_gps_blob& b) {
            // For a pause of 3 the phases are missing in epochs 128 and 129, so epochs 127 and 130
            // are 3 s apart. For a pause of 2 just epoch 129 is blanked. The limit thus lies
            // between 2 and 3 s.
            if (k > back - static_cast<size_t>(c.pause) && k < back) {
                b.L1[prn - 1] = GNSS_NAN;
                b.L2[prn - 1] = GNSS_NAN;
            }
        });
        const std::string line = "Monintor::checkConsistency: TOW: "
            + std::to_string(static_cast<int>(last.tow)) + error(prn, 1);
        EXPECT_EQ(has(out, line), c.timedOut) << out;
        EXPECT_EQ(listed(prn), !c.timedOut);
        EXPECT_TRUE(std::isnan(last.L1[prn - 1]) == c.timedOut);
    }
}

TEST_F(MonitorScreening, GeometryFreeStepIsASlipFromFiveCentimetres)
{
    struct Case {
        double step; // m
        bool slip;
    };
    for (const Case c : { Case { 0.05, true }, Case { 0.049, false }, Case { -0.05, true } }) {
        SCOPED_TRACE(c.step);
        Monitor fresh;
        const int prn = s_prn, i = prn - 1;
        const std::string out = run(fresh, 0, 40, [&](size_t k, pnt::_gps_blob& b) {
            if (k != 39) return;
            // L2 - L1 moves by the step (at least by it, after rounding)
            const double gf = fresh.m_buffer.m_gf[i];
            // L2 is built from the stored L2 - L1 of epoch 38 rather than from the simulated L2,
            // so noise between the epochs does not add to the step.
            double l2 = b.L1[i] + gf + c.step;
            const double away = c.step > 0 ? INFINITY : -INFINITY;
            // Subtracting two large phases rounds, and the step could come out just under 0.05.
            // Moving L2 outwards one representable value at a time makes the threshold case reach
            // its limit; the 0.049 case remains below it.
            while (std::fabs((l2 - b.L1[i]) - gf) < std::fabs(c.step))
                l2 = std::nextafter(l2, away);
            b.L2[i] = l2;
        });
        EXPECT_EQ(has(out, error(prn, 3)), c.slip) << out;
        EXPECT_EQ(listed(prn), !c.slip);
        if (c.slip) {
            EXPECT_EQ(fresh.m_buffer.m_trackCount[i], 0);
            EXPECT_TRUE(std::isnan(fresh.m_buffer.m_gf[i]));
            EXPECT_TRUE(std::isnan(fresh.m_buffer.m_cmcL1.at(0, i)));
        }
    }
}

TEST_F(MonitorScreening, CodeJumpCountsOnlyOnceTheRingsAreFull)
{
    // A 25 m code jump in the epoch whose entry count is m: the jump test
    // runs only when m exceeds the 30 rows of the rings.
    struct Case {
        size_t epoch; // index; m = epoch + 1
        bool onP2;
        bool slip;
    };
    // Epoch index 29 enters with a count of 30, which does not exceed 30, so the jump passes;
    // index 30 enters with 31 and is caught. C1 and P2 are tried separately because a jump in
    // either must be found.
    const Case cases[]
        = { { 29, false, false }, { 30, false, true }, { 30, true, true }, { 29, true, false } };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "epoch " << c.epoch << (c.onP2 ? " P2" : " C1"));
        Monitor fresh;
        const int i = s_prn - 1;
        const std::string out = run(fresh, 0, c.epoch + 1, [&](size_t k, pnt::_gps_blob& b) {
            if (k == c.epoch) (c.onP2 ? b.P2 : b.C1)[i] += 25.0;
        });
        EXPECT_EQ(has(out, error(s_prn, 3)), c.slip) << out;
        EXPECT_EQ(listed(s_prn), !c.slip);
        // No other satellite sees a jump in the noise.
        EXPECT_EQ(has(out, "ERROR"), c.slip) << out;
    }
}

TEST_F(MonitorScreening, RisenSatelliteWaitsForItsTrackCount)
{
    // Not seen for 130 epochs, then tracked: with the epoch count at 120 it
    // enters at its 115th epoch, and its first epoch is no slip.
    const int prn = s_prn;
    const size_t rise = 130;
    std::vector<bool> used;
    std::string out;
    for (size_t k = 0; k < rise + 120; ++k) {
        out += run(k, k + 1, [&](size_t, pnt::_gps_blob& b) {
            if (k < rise) drop(b, prn);
        });
        if (k >= rise) used.push_back(listed(prn));
    }
    EXPECT_FALSE(has(out, ", PRN: " + std::to_string(prn) + ", ERROR")) << out;
    // t starts at 0, so the satellite is refused at t = 113 (track epoch 114) and used from t =
    // 114 (track epoch 115), 5 below the capped epoch count of 120.
    for (size_t t = 0; t < used.size(); ++t)
        EXPECT_EQ(used[t], t + 1 >= 115) << "track epoch " << t + 1;
}

TEST_F(MonitorScreening, LaggingTrackIsANumericalDiscontinuity)
{
    // A valid satellite whose track count falls more than 5 behind the epoch
    // count: here its count is set back by hand, as a restarted history would.
    run(0, 130);
    const int prn = s_prn;
    // Precondition: a satellite that is not valid yet just waits for its count without a message,
    // so the error would not appear.
    ASSERT_TRUE(monitor.m_buffer.m_satValid[prn - 1]);
    // A count of 100 against an epoch count of 120 is 20 behind, well past the allowed 5.
    monitor.m_buffer.m_trackCount[prn - 1] = 100;
    const std::string out = run(130, 131);
    EXPECT_TRUE(has(out, error(prn, 2))) << out;
    EXPECT_FALSE(listed(prn));
    EXPECT_EQ(monitor.m_buffer.m_trackCount[prn - 1], 0);
}

TEST_F(MonitorScreening, ListEntriesWithoutASlotLeaveTheEpoch)
{
    // PRNs outside 1..32 have no observation slot and cannot be screened;
    // an oversized count is held to the 32 entries of the list.
    pnt::_gps_blob b = (*s_blobs)[0];
    const int n = b.nsv;
    ASSERT_LT(n + 2, MAXSAT);
    b.prn[n] = 40;
    b.prn[n + 1] = -3;
    b.nsv = n + 2;
    testing::internal::CaptureStdout();
    EXPECT_EQ(monitor.checkConsistency(b), n);
    EXPECT_TRUE(has(testing::internal::GetCapturedStdout(),
        " : numSV changed: " + std::to_string(n + 2) + " -> " + std::to_string(n) + "\n"));
    // The kept entries retain their order, and the freed ones behind them are set to 0 so that no
    // rejected number stays in the list.
    EXPECT_TRUE(std::equal(b.prn, b.prn + n, (*s_blobs)[0].prn));
    EXPECT_EQ(b.prn[n], 0);
    EXPECT_EQ(b.prn[n + 1], 0);

    pnt::_gps_blob c = (*s_blobs)[1];
    testing::internal::CaptureStdout();
    // This overload takes the arrays and the count directly. With a claimed count of 1000 it has
    // to stop at 32 entries, and the result n shows that the unused ones add no satellite.
    EXPECT_EQ(monitor.checkConsistency(c.tow, c.prn, 1000, c.C1, c.P2, c.L1, c.L2), n);
    testing::internal::GetCapturedStdout();
}

TEST_F(MonitorCommits, HandoverNeedsFiveTrackedSatellitesAndNoNaN)
{
    ndarray<double> x(12, 1);
    pe.m_results.x = &x;
    struct Case {
        int tracked;
        bool nan;
        bool validBefore;
        bool result;
        const char* line;
    };
    // A refusal is printed when the monitor was valid before and is silent otherwise. The number
    // at the end of the line joins week and time of week.
    const Case cases[] = {
        { 5, false, false, true, "" },
        { 4, false, false, false, "" },
        { 4, false, true, false, "Monitor::checkHandover: Too small num. SATs !! nsv=4 2155.327600\n" },
        { 6, true, false, false, "" },
        { 6, true, true, false, "Monitor::checkHandover: NaN in updated KF state !! 2155.327600\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(
            testing::Message() << c.tracked << (c.nan ? " nan" : "") << (c.validBefore ? " valid" : ""));
        // Tracked satellites are those with a nonzero count. The counts 1, 4, 7 and so on differ,
        // so the test would notice if their values and not their number were used.
        for (int i = 0; i < MAXGPS; ++i)
            zd.m_results.trackCount[i] = i < c.tracked ? 3 * i + 1 : 0;
        x.fill(0.5);
        if (c.nan) x[7] = std::nan("");
        monitor.m_valid = c.validBefore;
        // Starts at true so that a refusal has to clear it; m_valid in contrast keeps its earlier
        // value when the hand-over is refused.
        monitor.m_handover = true;
        testing::internal::CaptureStdout();
        EXPECT_EQ(monitor.checkHandover(2155, 327600), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
        EXPECT_EQ(monitor.m_handover, c.result);
        EXPECT_EQ(monitor.m_valid, c.result || c.validBefore);
    }
}

namespace {

// A committed epoch at tow: a NaN-free float state on 5 satellites.
void commit(Monitor& monitor, PositionEstimator& pe, ZeroDifferencer& zd, double tow)
{
    // Brings the modules to the state after a solved epoch by hand, without running them: filter
    // arrays for 4 states and 5 tracked satellites, the fewest that pass the hand-over.
    // checkHandover must come before update, which carries no state unless the hand-over was
    // granted.
    KalmanFilter& kf = pe.m_kalmanFilter;
    kf.m_x.reset(4, 1);
    kf.m_x.fill(1.0);
    kf.m_P.reset(4, 4);
    kf.m_xPredicted.reset(kf.m_x);
    kf.m_PPredicted.reset(kf.m_P);
    pe.m_results.x = &kf.m_x;
    pe.m_results.initialised = true;
    pe.m_results.pivotPRN = 9;
    zd.m_results.stateVectorDescription.reset(4, 6);
    for (int i = 0; i < MAXGPS; ++i)
        zd.m_results.trackCount[i] = i < 5 ? 10 : 0;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(monitor.checkHandover(2155, tow));
    monitor.update(tow);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(monitor.m_lastTime, tow);
    ASSERT_TRUE(pe.m_prevValid);
}

} // namespace

TEST_F(MonitorCommits, GapBetweenCommittedEpochsReinitialisesTheFilter)
{
    const double t0 = (*s_blobs)[100].tow;
    struct Case {
        double last, now; // s of week
        bool reset;
        double dt;
    };
    // More than 5 s is a time-out, exactly 5 s is not. Across the week end the gap is 3 + 604800 -
    // 604798 = 5 s, and 4.5 gives 6.5 s. A reset reports dt = 0.
    const Case cases[] = {
        { t0, t0 + 6, true, 0 },
        { t0, t0 + 5, false, 5 },
        { 604798, 3, false, 5 }, // across the week boundary
        { 604798, 4.5, true, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.last << " -> " << c.now);
        commit(monitor, pe, zd, c.last);
        for (int& v : zd.m_prevTrackCount)
            v = 4;
        testing::internal::CaptureStdout();
        EXPECT_EQ(monitor.checkTimeout(2155, c.now), !c.reset);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(monitor.m_dt, c.dt);
        if (c.reset) {
            std::ostringstream tow;
            tow << c.now;
            EXPECT_EQ(out,
                "Monitor::checkTimeout : reset interval \nreinitialize Kalman filter and all modules, week: "
                "2155, "
                "tow: "
                    + tow.str() + "\n");
            EXPECT_FALSE(monitor.m_valid);
            EXPECT_EQ(monitor.m_lastTime, -1.0);
            EXPECT_FALSE(pe.m_prevValid);
            EXPECT_EQ(pe.m_prevPivotPRN, -1);
            EXPECT_EQ(pe.m_prevStateVectorDescription.size(), 0);
            EXPECT_EQ(pe.m_prevX.size(), 0);
            EXPECT_EQ(pe.m_prevPP.size(), 0);
            EXPECT_EQ(zd.m_prevTrackCount[0], 0);
        } else {
            EXPECT_EQ(out, "");
            EXPECT_TRUE(pe.m_prevValid);
            EXPECT_EQ(zd.m_prevTrackCount[0], 4);
        }
    }
    // Without a committed state there is no gap to measure.
    pe.m_prevValid = false;
    monitor.m_lastTime = t0;
    // Even 100 s is accepted here, as the check depends on m_prevValid and not on m_lastTime
    // alone.
    EXPECT_TRUE(monitor.checkTimeout(2155, t0 + 100));
    EXPECT_EQ(monitor.m_dt, 0.0);
}

TEST_F(MonitorCommits, PeriodicResetAtExactMultiples)
{
    monitor.m_resetInterval = 3600;
    struct Case {
        double tow;
        bool reset;
    };
    for (const Case c :
        { Case { 7200, true }, Case { 7200.5, false }, Case { 3600 * 91, true }, Case { 7199, false } }) {
        SCOPED_TRACE(c.tow);
        // Committing 1 s earlier keeps the gap far below 5 s, so a reset here can come from the
        // interval alone. 3600 * 91 = 327600 is a multiple, while 7200.5 leaves a remainder of
        // 0.5.
        commit(monitor, pe, zd, c.tow - 1);
        testing::internal::CaptureStdout();
        EXPECT_EQ(monitor.checkTimeout(2155, c.tow), !c.reset);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(pe.m_prevValid, !c.reset);
    }
}

TEST_F(MonitorCommits, ConfigureTakesOverTheHistoryCommits)
{
    // SetUp has already called configure, which turns off the modules' own history updates so that
    // the monitor commits for them after its checks.
    EXPECT_FALSE(spp.m_updateHistory);
    EXPECT_FALSE(zd.m_updateHistory);
    EXPECT_FALSE(pe.m_updateHistory);
    EXPECT_EQ(monitor.m_solver, nullptr);
}

TEST_F(MonitorCommits, UpdateCarriesTheRightState)
{
    KalmanFilter& kf = pe.m_kalmanFilter;
    // Consecutive values from a different base per array make the source visible: a carried state
    // of 10..14 is the update, 20..24 the prediction and 30..34 the fix.
    auto fill = [](ndarray<double>& a, int m, int n, double base) {
        a.reset(m, n);
        for (int i = 0; i < a.size(); ++i)
            a[i] = base + i;
    };
    const int n = 5;
    fill(kf.m_x, n, 1, 10);
    fill(kf.m_P, n, n, 100);
    fill(kf.m_xPredicted, n, 1, 20);
    fill(kf.m_PPredicted, n, n, 200);
    pe.m_results.x = &kf.m_x;
    pe.m_results.initialised = true;
    pe.m_results.pivotPRN = 17;
    zd.m_results.stateVectorDescription.reset(n, 6);
    zd.m_results.stateVectorDescription(2, 3) = 17;
    for (int i = 0; i < MAXGPS; ++i) {
        zd.m_results.trackCount[i] = i < 6 ? 40 + i : 0;
        spp.m_results.windup[i] = 0.01 * i;
    }

    struct Case {
        const char* name;
        int filterMode, optionsMode, status;
        bool xfixClean;
        const char* carried; // "fix", "updated" or "predicted"
        bool accepted = true; // the solver reported the fix as fixed
    };
    // The fix is carried when the options mode is 1, the status is 1 or 2, xfix has no NaN and the
    // solver accepted it. Otherwise filter mode 0 carries the prediction and modes 1 and 2 the
    // update.
    const Case cases[] = {
        { "mode 1, float epoch", 1, 1, 0, false, "updated" },
        { "mode 1, fixed epoch", 1, 1, 1, true, "fix" },
        { "mode 1, partially fixed", 1, 1, 2, true, "fix" },
        { "mode 1, status fixed but NaN", 1, 1, 1, false, "updated" },
        // a fix the solver did not trust steers nothing
        { "mode 1, fix reported as float", 1, 1, 1, true, "updated", false },
        { "mode 1, partial fix reported as float", 1, 1, 2, true, "updated", false },
        { "mode 0, fixed epoch", 0, 0, 1, true, "predicted" },
        { "mode 2, fixed epoch", 2, 2, 1, true, "updated" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kf.m_mode = c.filterMode;
        pe.m_options.mode = c.optionsMode;
        pe.m_results.status = c.status;
        pe.m_results.fixAccepted = c.accepted;
        pe.m_results.Pfix.reset(0, 0); // empty until the first fix
        if (c.xfixClean) {
            // The fix is given as a row of 1 x n, whereas the filter's states are columns, so the
            // commit has to turn it.
            fill(pe.m_results.xfix, 1, n, 30);
        } else {
            pe.m_results.xfix.reset(n, 1);
            pe.m_results.xfix.fill(std::nan(""));
        }
        std::fill(zd.m_prevTrackCount, zd.m_prevTrackCount + MAXGPS, 0);
        monitor.m_valid = false;
        ASSERT_TRUE(monitor.checkHandover(2155, 330000));
        testing::internal::CaptureStdout();
        monitor.update(330000);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

        const std::string what = c.carried;
        const ndarray<double>& x = what == "fix" ? pe.m_results.xfix
            : what == "predicted"                ? kf.m_xPredicted
                                                 : kf.m_x;
        // Pfix is empty in these cases, and a fixed state is carried together with the filter's
        // updated covariance.
        const ndarray<double>& P = what == "predicted" ? kf.m_PPredicted : kf.m_P;
        ASSERT_EQ(pe.m_prevX.size(0), n); // a column in every case
        ASSERT_EQ(pe.m_prevX.size(1), 1);
        for (int i = 0; i < n; ++i)
            EXPECT_EQ(pe.m_prevX[i], x[i]) << i;
        EXPECT_TRUE(pe.m_prevPP.isequal(P));
        EXPECT_TRUE(pe.m_prevStateVectorDescription.isequal(zd.m_results.stateVectorDescription));
        EXPECT_EQ(pe.m_prevPivotPRN, 17);
        EXPECT_TRUE(pe.m_prevValid);
        EXPECT_EQ(zd.m_prevTrackCount[3], 43);
        EXPECT_EQ(monitor.m_lastTime, 330000);
        EXPECT_EQ(spp.m_windupHistory[4], 0.04);
    }

    // A refused hand-over: nothing carried, the next epoch starts afresh.
    monitor.m_handover = false;
    spp.m_results.windup[4] = 0.5;
    testing::internal::CaptureStdout();
    monitor.update(330001);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
        "Monitor::update: valid and handover are false; WILL NOT BE UPDATED\n");
    // The refusal ends the carried state and clears the track counts, while the time of the last
    // commit is kept.
    EXPECT_FALSE(pe.m_prevValid);
    EXPECT_EQ(zd.m_prevTrackCount[3], 0);
    EXPECT_EQ(monitor.m_lastTime, 330000);
    // Wind-up is stored even though the hand-over was refused, so its continuity does not depend
    // on a valid filter state.
    EXPECT_EQ(spp.m_windupHistory[4], 0.5);
}
