// Correction and R-Mode handlers on real parts: TARVO frames from the test
// encoder through a real RTCM 3 decoder into the solver, INRO sentences
// through a pseudo-terminal into the real R-Mode reader, and the telemetry
// they publish recorded from a real mosquitto broker.
#include "app/kerlon_run/correctionwatch.h"
#include "app/kerlon_run/globals.h"
#include "app/kerlon_run/handlers.h"
#include "app/kerlon_run/telemetry_session.h"
#include "drivers/rmode/rmode.h"
#include "support/inro_sentence.h"
#include "drivers/rtcm/rtcm.h"
#include "engine/pppRTKSolver.h"
#include "io/serialstream.h"
#include "support/pty.h"
#include "support/rtcm3_framer.h"
#include "support/tarvo_encoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace kerlon::test;
namespace tv = kerlon::test::tarvo;
using pnt::v2::PPPRTKSolver;
using testing::HasSubstr;

namespace {

const std::string kRtcmWithEphemerides = KERLON_SOURCE_DIR "/tests/data/rtcm/testglo.rtcm3";

void feed(MicaRTCM3& decoder, const std::vector<uint8_t>& bytes)
{
    decoder.process(bytes.data(), bytes.size());
}

// The frames of one correction epoch with the given sub-types.
std::vector<uint8_t> epochFrames(int epoch, const std::vector<int>& subtypes)
{
    std::vector<uint8_t> out;
    for (int st : subtypes) {
        const std::vector<uint8_t> f = rtcm3Frame(tv::message(4055, st, epoch));
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

std::vector<uint32_t> queuedEpochs(PPPRTKSolver& solver)
{
    std::lock_guard<std::recursive_mutex> lock(solver.m_mutex);
    std::vector<uint32_t> out;
    for (const auto& d : solver.m_ssrQueue)
        out.push_back(d.epoch);
    return out;
}

} // namespace

TEST(CorrectionHandler, QueuesCompleteEpochsOnceReportsLostSubTypesAndLetsOtherMessagesPass)
{
    TelemetrySession t("corr", "TAVO");
    ASSERT_TRUE(t.mqtt);
    MicaRTCM3 decoder(nullptr);
    configureRTCM3(decoder, t.solver, t.mqtt, false);
    EXPECT_EQ(decoder.m_userData, nullptr);

    const std::vector<int> all = { 0, 1, 2, 3, 4, 5, 6 };
    testing::internal::CaptureStdout();
    feed(decoder, epochFrames(327600, all)); // learns 0x7F when the next epoch begins
    feed(decoder, epochFrames(327605, { 0, 1, 2, 3, 4 })); // 0x1F: closed by the next epoch
    feed(decoder, epochFrames(327610, all)); // complete at its last sub-type
    feed(decoder, epochFrames(327610, all)); // the same epoch once more
    // Real GPS ephemeris messages (1019) among other RTCM 3 traffic.
    int ephemerisFrames = 0;
    for (const auto& f : rtcm3Split(readBytes(kRtcmWithEphemerides)))
        if (f.message == 1019 && ++ephemerisFrames <= 3) feed(decoder, rtcm3Frame(f.payload));
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(ephemerisFrames >= 3, true);

    // One lost-sub-types line, for the 0x1F epoch, naming sub-types 6 and 7.
    size_t lines = 0;
    for (size_t p = out.find("SMTs lost"); p != std::string::npos; p = out.find("SMTs lost", p + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << out;
    EXPECT_THAT(("\n" + out), HasSubstr("\n SMTs lost: 0x1f: 6, 7, \n"));

    EXPECT_EQ(queuedEpochs(t.solver), (std::vector<uint32_t> { 327600, 327610 }));
    // 1019 is the decoder's business: nothing reached the solver's store.
    for (int prn = 1; prn <= 32; ++prn)
        EXPECT_TRUE(t.solver.m_ephemerisDB[prn].empty());

    // Each queued epoch published once, the lost one and the duplicate never.
    ASSERT_TRUE(waitFor([&] { return t.recorder.count("tarvo/corr/ssr ") >= 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // anything late would show now
    const std::string rec = t.recorder.text();
    EXPECT_EQ(t.recorder.count("tarvo/corr/ssr "), 2u) << rec;
    EXPECT_EQ(t.recorder.count("\"epoch\":327600"), 1u) << rec;
    EXPECT_EQ(t.recorder.count("\"epoch\":327610"), 1u) << rec;
    EXPECT_EQ(t.recorder.count("327605"), 0u) << rec;
}

TEST(CorrectionHandler, TheMbcSourceRefusesEpochsNotNewerThanTheOldestQueued)
{
    PPPRTKSolver solver("TAVO");
    std::shared_ptr<MQTTClient> none;
    MicaRTCM3 ntrip(nullptr), mbc(nullptr);
    configureRTCM3(ntrip, solver, none, false);
    configureRTCM3(mbc, solver, none, true);
    const std::vector<int> all = { 0, 1, 2, 3, 4, 5, 6 };
    testing::internal::CaptureStdout();
    feed(ntrip, epochFrames(327610, all));
    feed(ntrip, epochFrames(327620, all)); // closes 327610; complete itself
    EXPECT_EQ(queuedEpochs(solver), (std::vector<uint32_t> { 327610, 327620 }));
    feed(mbc, epochFrames(327605, all));
    feed(mbc, epochFrames(327615, all)); // closes 327605: older than the oldest queued
    EXPECT_EQ(queuedEpochs(solver), (std::vector<uint32_t> { 327610, 327615, 327620 }));
    feed(ntrip, epochFrames(327605, all)); // the same epoch from the caster is taken
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(queuedEpochs(solver), (std::vector<uint32_t> { 327605, 327610, 327615, 327620 }));
}

// The status check judges the caster's corrections by the newest complete epoch
// decoded from it, on the steady clock: the MBC device's epochs do not count, the
// caster's do also when the MBC device delivered the same epoch first (hybrid
// mode: the solver refuses the caster's copy as a duplicate).
TEST(CorrectionHandler, NotesTheNewestCasterEpochForTheStatusCheck)
{
    PPPRTKSolver solver("TAVO");
    std::shared_ptr<MQTTClient> none;
    MicaRTCM3 ntrip(nullptr), mbc(nullptr);
    configureRTCM3(ntrip, solver, none, false);
    configureRTCM3(mbc, solver, none, true);
    const std::vector<int> all = { 0, 1, 2, 3, 4, 5, 6 };
    g_ntripCorrections.clear();
    testing::internal::CaptureStdout();
    feed(mbc, epochFrames(327600, all));
    feed(mbc, epochFrames(327605, all));
    feed(mbc, epochFrames(327610, all)); // complete: queued at once
    EXPECT_TRUE(std::isinf(g_ntripCorrections.age(steadySeconds())));
    feed(ntrip, epochFrames(327605, all)); // learns the sub-types when the next epoch begins
    feed(ntrip, epochFrames(327607, { 0, 1, 2 })); // closes 327605: a duplicate of the MBC device's
    const std::string fed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(queuedEpochs(solver), (std::vector<uint32_t> { 327600, 327605, 327610 })) << fed;
    const double age = g_ntripCorrections.age(steadySeconds());
    EXPECT_GE(age, 0.0);
    EXPECT_LT(age, 2.0);
    EXPECT_DOUBLE_EQ(g_ntripCorrections.window(), 10.0); // two 5 s intervals
    EXPECT_TRUE(g_ntripCorrections.active(steadySeconds()));
    EXPECT_FALSE(g_ntripCorrections.active(steadySeconds() + 10.5));
    // A 1 s stream still gets the shortest window; an epoch with a lost sub-type
    // is not noted.
    g_ntripCorrections.clear();
    testing::internal::CaptureStdout();
    feed(ntrip, epochFrames(327620, { 0 })); // closes 327607 with sub-types lost
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("SMTs lost"));
    EXPECT_TRUE(std::isinf(g_ntripCorrections.age(steadySeconds())));
    g_ntripCorrections.note(100.0, 1.0);
    EXPECT_DOUBLE_EQ(g_ntripCorrections.window(), CorrectionWatch::kMinimumWindow);
    EXPECT_DOUBLE_EQ(g_ntripCorrections.age(104.0), 4.0);
    g_ntripCorrections.clear();
}

// ---------------------------------------------------------------------------
// R-Mode
// ---------------------------------------------------------------------------

namespace {

// The R-Mode reader on a pseudo-terminal with its handler publishing to a real
// broker; solving not suspended at the start.
struct RModeRig {
    Pty pty;
    TelemetrySession t;
    std::unique_ptr<Stream> stream;
    RMode reader; // goes first, before the stream it reads and the client it publishes to

    explicit RModeRig(const std::string& id)
        : t(id, "TAVO")
    {
        g_jamming = false;
        if (!pty.name.empty()) makeRaw(pty.slave);
    }
    ~RModeRig() { g_jamming = false; }
    bool good() { return !pty.name.empty() && t.mqtt && configureRMode(reader, stream, pty.name, true, t.mqtt); }
};

} // namespace

TEST(RModeHandler, ReportsInsideTheBoxSuspendSolvingAndEveryOtherReportEndsIt)
{
    RModeRig rig("rmode");
    ASSERT_TRUE(rig.good());
    Pty& pty = rig.pty;
    TelemetrySession& t = rig.t;
    RMode& reader = rig.reader;
    std::unique_ptr<Stream>& stream = rig.stream;
    ASSERT_EQ(reader.m_stream, stream.get());
    EXPECT_EQ(static_cast<Serial*>(stream.get())->baud(), 9600);
    reader.start(false);

    struct Case {
        double lat, lon;
        int jamming, spoofing;
        bool suspended;
    };
    const Case cases[] = {
        { 32.0, 132.0, 0, 1, true }, // spoofing on the box's corner
        { 37.0, 133.0, 1, 0, false }, // jamming east of the box
        { 36.0, 127.0, 1, 0, true }, // jamming inside
        { 36.0, 127.0, 0, 0, false }, // inside, no flag
        { 39.0, 123.0, 1, 1, true }, // both flags on the opposite corner
        { 31.9, 127.0, 0, 1, false }, // spoofing south of the box
    };
    size_t solutions = 0;
    for (size_t k = 0; k < sizeof cases / sizeof cases[0]; ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(testing::Message() << c.lat << ", " << c.lon << " jamming " << c.jamming << " spoofing "
                                        << c.spoofing);
        pty.send(inro(c.lat, c.lon, c.jamming, c.spoofing));
        ASSERT_TRUE(waitFor([&] { return t.recorder.count("tarvo/rmode/rmode ") == k + 1; }));
        if (c.suspended) {
            ++solutions;
            ASSERT_TRUE(waitFor([&] { return t.recorder.count("tarvo/rmode/solution ") == solutions; }));
        }
        EXPECT_EQ(g_jamming.load(), c.suspended);

        // The receiver side meanwhile: an epoch is queued; solve leaves it alone
        // and prints nothing while suspended.
        {
            _gps_data epoch {};
            PPPRTKSolver::clearEpoch(epoch);
            epoch.tow = epoch.obs.tow = 100.0 + static_cast<double>(k);
            t.solver.addObservationData(&epoch);
        }
        testing::internal::CaptureStdout();
        solve(t.solver, t.mqtt);
        const std::string out = testing::internal::GetCapturedStdout();
        if (c.suspended) {
            EXPECT_EQ(out, "");
            std::lock_guard<std::recursive_mutex> lock(t.solver.m_mutex);
            EXPECT_FALSE(t.solver.m_gpsQueue.empty());
        } else {
            EXPECT_THAT(out, HasSubstr("no solution"));
        }
    }
    reader.stop();
    EXPECT_EQ(t.recorder.count("tarvo/rmode/solution "), solutions);
    // The flagged reports' solutions carry quality 255.
    EXPECT_EQ(t.recorder.count("\"quality\":255,"), solutions) << t.recorder.text();
    g_jamming = false;
}

// The console says once when solving is suspended and once when it resumes, not
// once per report.
TEST(RModeHandler, OneLineWhenSolvingIsSuspendedAndOneWhenItResumes)
{
    RModeRig rig("rmodelines");
    ASSERT_TRUE(rig.good());
    TelemetrySession& t = rig.t;
    rig.reader.start(false);

    struct Report {
        double lat, lon;
        int jamming, spoofing;
    };
    const Report reports[] = {
        { 36.5, 127.5, 1, 0 }, // suspends
        { 36.5, 127.5, 0, 1 }, // still suspended: no line
        { 36.5, 127.5, 1, 1 }, // still suspended: no line
        { 36.5, 127.5, 0, 0 }, // resumes
        { 37.0, 128.0, 0, 0 }, // nothing to say
        { 33.5, 126.5, 1, 1 }, // suspends
        { 37.0, 133.0, 1, 0 }, // outside the area: resumes
        { 37.0, 128.0, 0, 0 }, // nothing to say; once published, every line before it is written
    };
    testing::internal::CaptureStdout();
    size_t k = 0;
    for (const Report& r : reports) {
        rig.pty.send(inro(r.lat, r.lon, r.jamming, r.spoofing));
        ++k;
        if (!waitFor([&] { return t.recorder.count("tarvo/rmodelines/rmode ") == k; })) break;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    const size_t published = t.recorder.count("tarvo/rmodelines/rmode ");
    rig.reader.stop(); // hands the last report on once more
    ASSERT_EQ(k, sizeof reports / sizeof reports[0]);
    ASSERT_EQ(published, k) << t.recorder.text();
    const std::string suspended = ": positioning suspended until a report without it\n";
    const std::string resumed = "[INFO] R-Mode reports no jamming or spoofing in the area any more: positioning resumed\n";
    EXPECT_EQ(out,
        "[INFO] R-Mode reports jamming at 36.5, 127.5" + suspended + resumed
            + "[INFO] R-Mode reports jamming and spoofing at 33.5, 126.5" + suspended + resumed);
}

TEST(RModeHandler, APortThatCannotBeOpenedLeavesTheReaderWithoutStream)
{
    Pty pty;
    ASSERT_FALSE(pty.name.empty());
    RMode reader;
    std::unique_ptr<Stream> stream;
    std::shared_ptr<MQTTClient> none;
    ASSERT_TRUE(configureRMode(reader, stream, pty.name, false, none));
    ASSERT_NE(reader.m_stream, nullptr);

    testing::internal::CaptureStdout();
    EXPECT_FALSE(configureRMode(reader, stream, "/dev/kerlon-no-such-port", true, none));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "R-Mode Stream device not found\n");
    EXPECT_EQ(reader.m_stream, nullptr);
    EXPECT_FALSE(reader.m_handler);
    ASSERT_TRUE(stream);
    EXPECT_FALSE(stream->good());
}
