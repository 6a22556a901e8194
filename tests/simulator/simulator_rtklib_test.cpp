// The simulator's exported files read by an independent program: RTKLIB's
// rnx2rtkp computes precise point positions from the RINEX observations, the
// SP3 truth orbits and the RINEX clock file of a simulated scenario (with its
// own tide, wind-up and relativistic models) and must end near the truth.
#include "support/simulator/export.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

using namespace kerlon::test;
using namespace kerlon::test::sim;

namespace {

const std::string kNav = std::string(KERLON_SOURCE_DIR) + "/tests/data/rinex/brdc1180.21n";

struct Fix {
    double tow;
    Vec3 pos;
};

// Writes the scenario's files, runs rnx2rtkp in the given PPP mode and returns
// its solutions (empty when rnx2rtkp could not run).
std::vector<Fix> runPpp(const Simulator& s, const TempDir& dir, const char* mode)
{
    const bool antenna = s.antenna().has_value();
    writeRinexObs(s, dir.file("sim.21o"));
    writeSp3(s, dir.file("truth.sp3"));
    writeClock(s, dir.file("truth.clk"));
    std::ofstream conf(dir.file("ppp.conf"));
    conf << "pos1-posmode=" << mode << "\n"
         << "pos1-frequency=l1+l2\npos1-soltype=forward\npos1-elmask=10\npos1-dynamics=off\n"
         << "pos1-tidecorr=on\npos1-ionoopt=dual-freq\npos1-tropopt=est-ztd\npos1-sateph=precise\n"
         << "pos1-posopt1=off\npos1-posopt2=" << (antenna ? "on" : "off")
         << "\npos1-posopt3=on\npos1-posopt4=off\npos1-posopt5=off\n"
         << "pos1-navsys=1\npos2-armode=off\nout-solformat=xyz\nout-timesys=gpst\nout-timeform=tow\n"
         << "out-outhead=off\nstats-errphase=0.003\nstats-errphaseel=0.006\nstats-eratio1=100\n"
         << "stats-eratio2=100\n";
    if (antenna) conf << "ant1-anttype=*\nfile-rcvantfile=" << s.scenario().antexPath << "\n";
    conf.close();
    const std::string cmd = "rnx2rtkp -k " + dir.file("ppp.conf") + " -o " + dir.file("out.pos") + " "
        + dir.file("sim.21o") + " " + kNav + " " + dir.file("truth.sp3") + " " + dir.file("truth.clk") + " > "
        + dir.file("log.txt") + " 2>&1";
    std::vector<Fix> out;
    if (std::system(cmd.c_str()) != 0) return out;
    std::ifstream in(dir.file("out.pos"));
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '%') continue;
        std::istringstream is(line);
        int week;
        Fix f;
        if (is >> week >> f.tow >> f.pos[0] >> f.pos[1] >> f.pos[2]) out.push_back(f);
    }
    return out;
}

// East, north and up of a position error at the scenario's site.
Vec3 enu(const Scenario& sc, const Vec3& d)
{
    Vec3 e, n, u;
    enuAxes(sc.lat * kDeg, sc.lon * kDeg, e, n, u);
    return { dot(d, e), dot(d, n), dot(d, u) };
}

// A three-hour scenario at 30 s epochs from 19:00, processed by rnx2rtkp.
struct PppRun {
    Scenario sc;
    std::unique_ptr<Simulator> sim;
    TempDir dir { "kerlon_sim_ppp" };
    std::vector<Fix> fixes;

    PppRun(const std::string& scenario, const char* mode)
        : sc(Scenario::parse("start 2021-04-28 19:00:00\nduration 10800\ninterval 30\n" + scenario))
    {
        sc.navPath = kNav;
        sim = std::make_unique<Simulator>(sc);
        fixes = runPpp(*sim, dir, mode);
    }
};

} // namespace

// A noisy three-hour static scenario (30 s epochs) processed in PPP-static
// mode with the ionosphere-free combination and an estimated troposphere ends
// within 3 cm horizontally and 5 cm vertically of the truth.
TEST(SimulatorRtklib, PppStaticEndsNearTheTruth)
{
    const PppRun run("seed 3\nsite 36.37 127.36 95\nslip 5 3600 both\n", "ppp-static");
    // rnx2rtkp's code pre-check refuses a few epochs (its noise model grows
    // as 1/sin(elevation) in variance, the simulated one in sigma).
    ASSERT_GT(run.fixes.size(), 250u) << "rnx2rtkp did not position";
    EXPECT_GT(run.fixes.back().tow, run.sc.end() - 1800);
    const Vec3 d = enu(run.sc, run.fixes.back().pos - run.sim->epochs().front().position);
    EXPECT_LT(std::hypot(d[0], d[1]), 0.03) << "east " << d[0] << " north " << d[1];
    EXPECT_LT(std::fabs(d[2]), 0.05) << "up " << d[2];
}

// The vehicle track in PPP-kinematic mode stays within a few decimetres of the
// truth once converged (the last hour of three).
TEST(SimulatorRtklib, PppKinematicFollowsTheTrack)
{
    const PppRun run("seed 4\ntrack 35.8 128.6 60 2000 8\n", "ppp-kine");
    ASSERT_GT(run.fixes.size(), 250u) << "rnx2rtkp did not position";
    double worstH = 0, worstV = 0;
    int n = 0;
    for (const Fix& f : run.fixes) {
        if (f.tow < run.sc.start + 7200) continue;
        Vec3 pos, vel;
        run.sim->receiver(f.tow, pos, vel);
        const Vec3 d = enu(run.sc, f.pos - pos);
        worstH = std::max(worstH, std::hypot(d[0], d[1]));
        worstV = std::max(worstV, std::fabs(d[2]));
        ++n;
    }
    EXPECT_GT(n, 100);
    EXPECT_LT(worstH, 0.15);
    EXPECT_LT(worstV, 0.2);
}

// A receiver antenna (phase-centre offsets of 9 and 12 cm, variations of
// several millimetres) in the simulated observations, removed by rnx2rtkp with
// the same ANTEX calibration: the final position is the one of the same
// scenario without an antenna, to a few millimetres (either term alone, if it
// were wrong, would move the height by 4 cm or more).
TEST(SimulatorRtklib, PppStaticWithAReceiverAntenna)
{
    const std::string scenario = "seed 5\nsite 35.1 128.9 30\n";
    const PppRun bare(scenario, "ppp-static");
    const PppRun run(
        scenario + "antenna TRM29659.00 NONE\nantex " + std::string(KERLON_SOURCE_DIR) + "/data/igs05.atx\n",
        "ppp-static");
    ASSERT_GT(bare.fixes.size(), 250u) << "rnx2rtkp did not position";
    ASSERT_GT(run.fixes.size(), 250u) << "rnx2rtkp did not position";
    const Vec3 d = enu(run.sc, run.fixes.back().pos - bare.fixes.back().pos);
    EXPECT_LT(norm(d), 0.005) << "east " << d[0] << " north " << d[1] << " up " << d[2];
    const Vec3 t = enu(run.sc, run.fixes.back().pos - run.sim->epochs().front().position);
    EXPECT_LT(std::hypot(t[0], t[1]), 0.03);
    EXPECT_LT(std::fabs(t[2]), 0.05);
}
