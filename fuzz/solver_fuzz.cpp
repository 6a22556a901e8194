// Feeds decoded corrections and receiver observations to the PPP-RTK solver
// and solves, the way the program does: a short simulated static run (the
// simulator's conventions, no noise) whose TARVO correction frames go through
// the application's RTCM 3 adapter, decoder and correction handler into the
// solver, whose observation epochs and ephemerides are queued as the receiver
// handler queues them, with one solve call per observation epoch. The input
// damages the run; every frame stays well framed (valid CRC), so the damage
// reaches the message decoders and the solver.
//
// The input is cut into pieces (a selector byte, a 16-bit little-endian length
// and that many bytes); by selector % 4:
//   0: the bytes, from the offset in the first one, are XORed into the payload
//      of the run's next correction frame, which is sent with a new CRC;
//   1: the bytes are the payload of an extra frame sent before that frame;
//   2: one value of the next observation epoch is replaced or shifted:
//      satellite entry (byte 0), field (byte 1), then a double (bytes 2-9; when
//      byte 1 is odd, a shift of int32 (bytes 2-5) x 1 mm or mcycle);
//   3: the next epoch is solved (solveAsync when bit 2 of the selector is set,
//      else solveSync).
// The epochs left at the end of an input are solved with solveSync.
#include "app/kerlon_run/handlers.h"
#include "app/kerlon_run/rtcm3stream.h"
#include "drivers/rtcm/rtcm.h"
#include "engine/pppRTKSolver.h"
#include "fuzz_quiet.h"
#include "receiver_fuzz.h"
#include "support/novatel_encoder.h"
#include "support/rtcm3_framer.h"
#include "support/scenario_streams.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using kerlon::test::Rtcm3Frame;
namespace sim = kerlon::test::sim;

