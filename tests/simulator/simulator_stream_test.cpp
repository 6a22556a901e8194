// The simulated TARVO correction stream: framing checked independently (real
// frames re-framed byte for byte, gpsd's gpsdecode accepting every frame) and
// the program's RTCM 3 decoder giving back every simulated value within the
// resolution of its message field.
#include "support/simulator/export.h"

#include "drivers/rtcm/rtcm.h"
#include "support/rtcm3_framer.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>

using namespace kerlon::test;
using namespace kerlon::test::sim;

namespace {

const std::string kNav = std::string(KERLON_SOURCE_DIR) + "/tests/data/rinex/brdc1180.21n";

std::vector<std::unique_ptr<_tarvo_data>> decode(const std::vector<uint8_t>& bytes, int* lost)
{
    std::vector<std::unique_ptr<_tarvo_data>> out;
    auto dec = std::make_unique<MicaRTCM3>(nullptr);
    dec->m_handler = [&](int message, int, void* data, void* extra, void*) {
        if (message == 4055 || message == 4060) {
            out.push_back(std::make_unique<_tarvo_data>(*static_cast<_tarvo_data*>(data)));
            *lost += *static_cast<int*>(extra);
        }
        return true;
    };
    dec->process(bytes.data(), bytes.size());
    return out;
}

// Half the resolution of a field, plus rounding room.
double half(double scale)
{
    return 0.5 * scale + 1e-9;
}

void expectSameEpoch(const _tarvo_data& got, const _tarvo_data& want)
{
    ASSERT_EQ(got.ssr.count, want.ssr.count);
    for (int i = 0; i < want.ssr.count; ++i) {
        const tarvo_ssr_t &g = got.ssr.items[i], &w = want.ssr.items[i];
        SCOPED_TRACE("PRN " + std::to_string(w.prn));
        ASSERT_EQ(g.prn, w.prn);
        EXPECT_EQ(g.iode, w.iode);
        EXPECT_EQ(g.iodc, w.iodc);
        EXPECT_NEAR(g.radial, w.radial, half(0.0001));
        EXPECT_NEAR(g.along, w.along, half(0.0004));
        EXPECT_NEAR(g.cross, w.cross, half(0.0004));
        EXPECT_NEAR(g.c0, w.c0, half(0.0001));
        EXPECT_EQ(g.c1, 0.0);
        EXPECT_EQ(g.c2, 0.0);
        ASSERT_EQ(g.nsig, 2);
        for (int k = 0; k < 2; ++k) {
            EXPECT_EQ(g.sig[k].signal_id, w.sig[k].signal_id);
            EXPECT_NEAR(g.sig[k].phase_bias, w.sig[k].phase_bias, half(0.01));
            EXPECT_EQ(g.sig[k].code_bias, 0.0);
        }
        ASSERT_EQ(g.ngrid, 32);
        for (int k = 0; k < 32; ++k) {
            EXPECT_EQ(g.grid[k].grid_id, k + 1);
            EXPECT_NEAR(g.grid[k].stec, w.grid[k].stec, half(0.01 * kMetresPerTecu));
            EXPECT_GT(g.grid[k].stec, 0.0) << "a STEC of 0 would read as missing";
        }
    }
    for (int k = 0; k < 32; ++k) {
        EXPECT_NEAR(got.trop[k].zhd, want.trop[k].zhd, half(0.001));
        EXPECT_NEAR(got.trop[k].zwd, want.trop[k].zwd, half(0.001));
    }
    const tarvo_integrity_t &gi = got.integrity, &wi = want.integrity;
    EXPECT_EQ(gi.satMask, wi.satMask);
    EXPECT_EQ(gi.netMask, wi.netMask);
    ASSERT_EQ(gi.nsats, wi.nsats);
    ASSERT_EQ(gi.nnets, wi.nnets);
    for (int i = 0; i < wi.nsats; ++i) {
        EXPECT_EQ(gi.sats[i], wi.sats[i]);
        EXPECT_NEAR(gi.ura[i].ura_quality_indicator, wi.ura[i].ura_quality_indicator, half(0.001));
        for (int n = 0; n < wi.nnets; ++n)
            EXPECT_NEAR(gi.iono[n][i].iono_bias, wi.iono[n][i].iono_bias, half(0.001));
    }
    for (int n = 0; n < wi.nnets; ++n)
        EXPECT_NEAR(gi.trop[n].trop_quality_indicator, wi.trop[n].trop_quality_indicator, half(0.001));
}

} // namespace

