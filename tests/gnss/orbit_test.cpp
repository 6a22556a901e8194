#include "gnss/orbit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

const std::string kDataDir = std::string(KERLON_SOURCE_DIR) + "/tests/data/orbit/";

// A value of a RINEX 2 navigation record: Fortran 'D' exponents.
double rinexValue(const std::string& line, size_t col)
{
    if (line.size() < col + 19) return 0.0;
    std::string f = line.substr(col, 19);
    for (char& ch : f)
        if (ch == 'D' || ch == 'd') ch = 'E';
    return std::strtod(f.c_str(), nullptr);
}

struct NavRecord {
    _gnss_ephemeris eph;
    double row[26];
};

// Reads the GPS records of a RINEX 2 navigation file into ephemeris records
// and table rows (column layout of the ephemeris table).
std::vector<NavRecord> readRinexNav(const std::string& path)
{
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line))
        if (line.find("END OF HEADER") != std::string::npos) break;
    std::vector<NavRecord> out;
    std::vector<std::string> rec;
    while (std::getline(f, line)) {
        rec.push_back(line);
        if (rec.size() < 8) continue;
        NavRecord r {};
        _gnss_ephemeris& e = r.eph;
        e.PRN = std::atoi(rec[0].substr(0, 2).c_str());
        e.sat = e.PRN - 1;
        e.af0 = rinexValue(rec[0], 22);
        e.af1 = rinexValue(rec[0], 41);
        e.af2 = rinexValue(rec[0], 60);
        e.IODE = static_cast<int>(rinexValue(rec[1], 3));
        e.crs = rinexValue(rec[1], 22);
        e.deltan = rinexValue(rec[1], 41);
        e.M0 = rinexValue(rec[1], 60);
        e.cuc = rinexValue(rec[2], 3);
        e.e = rinexValue(rec[2], 22);
        e.cus = rinexValue(rec[2], 41);
        const double sqrtA = rinexValue(rec[2], 60);
        e.A = sqrtA * sqrtA;
        e.toe = rinexValue(rec[3], 3);
        e.cic = rinexValue(rec[3], 22);
        e.OMEGA0 = rinexValue(rec[3], 41);
        e.cis = rinexValue(rec[3], 60);
        e.i0 = rinexValue(rec[4], 3);
        e.crc = rinexValue(rec[4], 22);
        e.omega = rinexValue(rec[4], 41);
        e.OMEGAdot = rinexValue(rec[4], 60);
        e.idot = rinexValue(rec[5], 3);
        e.code = static_cast<int>(rinexValue(rec[5], 22));
        e.week = static_cast<int>(rinexValue(rec[5], 41));
        e.flag = static_cast<int>(rinexValue(rec[5], 60));
        e.ura = rinexValue(rec[6], 3);
        e.svh = static_cast<int>(rinexValue(rec[6], 22));
        e.tgd = rinexValue(rec[6], 41);
        e.IODC = static_cast<int>(rinexValue(rec[6], 60));
        e.ttr = rinexValue(rec[7], 3);
        e.fit = rinexValue(rec[7], 22);
        // toc from the epoch of the record (April 2021, GPS week 2155 starts on the 25th).
        const int dd = std::atoi(rec[0].substr(9, 3).c_str());
        const int hh = std::atoi(rec[0].substr(12, 3).c_str());
        const int mi = std::atoi(rec[0].substr(15, 3).c_str());
        const double ss = std::strtod(rec[0].substr(18, 5).c_str(), nullptr);
        e.toc = (dd - 25) * 86400.0 + hh * 3600.0 + mi * 60.0 + ss;
        const double row[26] = { double(e.PRN), e.M0, e.deltan, e.e, sqrtA, e.OMEGA0, e.i0, e.omega,
            e.OMEGAdot, e.idot, e.cuc, e.cus, e.crc, e.crs, e.cic, e.cis, e.toe, double(e.IODE),
            double(e.week), e.toc, e.af0, e.af1, e.af2, e.tgd, double(e.svh), e.ura };
        std::copy(row, row + 26, r.row);
        out.push_back(r);
        rec.clear();
    }
    return out;
}

struct Sp3Entry {
    double tow;
    int prn;
    double pos[3]; // m
    double clk; // s; NaN when missing
};

