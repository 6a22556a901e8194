// The u-blox road on real data: a real u-blox recording replayed through a
// file stream into the u-blox driver with the application's handler, text and
// MAT logging on and the telemetry recorded from a real mosquitto broker. The
// ephemeris log must equal the navigation records RTKLIB's convbin makes of
// the same recording, and the single-point positions, solved from the stored
// ephemerides with the broadcast ionosphere, Saastamoinen's troposphere and a
// 15 degree mask, must lie within 3 m horizontally of RTKLIB's rnx2rtkp with
// the same models on convbin's RINEX.
#include "app/kerlon_run/globals.h"
#include "app/kerlon_run/handlers.h"
#include "app/kerlon_run/resultlogging.h"
#include "app/kerlon_run/telemetry_session.h"
#include "drivers/ublox/ublox.h"
#include "engine/pppRTKSolver.h"
#include "gnss/frames.h"
#include "gnss/rinexnav.h"
#include "io/stream.h"
#include "support/command.h"
#include "support/rnx2rtkp.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace kerlon::test;

namespace {

const std::string kRecording = KERLON_SOURCE_DIR "/tests/data/ubx/20230919-114418.ubx";
constexpr double kSppTolerance = 3.0; // m, horizontal, against rnx2rtkp's single-point solutions

// Lines of the text log with the given prefix in folder.
std::vector<std::vector<std::string>> logLines(const std::string& folder, const std::string& prefix)
{
    std::vector<std::vector<std::string>> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) != 0 || entry.path().extension() != ".txt") continue;
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> fields;
            std::istringstream is(line);
            for (std::string f; std::getline(is, f, '\t');)
                fields.push_back(f);
            out.push_back(fields);
        }
    }
    return out;
}

} // namespace

