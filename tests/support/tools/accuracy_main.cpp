// kerlon_accuracy: runs simulated scenarios end to end - receiver and
// correction streams through the drivers, the correction decoder (optionally
// the NTRIP client) and the PPP-RTK solver - and prints the accuracy report.
//
// Usage:
//   kerlon_accuracy [--receiver novatel|ublox] [--ntrip] [--async] [--minutes N] [--console F]
//                   [--in-memory] <scenario-file>...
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
// Scenario files are the simulator's (tests/support/simulator/scenario.h),
// with "correction_outage t0 t1" lines (tests/support/scenario_streams.h);
// without a "nav" line tests/data/rinex/brdc1180.21n of the checkout is used.
//
// Per scenario it prints a "== name (receiver, minutes)" line, the figures
// table (per solution code: epochs, horizontal and vertical error mean, RMS,
// 95 %, maximum in metres), the time to first fix after the start and after
// each restart, and the wrong fixed integers. Exit status 1 on a bad
// argument or scenario, else 0.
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
        "                       [--in-memory] <scenario-file>...\n");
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
