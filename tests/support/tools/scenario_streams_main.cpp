// kerlon_scenario_streams: writes the receiver streams, the correction stream
// and the truth of a simulated scenario into a folder.
//
// Usage:
//   kerlon_scenario_streams <scenario-file> <out-folder> [--minutes N] [--novatel]
//
//   <scenario-file>  simulator scenario text (see tests/support/simulator/scenario.h;
//                    "correction_outage t0 t1" lines drop correction epochs, see
//                    tests/support/scenario_streams.h). Without a "nav" line the
//                    broadcast file tests/data/rinex/brdc1180.21n of the checkout is used.
//   <out-folder>     created when missing; existing files of the same names are replaced
//   --minutes N      simulate N minutes from the scenario's start instead of its duration
//   --novatel        also write the NovAtel binary stream
//
// Files written:
//   ublox.ubx        RXM-SFRBX (subframe 4 page 18, subframes 1-3 of each ephemeris),
//                    one RXM-RAWX per epoch, each followed by NAV-POSECEF
//   novatel.bin      (with --novatel) IONUTCB, GPSEPHEMB, then per epoch BESTPOSB,
//                    RANGEB, GPGSV, SATXYZ2B
//   tarvo.rtcm3      RTCM 3 frames of messages 4055/4060 (the scenario's
//                    tarvo_message), one group per correction epoch
//   truth.txt        "# tow x y z" header, then per epoch the GPS second of week and the
//                    receiver marker (ECEF m, without the solid Earth tide)
// It prints one line per file with its size and the epoch count; exit status 0
// on success, 1 on a bad argument, scenario or write error (the reason on
// standard error).
#include "support/scenario_streams.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <sys/stat.h>

namespace sim = kerlon::test::sim;

namespace {

int usage()
{
    std::fprintf(stderr, "usage: kerlon_scenario_streams <scenario-file> <out-folder> [--minutes N] [--novatel]\n");
    return 1;
}

void report(const std::string& path, const sim::ByteStream& b)
{
    std::printf("%s: %zu bytes, %zu epochs\n", path.c_str(), b.bytes.size(), b.marks.size());
}

} // namespace

int main(int argc, char** argv)
{
    std::string scenarioPath, outDir;
    double minutes = 0;
    bool novatel = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--novatel") {
            novatel = true;
        } else if (a == "--minutes" && i + 1 < argc) {
            char* end = nullptr;
            minutes = std::strtod(argv[++i], &end);
            if (!end || *end || !(minutes > 0)) return usage();
        } else if (!a.empty() && a[0] == '-') {
            return usage();
        } else if (scenarioPath.empty()) {
            scenarioPath = a;
        } else if (outDir.empty()) {
            outDir = a;
        } else {
            return usage();
        }
    }
    if (scenarioPath.empty() || outDir.empty()) return usage();
    try {
        sim::StreamOptions opt;
        sim::Scenario sc = sim::loadScenario(scenarioPath, opt);
        if (sc.navPath.empty()) sc.navPath = std::string(KERLON_SOURCE_DIR) + "/tests/data/rinex/brdc1180.21n";
        if (minutes > 0) sc.duration = minutes * 60.0;
        if (::mkdir(outDir.c_str(), 0755) != 0 && errno != EEXIST) {
            std::fprintf(stderr, "cannot create %s\n", outDir.c_str());
            return 1;
        }
        const sim::Simulator s(sc);
        const sim::ByteStream ublox = sim::ubloxStream(s);
        sim::writeBytes(outDir + "/ublox.ubx", ublox.bytes);
        report(outDir + "/ublox.ubx", ublox);
        if (novatel) {
            const sim::ByteStream nov = sim::novatelStream(s);
            sim::writeBytes(outDir + "/novatel.bin", nov.bytes);
            report(outDir + "/novatel.bin", nov);
        }
        const sim::ByteStream corr = sim::correctionStream(s, opt);
        sim::writeBytes(outDir + "/tarvo.rtcm3", corr.bytes);
        report(outDir + "/tarvo.rtcm3", corr);
        sim::writeTruthPositions(s, outDir + "/truth.txt");
        std::printf("%s: %zu epochs\n", (outDir + "/truth.txt").c_str(), s.epochs().size());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kerlon_scenario_streams: %s\n", e.what());
        return 1;
    }
    return 0;
}