// Real frames of a base-station stream, re-framed from their payloads, come out
// byte for byte: the CRC-24Q and the header of the test framer are right.
TEST(SimulatorStream, FramerReproducesRealFrames)
{
    const auto bytes = readBytes(std::string(KERLON_SOURCE_DIR) + "/tests/data/rtcm/testglo.rtcm3");
    size_t skipped = 0;
    const auto frames = rtcm3Split(bytes, &skipped);
    ASSERT_GT(frames.size(), 400u);
    for (const auto& f : frames) {
        const std::vector<uint8_t> again = rtcm3Frame(f.payload);
        ASSERT_EQ(again.size(), f.size);
        EXPECT_TRUE(std::equal(again.begin(), again.end(), bytes.begin() + static_cast<long>(f.offset)))
            << "frame at " << f.offset;
    }
}

// Both message numbers, separate and combined orbit/clock messages: every
// value the decoder assembles lies within half a resolution step of the
// simulated one.
TEST(SimulatorStream, DecoderGivesBackEverySimulatedValue)
{
    for (const char* variant : { "tarvo_message 4060\n", "tarvo_message 4055\n" })
        for (bool combined : { false, true }) {
            SCOPED_TRACE(std::string(variant) + (combined ? " combined" : ""));
            Scenario sc = Scenario::parse(
                std::string("start 2021-04-28 21:00:00\nduration 6\nnoise off\n") + variant);
            sc.navPath = kNav;
            const Simulator s(sc);
            const std::vector<uint8_t> stream = tarvoStream(s, combined);
            int lost = 0;
            const auto epochs = decode(stream, &lost);
            // Every epoch is handed over, the last one at the latest when it is complete.
            ASSERT_GE(epochs.size(), s.correctionEpochs().size() - 1);
            EXPECT_EQ(lost, 0);
            for (const auto& e : epochs) {
                SCOPED_TRACE("epoch " + std::to_string(e->epoch));
                const auto want = s.corrections(static_cast<int>(e->epoch));
                EXPECT_GT(want->ssr.count, 8);
                expectSameEpoch(*e, *want);
            }
        }
}

// A quantised record equals what the decoder hands over from the stream.
TEST(SimulatorStream, QuantisedRecordsMatchTheStream)
{
    Scenario sc = Scenario::parse("start 2021-04-28 21:00:00\nduration 3\nnoise off\nquantise on\n");
    sc.navPath = kNav;
    const Simulator s(sc);
    int lost = 0;
    const auto epochs = decode(tarvoStream(s), &lost);
    ASSERT_FALSE(epochs.empty());
    const auto want = s.corrections(static_cast<int>(epochs[0]->epoch));
    for (int i = 0; i < want->ssr.count; ++i) {
        EXPECT_NEAR(epochs[0]->ssr.items[i].radial, want->ssr.items[i].radial, 1e-12);
        EXPECT_NEAR(epochs[0]->ssr.items[i].sig[1].phase_bias, want->ssr.items[i].sig[1].phase_bias, 1e-12);
        EXPECT_NEAR(epochs[0]->ssr.items[i].grid[7].stec, want->ssr.items[i].grid[7].stec, 1e-9);
    }
    EXPECT_NEAR(epochs[0]->trop[3].zwd, want->trop[3].zwd, 1e-12);
}

// gpsd's decoder frames every message of the simulated stream.
TEST(SimulatorStream, GpsdecodeAcceptsEveryFrame)
{
    Scenario sc = Scenario::parse("start 2021-04-28 21:00:00\nduration 4\nnoise off\n");
    sc.navPath = kNav;
    const Simulator s(sc);
    const std::vector<uint8_t> stream = tarvoStream(s);
    const size_t frames = rtcm3Split(stream).size();
    TempDir dir("kerlon_sim_gpsd");
    {
        std::ofstream f(dir.file("tarvo.rtcm3"), std::ios::binary);
        f.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
    }
    FILE* p = popen(("gpsdecode < '" + dir.file("tarvo.rtcm3") + "'").c_str(), "r");
    ASSERT_NE(p, nullptr);
    size_t seen = 0;
    char line[65536];
    while (std::fgets(line, sizeof line, p))
        if (std::string(line).find("\"type\":4060") != std::string::npos) ++seen;
    ASSERT_EQ(pclose(p), 0) << "gpsdecode (gpsd-clients) must be installed: scripts/deps";
    EXPECT_EQ(seen, frames);
    EXPECT_GT(frames, 5 * 6u);
}
