// Continuity of orbit and clock corrections: a correction stream of three
// satellites whose corrections drift a few millimetres a second, with
// damaged epochs (values replaced by others), new IODEs, gaps and epochs
// used twice; the simulator's corrections across its ephemeris change at
// 19:00, checked against the broadcast ephemerides; and IODEs that are no
// number, in the class and through the solver's estimation epoch.
#include "engine/correctionContinuity.h"
#include "engine/pppRTKSolver.h"
#include "support/simulator/simulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using pnt::_gps_blob;
using pnt::_ssr_blob;
using pnt::v2::CorrectionContinuity;
namespace sim = kerlon::test::sim;

namespace {

const int PRNS[] = { 5, 13, 28 };

// The service's true corrections of PRN p at second t: smooth, a few mm/s.
double truth(int p, int k, int t)
{
    return 0.2 * p / 32.0 - 0.3 * k + 0.004 * t * (k % 2 ? 1 : -1) + 0.001 * std::sin(t / 7.0);
}

_ssr_blob epoch(int t, double iode = 40)
{
    _ssr_blob b = pnt::makeSsrBlob();
    pnt::clearBlob(b);
    b.epoch = t;
    for (int p : PRNS) {
        double* f[4] = { b.radial, b.along, b.cross, b.clock };
        for (int k = 0; k < 4; ++k)
            f[k][p - 1] = truth(p, k, t);
        b.iode[p - 1] = iode;
    }
    return b;
}

void damage(_ssr_blob& b, int p, double value)
{
    b.radial[p - 1] = b.clock[p - 1] = value;
}

// A change of the service within the tolerance: radial and clock moved.
void shift(_ssr_blob& b, int p, double by)
{
    b.radial[p - 1] += by;
    b.clock[p - 1] += by;
}

} // namespace

// A damaged value is never passed on: with a recent history the previous
// values take its place, without one the satellite's corrections are missing;
// values that continue the history pass unchanged.
TEST(CorrectionContinuity, DamagedValuesNeverPassAndRecentOnesAreHeld)
{
    struct Step {
        int t;
        int damagedPrn; // 0 none
        double value; // the damaged radial and clock value (a shift of both when shifted)
        double iode;
        // expected per PRN of PRNS: 0 passed unchanged, 1 previous values,
        // 2 missing (inconsistent), 3 missing until confirmed (no history)
        int verdict[3];
    };
    const Step steps[] = {
        { 100, 0, 0, 40, { 3, 3, 3 } }, // nothing to compare with yet
        { 101, 0, 0, 40, { 0, 0, 0 } }, // agrees with the first: accepted
        { 102, 13, 7.5, 40, { 0, 1, 0 } }, // a damaged frame: the values of 101 stand in
        { 103, 13, -2.5, 40, { 0, 1, 0 } }, // damaged again, inside the physical range
        { 104, 0, 0, 40, { 0, 0, 0 } }, // the stream recovers
        { 105, 5, 0.25, 40, { 0, 0, 0 } }, // a step within the tolerance (shifted): no damage
        { 140, 28, 3.0, 40, { 0, 0, 2 } }, // after a 35 s gap: too old to hold, refused
        { 141, 0, 0, 40, { 0, 0, 0 } }, // agrees with its history of 105 across the gap
        { 142, 0, 0, 41, { 3, 3, 3 } }, // a new IODE and no ephemerides to check it with
        { 143, 0, 0, 41, { 0, 0, 0 } }, // confirmed by the next epoch
        { 210, 0, 0, 41, { 3, 3, 3 } }, // after 67 s: a history too old to compare with
        { 211, 0, 0, 41, { 0, 0, 0 } }, // confirmed by the next epoch
    };
    CorrectionContinuity c;
    _ssr_blob previous = epoch(0);
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << "epoch " << s.t);
        _ssr_blob b = epoch(s.t, s.iode);
        if (s.damagedPrn && s.t == 105)
            shift(b, s.damagedPrn, s.value);
        else if (s.damagedPrn)
            damage(b, s.damagedPrn, s.value);
        const _ssr_blob sent = b;
        const CorrectionContinuity::result_t r = c.process(b);
        EXPECT_TRUE(r.newEpoch);
        int held = 0, refused = 0, unconfirmed = 0;
        for (int i = 0; i < 3; ++i) {
            const int p = PRNS[i] - 1;
            EXPECT_EQ(b.iode[p], s.iode) << "PRN " << PRNS[i];
            switch (s.verdict[i]) {
            case 0:
                EXPECT_EQ(b.radial[p], sent.radial[p]) << "PRN " << PRNS[i];
                EXPECT_EQ(b.clock[p], sent.clock[p]) << "PRN " << PRNS[i];
                break;
            case 1:
                ++held;
                EXPECT_EQ(b.radial[p], previous.radial[p]) << "PRN " << PRNS[i];
                EXPECT_EQ(b.along[p], previous.along[p]) << "PRN " << PRNS[i];
                EXPECT_EQ(b.clock[p], previous.clock[p]) << "PRN " << PRNS[i];
                break;
            default:
                ++(s.verdict[i] == 2 ? refused : unconfirmed);
                EXPECT_TRUE(std::isnan(b.radial[p]) && std::isnan(b.cross[p]) && std::isnan(b.clock[p]))
                    << "PRN " << PRNS[i];
            }
        }
        EXPECT_EQ(r.held, held);
        EXPECT_EQ(r.refused, refused);
        EXPECT_EQ(r.unconfirmed, unconfirmed);
        for (int i = 0; i < 3; ++i)
            if (s.verdict[i] == 0) {
                const int p = PRNS[i] - 1;
                previous.radial[p] = b.radial[p], previous.along[p] = b.along[p];
                previous.cross[p] = b.cross[p], previous.clock[p] = b.clock[p];
            }
    }
}

