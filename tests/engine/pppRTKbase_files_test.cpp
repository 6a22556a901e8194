// Reference files of the solver base: the P1-C1 code-bias table from a CODE
// DCB file and the antenna phase-centre records from an ANTEX file.
#include "engine/pppRTKbase.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gnss/rinexnav.h"
#include "support/tempdir.h"

using pnt::v2::PPPRTKBase;

namespace {

const std::string DCB = std::string(KERLON_SOURCE_DIR) + "/data/P1C12011.DCB";
const std::string ATX = std::string(KERLON_SOURCE_DIR) + "/data/igs05.atx";

std::vector<std::string> lines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

void write(const std::string& path, const std::vector<std::string>& ls)
{
    std::ofstream out(path);
    for (const auto& l : ls)
        out << l << "\n";
}

// GPS satellite values of a DCB file, read directly: "Gnn" then the value.
std::map<int, double> gpsValues(const std::vector<std::string>& ls)
{
    std::map<int, double> m;
    for (const auto& l : ls) {
        if (l.size() < 3 || l[0] != 'G' || !isdigit(static_cast<unsigned char>(l[1]))) continue;
        std::istringstream is(l.substr(3));
        double v;
        is >> v;
        m[std::stoi(l.substr(1, 2))] = v;
    }
    return m;
}

} // namespace

TEST(PPPRTKBaseFiles, DCBTableByPRN)
{
    const auto file = lines(DCB);
    const auto values = gpsValues(file);
    ASSERT_EQ(values.size(), 32u);

    auto base = std::make_unique<PPPRTKBase>();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(base->configure(DCB));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_NE(base->m_dcbP1C1, nullptr);
    for (const auto& [prn, v] : values)
        EXPECT_EQ(base->m_dcbP1C1[prn - 1], v) << prn;
    EXPECT_EQ(base->m_dcbP1C1[0], 1.496);
    EXPECT_EQ(base->m_dcbP1C1[1], -1.662);

    // A copy without G07 whose lines are also out of order: every other entry
    // keeps its value, PRN 7 gets 0 and is named.
    kerlon::test::TempDir dir("kerlon_dcb");
    // The satellite lines form one block; reverse it and leave G07 out.
    std::vector<std::string> cut;
    std::vector<std::string> sats;
    for (const auto& l : file) {
        const bool sat = l.size() > 2 && l[0] == 'G' && isdigit(static_cast<unsigned char>(l[1]));
        if (sat) {
            if (l.rfind("G07", 0) != 0) sats.push_back(l);
            continue;
        }
        if (!sats.empty()) {
            cut.insert(cut.end(), sats.rbegin(), sats.rend());
            sats.clear();
        }
        cut.push_back(l);
    }
    cut.insert(cut.end(), sats.rbegin(), sats.rend());
    write(dir.file("cut.DCB"), cut);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(base->configure(dir.file("cut.DCB")));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("no P1-C1 bias"), std::string::npos) << err;
    EXPECT_NE(err.find("PRN 7;"), std::string::npos) << err;
    for (const auto& [prn, v] : values)
        EXPECT_EQ(base->m_dcbP1C1[prn - 1], prn == 7 ? 0.0 : v) << prn;

    // Refused paths keep the table: empty, missing (the reader's line), no GPS lines.
    const double* before = base->m_dcbP1C1;
    write(dir.file("empty.DCB"), { "CODE'S MONTHLY GPS P1-C1 DCB SOLUTION", "nothing here" });
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(base->configure(std::string()));
    EXPECT_FALSE(base->configure(dir.file("missing.DCB")));
    EXPECT_FALSE(base->configure(dir.file("empty.DCB")));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "RINEX DCB file not found : " + dir.file("missing.DCB") + "\n");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(base->m_dcbP1C1, before);
    EXPECT_EQ(base->m_dcbP1C1[6], 0.0);
    EXPECT_EQ(base->m_dcbP1C1[7], values.at(8));
}

