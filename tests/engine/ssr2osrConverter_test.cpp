// SSR-to-OSR conversion: the modelled code and phase of every satellite
// against the scenario simulator at a grid-node site (the receiver clock,
// code bias and phase bias are all that may remain), the receiver antenna
// offsets taken in their (up, north, east) order, missing orbit corrections,
// the troposphere fallback, and the pairing rules of the three solve modes.
#include "engine/ssr2osrConverter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "gnss/frames.h"
#include "gnss/orbit.h"
#include "gnss/tide.h"
#include "support/simulator/simulator.h"

#include "conventions.h"

using pnt::v2::PNTSPPSolver;
using pnt::v2::SSR2OSRConverter;
namespace sim = kerlon::test::sim;

namespace {

const std::string kAtx = std::string(KERLON_SOURCE_DIR) + "/data/igs05.atx";
constexpr double kMjd = 59332; // 2021-04-28, the scenario's day
constexpr int kWeek = 2155;

// Conventions-mode scenario without noise at grid node 8 (35 N, 127 E), with
// a real receiver antenna.
sim::Scenario nodeScenario(double duration)
{
    return kerlon::test::conventionsNodeScenario("duration " + std::to_string(duration) + "\n");
}

// A converter configured as the simulator's conventions expect: the
// standard-atmosphere troposphere and the scenario's antenna.
std::unique_ptr<SSR2OSRConverter> makeConverter(bool antenna = true)
{
    auto c = std::make_unique<SSR2OSRConverter>();
    c->m_sppSolver.m_tropoModel = 0;
    c->m_sppSolver.init();
    c->m_verbose = false;
    if (antenna) c->configure(kAtx, kMjd, "TRM29659.00     NONE");
    return c;
}

// The converter at the site's marker (the model adds the tide).
void placeAtSite(SSR2OSRConverter& c, const sim::Epoch& ep)
{
    for (int i = 0; i < 3; ++i)
        c.m_approxPosition[i] = c.m_evaluationPosition[i] = ep.position[i];
}

struct Residuals {
    int n = 0;
    double worstCode = 0; // m: simulated minus OSR code, less the receiver clock and code bias
    double worstDispersion = 0; // m: L1 code residual minus L2 code residual
    double worstPhase[2] = { 0, 0 }; // m: phase residual (less its whole cycles) minus code residual
};

// Simulated minus OSR for every simulated satellite the converter listed.
// Code: what remains after the receiver clock (and on L2 its code bias) must
// be the same on both frequencies and below a millimetre, and the phase (less
// its integer ambiguity, the receiver clock and phase bias, and a whole cycle
// of wind-up count) must leave exactly that too.
Residuals compare(
    const SSR2OSRConverter& c, const sim::Simulator& s, const sim::Epoch& ep, double zwdMissing = 0)
{
    const sim::Scenario& sc = s.scenario();
    Residuals r;
    for (const sim::SatEpoch& o : ep.sats) {
        bool listed = false;
        for (int i = 0; i < c.m_osrCount; ++i)
            listed = listed || c.m_osrPRN[i] == o.prn;
        if (!listed) continue;
        ++r.n;
        const int k = o.prn - 1;
        const double wet = zwdMissing * o.wetMapping; // wet delay the OSR lacks
        const double code[2]
            = { o.C1 - c.m_codeL1[k] - wet - ep.clock, o.P2 - c.m_codeL2[k] - wet - ep.clock - sc.rcvDcb };
        const double lambda[2] = { sim::kLambda1, sim::kLambda2 };
        const double phase[2] = { o.L1 - c.m_phaseL1[k] - o.N1, o.L2 - c.m_phaseL2[k] - o.N2 };
        r.worstCode = std::max(r.worstCode, std::fabs(code[0]));
        r.worstDispersion = std::max(r.worstDispersion, std::fabs(code[0] - code[1]));
        for (int f = 0; f < 2; ++f) {
            double d = phase[f] - (ep.clock + sc.rcvPhaseBias[f] + wet + code[f]) / lambda[f];
            d -= std::round(d);
            r.worstPhase[f] = std::max(r.worstPhase[f], std::fabs(d * lambda[f]));
        }
    }
    return r;
}

void expectAgreement(const Residuals& r, int minimum, double codeTolerance = 1e-3)
{
    EXPECT_GE(r.n, minimum);
    EXPECT_LT(r.worstCode, codeTolerance) << "code, m";
    EXPECT_LT(r.worstDispersion, 1e-3) << "L1 - L2 code, m";
    for (int f = 0; f < 2; ++f)
        EXPECT_LT(r.worstPhase[f], 1e-3) << "L" << f + 1 << " phase less code, m";
}

// Runs one solve function with its console output kept; the output is shown
// when it fails.
template <typename F> bool quietly(F solve, std::string* out = nullptr)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool ok = solve();
    const std::string text = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    if (out) *out = text;
    if (!ok) ADD_FAILURE() << text;
    return ok;
}

