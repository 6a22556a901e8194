// kerlon_sim: runs a simulation scenario and writes its files, for scripts
// (accuracy runs, sample streams) that need simulated data.
//
//   kerlon_sim SCENARIO OUTDIR [--nav FILE] [--sp3-interval S] [--combined] [--no-stream]
//
// Writes into OUTDIR: obs.21o (RINEX 2.11 observations), truth.sp3 (truth
// orbits), truth.clk (truth clocks), truth.txt (per-epoch truth) and, unless
// --no-stream, tarvo.rtcm3 (the correction stream; --combined sends orbit and
// clock in one message); prints one summary line.
#include "support/simulator/export.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>

using namespace kerlon::test::sim;

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr,
            "usage: %s SCENARIO OUTDIR [--nav FILE] [--sp3-interval S] [--combined] [--no-stream]\n",
            argv[0]);
        return 2;
    }
    try {
        Scenario sc = Scenario::load(argv[1]);
        const std::string out = argv[2];
        double sp3Interval = 30.0;
        bool combined = false, stream = true;
        for (int i = 3; i < argc; ++i) {
            if (!std::strcmp(argv[i], "--nav") && i + 1 < argc)
                sc.navPath = argv[++i];
            else if (!std::strcmp(argv[i], "--sp3-interval") && i + 1 < argc)
                sp3Interval = std::stod(argv[++i]);
            else if (!std::strcmp(argv[i], "--combined"))
                combined = true;
            else if (!std::strcmp(argv[i], "--no-stream"))
                stream = false;
            else {
                std::fprintf(stderr, "kerlon_sim: unknown argument %s\n", argv[i]);
                return 2;
            }
        }
        const Simulator s(sc);
        writeRinexObs(s, out + "/obs.21o");
        writeSp3(s, out + "/truth.sp3", sp3Interval);
        writeClock(s, out + "/truth.clk", sp3Interval);
        writeTruth(s, out + "/truth.txt");
        size_t bytes = 0;
        if (stream) {
            const std::vector<uint8_t> frames = tarvoStream(s, combined);
            std::ofstream f(out + "/tarvo.rtcm3", std::ios::binary);
            f.write(
                reinterpret_cast<const char*>(frames.data()), static_cast<std::streamsize>(frames.size()));
            if (!f) throw std::runtime_error("cannot write " + out + "/tarvo.rtcm3");
            bytes = frames.size();
        }
        const Vec3& p = s.epochs().front().position;
        std::printf(
            "epochs %zu truth %.4f %.4f %.4f stream_bytes %zu\n", s.epochs().size(), p[0], p[1], p[2], bytes);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kerlon_sim: %s\n", e.what());
        return 1;
    }
    return 0;
}