// Thirty damaged epochs in a row, each with other values (a faulty service):
// none is taken, however many; the first sound epoch after them continues
// the history. An epoch used again gets its first verdict.
TEST(CorrectionContinuity, ARunOfDamagedEpochsIsRefusedThroughout)
{
    CorrectionContinuity c;
    for (int t = 0; t < 5; ++t) {
        _ssr_blob b = epoch(t);
        c.process(b);
    }
    for (int t = 5; t < 35; ++t) {
        SCOPED_TRACE(testing::Message() << "epoch " << t);
        _ssr_blob b = epoch(t);
        damage(b, 13, (t % 2 ? -1 : 1) * std::pow(10.0, -1 + 3.3 * ((t * 37) % 29) / 29.0));
        const CorrectionContinuity::result_t r = c.process(b);
        EXPECT_TRUE(std::isnan(b.clock[12]) || std::fabs(b.clock[12] - truth(13, 3, t)) < 0.35)
            << "damaged " << b.clock[12] << " passed";
        EXPECT_EQ(r.held + r.refused, 1);
        EXPECT_EQ(r.unconfirmed, 0);
        _ssr_blob again = epoch(t);
        damage(again, 13, 99.0);
        const CorrectionContinuity::result_t r2 = c.process(again);
        EXPECT_FALSE(r2.newEpoch);
        EXPECT_EQ(r2.held, r.held);
        EXPECT_EQ(r2.refused, r.refused);
        EXPECT_TRUE(std::isnan(again.clock[12]) ? std::isnan(b.clock[12]) : again.clock[12] == b.clock[12]);
    }
    _ssr_blob b = epoch(35);
    const CorrectionContinuity::result_t r = c.process(b);
    EXPECT_EQ(r.held + r.refused, 0) << "30 s on, the sound values continue the history";
    // Computed apart from the blob's value: compilers may contract them differently.
    EXPECT_NEAR(b.clock[12], truth(13, 3, 35), 1e-9);
}

namespace {

// The simulator's exact corrections at second t: each satellite's orbit and
// clock corrections for the IODE in force (the truth moves smoothly from one
// broadcast orbit to the next).
_ssr_blob simulated(const sim::Simulator& s, int t)
{
    _ssr_blob b = pnt::makeSsrBlob();
    pnt::clearBlob(b);
    b.epoch = t;
    for (int prn = 1; prn <= MAXGPS; ++prn) {
        const sim::SatTruth st = s.satellite(prn, t);
        if (!st.valid) continue;
        b.radial[prn - 1] = st.radial, b.along[prn - 1] = st.along, b.cross[prn - 1] = st.cross;
        b.clock[prn - 1] = st.c0;
        b.iode[prn - 1] = st.iode;
    }
    return b;
}

} // namespace