// Queues epoch k with its new ephemerides.
void feed(SSR2OSRConverter& c, const sim::Simulator& s, size_t k)
{
    for (const _gnss_ephemeris& e : s.newEphemerides(k))
        c.addEphemeris(&e);
    c.addObservationData(s.gpsData(k).get());
}

} // namespace

// The full-observation path (solveSync with exactly matching epochs): at the
// site every satellite's OSR agrees with the simulation once the receiver's
// own clock and biases are taken off.
TEST(SSR2OSRConverter, OsrReproducesTheSimulatedObservations)
{
    const sim::Simulator s(nodeScenario(8));
    auto c = makeConverter();
    int solved = 0;
    for (size_t k = 0; k < s.epochs().size(); ++k) {
        const sim::Epoch& ep = s.epochs()[k];
        feed(*c, s, k);
        ASSERT_TRUE(c->addTarvoData(s.corrections(static_cast<int>(std::lround(ep.tow))).get(), false));
        placeAtSite(*c, ep);
        SCOPED_TRACE("tow " + std::to_string(ep.tow));
        ASSERT_TRUE(quietly([&] { return c->solveSync(); }));
        ++solved;
        expectAgreement(compare(*c, s, ep), 7);
        EXPECT_EQ(c->m_osrWeek, kWeek);
        EXPECT_EQ(c->m_osrTow, ep.tow);
        // Satellites without values are not listed and stay NaN.
        for (int prn = 1; prn <= 32; ++prn) {
            bool listed = false;
            for (int i = 0; i < c->m_osrCount; ++i)
                listed = listed || c->m_osrPRN[i] == prn;
            EXPECT_EQ(listed, !std::isnan(c->m_codeL1[prn - 1])) << "PRN " << prn;
        }
    }
    EXPECT_EQ(solved, static_cast<int>(s.epochs().size()));
}

// A correction epoch without troposphere at the user takes the previous
// epoch's grid values, and without a previous epoch no wet delay at all.
TEST(SSR2OSRConverter, MissingTroposphereFallsBackToThePreviousGrid)
{
    const sim::Simulator s(nodeScenario(2));
    auto c = makeConverter();
    for (size_t k = 0; k < 3; ++k) {
        const sim::Epoch& ep = s.epochs()[k];
        SCOPED_TRACE("epoch " + std::to_string(k));
        feed(*c, s, k);
        auto corr = s.corrections(static_cast<int>(std::lround(ep.tow)));
        if (k != 1) // epochs 0 and 2 arrive without troposphere
            for (tarvo_trop_t& t : corr->trop)
                t = { 0.0, 0.0 };
        ASSERT_TRUE(c->addTarvoData(corr.get(), false));
        placeAtSite(*c, ep);
        ASSERT_TRUE(quietly([&] { return c->solveSync(); }));
        // Epoch 0 has no earlier grid: its OSR lacks the whole wet delay.
        // Epoch 2 uses epoch 1's grid, a second older.
        expectAgreement(compare(*c, s, ep, k == 0 ? ep.zwd : 0.0), 7);
    }
}

// The geometry-only path (solveWithApproxPosition, driven by corrections):
// the OSR at the site for the correction epoch's time.
TEST(SSR2OSRConverter, GeometryOnlyOsrAgreesWithTheSimulation)
{
    const sim::Simulator s(nodeScenario(4));
    auto c = makeConverter();
    const sim::Epoch& first = s.epochs()[0];
    for (int i = 0; i < 3; ++i)
        c->m_referencePosition[i] = first.position[i];
    for (size_t k = 0; k < s.epochs().size(); ++k) {
        const sim::Epoch& ep = s.epochs()[k];
        SCOPED_TRACE("tow " + std::to_string(ep.tow));
        feed(*c, s, k);
        ASSERT_TRUE(c->addTarvoData(s.corrections(static_cast<int>(std::lround(ep.tow))).get(), false));
        ASSERT_TRUE(quietly([&] { return c->solveWithApproxPosition(); }));
        EXPECT_EQ(c->m_osrTow, ep.tow);
        EXPECT_EQ(c->m_osrPosition[0], c->m_referencePosition[0]);
        // The geometric model terms map the troposphere at the geodetic
        // elevation, the simulation at the geocentric one: up to 0.2 m apart
        // at 10 degrees, the same on every signal.
        expectAgreement(compare(*c, s, ep), 7, 0.25);
    }
}

