// Single-difference code positioning: two simulated receivers about 5 km
// apart against the simulated truth and against RTKLIB's rnx2rtkp in DGPS
// mode on the same pair as RINEX, the pairing of epochs by time of week, and
// the pairing of observations with satellite states by satellite index.
#include "engine/singleDifferencePositioning.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "gnss/frames.h"
#include "support/rnx2rtkp.h"
#include "support/simulator/export.h"
#include "support/simulator/simulator.h"
#include "support/tempdir.h"

using pnt::v2::SingleDifferencePositioning;
namespace sim = kerlon::test::sim;
using kerlon::test::sim::operator+;

namespace {

const std::string kNav = std::string(KERLON_SOURCE_DIR) + "/tests/data/rinex/brdc1180.21n";

// A static receiver at lat, lon (deg), height (m); noise as given.
sim::Scenario site(double lat, double lon, double h, bool noise, double duration = 60)
{
    sim::Scenario s = sim::Scenario::parse("start 2021-04-28 19:00:00\nduration " + std::to_string(duration)
        + "\nseed 11\nnoise " + (noise ? "on" : "off") + "\nsite " + std::to_string(lat) + " "
        + std::to_string(lon) + " " + std::to_string(h) + "\n");
    s.navPath = kNav;
    return s;
}

// The reference (36.0 N, 127.5 E) and a rover about 5 km to its north-east.
struct Pair {
    sim::Simulator reference, rover;
    explicit Pair(bool noise, double duration = 60)
        : reference(site(36.0, 127.5, 80, noise, duration))
        , rover(site(36.03, 127.54, 95, noise, duration))
    {
    }