// At an ephemeris change the corrections of the new IODE are other values
// (another broadcast orbit and clock) but the same corrected orbit and clock:
// checked across the change against the stored ephemerides they are accepted
// at once; damaged ones are not - the last accepted values stand in with
// their own IODE -; without the new ephemeris the new IODE waits for the next
// epoch's confirmation.
TEST(CorrectionContinuity, AnEphemerisChangeIsCheckedAcrossIt)
{
    sim::Scenario sc = sim::Scenario::parse("start 2021-04-28 18:59:30\nduration 60\nnoise off\nseed 3\n");
    sc.navPath = std::string(KERLON_SOURCE_DIR) + "/tests/data/rinex/brdc1180.21n";
    const sim::Simulator s(sc);
    const int change = 327600; // 19:00:00: most satellites take a new IODE
    const _gnss_ephemeris_db store = s.ephemerisStore(change);
    std::vector<int> changing; // satellites with corrections whose IODE changes at 19:00
    int beyond = 0; // of them, satellites with a value that changes by more than the tolerance
    {
        const _ssr_blob a = simulated(s, change - 1), b = simulated(s, change);
        for (int i = 0; i < MAXGPS; ++i) {
            if (std::isnan(a.radial[i]) || std::isnan(b.radial[i]) || a.iode[i] == b.iode[i]) continue;
            changing.push_back(i + 1);
            const double d[] = { a.radial[i] - b.radial[i], a.along[i] - b.along[i], a.cross[i] - b.cross[i],
                a.clock[i] - b.clock[i] };
            beyond += std::any_of(std::begin(d), std::end(d), [](double v) { return std::fabs(v) > 0.31; });
        }
    }
    ASSERT_GE(changing.size(), 10u);
    ASSERT_GE(beyond, 5) << "the values change by more than the tolerance";
    const int damaged = changing[0]; // its first epoch under the new IODE: clock 0.8 m off

    // before: the store as the receiver holds it; without: the new IODEs' ephemerides
    // missing.
    _gnss_ephemeris_db without = store;
    for (int prn : changing) {
        auto& list = without[prn];
        const int iode = s.satellite(prn, change).iode;
        list.erase(std::remove_if(list.begin(), list.end(), [iode](const _gnss_ephemeris& e) { return e.IODE == iode; }),
            list.end());
    }
    struct Case {
        const char* name;
        const _gnss_ephemeris_db* store;
        bool damage;
    };
    const Case cases[] = {
        { "sound corrections, ephemerides stored", &store, false },
        { "the change's first epoch damaged", &store, true },
        { "the new ephemerides not stored", &without, false },
        { "no store", nullptr, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CorrectionContinuity cc;
        for (int t = change - 20; t < change; ++t) {
            _ssr_blob b = simulated(s, t);
            cc.process(b, c.store);
        }
        _ssr_blob b = simulated(s, change);
        if (c.damage) b.clock[damaged - 1] += 0.8;
        const _ssr_blob sent = b;
        const _ssr_blob last = simulated(s, change - 1);
        const CorrectionContinuity::result_t r = cc.process(b, c.store);
        const bool checked = c.store == &store;
        EXPECT_EQ(r.unconfirmed, checked ? 0 : static_cast<int>(changing.size()));
        EXPECT_EQ(r.held, c.damage ? 1 : 0);
        EXPECT_EQ(r.refused, 0);
        for (int prn : changing) {
            SCOPED_TRACE(testing::Message() << "PRN " << prn);
            const int i = prn - 1;
            if (!checked) {
                EXPECT_TRUE(std::isnan(b.radial[i]) && std::isnan(b.clock[i]));
            } else if (c.damage && prn == damaged) {
                EXPECT_EQ(b.iode[i], last.iode[i]) << "the values of the old IODE, with it";
                EXPECT_EQ(b.radial[i], last.radial[i]);
                EXPECT_EQ(b.clock[i], last.clock[i]);
            } else {
                EXPECT_EQ(b.iode[i], sent.iode[i]);
                EXPECT_EQ(b.radial[i], sent.radial[i]);
                EXPECT_EQ(b.along[i], sent.along[i]);
                EXPECT_EQ(b.cross[i], sent.cross[i]);
                EXPECT_EQ(b.clock[i], sent.clock[i]);
            }
        }
        // The next epoch continues the new IODE in every case.
        _ssr_blob next = simulated(s, change + 1);
        const CorrectionContinuity::result_t r2 = cc.process(next, c.store);
        EXPECT_EQ(r2.held + r2.refused + r2.unconfirmed, 0);
    }
}

namespace {

// A short span of the simulator with its broadcast ephemerides.
sim::Simulator shortRun()
{
    sim::Scenario sc = sim::Scenario::parse("start 2021-04-28 18:58:00\nduration 10\nnoise off\nseed 3\n");
    sc.navPath = std::string(KERLON_SOURCE_DIR) + "/tests/data/rinex/brdc1180.21n";
    return sim::Simulator(sc);
}

// The first n PRNs with corrections at t.
std::vector<int> correctedPrns(const _ssr_blob& b, size_t n)
{
    std::vector<int> prns;
    for (int i = 0; i < MAXGPS && prns.size() < n; ++i)
        if (!std::isnan(b.radial[i])) prns.push_back(i + 1);
    return prns;
}

// IODEs that are no number an ephemeris could carry.
const double BAD_IODES[] = { GNSS_NAN, std::numeric_limits<double>::infinity(), 1e300, -3e9 };

} // namespace

// Corrections with finite values whose IODE is NaN, infinite or beyond any
// ephemeris's follow accepted ones of the same satellites: they have no history
// to compare with (also across a change, with the ephemerides stored), are set
// missing, and never become the history, not even when repeated.
TEST(CorrectionContinuity, AnIodeThatIsNoNumberHasNoHistory)
{
    const sim::Simulator s = shortRun();
    const int t0 = static_cast<int>(std::lround(s.epochs().front().tow));
    const _gnss_ephemeris_db store = s.ephemerisStore(t0 + 2);
    const std::vector<int> bad = correctedPrns(simulated(s, t0), std::size(BAD_IODES));
    ASSERT_EQ(bad.size(), std::size(BAD_IODES));
    for (const _gnss_ephemeris_db* db : { &store, static_cast<const _gnss_ephemeris_db*>(nullptr) }) {
        SCOPED_TRACE(db ? "ephemerides stored" : "no store");
        CorrectionContinuity cc;
        for (int t = t0; t < t0 + 2; ++t) {
            _ssr_blob b = simulated(s, t);
            cc.process(b, db);
        }
        for (int t = t0 + 2; t < t0 + 4; ++t) {
            SCOPED_TRACE(testing::Message() << "epoch " << t);
            _ssr_blob b = simulated(s, t);
            for (size_t k = 0; k < bad.size(); ++k)
                b.iode[bad[k] - 1] = BAD_IODES[k];
            const _ssr_blob sent = b;
            const CorrectionContinuity::result_t r = cc.process(b, db);
            EXPECT_EQ(r.unconfirmed, static_cast<int>(bad.size()));
            EXPECT_EQ(r.held + r.refused, 0);
            for (int i = 0; i < MAXGPS; ++i) {
                const bool isBad = std::find(bad.begin(), bad.end(), i + 1) != bad.end();
                if (isBad) {
                    EXPECT_TRUE(std::isnan(b.radial[i]) && std::isnan(b.clock[i])) << "PRN " << i + 1;
                } else if (!std::isnan(sent.radial[i])) {
                    EXPECT_EQ(b.radial[i], sent.radial[i]) << "PRN " << i + 1;
                }
            }
        }
    }
}

// The same through the solver's estimation epoch: the accepted corrections of
// two epochs, then an epoch whose IODE of one satellite is NaN and of another
// huge; those satellites' corrections are set missing and named on the console.
TEST(CorrectionContinuity, AnIodeThatIsNoNumberThroughTheSolver)
{
    const sim::Simulator s = shortRun();
    pnt::v2::PPPRTKSolver solver("TEST");
    solver.m_sppSolver.m_tropoModel = 0; // standard atmosphere: no grid file
    solver.m_sppSolver.init();
    std::vector<int> bad;
    for (size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(testing::Message() << "epoch " << k);
        const int t = static_cast<int>(std::lround(s.epochs()[k].tow));
        _gnss_ephemeris_db store = s.ephemerisStore(t);
        _gps_blob ob = solver.convert(*s.gpsData(k), true, 0);
        _ssr_blob cr = simulated(s, t);
        if (k == 2) {
            bad = correctedPrns(cr, 2);
            ASSERT_EQ(bad.size(), 2u);
            cr.iode[bad[0] - 1] = GNSS_NAN;
            cr.iode[bad[1] - 1] = 1e300;
        }
        const std::unique_ptr<_tarvo_data> tarvo = s.corrections(t);
        double approx[3];
        for (int i = 0; i < 3; ++i)
            approx[i] = s.epochs()[k].position[i];
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        solver.process(approx, ob, cr, store, nullptr, *tarvo);
        const std::string out = testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        if (k < 2) continue;
        for (int prn : bad)
            EXPECT_TRUE(std::isnan(cr.radial[prn - 1]) && std::isnan(cr.clock[prn - 1])) << "PRN " << prn;
        EXPECT_NE(out.find("orbit and clock corrections held until a second epoch confirms them, PRN: "
                      + std::to_string(bad[0]) + " " + std::to_string(bad[1]) + "\n"),
            std::string::npos)
            << out;
    }
}