// The full OSR computation on hand-made model terms: the receiver antenna's
// offsets are read as (up, north, east), so the L1 and L2 ranges end at the
// phase centres placed east, north and up of the tide-displaced marker.
TEST(SSR2OSRConverter, ReceiverOffsetsAreTakenAsUpNorthEast)
{
    auto c = makeConverter(false);
    double p[3];
    const double llh[3] = { 36.2 * M_PI / 180, 127.4 * M_PI / 180, 60.0 };
    llh2xyz(llh, p);
    const int week = kWeek;
    const double tow = 330000;

    apcv_t A {};
    // (up, north, east) per frequency, all distinct.
    const double pco[2][3] = { { 0.110, 0.020, -0.050 }, { 0.130, -0.030, 0.040 } };
    for (int f = 0; f < 2; ++f)
        for (int k = 0; k < 3; ++k)
            A.pco[f][k] = pco[f][k];

    PNTSPPSolver::results_t res;
    PNTSPPSolver::extra_t extra;
    pnt::_ssr_blob ssr = pnt::makeSsrBlob();
    const int prns[4] = { 3, 9, 17, 28 };
    const double dirs[4][3]
        = { { 0.3, 0.4, 0.866 }, { -0.6, 0.1, 0.79 }, { 0.2, -0.7, 0.68 }, { -0.1, -0.2, 0.97 } };
    res.nsv = 4;
    for (int i = 0; i < 4; ++i) {
        const int s = prns[i] - 1;
        res.prn[i] = prns[i];
        // A satellite 20 000 km away in roughly the given direction.
        double n = std::sqrt(dirs[i][0] * dirs[i][0] + dirs[i][1] * dirs[i][1] + dirs[i][2] * dirs[i][2]);
        double R[9];
        ecef2enum(p, R);
        for (int k = 0; k < 3; ++k)
            extra.satPosition[i][k]
                = p[k] + 2.0e7 * (R[k] * dirs[i][0] + R[3 + k] * dirs[i][1] + R[6 + k] * dirs[i][2]) / n;
        extra.satVelocity[i][0] = 1000, extra.satVelocity[i][1] = 2500, extra.satVelocity[i][2] = -2800;
        extra.signalTime[i] = 0.07;
        res.hydrostaticDelay[s] = 2.4, res.wetMapping[s] = 1.3, res.satClock[s] = 12.5 * i;
        res.relativisticDelay[s] = 0.01, res.rcvPCV[s] = 0.002, res.windupEpoch[s] = 0.25;
        res.satPCOL1[s] = 0.003, res.satPCOL2[s] = -0.004;
        ssr.radial[s] = 0.0, ssr.along[s] = 0.0, ssr.cross[s] = 0.0, ssr.clock[s] = 0.5;
        ssr.stec[s] = 2.0 + i, ssr.phaseBiasL1[s] = 0.1, ssr.phaseBiasL2[s] = -0.2, ssr.iode[s] = 40;
    }
    ssr.zwd = 0.12;
    ssr.radial[prns[3] - 1] = GNSS_NAN; // no orbit correction: no values

    double tide[3];
    solidtide(p, week, tow, 37, 0.0, tide);
    double E[9];
    const double pt[3] = { p[0] + tide[0], p[1] + tide[1], p[2] + tide[2] };
    ecef2enum(pt, E);

    for (const apcv_t* antenna : { static_cast<const apcv_t*>(nullptr), static_cast<const apcv_t*>(&A) }) {
        SCOPED_TRACE(antenna ? "with antenna" : "without antenna");
        ASSERT_EQ(c->process(p, week, tow, ssr, res, extra, antenna, 37, 0.0), 3);
        EXPECT_EQ(c->m_osrPRN[0], 3);
        EXPECT_EQ(c->m_osrPRN[2], 17);
        EXPECT_TRUE(std::isnan(c->m_codeL1[27]) && std::isnan(c->m_phaseL2[27]));
        for (int i = 0; i < 3; ++i) {
            const int s = prns[i] - 1;
            double model[2], code[2], phase[2];
            for (int f = 0; f < 2; ++f) {
                // The frequency's phase centre: east, north, up rotated to ECEF.
                const double enu[3]
                    = { antenna ? pco[f][2] : 0, antenna ? pco[f][1] : 0, antenna ? pco[f][0] : 0 };
                double q[3];
                for (int k = 0; k < 3; ++k)
                    q[k] = pt[k] + E[k] * enu[0] + E[3 + k] * enu[1] + E[6 + k] * enu[2];
                double rho, los[3];
                rangerate(0.07, extra.satPosition[i], extra.satVelocity[i], q, nullptr, &rho, los, 1);
                model[f] = rho + 2.4 + 0.12 * 1.3 - (12.5 * i + 0.5) - (f ? -0.004 : 0.003) + 0.01 + 0.002;
            }
            const double I = 2.0 + i, g = SSR2OSRConverter::IONO_L2;
            const double l1 = SSR2OSRConverter::LAMBDA_L1, l2 = SSR2OSRConverter::LAMBDA_L2;
            code[0] = model[0] + I;
            code[1] = model[1] + g * I;
            phase[0] = (model[0] - I - l1 * 0.1 + l1 * 0.25) / l1;
            phase[1] = (model[1] - g * I + l2 * 0.2 + l2 * 0.25) / l2;
            // The antenna step is taken along the line of sight: that leaves
            // the Sagnac term's few micrometres per decimetre of offset;
            // swapped axes would be centimetres off.
            EXPECT_NEAR(c->m_codeL1[s], code[0], 2e-5) << "PRN " << prns[i];
            EXPECT_NEAR(c->m_codeL2[s], code[1], 2e-5) << "PRN " << prns[i];
            EXPECT_NEAR(c->m_phaseL1[s], phase[0], 1e-4) << "PRN " << prns[i];
            EXPECT_NEAR(c->m_phaseL2[s], phase[1], 1e-4) << "PRN " << prns[i];
        }
    }
}

