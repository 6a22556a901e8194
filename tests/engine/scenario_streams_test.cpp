// The scenario stream writers decoded by the real drivers: every u-blox and
// NovAtel observation epoch carries the simulator's measurements, every
// transmitted ephemeris arrives once with its broadcast values, the
// ionosphere parameters arrive, and the TARVO stream gives the correction
// epochs (outages left out) with the values of the quantised records.
#include "drivers/novatel/novatel.h"
#include "drivers/rtcm/rtcm.h"
#include "drivers/ublox/ublox.h"
#include "support/memorystream.h"
#include "support/scenario_streams.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim = kerlon::test::sim;
using kerlon::test::MemoryStream;

namespace {

const std::string NAV = std::string(KERLON_SOURCE_DIR) + "/tests/data/rinex/brdc1180.21n";

sim::Scenario scenario(const std::string& text, sim::StreamOptions& opt)
{
    sim::Scenario sc = sim::Scenario::parse(sim::splitStreamOptions(text, opt));
    sc.navPath = NAV;
    return sc;
}

// What a driver handed over.
struct Received {
    std::vector<_gps_data> obs; // at each OBS call (NovAtel: at SVPOS, with the satellites)
    std::vector<_gnss_ephemeris> eph;
    std::vector<std::vector<double>> ion;
};

// Steps a driver over the bytes until the end of the stream, quietly.
template <typename Driver> void drain(Driver& d)
{
    std::ostringstream quiet;
    auto* out = std::cout.rdbuf(quiet.rdbuf());
    auto* err = std::cerr.rdbuf(quiet.rdbuf());
    while (d.process() != GNSS_MSG_EOS) { }
    std::cout.rdbuf(out);
    std::cerr.rdbuf(err);
}

void record(Received& r, gnss_msg_t kind, void* data, gnss_msg_t epochKind)
{
    if (kind == epochKind) r.obs.push_back(*static_cast<_gps_data*>(data));
    if (kind == GNSS_MSG_EPH) r.eph.push_back(*static_cast<_gnss_ephemeris*>(data));
    if (kind == GNSS_MSG_IONO) {
        const double* v = static_cast<const double*>(data);
        r.ion.emplace_back(v, v + 8);
    }
}

// Every epoch's code and phase as the simulator delivers them.
void expectObservations(const sim::Simulator& s, const Received& r, bool satellites)
{
    ASSERT_EQ(r.obs.size(), s.epochs().size());
    for (size_t k = 0; k < r.obs.size(); ++k) {
        const auto want = s.gpsData(k);
        const _gps_data& got = r.obs[k];
        ASSERT_EQ(got.obs.tow, want->obs.tow);
        ASSERT_EQ(got.obs.count, want->obs.count) << "epoch " << k;
        for (int i = 0; i < want->obs.count; ++i) {
            const gnss_obs_t& w = want->obs.data[i];
            const gnss_obs_t* g = nullptr;
            for (int j = 0; j < got.obs.count; ++j)
                if (got.obs.data[j].prn == w.prn) g = &got.obs.data[j];
            ASSERT_NE(g, nullptr) << "PRN " << w.prn;
            for (int f = 0; f < 2; ++f) {
                EXPECT_EQ(g->sig[f].P, w.sig[f].P);
                EXPECT_EQ(g->sig[f].L, w.sig[f].L);
            }
        }
        if (!satellites) continue;
        ASSERT_EQ(got.svnav.tow, want->svnav.tow);
        ASSERT_EQ(got.svnav.count, want->svnav.count);
        for (int i = 0; i < want->svnav.count; ++i) {
            const gnss_svnav_t& w = want->svnav.data[i];
            for (int j = 0; j < got.svnav.count; ++j) {
                const gnss_svnav_t& g = got.svnav.data[j];
                if (g.prn != w.prn) continue;
                EXPECT_EQ(g.x, w.x);
                EXPECT_EQ(g.clk, w.clk);
                EXPECT_NEAR(g.el, w.el, 0.5);
            }
        }
    }
}

// Every ephemeris the simulator transmits arrives once, with its orbit.
void expectEphemerides(const sim::Simulator& s, const Received& r)
{
    std::map<std::pair<int, int>, _gnss_ephemeris> sent;
    for (size_t k = 0; k < s.epochs().size(); ++k)
        for (const _gnss_ephemeris& e : s.newEphemerides(k))
            sent[{ e.PRN, e.IODE }] = e;
    ASSERT_EQ(r.eph.size(), sent.size());
    for (const _gnss_ephemeris& g : r.eph) {
        const auto it = sent.find({ g.PRN, g.IODE });
        ASSERT_NE(it, sent.end()) << "PRN " << g.PRN << " IODE " << g.IODE;
        EXPECT_NEAR(g.A, it->second.A, 1e-3);
        EXPECT_NEAR(g.M0, it->second.M0, 1e-9);
        EXPECT_NEAR(g.af0, it->second.af0, 1e-12);
        EXPECT_EQ(g.toe, it->second.toe);
    }
}

void expectIonosphere(const sim::Simulator& s, const Received& r)
{
    ASSERT_EQ(r.ion.size(), 1u);
    const auto g = s.gpsData(0);
    const double lsb[8] = { 0x1p-30, 0x1p-27, 0x1p-24, 0x1p-24, 0x1p11, 0x1p14, 0x1p16, 0x1p16 };
    for (int i = 0; i < 8; ++i)
        EXPECT_NEAR(r.ion[0][i], g->ion[i], lsb[i] / 2 + 1e-20) << i;
}

const char* kScenario = "mode physics\nstart 2021-04-28 19:00:00\nduration 120\ninterval 1\nseed 5\n"
                        "slip 5 60 both\ngap 0 70 75\n";

} // namespace