    // Reference epoch k with the station's known position.
    std::unique_ptr<_gps_data> referenceEpoch(size_t k) const
    {
        auto d = reference.gpsData(k);
        const sim::Vec3& p = reference.epochs()[k].position;
        for (int i = 0; i < 3; ++i)
            d->pos[i] = p[i];
        d->posValid = true;
        return d;
    }
};

double distance(const double* a, const sim::Vec3& b)
{
    return std::sqrt(
        (a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// The epoch's tow moved (with its observation and state lists).
std::unique_ptr<_gps_data> retimed(std::unique_ptr<_gps_data> d, double tow)
{
    d->tow = tow;
    d->obs.tow = tow;
    d->svnav.tow = tow;
    return d;
}

} // namespace

// Noise-free receivers give the rover within about a decimetre of its truth
// (what remains is the unmodelled differential atmosphere and Earth rotation
// over 5 km); with noise the epochs stay within about a metre (RMS).
TEST(SingleDifferencePositioning, RoverFromTwoSimulatedReceivers)
{
    for (bool noise : { false, true }) {
        SCOPED_TRACE(noise ? "noise" : "no noise");
        const Pair p(noise);
        const sim::Vec3& baseline0 = p.reference.epochs()[0].position;
        ASSERT_NEAR(distance(p.rover.epochs()[0].position.data(), baseline0), 5000, 500);
        SingleDifferencePositioning sd(true);
        sd.setReferencePosition(p.rover.epochs()[0].position.data());
        double sum2 = 0;
        int solved = 0;
        testing::internal::CaptureStdout();
        for (size_t k = 0; k < p.rover.epochs().size(); ++k) {
            EXPECT_EQ(sd.addRSBuffer(p.referenceEpoch(k).get()), 1);
            ASSERT_EQ(sd.addRoverBuffer(p.rover.gpsData(k).get()), 1) << "epoch " << k;
            const sim::Epoch& truth = p.rover.epochs()[k];
            const double e = distance(sd.m_position, truth.position + truth.tide);
            EXPECT_LT(e, noise ? 4.0 : 0.3) << "epoch " << k;
            sum2 += e * e;
            ++solved;
        }
        testing::internal::GetCapturedStdout();
        EXPECT_LT(std::sqrt(sum2 / solved), noise ? 1.5 : 0.2);
        EXPECT_TRUE(sd.m_referenceBuffer.empty() && sd.m_roverBuffer.empty());
        EXPECT_EQ(sd.m_metric.m_samples, static_cast<uint64_t>(solved));
        double lla[3];
        xyz2lla(sd.m_position, lla);
        EXPECT_EQ(sd.m_lla[0], lla[0]);
        EXPECT_EQ(sd.m_lla[2], lla[2]);
    }
}

// The same pair as RINEX through rnx2rtkp in DGPS mode (L1 code differences
// against the known base position).
TEST(SingleDifferencePositioning, AgreesWithRnx2rtkpDgps)
{
    if (!kerlon::test::haveRnx2rtkp())
        GTEST_SKIP() << "rnx2rtkp not installed (scripts/deps installs rtklib)";
    const Pair p(true);
    const kerlon::test::TempDir dir("kerlon_sd");
    const std::string roverObs = dir.file("rover.21o"), baseObs = dir.file("base.21o");
    sim::writeRinexObs(p.rover, roverObs);
    sim::writeRinexObs(p.reference, baseObs);
    const sim::Vec3& base = p.reference.epochs()[0].position;
    char pos[160];
    std::snprintf(pos, sizeof pos, "ant2-postype=xyz\nant2-pos1=%.4f\nant2-pos2=%.4f\nant2-pos3=%.4f\n",
        base[0], base[1], base[2]);
    const auto rtk = kerlon::test::runRnx2rtkp(roverObs + " " + baseObs, kNav,
        std::string(
            "pos1-posmode=dgps\npos1-frequency=l1\npos1-elmask=10\npos1-ionoopt=brdc\npos1-tropopt=saas\n"
            "pos1-sateph=brdc\npos1-navsys=1\npos1-exclsats=\n")
            + pos);
    ASSERT_FALSE(rtk.empty()) << "rnx2rtkp gave no solution";

    SingleDifferencePositioning sd(false);
    int compared = 0;
    double worst = 0;
    testing::internal::CaptureStdout();
    for (size_t k = 0; k < p.rover.epochs().size(); ++k) {
        sd.addRSBuffer(p.referenceEpoch(k).get());
        sd.addRoverBuffer(p.rover.gpsData(k).get());
        ASSERT_EQ(sd.trySolve(), 1);
        const auto it = rtk.find(std::lround(p.rover.epochs()[k].tow));
        if (it == rtk.end()) continue;
        const double d
            = distance(sd.m_position, sim::Vec3 { it->second.xyz[0], it->second.xyz[1], it->second.xyz[2] });
        worst = std::max(worst, d);
        EXPECT_LT(d, 0.5) << "tow " << it->first;
        ++compared;
    }
    testing::internal::GetCapturedStdout();
    EXPECT_GT(compared, static_cast<int>(p.rover.epochs().size()) / 2);
    RecordProperty("worst_m", std::to_string(worst));
}

// Epochs pair by time of week: equal fronts solve at once, the buffer that
// starts earlier is trimmed to the other's first time, and a side with no
// epoch of that time is emptied.
TEST(SingleDifferencePositioning, BuffersPairByTimeOfWeek)
{
    const Pair p(false, 6);
    const double t0 = p.rover.epochs()[0].tow;
    struct Case {
        const char* name;
        std::vector<double> reference, rover; // offsets from t0 of the queued epochs, s
        int result;
        size_t referenceLeft, roverLeft;
        double solvedAt; // offset of the epoch solved, NaN: none
        const char* line;
    };
    const Case cases[] = {
        { "equal fronts", { 0, 1 }, { 0, 1, 2 }, 1, 1, 2, 0, "" },
        { "rover starts earlier", { 2, 3 }, { 0, 1, 2, 3 }, 1, 1, 1, 2, "  rs first tow: " },
        { "reference starts earlier", { 0, 1, 2, 3 }, { 1, 2 }, 1, 2, 1, 1, "  rv first tow: " },
        { "reference after every rover epoch", { 4, 5 }, { 0, 1, 2 }, 0, 2, 0, NAN, "time not matched" },
        { "no rover epoch of the reference's time", { 2, 4 }, { 1, 3, 5 }, 0, 2, 0, NAN, "time not matched" },
        { "no reference epoch of the rover's time", { 0, 2, 4 }, { 1, 5 }, 0, 0, 2, NAN, "time not matched" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SingleDifferencePositioning sd(false);
        for (double o : c.reference)
            sd.addRSBuffer(retimed(p.referenceEpoch(static_cast<size_t>(o)), t0 + o).get());
        for (double o : c.rover)
            EXPECT_EQ(sd.addRoverBuffer(retimed(p.rover.gpsData(static_cast<size_t>(o)), t0 + o).get()), 1);
        testing::internal::CaptureStdout();
        EXPECT_EQ(sd.trySolve(), c.result);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_EQ(sd.m_referenceBuffer.size(), c.referenceLeft);
        EXPECT_EQ(sd.m_roverBuffer.size(), c.roverLeft);
        if (!std::isnan(c.solvedAt)) {
            const sim::Epoch& truth = p.rover.epochs()[static_cast<size_t>(c.solvedAt)];
            EXPECT_LT(distance(sd.m_position, truth.position + truth.tide), 0.3);
        }
    }
    SingleDifferencePositioning empty(true);
    EXPECT_EQ(empty.trySolve(), 0);
    EXPECT_EQ(empty.addRSBuffer(p.referenceEpoch(0).get()), 1);
    EXPECT_EQ(empty.trySolve(), 0);
}

// Observations pair with the satellite state of their own satellite index,
// whatever the order of the lists; three common satellites are too few.
TEST(SingleDifferencePositioning, SatellitesPairByIndex)
{
    const Pair p(false, 2);
    const sim::Epoch& truth = p.rover.epochs()[0];
    auto rover = p.rover.gpsData(0);
    auto reference = p.referenceEpoch(0);
    ASSERT_GE(rover->svnav.count, 6);
    std::reverse(rover->svnav.data, rover->svnav.data + rover->svnav.count);
    std::rotate(reference->obs.data, reference->obs.data + 2, reference->obs.data + reference->obs.count);
    SingleDifferencePositioning sd(false);
    testing::internal::CaptureStdout();
    EXPECT_EQ(sd.solve(rover.get(), reference.get()), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_LT(distance(sd.m_position, truth.position + truth.tide), 0.3);

    // Keep three satellites in the rover epoch.
    rover = p.rover.gpsData(0);
    rover->obs.count = 3;
    SingleDifferencePositioning few(true);
    few.addRSBuffer(p.referenceEpoch(0).get());
    testing::internal::CaptureStderr();
    EXPECT_EQ(few.addRoverBuffer(rover.get()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "too small common sv = 3\n");

    // solve itself refuses three observations.
    testing::internal::CaptureStdout();
    EXPECT_EQ(few.solve(rover.get(), p.referenceEpoch(0).get()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "SingleDifferencePositioning::solve : numStats<4\n");
}