// ---------------------------------------------------------------------------
// Pairing
// ---------------------------------------------------------------------------

namespace {

std::unique_ptr<_gps_data> observation(int week, double tow)
{
    auto d = std::make_unique<_gps_data>();
    pnt::v2::PPPRTKBase::clearEpoch(*d);
    d->week = week;
    d->tow = tow;
    return d;
}

std::unique_ptr<_tarvo_data> correction(uint32_t epoch)
{
    auto d = std::make_unique<_tarvo_data>();
    d->reset();
    d->epoch = epoch;
    d->interval = 1;
    return d;
}

std::vector<double> gpsQueue(const SSR2OSRConverter& c)
{
    std::vector<double> v;
    for (const _gps_data& d : c.m_gpsQueue)
        v.push_back(d.tow);
    return v;
}

std::vector<double> ssrQueue(const SSR2OSRConverter& c)
{
    std::vector<double> v;
    for (const _tarvo_data& d : c.m_ssrQueue)
        v.push_back(d.epoch);
    return v;
}

void resetCounters()
{
    SSR2OSRConverter::pendingCounts = 0;
    SSR2OSRConverter::continueSPP = false;
    SSR2OSRConverter::ssrWaitCounts = 0;
}

} // namespace

// solveSync's pairing: queues after the given number of calls, the pair taken
// (shown by the last epochs) and a line of the last call.
TEST(SSR2OSRConverterPairing, SyncPairsQueueFronts)
{
    struct Case {
        const char* name;
        std::vector<std::pair<int, double>> obs; // week, tow
        std::vector<uint32_t> corr;
        int64_t tolerance;
        int calls;
        std::vector<double> obsLeft;
        std::vector<double> corrLeft;
        double pairedTow; // NaN: nothing paired
        double pairedEpoch;
        const char* line;
    };
    const double none = NAN;
    const Case cases[] = {
        { "equal fronts", { { 2155, 10.0 }, { 2155, 11.0 } }, { 10, 11 }, 5, 1, { 11 }, { 11 }, 10, 10,
            "try to solve" },
        { "rounded observation time", { { 2155, 9.9999996 } }, { 10 }, 5, 1, {}, {}, 9.9999996, 10,
            "try to solve" },
        { "older observations dropped", { { 2155, 10 }, { 2155, 11 }, { 2155, 12 } }, { 11, 12 }, 5, 1,
            { 12 }, { 12 }, 11, 11, "time not matched" },
        { "older corrections dropped", { { 2155, 12 } }, { 9, 10, 12 }, 5, 1, {}, {}, 12, 12,
            "time not matched" },
        { "newest correction before the observation", { { 2155, 12 } }, { 8, 10, 14 }, 5, 1, {}, { 14 }, 12,
            10, "time not matched" },
        { "late correction waited for", { { 2155, 20 } }, { 15 }, 5, 3, { 20 }, { 15 }, none, none,
            "waiting the matched SSR" },
        { "late correction taken at the wait limit", { { 2155, 20 }, { 2155, 21 } }, { 15 }, 5, 4, { 21 },
            { 15 }, 20, 15, "candidate blobs" },
        { "corrections too old", { { 2155, 20 }, { 2155, 21 } }, { 12, 14 }, 5, 1, { 20, 21 }, {}, none, none,
            "no matched... waiting the matched SSR" },
        { "observations too old", { { 2155, 10 }, { 2155, 11 } }, { 20 }, 5, 1, {}, { 20 }, none, none,
            "no matched... waiting the matched SSR" },
        { "early observations waited for", { { 2155, 10 }, { 2155, 11 } }, { 14 }, 5, 2, { 10, 11 }, { 14 },
            none, none, "waiting the matched SSR" },
        { "early observation taken at the wait limit", { { 2155, 10 }, { 2155, 11 } }, { 14 }, 5, 4, {},
            { 14 }, 11, 14, "candidate blobs" },
        // Across the week's end 604799 and 3 lie 4 s apart: within a 5-s
        // tolerance the pair is awaited, beyond a 3-s one it is given up.
        { "week end, correction later, 5 s", { { 2155, 604799 } }, { 3 }, 5, 1, { 604799 }, { 3 }, none, none,
            "waiting the matched SSR" },
        { "week end, correction later, 3 s", { { 2155, 604799 } }, { 3 }, 3, 1, {}, { 3 }, none, none,
            "no matched..." },
        { "week start, correction earlier, 5 s", { { 2156, 3 } }, { 604799 }, 5, 1, { 3 }, { 604799 }, none,
            none, "waiting the matched SSR" },
        { "week start, correction earlier, 3 s", { { 2156, 3 } }, { 604799 }, 3, 1, { 3 }, {}, none, none,
            "no matched..." },
        { "week start, correction of the same second", { { 2156, 0.0000002 } }, { 604799, 0 }, 5, 1, {}, {},
            0.0000002, 0, "time not matched" },
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        resetCounters();
        auto c = makeConverter(false);
        c->m_verbose = true;
        c->m_syncTolerance = k.tolerance;
        for (const auto& o : k.obs)
            c->addObservationData(observation(o.first, o.second).get());
        for (uint32_t e : k.corr)
            c->m_ssrQueue.push_back(*correction(e)); // in the given order, as the base keeps them
        std::string out;
        for (int i = 0; i < k.calls; ++i) {
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            EXPECT_FALSE(c->solveSync()); // no position and no ephemerides: never an OSR
            out = testing::internal::GetCapturedStdout();
            testing::internal::GetCapturedStderr();
        }
        EXPECT_NE(out.find(k.line), std::string::npos) << out;
        EXPECT_EQ(gpsQueue(*c), k.obsLeft);
        EXPECT_EQ(ssrQueue(*c), k.corrLeft);
        if (std::isnan(k.pairedTow)) {
            EXPECT_EQ(c->m_lastSsr.epoch, 0xFFFFFFFFu);
        } else {
            EXPECT_EQ(c->m_lastGps.tow, k.pairedTow);
            EXPECT_EQ(c->m_lastSsr.epoch, k.pairedEpoch);
        }
    }
    resetCounters();
}