// GPS satellites of an SP3-c/d file (positions km, clocks microseconds).
std::vector<Sp3Entry> readSp3(const std::string& path)
{
    std::ifstream f(path);
    std::string line;
    std::vector<Sp3Entry> out;
    double tow = 0;
    while (std::getline(f, line)) {
        if (line.rfind("*  ", 0) == 0) {
            int y, mo, d, h, mi;
            double s;
            std::sscanf(line.c_str() + 1, "%d %d %d %d %d %lf", &y, &mo, &d, &h, &mi, &s);
            // The excerpt lies in GPS week 2155, which starts on 2021-04-25.
            EXPECT_EQ(y * 100 + mo, 202104);
            tow = (d - 25) * 86400.0 + h * 3600.0 + mi * 60.0 + s;
        } else if (line.rfind("PG", 0) == 0) {
            Sp3Entry e;
            e.tow = tow;
            e.prn = std::atoi(line.substr(2, 2).c_str());
            double c;
            std::sscanf(line.c_str() + 4, "%lf %lf %lf %lf", &e.pos[0], &e.pos[1], &e.pos[2], &c);
            for (double& v : e.pos)
                v *= 1000.0;
            e.clk = c > 999999.0 ? std::nan("") : c * 1e-6;
            out.push_back(e);
        }
    }
    return out;
}

class BroadcastVsPrecise : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        nav = readRinexNav(kDataDir + "brdc1180.21n");
        sp3 = readSp3(kDataDir + "COD0MGXFIN_20211180000_01D_05M_ORB.SP3");
        for (const NavRecord& r : nav)
            db[r.eph.PRN].push_back(r.eph);
    }
    static std::vector<NavRecord> nav;
    static std::vector<Sp3Entry> sp3;
    static _gnss_ephemeris_db db;
};
std::vector<NavRecord> BroadcastVsPrecise::nav;
std::vector<Sp3Entry> BroadcastVsPrecise::sp3;
_gnss_ephemeris_db BroadcastVsPrecise::db;

TEST_F(BroadcastVsPrecise, PositionsAndClocksAgreeAtBroadcastAccuracy)
{
    ASSERT_EQ(nav.size(), 38u);
    ASSERT_EQ(sp3.size(), 25u * 11u); // G01..G12 without G11
    double sum2 = 0, maxd = 0;
    int n = 0;
    // Clocks: the precise clocks hold no TGD (ionosphere-free clock) and no
    // periodic relativistic term; they are aligned to GPS time only up to a
    // common offset per epoch, removed here by the epoch mean.
    std::map<double, std::vector<double>> clockDiff;
    for (const Sp3Entry& s : sp3) {
        SCOPED_TRACE(testing::Message() << "G" << s.prn << " tow " << s.tow);
        const _gnss_ephemeris* eph = findcloset(db, s.tow, s.prn);
        ASSERT_NE(eph, nullptr);
        double pos[3];
        const double sinE = svpeph(s.tow, *eph, 0.0, pos);
        const double d = std::hypot(pos[0] - s.pos[0], pos[1] - s.pos[1], pos[2] - s.pos[2]);
        sum2 += d * d;
        maxd = std::max(maxd, d);
        ++n;
        // bcvelo evaluates the same orbit with a fixed-iteration Kepler
        // solution: millimetres apart.
        double p2[3], v2[3];
        bcvelo(*eph, s.tow, p2, v2);
        EXPECT_LT(std::hypot(p2[0] - pos[0], p2[1] - pos[1], p2[2] - pos[2]), 0.01);
        if (s.clk == s.clk) {
            const double rel = gpsconst::F_REL * eph->e * std::sqrt(eph->A) * sinE;
            const double clk = svcbeph(s.tow, *eph) / gpsconst::C + eph->tgd - rel;
            clockDiff[s.tow].push_back(clk - s.clk);
        }
    }
    const double rms = std::sqrt(sum2 / n);
    std::printf("broadcast - precise orbit, %d positions: RMS %.3f m, max %.3f m\n", n, rms, maxd);
    // Broadcast orbits reach about 1 m RMS; the precise orbit refers to the
    // centre of mass, the broadcast one to the antenna (up to 1-2 m more).
    EXPECT_LT(rms, 2.5);
    EXPECT_LT(maxd, 5.0);

    double csum2 = 0, cmax = 0;
    int cn = 0;
    for (const auto& kv : clockDiff) {
        if (kv.second.size() < 4) continue;
        double mean = 0;
        for (double v : kv.second)
            mean += v;
        mean /= kv.second.size();
        for (double v : kv.second) {
            const double m = (v - mean) * gpsconst::C;
            csum2 += m * m;
            cmax = std::max(cmax, std::fabs(m));
            ++cn;
        }
    }
    ASSERT_GT(cn, 100);
    const double crms = std::sqrt(csum2 / cn);
    std::printf("broadcast - precise clock, %d values: RMS %.3f m, max %.3f m\n", cn, crms, cmax);
    // Broadcast clocks reach a few nanoseconds (about 1 m).
    EXPECT_LT(crms, 2.0);
    EXPECT_LT(cmax, 5.0);
}

} // namespace