namespace {

constexpr int kEpochs = 12;

struct Frame {
    double time; // correction epoch the frame belongs to
    std::vector<uint8_t> payload;
};

// The run every input starts from.
struct Run {
    std::vector<Frame> frames; // in stream order
    std::vector<_gps_data> epochs;
    std::vector<std::vector<_gnss_ephemeris>> ephemerides; // new at each epoch
};

const Run& baseRun()
{
    static const Run run = [] {
        sim::Scenario sc
            = sim::Scenario::parse("mode conventions\nnoise off\nstart 2021-04-28 19:00:00\nduration "
                + std::to_string(kEpochs - 1) + "\ninterval 1\n");
        sc.navPath = KERLON_SOURCE_DIR "/tests/data/rinex/brdc1180.21n";
        const sim::Simulator s(sc);
        Run r;
        const sim::ByteStream corr = sim::correctionStream(s, sim::StreamOptions {});
        for (const sim::StreamMark& m : corr.marks) {
            const std::vector<uint8_t> part(corr.bytes.begin() + static_cast<long>(m.begin),
                corr.bytes.begin() + static_cast<long>(m.end));
            for (const Rtcm3Frame& f : kerlon::test::rtcm3Split(part))
                r.frames.push_back({ m.time, f.payload });
        }
        for (size_t k = 0; k < s.epochs().size(); ++k) {
            r.epochs.push_back(*s.gpsData(k));
            std::vector<_gnss_ephemeris> e;
            for (const _gnss_ephemeris& eph : s.newEphemerides(k))
                e.push_back(kerlon::test::novatel::quantise(eph));
            r.ephemerides.push_back(e);
        }
        return r;
    }();
    return run;
}

double readDouble(const uint8_t* p)
{
    double v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// v as an int; values out of the int range (and NaN) as -1.
int whole(double v)
{
    return v > -1e9 && v < 1e9 ? static_cast<int>(v) : -1;
}

// One value of the epoch changed as piece kind 2 describes.
void changeObservation(_gps_data& g, const uint8_t* p, size_t n)
{
    if (n < 6 || g.obs.count <= 0) return;
    gnss_obs_t& o = g.obs.data[p[0] % g.obs.count];
    const bool shift = p[1] & 1;
    const double v = shift
        ? static_cast<int32_t>(p[2] | p[3] << 8 | p[4] << 16 | static_cast<uint32_t>(p[5]) << 24) * 1e-3
        : n >= 10 ? readDouble(p + 2)
                  : 0.0;
    auto set = [&](double& x) { x = shift ? x + v : v; };
    switch ((p[1] >> 1) % 8) {
    case 0:
        set(o.sig[0].P);
        break;
    case 1:
        set(o.sig[0].L);
        break;
    case 2:
        set(o.sig[1].P);
        break;
    case 3:
        set(o.sig[1].L);
        break;
    case 4:
        set(o.sig[p[0] & 1].cn0);
        break;
    case 5:
        set(g.obs.tow);
        break;
    case 6:
        o.prn = whole(v);
        o.sat = o.prn - 1;
        break;
    default:
        g.obs.count = std::max(0, std::min(MAXOBS, whole(v)));
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QuietStreams quiet; // the simulator's, the solver's and the decoder's reports
    const Run& run = baseRun();

    pnt::v2::PPPRTKSolver solver("FUZZ");
    solver.m_sppSolver.m_tropoModel = 0; // standard atmosphere, as the simulator's conventions
    solver.m_sppSolver.init();
    solver.m_verbose = false;
    std::shared_ptr<MQTTClient> noTelemetry;
    MicaRTCM3 decoder(nullptr);
    configureRTCM3(decoder, solver, noTelemetry, false);
    RTCM3Stream feed(&decoder);

    size_t nextFrame = 0, nextEpoch = 0;
    std::vector<std::pair<size_t, std::vector<uint8_t>>> damage; // offset, bytes for the next frame
    std::vector<std::vector<uint8_t>> extra; // frames sent before the next frame
    std::vector<std::vector<uint8_t>> changes; // of the next observation epoch

    auto send = [&](const std::vector<uint8_t>& payload) {
        const std::vector<uint8_t> f = kerlon::test::rtcm3Frame(payload);
        feed.write(reinterpret_cast<const char*>(f.data()), f.size());
    };
    auto solveNext = [&](bool async) {
        if (nextEpoch >= run.epochs.size()) return;
        const double tow = run.epochs[nextEpoch].obs.tow;
        while (nextFrame < run.frames.size() && run.frames[nextFrame].time <= tow + 1e-6) {
            for (const auto& e : extra)
                send(e);
            extra.clear();
            std::vector<uint8_t> payload = run.frames[nextFrame++].payload;
            for (const auto& d : damage)
                for (size_t i = 0; i < d.second.size(); ++i)
                    payload[(d.first + i) % payload.size()] ^= d.second[i];
            damage.clear();
            send(payload);
        }
        for (const _gnss_ephemeris& e : run.ephemerides[nextEpoch])
            solver.addEphemeris(&e);
        auto g = std::make_unique<_gps_data>(run.epochs[nextEpoch++]);
        for (const auto& c : changes)
            changeObservation(*g, c.data(), c.size());
        changes.clear();
        solver.addObservationData(g.get());
        const bool solved = async ? solver.solveAsync() : solver.solveSync();
        if (solver.m_solutionType < pnt::v2::SOL_NONE
            || solver.m_solutionType > pnt::v2::SOL_PPPRTK_FIXED_FAR)
            __builtin_trap();
        (void)solved;
    };

    forEachPiece(data, size, [&](uint8_t sel, const uint8_t* p, size_t n) {
        switch (sel % 4) {
        case 0:
            if (n > 1) damage.emplace_back(p[0], std::vector<uint8_t>(p + 1, p + n));
            break;
        case 1:
            if (n > 0 && n <= 1023) extra.emplace_back(p, p + n);
            break;
        case 2:
            changes.emplace_back(p, p + n);
            break;
        default:
            solveNext(sel & 4);
            break;
        }
    });
    while (nextEpoch < run.epochs.size())
        solveNext(false);
    return 0;
}