// Without corrections solveSync only reports, until the wait count is
// reached; from then on every call trims the observation queue.
TEST(SSR2OSRConverterPairing, SyncWithoutCorrectionsTrimsAfterWaiting)
{
    resetCounters();
    auto c = makeConverter(false);
    c->m_maxWaitCount = 4;
    c->m_maxQueueLength = 2;
    for (int t = 100; t < 105; ++t)
        c->addObservationData(observation(2155, t).get());
    for (int call = 1; call <= 6; ++call) {
        SCOPED_TRACE("call " + std::to_string(call));
        if (call == 6) c->addObservationData(observation(2155, 105).get());
        testing::internal::CaptureStdout();
        EXPECT_FALSE(c->solveSync());
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "SSR2OSRConverter::solve:: no SSR data\n");
        EXPECT_EQ(c->m_gpsQueue.size(), call < 4 ? 5u : 2u);
    }
    EXPECT_EQ(c->m_gpsQueue.back().tow, 105);
    resetCounters();
}

// solveAsync and the observation-driven solveWithApproxPosition take the
// newest of both queues and give up a correction epoch too far from the
// observation (week-wrap aware).
TEST(SSR2OSRConverterPairing, AsyncToleranceAcrossTheWeek)
{
    struct Case {
        int week;
        double tow;
        uint32_t epoch;
        int tolerance;
        bool refused;
    };
    const Case cases[] = {
        { 2156, 3, 604799, 4, false },
        { 2156, 3, 604799, 3, true },
        { 2155, 604799, 3, 4, false },
        { 2155, 604799, 3, 3, true },
        { 2155, 5000, 4990, 20, false },
        { 2155, 5000, 4979, 20, true },
    };
    struct Mode {
        const char* name;
        bool (SSR2OSRConverter::*solve)();
        const char* unpaired; // standard error without ephemerides
    };
    const Mode modes[] = {
        { "solveAsync", &SSR2OSRConverter::solveAsync, "ephemerides < 4; PPPRTK not processed : 0\n" },
        { "solveWithApproxPosition", &SSR2OSRConverter::solveWithApproxPosition,
            "SSR2OSRConverter::solveWithApproxPosition:: ephemerides < 4; not processed : 0\n" },
    };
    for (const Mode& m : modes)
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(m.name) + " " + std::to_string(k.tow) + " / " + std::to_string(k.epoch)
                + " within " + std::to_string(k.tolerance));
            auto c = makeConverter(false);
            c->m_solutionMode = 'g';
            c->m_asyncTolerance = k.tolerance;
            c->m_referencePosition[0] = -3100000, c->m_referencePosition[1] = 4100000,
            c->m_referencePosition[2] = 3700000;
            c->addObservationData(observation(k.week, k.tow - 1).get());
            c->addObservationData(observation(k.week, k.tow).get());
            c->m_ssrQueue.push_back(*correction(k.epoch));
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            EXPECT_FALSE(((*c).*m.solve)());
            const std::string out = testing::internal::GetCapturedStdout();
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_TRUE(c->m_gpsQueue.empty());
            EXPECT_TRUE(c->m_ssrQueue.empty());
            EXPECT_EQ(c->m_lastGps.tow, k.tow);
            if (k.refused) {
                EXPECT_NE(err.find("SSR2OSRConverter::" + std::string(m.name)
                              + "::ERROR: Exceed the tolerable difference between GPS and SSR epochs: GPS="),
                    std::string::npos)
                    << err;
                if (m.solve == &SSR2OSRConverter::solveAsync) {
                    EXPECT_NE(out.find(" no SSR data"), std::string::npos);
                }
                EXPECT_EQ(c->m_lastSsr.epoch, 0xFFFFFFFFu);
            } else {
                // Paired: it goes on to the ephemerides, of which there are none.
                EXPECT_EQ(err, m.unpaired);
                EXPECT_EQ(c->m_lastSsr.epoch, k.epoch);
            }
        }
}

