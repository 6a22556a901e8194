// kerlon_accuracy: runs simulated scenarios end to end - receiver and
// correction streams through the drivers, the correction decoder (optionally
// the NTRIP client) and the PPP-RTK solver - and prints the accuracy report.
//
// Usage:
//   kerlon_accuracy [--receiver novatel|ublox] [--ntrip] [--async] [--minutes N] [--console F]
//                   [--in-memory] [--around T] <scenario-file>...
//
//   --receiver   the receiver stream and driver (default novatel; the u-blox
//                driver replays a file at 20 epochs per second)
//   --ntrip      corrections through the NTRIP client from a loopback caster
//   --async      solveAsync instead of solveSync
//   --minutes N  simulate N minutes of each scenario instead of its duration
//   --console F  append everything the drivers and the solver printed to file F
//   --in-memory  the simulator's records straight into the solver, with the
//                NovAtel messages' quantisation but the scenario's correction
//                records (exact unless it says "quantise on")
//   --around T   also count the epochs coded fixed in the 300 s before and
//                the 300 s from GPS second of week T (an ephemeris change:
//                most satellites take a new IODE at 19:00, 327600)
// Scenario files are the simulator's (tests/support/simulator/scenario.h),
// with "correction_outage t0 t1" lines (tests/support/scenario_streams.h);
// without a "nav" line tests/data/rinex/brdc1180.21n of the checkout is used.
//
// Per scenario it prints a "== name (receiver, minutes)" line, the figures
// table (per solution code: epochs, horizontal and vertical error mean, RMS,
// 95 %, maximum in metres), the time to first fix after the start and after
// each restart, and the wrong fixed integers; with --around one line
// "fixed epochs around T: B before, A after, ratio A/B". Exit status 1 on a bad
// argument or scenario, else 0.
#include "engine/pppRTKSolver.h"
#include "support/accuracy_harness.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim = kerlon::test::sim;
namespace acc = kerlon::test::accuracy;

namespace {

int usage()
{
    std::fprintf(stderr,
        "usage: kerlon_accuracy [--receiver novatel|ublox] [--ntrip] [--async] [--minutes N] [--console F]\n"
        "                       [--in-memory] [--around T] <scenario-file>...\n");
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    acc::RunConfig cfg;
    double minutes = 0;
    std::vector<std::string> files;
    std::string console;
    bool inMemory = false;
    double around = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--receiver" && i + 1 < argc) {
            const std::string r = argv[++i];
            if (r == "novatel")
                cfg.receiver = acc::Receiver::Novatel;
            else if (r == "ublox")
                cfg.receiver = acc::Receiver::Ublox;
            else
                return usage();
        } else if (a == "--ntrip") {
            cfg.feed = acc::CorrectionFeed::Ntrip;
        } else if (a == "--async") {
            cfg.async = true;
        } else if (a == "--minutes" && i + 1 < argc) {
            char* end = nullptr;
            minutes = std::strtod(argv[++i], &end);
            if (!end || *end || !(minutes > 0)) return usage();
        } else if (a == "--around" && i + 1 < argc) {
            char* end = nullptr;
            around = std::strtod(argv[++i], &end);
            if (!end || *end || !(around >= 0)) return usage();
        } else if (a == "--in-memory") {
            inMemory = true;
        } else if (a == "--console" && i + 1 < argc) {
            console = argv[++i];
        } else if (!a.empty() && a[0] == '-') {
            return usage();
        } else {
            files.push_back(a);
        }
    }
    if (files.empty()) return usage();
    for (const std::string& path : files) {
        try {
            sim::StreamOptions opt;
            sim::Scenario sc = sim::loadScenario(path, opt);
            if (sc.navPath.empty()) sc.navPath = std::string(KERLON_SOURCE_DIR) + "/tests/data/rinex/brdc1180.21n";
            if (minutes > 0) sc.duration = minutes * 60.0;
            const sim::Simulator s(sc);
            const acc::RunResult r = inMemory ? acc::runInMemory(s, opt, cfg.async) : acc::runStreams(s, opt, cfg);
            const size_t slash = path.find_last_of('/');
            std::printf("== %s (%s%s%s, %.0f min)\n%s\n",
                path.substr(slash == std::string::npos ? 0 : slash + 1).c_str(),
                inMemory ? "in memory" : cfg.receiver == acc::Receiver::Novatel ? "NovAtel" : "u-blox",
                cfg.feed == acc::CorrectionFeed::Ntrip ? ", NTRIP" : "", cfg.async ? ", solveAsync" : "",
                sc.duration / 60.0, r.table().c_str());
            if (around >= 0) {
                int before = 0, after = 0;
                for (const acc::EpochResult& e : r.epochs) {
                    if (!e.ok || e.code < pnt::v2::SOL_PPPRTK_FIXED_PAR) continue;
                    before += e.tow >= around - 300 && e.tow < around;
                    after += e.tow >= around && e.tow < around + 300;
                }
                std::printf("fixed epochs around %.0f: %d before, %d after, ratio %.3f\n", around, before, after,
                    before > 0 ? static_cast<double>(after) / before : 0.0);
            }
            std::fflush(stdout);
            if (!console.empty()) {
                std::ofstream f(console, std::ios::app);
                f << "== " << path << "\n" << r.output;
                if (!f) throw std::runtime_error("cannot write " + console);
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "kerlon_accuracy: %s: %s\n", path.c_str(), e.what());
            return 1;
        }
    }
    return 0;
}
