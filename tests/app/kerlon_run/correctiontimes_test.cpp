// Correction epochs of a wrong time through the program's whole correction
// path: the TARVO frames of each epoch through real RTCM 3 decoders with the
// program's handler (configureRTCM3: the caster's decoder and, in hybrid mode,
// the MBC device's with the same corrections), into the solver's queue, and
// the program's solveSync calls for every receiver epoch and those of the
// correction handler for the receiver epochs its epoch completes. No
// ephemerides are stored, so every solution is single-point (the receiver's
// own position or a stand-alone one); what is measured is which correction
// epoch each receiver epoch is paired with and that every receiver epoch gets
// its solution and its sentence.
#include "app/kerlon_run/handlers.h"
#include "drivers/rtcm/rtcm.h"
#include "engine/fixtures.h"
#include "engine/pppRTKSolver.h"
#include "support/console.h"
#include "support/memorystream.h"
#include "support/occurrences.h"
#include "support/rtcm3_framer.h"
#include "support/tarvo_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using pnt::v2::PPPRTKSolver;
namespace tv = kerlon::test::tarvo;

namespace {

constexpr long WEEK = 604800;
constexpr int GOOD_IOD = 3, WRONG_IOD = 9; // the wrong epochs carry an IOD of their own

// What a run sends in place of the plain streams (1 Hz both, `seconds` long,
// the first receiver epoch at `first`, unwrapped seconds of week):
struct Change {
    const char* what;
    int lag = 0; // the receiver's epochs come this many s after the corrections of their time
    int burstAt = -1, burstLength = 0,
        burstBy = 0; // correction epochs [at, at + length) s into the run re-dated
    int jumpAt = -1, jumpBy = 0; // from this s on both streams tagged jumpBy s later
    bool hybrid = false; // the MBC device brings every correction epoch again, 2 s after the caster
    long first = 400000;
    int correctionsFrom = 0; // s into the run of the first correction epoch (negative: before the receiver)
    int seconds = 300;
};

struct Outcome {
    std::vector<long> solved; // receiver epochs solved, in order (tagged seconds of week)
    int paired = 0; // of them with the correction epoch of their own time
    int pairedWrong = 0; // with a correction epoch of a wrong time
    size_t sentences = 0;
    std::string console;
};

// The frames of one correction epoch (sub-types 0 to 5, a 1 s interval).
std::vector<uint8_t> epochFrames(long epoch, int iod)
{
    std::vector<uint8_t> out;
    for (int st = 0; st <= 5; ++st) {
        const std::vector<uint8_t> f
            = kerlon::test::rtcm3Frame(tv::message(4055, st, static_cast<int>(epoch), 1, iod));
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

// The output device: with each sentence, the receiver epoch solved and the
// correction epoch it was paired with, whichever call solved it (the
// receiver epoch's own or the correction handler's).
class SolutionDevice : public kerlon::test::MemoryStream {
public:
    SolutionDevice(const PPPRTKSolver& solver, Outcome& o)
        : m_solver(solver)
        , m_o(o)
    {
    }
    int64_t write(const char* data, size_t n) override
    {
        const long tow = std::lround(m_solver.m_lastGps.tow);
        m_o.solved.push_back(tow);
        if (m_solver.m_lastSsr.iod == static_cast<uint32_t>(WRONG_IOD)) ++m_o.pairedWrong;
        m_o.paired += static_cast<long>(m_solver.m_lastSsr.epoch) == tow;
        return MemoryStream::write(data, n);
    }

private:
    const PPPRTKSolver& m_solver;
    Outcome& m_o;
};

// The simulated receiver epoch tagged with second of week tow.
const _gps_data& receiverEpoch(double tow)
{
    static _gps_data e;
    e = kerlon::test::simulatedReceiverEpoch();
    e.tow = tow;
    e.obs.tow = tow;
    return e;
}

Outcome play(const Change& r)
{
    Outcome o;
    auto solver = std::make_unique<PPPRTKSolver>("TIMES");
    SolutionDevice device(*solver, o);
    solver->m_outputStream = &device;
    solver->m_outputFlags = PPPRTKSolver::OUTPUT_GGA;
    std::shared_ptr<MQTTClient> none;
    MicaRTCM3 caster(nullptr), mbc(nullptr);
    configureRTCM3(caster, *solver, none, false);
    configureRTCM3(mbc, *solver, none, true);
    kerlon::test::Console con;
    auto tag = [&r](long s) { // the tagged second of week of second s into the run
        return (r.first + s + (r.jumpAt >= 0 && s >= r.jumpAt ? r.jumpBy : 0) + 2 * WEEK) % WEEK;
    };
    auto send = [&](MicaRTCM3& decoder, long s) {
        const bool wrong = s >= r.burstAt && s < r.burstAt + r.burstLength;
        const std::vector<uint8_t> f
            = epochFrames((tag(s) + (wrong ? r.burstBy : 0) + WEEK) % WEEK, wrong ? WRONG_IOD : GOOD_IOD);
        decoder.process(f.data(), f.size());
    };
    auto solve = [&] { return solver->solveSync(); };
    long next = r.correctionsFrom; // the next correction epoch to send, s into the run
    for (long s = 0; s < r.seconds; ++s) {
        for (; next <= s + r.lag && next < r.seconds + r.lag; ++next) {
            send(caster, next);
            if (r.hybrid && next >= r.correctionsFrom + 2) send(mbc, next - 2);
        }
        solver->addObservationData(&receiverEpoch(static_cast<double>(tag(s))));
        kerlon::test::solveAsTheProgram(*solver, solve);
    }
    o.sentences = device.writes();
    o.console = con.out.str();
    return o;
}

size_t count(const std::string& text, const std::string& what)
{
    return kerlon::test::occurrences(text, what);
}

} // namespace

// Bursts of 1, 5, 8 and 60 correction epochs 600 s and 3000 s ahead and 600 s
// behind, the receiver in step and 30 s late, with the MBC device bringing the
// same epochs again; bursts of 150 epochs, longer than the lead; a wrong
// first correction epoch before and after the receiver's first epoch; both
// streams back a day, back 700 s and forward a day; the week end with the
// receiver 100 s behind and a burst. In every run
// each receiver epoch is solved once, in order, with its sentence; no receiver
// epoch is paired with a correction epoch of a wrong time; the epochs paired
// with their own correction epoch are those of the run without the change but
// for the burst's own (a jump costs at most two: the receiver's first epoch at
// the new time, solved alone, and the next one, whose correction epoch came
// before it confirmed the new time); no burst is followed while the
// receiver's epochs keep coming; no message is dropped as late; and the
// console says of the refusals where they begin and once in 60 after.
TEST(CorrectionTimes, AWrongTimeCostsItsOwnEpochsThroughTheDecoderTheQueueAndThePairing)
{
    std::vector<Change> runs;
    for (const int lag : { 0, 30 })
        for (const int by : { 600, 3000, -600 })
            for (const int length : { 1, 5, 8, 60 })
                for (const bool hybrid : { false, true }) {
                    Change r { "burst" };
                    r.lag = lag;
                    r.burstAt = 100;
                    r.burstLength = length;
                    r.burstBy = by;
                    r.hybrid = hybrid;
                    runs.push_back(r);
                }
    for (const int by : { 3000, -600 }) {
        // Longer than the lead: the receiver no longer vouches for the last
        // correction epoch used, and the burst is followed (a line) until the
        // receiver vouches for the good epochs again.
        Change r { "a burst longer than the lead" };
        r.burstAt = 100;
        r.burstLength = 150;
        r.burstBy = by;
        runs.push_back(r);
    }
    for (const int by : { 600, 3000 }) {
        Change before { "wrong first epoch before the receiver's first" };
        before.lag = 30;
        before.correctionsFrom = 0;
        before.burstAt = 0;
        before.burstLength = 1;
        before.burstBy = by;
        runs.push_back(before);
        Change after { "wrong first epoch after the receiver's first" };
        after.correctionsFrom = 10;
        after.burstAt = 10;
        after.burstLength = 1;
        after.burstBy = by;
        runs.push_back(after);
    }
    for (const int by : { -86400, -700, 86400 }) {
        Change jump { "both streams jump" };
        jump.jumpAt = 150;
        jump.jumpBy = by;
        runs.push_back(jump);
    }
    Change weekEnd { "the week end" };
    weekEnd.first = WEEK - 300;
    weekEnd.seconds = 600;
    weekEnd.lag = 100;
    weekEnd.burstAt = 298;
    weekEnd.burstLength = 5;
    weekEnd.burstBy = 600;
    runs.push_back(weekEnd);

    std::ostringstream figures;
    for (const Change& r : runs) {
        SCOPED_TRACE(testing::Message()
            << r.what << ": lag " << r.lag << ", " << r.burstLength << " epochs re-dated " << r.burstBy
            << " s at " << r.burstAt << ", jump " << r.jumpBy << (r.hybrid ? ", hybrid" : ""));
        Change plain = r;
        plain.burstLength = 0;
        plain.jumpAt = -1;
        const Outcome clean = play(plain);
        const Outcome o = play(r);
        figures << r.what << ", receiver " << r.lag << " s behind" << (r.hybrid ? ", hybrid" : "") << ": "
                << r.burstLength << " epochs " << r.burstBy << " s, jump " << r.jumpBy
                << " s: " << o.solved.size() << " of " << r.seconds << " solved, " << o.paired
                << " paired with their own (without the change " << clean.paired << ")\n";
        ASSERT_EQ(o.solved.size(), static_cast<size_t>(r.seconds)) << o.console.substr(0, 3000);
        for (long s = 0; s < r.seconds; ++s) {
            const long tow
                = (r.first + s + (r.jumpAt >= 0 && s >= r.jumpAt ? r.jumpBy : 0) + 2 * WEEK) % WEEK;
            ASSERT_EQ(o.solved[static_cast<size_t>(s)], tow) << s;
        }
        EXPECT_EQ(o.sentences, static_cast<size_t>(r.seconds)) << "each epoch's sentence";
        EXPECT_EQ(o.pairedWrong, 0);
        // A jump costs the pairing of the receiver's first epoch at the new
        // time (solved alone) and of the one after it (its correction epoch
        // came before that epoch confirmed the new time).
        const int cost = r.jumpAt >= 0 ? 2 : (r.burstAt >= r.correctionsFrom ? r.burstLength : 0);
        EXPECT_GE(o.paired, clean.paired - cost) << "without the change " << clean.paired;
        EXPECT_EQ(count(o.console, "late message dropped"), 0u);
        EXPECT_LE(count(o.console, "refused for its time"), static_cast<size_t>(2 + r.burstLength / 60))
            << "one line in 60";
        // The receiver's epochs keep coming: a burst, however long, is never
        // followed.
        EXPECT_EQ(count(o.console, "moved to a new time"), 0u);
    }
    std::cout << figures.str();
}