TEST(ScenarioStreams, UbloxStreamThroughTheDriver)
{
    sim::StreamOptions opt;
    const sim::Simulator s(scenario(kScenario, opt));
    MemoryStream in(sim::ubloxStream(s).bytes);
    UBlox d(&in);
    Received r;
    d.setHandler([&r](gnss_msg_t kind, void* data, void*) { record(r, kind, data, GNSS_MSG_OBS); }, nullptr);
    drain(d);
    expectObservations(s, r, false);
    expectEphemerides(s, r);
    expectIonosphere(s, r);
}

TEST(ScenarioStreams, NovatelStreamThroughTheDriver)
{
    sim::StreamOptions opt;
    const sim::Simulator s(scenario(kScenario, opt));
    const sim::ByteStream b = sim::novatelStream(s);
    ASSERT_EQ(b.marks.size(), s.epochs().size());
    MemoryStream in(b.bytes);
    Novatel d(&in, "");
    Received r;
    d.m_handler = [&r](gnss_msg_t kind, void* data, void*) { record(r, kind, data, GNSS_MSG_SVPOS); };
    drain(d);
    expectObservations(s, r, true);
    expectEphemerides(s, r);
    expectIonosphere(s, r);
}

// Corrections every 2 s with a 10 s outage: the decoder assembles every sent
// epoch, and the values are those of the records quantised to the message
// resolutions.
TEST(ScenarioStreams, CorrectionStreamThroughTheDecoder)
{
    for (const char* message : { "4060", "4055" }) {
        sim::StreamOptions opt;
        sim::Scenario sc = scenario(std::string(kScenario) + "corrections 2\nquantise on\ntarvo_message " + message
                + "\ncorrection_outage 40 49.5\n",
            opt);
        const sim::Simulator s(sc);
        const std::vector<int> epochs = sim::streamCorrectionEpochs(s, opt);
        ASSERT_EQ(epochs.size(), s.correctionEpochs().size() - 5);
        const sim::ByteStream b = sim::correctionStream(s, opt);
        MicaRTCM3 dec(nullptr);
        std::vector<_tarvo_data> got;
        dec.m_handler = [&got](int msg, int, void* data, void* extra, void*) {
            if ((msg == 4055 || msg == 4060) && *static_cast<int*>(extra) == 0)
                got.push_back(*static_cast<_tarvo_data*>(data));
            return true;
        };
        std::ostringstream quiet;
        auto* out = std::cout.rdbuf(quiet.rdbuf());
        dec.process(b.bytes.data(), b.bytes.size());
        // The last epoch closes when the next one would begin: a header of a later epoch.
        std::cout.rdbuf(out);
        ASSERT_GE(got.size(), epochs.size() - 1) << message;
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].epoch, static_cast<uint32_t>(epochs[i]));
            const auto want = s.corrections(epochs[i]);
            ASSERT_EQ(got[i].ssr.count, want->ssr.count);
            for (int k = 0; k < want->ssr.count; ++k) {
                const tarvo_ssr_t &g = got[i].ssr.items[k], &w = want->ssr.items[k];
                ASSERT_EQ(g.prn, w.prn);
                EXPECT_EQ(g.iode, w.iode);
                EXPECT_NEAR(g.radial, w.radial, 1e-9);
                EXPECT_NEAR(g.cross, w.cross, 1e-9);
                EXPECT_NEAR(g.c0, w.c0, 1e-9);
                ASSERT_EQ(g.nsig, w.nsig);
                for (int j = 0; j < w.nsig; ++j)
                    EXPECT_NEAR(g.sig[j].phase_bias, w.sig[j].phase_bias, 1e-9);
                ASSERT_EQ(g.ngrid, w.ngrid);
                for (int j = 0; j < w.ngrid; ++j)
                    EXPECT_NEAR(g.grid[j].stec, w.grid[j].stec, 1e-6);
            }
            for (int n = 0; n < 32; ++n)
                EXPECT_NEAR(got[i].trop[n].zwd, want->trop[n].zwd, 1e-9);
        }
    }
}

TEST(ScenarioStreams, OutageLines)
{
    sim::StreamOptions opt;
    const std::string rest
        = sim::splitStreamOptions("duration 60\ncorrection_outage 10 20\ncorrection_outage 30 31 # x\n", opt);
    EXPECT_EQ(rest, "duration 60\n\n\n");
    ASSERT_EQ(opt.correctionOutages.size(), 2u);
    EXPECT_EQ(opt.correctionOutages[1], std::make_pair(30.0, 31.0));
    for (const char* bad : { "correction_outage 10\n", "correction_outage 20 10\n", "correction_outage 1 2 3\n" }) {
        sim::StreamOptions o;
        EXPECT_THROW(sim::splitStreamOptions(bad, o), std::runtime_error) << bad;
    }
}