TEST(UbloxRoad, ARealRecordingThroughTheDriverAndTheHandler)
{
    TempDir dir("kerlon_ubloxroad");
    const std::string obs = dir.file("rec.obs"), nav = dir.file("rec.nav");
    const CommandRun conv = runCommand("convbin -r ubx -v 2.11 -y R -y E -y J -y S -y C -y I -o '" + obs
        + "' -n '" + nav + "' '" + kRecording + "' 2>/dev/null");
    ASSERT_EQ(conv.status, 0) << "RTKLIB's convbin is needed (scripts/deps)";

    TelemetrySession t("road", "TAVO");
    ASSERT_TRUE(t.mqtt);

    solveState() = SolveState {};
    g_jamming = false;
    logging.m_splitDayByDay = false;
    logging.m_lat = logging.m_lon = logging.m_height = 0.0;
    const std::string logs = dir.file("logs");
    testing::internal::CaptureStderr();
    logging.openLogs(logs, true, true);
    testing::internal::GetCapturedStderr();
    const size_t ephemeridesBefore = logging.m_ephemerides.size();

    FileStream file;
    ASSERT_TRUE(file.open(kRecording, std::ios::in | std::ios::binary));
    UBlox ublox(&file);
    testing::internal::CaptureStdout();
    configureGPSReceiver(ublox, t.solver, t.mqtt);
    ublox.run(); // on this thread, to the end of the recording
    const std::string console = testing::internal::GetCapturedStdout();
    logging.m_flags = 0;

    // Ephemeris log = convbin's navigation records, value for value.
    rinex::NAVReader reader;
    ASSERT_TRUE(reader.open(nav));
    reader.load(false);
    const auto& reference = reader.ephemerides();
    ASSERT_GT(reference.size(), 3u);
    const auto ephem = logLines(logs, "ephem_");
    EXPECT_EQ(ephem.size(), reference.size());
    EXPECT_EQ(logging.m_ephemerides.size() - ephemeridesBefore, ephem.size()); // the MAT history too
    for (const auto& fields : ephem) {
        ASSERT_EQ(fields.size(), 26u);
        std::vector<double> v;
        for (const auto& f : fields)
            v.push_back(std::strtod(f.c_str(), nullptr));
        const _gnss_ephemeris* r = nullptr;
        for (const auto& e : reference)
            if (e.PRN == static_cast<int>(v[0]) && e.IODE == static_cast<int>(v[17])) r = &e;
        ASSERT_NE(r, nullptr) << "PRN " << v[0] << " IODE " << v[17];
        SCOPED_TRACE(testing::Message() << "PRN " << r->PRN << " IODE " << r->IODE);
        const double want[26] = { double(r->PRN), r->M0, r->deltan, r->e, std::sqrt(r->A), r->OMEGA0, r->i0,
            r->omega, r->OMEGAdot, r->idot, r->cuc, r->cus, r->crc, r->crs, r->cic, r->cis, r->toe,
            double(r->IODE), double(r->week), r->toc, r->af0, r->af1, r->af2, r->tgd, double(r->svh), r->ura };
        for (int c = 0; c < 26; ++c)
            EXPECT_NEAR(v[c], want[c], std::fabs(want[c]) * 1e-9) << "column " << c + 1;
    }

    // Single-point positions against rnx2rtkp. The recording holds no position
    // of the receiver's own (no NAV-POSECEF) and no corrections go with it: the
    // solver's fallback solves from the stored broadcast ephemerides with the
    // broadcast ionosphere, a troposphere model and a 15° mask (6 of the 9
    // satellites), and rnx2rtkp runs with the same choices. The recording
    // carries no ionosphere page, so neither side has broadcast values of the
    // receiver's own (rnx2rtkp then takes its built-in ones: 2 cm
    // horizontally here).
    const auto rtklib = runRnx2rtkp(obs, nav,
        "pos1-posmode=single\npos1-navsys=1\npos1-frequency=l1\npos1-elmask=15\npos1-ionoopt=brdc\n"
        "pos1-tropopt=saas\npos1-sateph=brdc\n");
    ASSERT_GT(rtklib.size(), 20u) << "RTKLIB's rnx2rtkp is needed (scripts/deps)";
    const auto pos = logLines(logs, "pos_");
    // Once four ephemerides are stored every epoch has a position, to the
    // recording's last (rnx2rtkp has every ephemeris from the start).
    ASSERT_GE(pos.size(), 10u);
    const long last = rtklib.rbegin()->first;
    std::vector<double> horizontal;
    for (size_t i = 0; i < pos.size(); ++i) {
        const auto& fields = pos[i];
        ASSERT_EQ(fields.size(), 6u);
        EXPECT_EQ(fields[1], "4294967295"); // no correction epoch
        EXPECT_EQ(fields[2], "1"); // SPP
        const long tow = std::atol(fields[0].c_str());
        EXPECT_EQ(tow, last - static_cast<long>(pos.size() - 1 - i)) << "one position per second";
        const auto it = rtklib.find(tow);
        ASSERT_NE(it, rtklib.end()) << "second of week " << tow;
        double d[3], llh[3], enu[3];
        for (int k = 0; k < 3; ++k)
            d[k] = std::strtod(fields[3 + k].c_str(), nullptr) - it->second.xyz[k];
        xyz2llh(it->second.xyz, llh, LLH_FERRARI, 20);
        xyz2enu2(d, llh, enu);
        horizontal.push_back(std::hypot(enu[0], enu[1]));
        EXPECT_LT(horizontal.back(), kSppTolerance) << "second of week " << tow;
    }
    std::sort(horizontal.begin(), horizontal.end());
    std::cout << pos.size() << " single-point positions, horizontally from rnx2rtkp: median "
              << horizontal[horizontal.size() / 2] << " m, largest " << horizontal.back() << " m" << std::endl;
    // The same satellites and models leave decimetres at most (all nine
    // satellites without the mask and the models: a metre).
    EXPECT_LT(horizontal[horizontal.size() / 2], 0.5);
    // Solved from the satellites, not from a receiver position.
    size_t spp = 0;
    for (size_t p = console.find("solution method: "); p != std::string::npos;
         p = console.find("solution method: ", p + 1))
        ++spp;
    EXPECT_EQ(spp, pos.size());
    EXPECT_EQ(console.find("(from Rcv)"), std::string::npos);

    // Telemetry: a satellite report per epoch with stored ephemerides, a
    // solution message per solution.
    ASSERT_TRUE(waitFor([&] { return t.recorder.count("tarvo/road/satellite ") > 0; }));
    ASSERT_TRUE(waitFor([&] { return t.recorder.count("tarvo/road/solution ") >= pos.size(); }));
    t.mqtt->stop();
    EXPECT_EQ(t.recorder.count("tarvo/road/solution "), pos.size());
    EXPECT_GT(t.recorder.count("tarvo/road/satellite "), 0u); // once ephemerides are stored

    // MAT history written at the end: the ephemerides (no PPP-RTK solution).
    logging.m_flags = 2;
    testing::internal::CaptureStdout();
    logging.save('0', {}, true);
    logging.m_flags = 0;
    EXPECT_NE(testing::internal::GetCapturedStdout().find("# of points = 0"), std::string::npos);
    bool ephemMat = false;
    for (const auto& entry : std::filesystem::directory_iterator(logs))
        ephemMat |= entry.path().filename().string().rfind("ephem_", 0) == 0 && entry.path().extension() == ".mat";
    EXPECT_TRUE(ephemMat);
}
