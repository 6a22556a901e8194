// The scenario stream writers decoded by the real drivers: every u-blox and
// NovAtel observation epoch carries the simulator's measurements, every
// transmitted ephemeris arrives once with its broadcast values, the
// ionosphere parameters arrive, and the TARVO stream gives the correction
// epochs (outages left out) with the values of the quantised records. The
// demo's replay (scripts/replay.py) splits the streams into the same epochs,
// also when the files are damaged.
#include "drivers/novatel/novatel.h"
#include "drivers/rtcm/rtcm.h"
#include "drivers/ublox/ublox.h"
#include "support/console.h"
#include "support/memorystream.h"
#include "support/python.h"
#include "support/scenario_streams.h"
#include "support/tempdir.h"
#include "support/ubx_builder.h"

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
    const kerlon::test::Console quiet;
    while (d.process() != GNSS_MSG_EOS) { }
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
    // A malformed entry is an error that names its line.
    for (const char* bad : { "correction_outage 10\n", "correction_outage 20 10\n", "correction_outage 1 2 3\n" }) {
        sim::StreamOptions o;
        try {
            sim::splitStreamOptions(std::string("duration 60\n") + bad, o);
            ADD_FAILURE() << "no error for " << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("scenario line 2: correction_outage", 0), 0u) << e.what();
        }
    }
}

// scripts/replay.py splits the u-blox stream into RXM-RAWX epochs and the
// correction stream into epoch groups. Damage costs neither an epoch nor a
// byte of an intact frame: a RAWX with a checksum but no time of week, a
// sync pattern whose length runs past the end of the file and a truncated
// frame at its end go along with the epochs; an RTCM frame whose CRC fails
// (a changed epoch, a truncated frame before an intact one) is left out.
TEST(ScenarioStreams, ReplaySplitsDamagedStreamsIntoEpochs)
{
    sim::StreamOptions opt;
    const sim::Simulator s(scenario(kScenario, opt));
    const int week = s.scenario().week;
    const sim::ByteStream ubx = sim::ubloxStream(s), corr = sim::correctionStream(s, opt);
    ASSERT_GT(ubx.marks.size(), 10u);
    ASSERT_GT(corr.marks.size(), 10u);

    auto insert = [](std::vector<uint8_t>& into, size_t at, const std::vector<uint8_t>& bytes) {
        into.insert(into.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin(), bytes.end());
    };
    std::vector<uint8_t> u = ubx.bytes;
    const std::vector<uint8_t> tail = kerlon::test::ubx::rawx(ubx.marks.back().time + 1, week, {});
    u.insert(u.end(), tail.begin(), tail.begin() + 12);
    insert(u, ubx.marks[ubx.marks.size() - 10].begin, { 0xB5, 0x62, 0x02, 0x15, 0xFF, 0xFF });
    insert(u, 0, kerlon::test::ubx::rawx(NAN, week, {}));

    std::vector<uint8_t> r = corr.bytes;
    const size_t at = corr.marks[corr.marks.size() / 2].begin;
    const size_t length = 6 + ((r[at + 1] & 3u) << 8 | r[at + 2]);
    std::vector<uint8_t> frame(r.begin() + static_cast<std::ptrdiff_t>(at),
        r.begin() + static_cast<std::ptrdiff_t>(at + length));
    insert(r, at, std::vector<uint8_t>(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(length / 2)));
    frame[6] ^= 0x10; // the epoch, without mending the CRC
    insert(r, at, frame);

    kerlon::test::TempDir dir("replay_split");
    sim::writeBytes(dir.file("u.ubx"), u);
    sim::writeBytes(dir.file("r.rtcm3"), r);
    sim::writeBytes(dir.file("clean.rtcm3"), corr.bytes);
    const std::string program = std::string("import sys\nsys.dont_write_bytecode = True\n")
        + "sys.path.insert(0, '" + KERLON_SOURCE_DIR + "/scripts')\n"
        + "import replay\n"
        + "def show(groups, whole):\n"
        + "    print(len(groups), int(b''.join(b for _, b in groups) == whole), *[t for t, _ in groups])\n"
        + "d = '" + dir.path() + "/'\n"
        + "u = open(d + 'u.ubx', 'rb').read()\n"
        + "show(replay.ubx_epochs(u), u)\n"
        + "show(replay.rtcm_epochs(open(d + 'r.rtcm3', 'rb').read()), open(d + 'clean.rtcm3', 'rb').read())\n";
    const std::vector<double> got = kerlon::test::pythonNumbers(program);
    // Per stream: the number of epochs, 1 when their bytes are the expected
    // ones, then the epoch times.
    size_t i = 0;
    auto expectEpochs = [&](const std::vector<sim::StreamMark>& marks, double weekStart, const char* what) {
        ASSERT_LE(i + 2, got.size()) << what << ": python3 and scripts/replay.py";
        EXPECT_EQ(got[i + 1], 1) << what << ": the bytes sent";
        ASSERT_EQ(got[i], static_cast<double>(marks.size())) << what << ": the epochs";
        i += 2;
        ASSERT_LE(i + marks.size(), got.size());
        for (const sim::StreamMark& m : marks)
            EXPECT_EQ(got[i++], weekStart + m.time) << what;
    };
    ASSERT_NO_FATAL_FAILURE(expectEpochs(ubx.marks, week * 604800.0, "u-blox: every byte of the file"));
    expectEpochs(corr.marks, 0, "corrections: the intact frames and nothing else");
}
