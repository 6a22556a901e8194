// Continuity of orbit and clock corrections: a correction stream of three
// satellites whose corrections drift a few millimetres a second, with
// damaged epochs (values replaced by others), new IODEs, gaps and epochs
// used twice.
#include "engine/correctionContinuity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using pnt::_ssr_blob;
using pnt::v2::CorrectionContinuity;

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
        // expected per PRN of PRNS: 0 passed unchanged, 1 previous values, 2 missing
        int verdict[3];
    };
    const Step steps[] = {
        { 100, 0, 0, 40, { 2, 2, 2 } }, // nothing to compare with yet
        { 101, 0, 0, 40, { 0, 0, 0 } }, // agrees with the first: accepted
        { 102, 13, 7.5, 40, { 0, 1, 0 } }, // a damaged frame: the values of 101 stand in
        { 103, 13, -2.5, 40, { 0, 1, 0 } }, // damaged again, inside the physical range
        { 104, 0, 0, 40, { 0, 0, 0 } }, // the stream recovers
        { 105, 5, 0.25, 40, { 0, 0, 0 } }, // a step within the tolerance (shifted): no damage
        { 140, 28, 3.0, 40, { 0, 0, 2 } }, // after a 35 s gap: too old to hold, refused
        { 141, 0, 0, 40, { 0, 0, 0 } }, // agrees with its history of 105 across the gap
        { 142, 0, 0, 41, { 2, 2, 2 } }, // a new IODE: other values, nothing to hold
        { 143, 0, 0, 41, { 0, 0, 0 } }, // confirmed by the next epoch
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
        int held = 0, refused = 0;
        for (int i = 0; i < 3; ++i) {
            const int p = PRNS[i] - 1;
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
                ++refused;
                EXPECT_TRUE(std::isnan(b.radial[p]) && std::isnan(b.cross[p]) && std::isnan(b.clock[p]))
                    << "PRN " << PRNS[i];
            }
        }
        EXPECT_EQ(r.held, held);
        EXPECT_EQ(r.refused, refused);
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
    EXPECT_EQ(b.clock[12], truth(13, 3, 35));
}