// Correction-driven solveWithApproxPosition gives the observation epoch the
// correction's time, moving its week across the week's end.
TEST(SSR2OSRConverterPairing, CorrectionDrivenModeTakesTheCorrectionTime)
{
    struct Case {
        int week;
        double tow;
        uint32_t epoch;
        int week2;
    };
    const Case cases[] = { { 2155, 604790, 5, 2156 }, { 2156, 10, 604795, 2155 }, { 2155, 300, 302, 2155 } };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.tow) + " -> " + std::to_string(k.epoch));
        auto c = makeConverter(false);
        c->m_referencePosition[0] = -3100000, c->m_referencePosition[1] = 4100000,
        c->m_referencePosition[2] = 3700000;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // Nothing to drive it: no correction queued, then no observation ever.
        EXPECT_FALSE(c->solveWithApproxPosition());
        c->m_ssrQueue.push_back(*correction(k.epoch));
        EXPECT_FALSE(c->solveWithApproxPosition());
        EXPECT_EQ(c->m_lastSsr.epoch, k.epoch);
        c->addObservationData(observation(k.week, k.tow).get());
        c->m_ssrQueue.push_back(*correction(k.epoch));
        EXPECT_FALSE(c->solveWithApproxPosition()); // no ephemerides
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "SSR2OSRConverter::solveWithApproxPosition:: ephemerides < 4; not processed : 0\n");
        EXPECT_EQ(c->m_lastGps.week, k.week2);
        EXPECT_EQ(c->m_lastGps.tow, k.epoch);
    }
}