TEST(PPPRTKBaseFiles, AntennaRecords)
{
    auto base = std::make_unique<PPPRTKBase>();
    const double mjd2021 = 59332; // 2021-04-28
    testing::internal::CaptureStdout();
    ASSERT_TRUE(base->configure(ATX, mjd2021, "TRM29659.00"));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(base->m_antexPath, ATX);
    EXPECT_EQ(base->m_apcvMJD, mjd2021);
    EXPECT_EQ(base->m_antennaName, "TRM29659.00");
    EXPECT_NE(out.find("PPPRTKBase::updateAPCV:: rcv APCV loaded for mjd=59332\n"), std::string::npos) << out;
    EXPECT_NE(out.find("apc1 : 1 x 3"), std::string::npos) << out;
    EXPECT_NE(out.find("apc2 : 1 x 3"), std::string::npos) << out;
    EXPECT_NE(out.find("PPPRTKBase::updateAPCV:: sat APCV loaded for mjd=59332\n"), std::string::npos) << out;
    EXPECT_LT(out.find("apc2"), out.find("sat APCV"));
    ASSERT_NE(base->m_rcvAPCV, nullptr);
    // TRM29659.00 NONE: G01 -0.06 -0.91 91.95, G02 -0.16 0.16 120.49 (north,
    // east, up, mm), held as (up, north, east) in metres.
    const double apc1[3] = { 0.09195, -0.00006, -0.00091 }, apc2[3] = { 0.12049, -0.00016, 0.00016 };
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(base->m_rcvAPCV->pco[0][k], apc1[k], 1e-12);
        EXPECT_NEAR(base->m_rcvAPCV->pco[1][k], apc2[k], 1e-12);
    }
    // Satellite records in PRN order: each equals the reader's record of its PRN.
    ASSERT_EQ(base->m_satAPCV.size(), 32u);
    {
        rinex::ANTEXReader r;
        ASSERT_TRUE(r.open(ATX));
        r.load();
        auto rec = std::make_unique<apcv_t>();
        for (int i = 0; i < 32; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "GPS%02d", i + 1);
            ASSERT_TRUE(r.find(name, mjd2021, "", *rec)) << name;
            EXPECT_EQ(std::memcmp(rec.get(), &base->m_satAPCV[i], sizeof(apcv_t)), 0) << name;
        }
        EXPECT_EQ(r.resolveGPS(53462, -1, -1).size(), 29u);
    }

    // 2005-04-02: the file holds 29 GPS satellites for that day; an incomplete
    // table is emptied.
    base->m_apcvMJD = 53462;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(base->updateAPCV());
    const std::string out2005 = testing::internal::GetCapturedStdout();
    EXPECT_NE(out2005.find("sat APCV loaded for mjd=53462\n"), std::string::npos);
    EXPECT_TRUE(base->m_satAPCV.empty());
    EXPECT_NE(base->m_rcvAPCV, nullptr);

    // Unknown and unnamed receiver antennas; the satellites still load.
    struct Case {
        std::string name;
        std::string line;
    };
    for (const Case& c :
        { Case { "NOSUCH ANT", "PPPRTKBase::updateAPCV:: Not found rcv antenna,  NOSUCH ANT\n" },
            Case { "", "PPPRTKBase::updateAPCV:: rcv antenna not specified \n" } }) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        ASSERT_TRUE(base->configure(ATX, mjd2021, c.name));
        const std::string o = testing::internal::GetCapturedStdout();
        EXPECT_NE(o.find(c.line), std::string::npos) << o;
        EXPECT_EQ(base->m_rcvAPCV, nullptr);
        EXPECT_EQ(base->m_satAPCV.size(), 32u);
    }

    // A file that cannot be opened: false, the reader's line, tables kept.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(base->configure(ATX + ".missing", mjd2021, "TRM29659.00"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ANTEX file not found : " + ATX + ".missing\n");
    EXPECT_EQ(base->m_satAPCV.size(), 32u);
    EXPECT_EQ(base->m_rcvAPCV, nullptr);
}

TEST(PPPRTKBaseFiles, BroadcastEphemeridesStoredAndMatched)
{
    rinex::NAVReader nav;
    ASSERT_TRUE(nav.open(std::string(KERLON_SOURCE_DIR) + "/tests/data/rinex/brdc1180.21n"));
    nav.load(false);
    const auto& file = nav.ephemerides();
    ASSERT_EQ(file.size(), 105u);

    auto base = std::make_unique<PPPRTKBase>();
    for (const auto& e : file)
        EXPECT_TRUE(base->addEphemeris(&e)) << e.PRN << " " << e.IODE;
    for (const auto& e : file)
        EXPECT_FALSE(base->addEphemeris(&e)) << e.PRN << " " << e.IODE;
    size_t n = 0;
    for (const auto& l : base->m_ephemerisDB.data)
        n += l.size();
    EXPECT_EQ(n, 105u);

    // Corrections for the latest ephemeris of every even PRN; odd PRNs carry
    // an IODE the file does not have.
    pnt::_ssr_blob ssr = pnt::makeSsrBlob();
    std::map<int, const _gnss_ephemeris*> latest;
    for (const auto& e : file)
        if (!latest.count(e.PRN) || latest[e.PRN]->toe < e.toe) latest[e.PRN] = &e;
    ASSERT_EQ(latest.size(), 32u);
    for (const auto& [prn, e] : latest) {
        ssr.iode[prn - 1] = prn % 2 == 0 ? e->IODE : 300;
        ssr.radial[prn - 1] = 0.01 * prn;
    }
    pnt::_gps_blob obs = pnt::makeGpsBlob();
    for (int prn = 32; prn >= 1; --prn) {
        obs.prn[obs.nsv++] = prn;
        obs.C1[prn - 1] = obs.P2[prn - 1] = 2.2e7;
        obs.L1[prn - 1] = obs.L2[prn - 1] = 1.1e8;
    }
    _gnss_ephemeris_db out;
    base->match(ssr, base->m_ephemerisDB, out, obs);
    ASSERT_EQ(obs.nsv, 16);
    for (int k = 0; k < 16; ++k)
        EXPECT_EQ(obs.prn[k], 2 * (k + 1));
    for (int prn = 1; prn <= 32; ++prn) {
        SCOPED_TRACE(prn);
        if (prn % 2) {
            EXPECT_TRUE(out[prn].empty());
            EXPECT_TRUE(std::isnan(obs.C1[prn - 1]));
            continue;
        }
        ASSERT_EQ(out[prn].size(), 1u);
        EXPECT_EQ(std::memcmp(&out[prn][0], latest[prn], sizeof(_gnss_ephemeris)), 0);
        EXPECT_EQ(obs.C1[prn - 1], 2.2e7);
    }
}
