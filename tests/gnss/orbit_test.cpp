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

// A real ephemeris (G01, toe 324000 s of week 2155) for the unit cases.
_gnss_ephemeris g01()
{
    static const std::vector<NavRecord> nav = readRinexNav(kDataDir + "brdc1180.21n");
    return nav.at(3).eph;
}

TEST(Kepler, SolvesTheEquation)
{
    struct Case {
        double M, e;
    };
    const Case cases[] = { { 0.0, 0.0 }, { 1.0, 0.0 }, { 0.3, 0.01 }, { -2.5, 0.02 }, { 3.14159, 0.1 },
        { 1e-9, 0.5 }, { -0.1, 0.9 }, { 6.0, 0.7 }, { 100.0, 0.3 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "M " << c.M << " e " << c.e);
        const double E = solveKeplerEquation(c.M, c.e);
        EXPECT_NEAR(E - c.e * std::sin(E), c.M, 1e-12);
    }
    EXPECT_TRUE(std::isnan(solveKeplerEquation(std::nan(""), 0.01)));
    EXPECT_TRUE(std::isnan(solveKeplerEquation(0.5, std::nan(""))));
}

// The Newton iteration from the solver's own starting value, without reduction
// or limit: the reference for mean anomalies in [0, pi], where it converges.
double plainKepler(double M, double e)
{
    double E = M + e * std::sin(M) / (1.0 - std::sin(M + e) + std::sin(M));
    for (int it = 0; it < 1000; ++it) {
        const double next = E - (E - e * std::sin(E) - M) / (1.0 - e * std::cos(E));
        if (!(std::fabs(next - E) > 1e-12)) return next;
        E = next;
    }
    return std::nan("");
}

TEST(Kepler, LargeMeanAnomaliesReturnAndFollowM)
{
    // Such M never converged to an absolute 1e-12: E steps by one unit in the last place.
    struct Case {
        double M, e;
    };
    const Case cases[] = { { 1e5, 0.99 }, { 3e4, 0.3 }, { -1e5, 0.5 }, { 1.9e5, 0.01 }, { 7.5e8, 0.02 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "M " << c.M << " e " << c.e);
        const double E = solveKeplerEquation(c.M, c.e);
        ASSERT_TRUE(std::isfinite(E));
        EXPECT_LE(std::fabs(E - c.M), c.e + 1e-9); // E - M = e sin E
        EXPECT_NEAR(E - c.e * std::sin(E), c.M, 1e-12 + 8e-16 * std::fabs(c.M));
    }
    // Whole turns of M are whole turns of E.
    for (double e : { 0.0, 0.02, 0.7 }) {
        const double E0 = solveKeplerEquation(0.3, e);
        for (int k : { -3000, -1, 1, 2, 5000 })
            EXPECT_NEAR(solveKeplerEquation(0.3 + 2 * M_PI * k, e), E0 + 2 * M_PI * k, 1e-9) << e << " " << k;
    }
    // Within [0, pi] the value is that of the plain iteration, and E(-M) = -E(M).
    for (double e : { 0.0, 0.01, 0.3, 0.9, 0.999 })
        for (double M = 0.0; M <= M_PI; M += 0.1) {
            SCOPED_TRACE(testing::Message() << "M " << M << " e " << e);
            EXPECT_EQ(solveKeplerEquation(M, e), plainKepler(M, e));
            EXPECT_EQ(solveKeplerEquation(-M, e), -plainKepler(M, e));
        }
}

TEST(Kepler, NoConvergenceGivesNaN)
{
    // e = 10 is no orbit of a satellite: Newton wanders without converging and
    // stops after its iteration limit. Non-finite arguments give NaN at once.
    EXPECT_TRUE(std::isnan(solveKeplerEquation(3.0, 10.0)));
    EXPECT_TRUE(std::isnan(solveKeplerEquation(INFINITY, 0.01)));
    EXPECT_TRUE(std::isnan(solveKeplerEquation(-INFINITY, 0.01)));
    EXPECT_TRUE(std::isnan(solveKeplerEquation(0.5, INFINITY)));
}

TEST(BroadcastOrbit, TimeSince1980InsteadOfTimeOfWeekStillReturns)
{
    // A caller's slip: seconds since the GPS epoch rather than of the week. The
    // orbit at such a time means nothing, but the evaluation must end.
    // This range holds times (dt = 16472, 17231, 17380) at which the unreduced
    // iteration cycled for ever between two neighbouring doubles.
    const _gnss_ephemeris eph = g01();
    for (int dt = 16000; dt < 17500; ++dt) {
        SCOPED_TRACE(dt);
        const double t = 2155.0 * 604800.0 + eph.toe + dt;
        double pos[3];
        const double sinE = svpeph(t, eph, 0.0, pos);
        ASSERT_TRUE(std::isfinite(sinE));
        const double r = std::sqrt(pos[0] * pos[0] + pos[1] * pos[1] + pos[2] * pos[2]);
        ASSERT_NEAR(r, eph.A, eph.A * 0.05);
        ASSERT_TRUE(std::isfinite(svcbeph(t, eph)));
    }
}

TEST(BroadcastOrbit, WeekFoldingOfToeAndToc)
{
    const _gnss_ephemeris eph = g01();
    struct Case {
        const char* name;
        double t1, t2; // times that must give the same tk (and clock dt)
    };
    const Case cases[] = {
        { "half a week plus 1 s after toe", eph.toe + 302401.0, eph.toe - 302399.0 },
        { "half a week plus 1 s before toe", eph.toe - 302401.0, eph.toe + 302399.0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        double p1[3], p2[3];
        svpeph(c.t1, eph, 0.0, p1);
        svpeph(c.t2, eph, 0.0, p2);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(p1[i], p2[i]);
        double v1[3], v2[3];
        double q1[3], q2[3];
        EXPECT_EQ(bcvelo(eph, c.t1, q1, v1), bcvelo(eph, c.t2, q2, v2));
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(q1[i], q2[i]);
    }
    // A toe late in the previous week: t = 100 s lies 900 s after toe 604000.
    _gnss_ephemeris late = eph;
    late.toe = 604000.0;
    late.toc = 604000.0;
    double a[3], b[3];
    svpeph(100.0, late, 0.0, a);
    svpeph(604900.0, late, 0.0, b);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(a[i], b[i]);
    EXPECT_EQ(svcbeph(100.0, late), svcbeph(604900.0, late));
    // The clock folds t - toc by itself: toc half a week plus 1 s away.
    _gnss_ephemeris drift = eph;
    drift.af0 = 0.0;
    drift.af1 = 1e-9;
    drift.af2 = 0.0;
    drift.tgd = 0.0;
    drift.e = 0.0; // no relativistic term
    drift.toc = 400.0;
    EXPECT_NEAR(svcbeph(400.0 + 302401.0, drift), (302401.0 - 604800.0) * 1e-9 * gpsconst::C, 1e-6);
    EXPECT_NEAR(svcbeph(400.0 + 302399.0, drift), 302399.0 * 1e-9 * gpsconst::C, 1e-6);
}

TEST(BroadcastOrbit, SignalTravelRotatesAboutTheEarthAxis)
{
    const _gnss_ephemeris eph = g01();
    const double t = eph.toe + 1234.5;
    double p0[3], p1[3];
    svpeph(t, eph, 0.0, p0);
    svpeph(t, eph, 0.075, p1);
    // Same radius and height, longitude west by (omega_e - OMEGAdot) * tau.
    EXPECT_NEAR(std::hypot(p0[0], p0[1]), std::hypot(p1[0], p1[1]), 1e-6);
    EXPECT_EQ(p0[2], p1[2]);
    const double dlon = std::atan2(p1[1], p1[0]) - std::atan2(p0[1], p0[0]);
    EXPECT_NEAR(dlon, -(gpsconst::OMEGA_E - eph.OMEGAdot) * 0.075, 1e-12);
}

TEST(BroadcastOrbit, VelocityIsTheDerivativeOfPosition)
{
    const _gnss_ephemeris eph = g01();
    for (double dt : { -7000.0, -1800.0, 0.0, 2000.0, 7100.0 }) {
        SCOPED_TRACE(dt);
        const double t = eph.toe + dt;
        const double h = 0.5;
        double pm[3], pp[3], pos[3], vel[3];
        svpeph(t - h, eph, 0.0, pm);
        svpeph(t + h, eph, 0.0, pp);
        const double clk = bcvelo(eph, t, pos, vel);
        // A central difference over 1 s is good to about 1e-7 m/s; the
        // analytic rates neglect the second-order harmonic terms (< 1 mm/s).
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(vel[i], (pp[i] - pm[i]) / (2 * h), 1e-3);
        // The clock of bcvelo has the relativistic term and no TGD.
        const double sinE = svpeph(t, eph, 0.0, pm);
        const double rel = gpsconst::F_REL * eph.e * std::sqrt(eph.A) * sinE;
        // The two relativistic forms agree for the unperturbed ellipse; the harmonic
        // corrections change r.v by under 1% (1e-10 s is 3 cm).
        EXPECT_NEAR(clk, svcbeph(t, eph) / gpsconst::C + eph.tgd, 1e-10);
        EXPECT_NEAR(-2.0 * (pos[0] * vel[0] + pos[1] * vel[1] + pos[2] * vel[2]) / gpsconst::C2, rel, 1e-10);
        EXPECT_EQ(svcbeph(t, &eph), svcbeph(t, eph));
    }
}

_gnss_ephemeris withToe(int prn, double toe)
{
    _gnss_ephemeris e = g01();
    e.PRN = prn;
    e.sat = prn - 1;
    e.toe = toe;
    e.toc = toe;
    return e;
}

TEST(EphemerisChoice, WindowAndTieRules)
{
    struct Case {
        const char* name;
        std::vector<double> toes;
        double t;
        int want; // index into toes, -1 = none
    };
    const Case cases[] = {
        { "window candidate beats nearer older toe", { 7200, 14400, 0 }, 7000, 0 },
        { "no window candidate: nearest toe", { 0, 7200 }, 8000, 1 },
        { "toe equal to t is in the window", { 0, 7200 }, 7200, 1 },
        { "toe exactly 2 h after t is not", { 7200 + 7200, 3600 }, 7200, 1 },
        { "toe 2 h less 1 s after t is", { 7200 + 7199, 3600 }, 7200, 0 },
        { "largest toe among window candidates", { 7300, 9000, 8000 }, 7200, 1 },
        { "first of equal toes in the window", { 9000, 9000 }, 7200, 0 },
        { "first of equal distances outside", { 2000, 18000 }, 10000, 0 },
        { "previous week's toe folds to 900 s", { 604000, 300000 }, 100, 0 },
        { "next week's toe counts a week later", { 604700, 300 }, 604500, 1 },
        { "nothing stored", {}, 1000, -1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        _gnss_ephemeris_db db;
        for (size_t i = 0; i < c.toes.size(); ++i) {
            db[5].push_back(withToe(5, c.toes[i]));
            db[5].back().IODE = static_cast<int>(10 + i);
        }
        const _gnss_ephemeris* e = findcloset(db, c.t, 5);
        double state[11];
        const int ok = loadnav(db, c.t, 5, state);
        // The table form of loadnav applies the same rule to its rows.
        std::vector<double> rows;
        for (size_t i = 0; i < c.toes.size(); ++i) {
            const double toe = c.toes[i];
            const double row[25] = { 5.0, 0, 0, 0.01, 5153.7, 0, 0.96, 0, 0, 0, 0, 0, 0, 0, 0, 0, toe,
                10.0 + i, 2155, toe, 0, 0, 0, 0, 0 };
            rows.insert(rows.end(), row, row + 25);
        }
        const double other[25]
            = { 6.0, 0, 0, 0.01, 5153.7, 0, 0.96, 0, 0, 0, 0, 0, 0, 0, 0, 0, c.t, 1, 2155, c.t };
        rows.insert(rows.end(), other, other + 25); // a nearer row of another PRN is ignored
        const ndarray<double> table(static_cast<int>(rows.size() / 25), 25, rows.data());
        double tstate[11];
        const int tok = loadnav(table, c.t, 5, tstate);
        EXPECT_EQ(findcloset(table, c.t, 5), nullptr);
        if (c.want < 0) {
            EXPECT_EQ(e, nullptr);
            EXPECT_EQ(ok, 0);
            EXPECT_EQ(tok, 0);
            for (int i = 0; i < 11; ++i)
                EXPECT_TRUE(std::isnan(state[i]) && std::isnan(tstate[i]));
            continue;
        }
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e, &db[5][c.want]);
        EXPECT_EQ(ok, 1);
        EXPECT_EQ(state[10], 10 + c.want);
        EXPECT_EQ(tok, 1);
        EXPECT_EQ(tstate[10], 10 + c.want);
        EXPECT_EQ(tstate[0], 5.0);
    }
}

TEST(EphemerisChoice, LoadnavStateFromStoreAndTable)
{
    const std::vector<NavRecord> nav = readRinexNav(kDataDir + "brdc1180.21n");
    _gnss_ephemeris_db db;
    std::vector<double> rows25, rows26;
    for (const NavRecord& r : nav) {
        db[r.eph.PRN].push_back(r.eph);
        rows25.insert(rows25.end(), r.row, r.row + 25);
        rows26.insert(rows26.end(), r.row, r.row + 26);
    }
    const ndarray<double> t25(static_cast<int>(nav.size()), 25, rows25.data());
    const ndarray<double> t26(static_cast<int>(nav.size()), 26, rows26.data());
    for (int prn = 1; prn <= 12; ++prn) {
        for (double t : { 324000.0, 331000.0, 345599.0 }) {
            SCOPED_TRACE(testing::Message() << "PRN " << prn << " t " << t);
            double s[11], s25[11], s26[11];
            ASSERT_EQ(loadnav(db, t, prn, s), 1);
            ASSERT_EQ(loadnav(t25, t, prn, s25), 1);
            ASSERT_EQ(loadnav(t26, t, prn, s26), 1);
            const _gnss_ephemeris* e = findcloset(db, t, prn);
            double pos[3], vel[3];
            const double clk = bcvelo(*e, t, pos, vel);
            const double want[11] = { double(prn), pos[0], pos[1], pos[2], vel[0], vel[1], vel[2], clk,
                e->tgd, double(e->svh), double(e->IODE) };
            for (int i = 0; i < 11; ++i) {
                EXPECT_EQ(s[i], want[i]) << i;
                // The table holds sqrt(A): squaring it back costs a few ulps.
                EXPECT_NEAR(s25[i], want[i], 1e-9 * std::max(1.0, std::fabs(want[i]))) << i;
                EXPECT_EQ(s26[i], s25[i]) << i;
            }
        }
    }
}

// Pseudoranges of a receiver at rr with a clock error of zero at reception
// time t: the geometric range from the transmission point (found by light-time
// iteration, in the Earth-fixed frame of reception) less the satellite clock.
double syntheticPseudorange(const _gnss_ephemeris& eph, const double* rr, double t, double* truePos)
{
    double tau = 0.07;
    for (int k = 0; k < 10; ++k) {
        svpeph(t - tau, eph, tau, truePos);
        tau = std::hypot(truePos[0] - rr[0], truePos[1] - rr[1], truePos[2] - rr[2]) / gpsconst::C;
    }
    const double clk = svcbeph(t - tau, eph);
    return tau * gpsconst::C - clk;
}

class SatelliteStates : public ::testing::Test {
protected:
    void SetUp() override
    {
        nav = readRinexNav(kDataDir + "brdc1180.21n");
        for (const NavRecord& r : nav)
            if (r.eph.PRN != 4) db[r.eph.PRN].push_back(r.eph); // PRN 4 has no ephemeris
        for (int prn = 1; prn <= 32; ++prn)
            pr[prn - 1] = std::nan("");
        for (int prn : prns) {
            if (prn == 4) {
                pr[prn - 1] = 21e6;
                continue;
            }
            const _gnss_ephemeris* e = nearest(prn);
            pr[prn - 1] = syntheticPseudorange(*e, rr, t, truth[prn - 1]);
        }
    }
    const _gnss_ephemeris* nearest(int prn)
    {
        const _gnss_ephemeris* best = nullptr;
        for (const _gnss_ephemeris& e : db[prn])
            if (!best || std::fabs(t - e.toe) < std::fabs(t - best->toe)) best = &e;
        return best;
    }
    // Satellites computed at the pseudorange's transmission time sit where the
    // light-time iteration put them, to well under a millimetre.
    void expectAtTransmission(int prn, const double* pos, double clk)
    {
        SCOPED_TRACE(prn);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(pos[i], truth[prn - 1][i], 1e-4);
        EXPECT_NEAR(std::hypot(pos[0] - rr[0], pos[1] - rr[1], pos[2] - rr[2]), pr[prn - 1] + clk, 1e-4);
    }

    std::vector<NavRecord> nav;
    _gnss_ephemeris_db db;
    const double rr[3] = { -2694892.46, -4297418.18, 3854579.12 };
    const double t = 331234.0;
    const int prns[5] = { 2, 4, 5, 1, 12 };
    double pr[32];
    double truth[32][3];
};

TEST_F(SatelliteStates, ListForm)
{
    double sv[3 + 4 * 5];
    for (double& v : sv)
        v = -1.0;
    EXPECT_EQ(svpcmeph(t, prns, 5, pr, db, sv), 4);
    EXPECT_EQ(sv[0], 4.0);
    EXPECT_EQ(sv[1], 0.0);
    EXPECT_EQ(sv[2], t);
    for (int i = 0; i < 5; ++i) {
        const double* s = sv + 3 + 4 * i;
        if (prns[i] == 4) {
            for (int k = 0; k < 4; ++k)
                EXPECT_EQ(s[k], -1.0); // left as it was
            continue;
        }
        expectAtTransmission(prns[i], s, s[3]);
    }
}

TEST_F(SatelliteStates, ObservationFormsFillArrayAndEpochList)
{
    _gps_data data {};
    data.obs.clear();
    data.obs.week = 2155;
    data.obs.tow = t;
    for (int prn : prns)
        data.obs.entry(prn - 1, prn).sig[0].P = pr[prn - 1];
    double sv[3 + 4 * 5];
    for (double& v : sv)
        v = -1.0;
    EXPECT_EQ(svpcmeph(data.obs, db, sv), 4);
    EXPECT_EQ(sv[1], 2155.0);
    EXPECT_EQ(sv[2], t);

    // The epoch form updates an existing entry of the same satellite and
    // appends the others; the other fields stay.
    data.svnav.count = 0;
    data.svnav.week = 77;
    data.svnav.tow = 1.5;
    for (gnss_svnav_t& e : data.svnav.data)
        e.sat = e.prn = -1;
    gnss_svnav_t& old = data.svnav.next();
    old.prn = 5;
    old.sat = 4;
    old.az = 123.0;
    old.el = 45.0;
    old.iono = 2.5;
    EXPECT_EQ(svpcmeph(data, db), 4);
    EXPECT_EQ(data.svnav.count, 4);
    EXPECT_EQ(data.svnav.week, 77);
    EXPECT_EQ(data.svnav.tow, 1.5);
    EXPECT_EQ(data.svnav.data[0].prn, 5);
    EXPECT_EQ(data.svnav.data[0].az, 123.0);
    EXPECT_EQ(data.svnav.data[0].el, 45.0);
    EXPECT_EQ(data.svnav.data[0].iono, 2.5);
    for (int i = 0; i < 5; ++i) {
        const int prn = prns[i];
        const double* s = sv + 3 + 4 * i;
        const gnss_svnav_t* entry = nullptr;
        for (const gnss_svnav_t& e : data.svnav.data)
            if (e.prn == prn) entry = &e;
        if (prn == 4) {
            EXPECT_EQ(s[0], -1.0);
            EXPECT_EQ(entry, nullptr);
            continue;
        }
        expectAtTransmission(prn, s, s[3]);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->sat, prn - 1);
        EXPECT_EQ(entry->x, s[0]);
        EXPECT_EQ(entry->y, s[1]);
        EXPECT_EQ(entry->z, s[2]);
        EXPECT_EQ(entry->clk, s[3]);
        if (prn != 5) {
            EXPECT_TRUE(std::isnan(entry->az) && std::isnan(entry->trop));
        }
    }
}

TEST(SatelliteStatesDeathTest, PrnOutsideTheStore)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    _gnss_ephemeris_db db;
    const int prns[1] = { 33 };
    double pr[33] = {};
    double sv[7];
    EXPECT_DEATH(svpcmeph(1000.0, prns, 1, pr, db, sv), "Assertion failed: idx>=0 && idx<MAXSAT");
    double state[11];
    EXPECT_DEATH(loadnav(db, 1000.0, 0, state), "Assertion failed: idx>=0 && idx<MAXSAT");
}

TEST(RangeRate, EarthFixedAndRotatedFormsAgree)
{
    const _gnss_ephemeris eph = g01();
    const double rr[3] = { -2694892.46, -4297418.18, 3854579.12 };
    const double vr[3] = { 10.0, -5.0, 2.0 };
    const double t = eph.toe + 500.0;
    double pos[3], vel[3];
    bcvelo(eph, t, pos, vel);
    const double tau = std::hypot(pos[0] - rr[0], pos[1] - rr[1], pos[2] - rr[2]) / gpsconst::C;

    double range1, los1[3], range2, los2[3];
    const double rate1 = rangerate(tau, pos, vel, rr, nullptr, &range1, los1, 1);
    // Option 1 without receiver velocity: the closed form of the Sagnac-corrected range and its rate.
    const double w = gpsconst::OMEGA_E_C;
    double d[3] = { pos[0] - rr[0], pos[1] - rr[1], pos[2] - rr[2] };
    const double nd = std::hypot(d[0], d[1], d[2]);
    EXPECT_NEAR(range1, nd + w * (pos[0] * rr[1] - pos[1] * rr[0]), 1e-6);
    EXPECT_NEAR(rate1,
        (d[0] * vel[0] + d[1] * vel[1] + d[2] * vel[2]) / nd + w * (vel[1] * rr[0] - vel[0] * rr[1]), 1e-9);
    // The range rate is the time derivative of the Sagnac-corrected range.
    double pm[3], pp[3], vm[3], vp[3], rm, rp, l[3];
    bcvelo(eph, t - 0.5, pm, vm);
    bcvelo(eph, t + 0.5, pp, vp);
    rangerate(tau, pm, vm, rr, nullptr, &rm, l, 1);
    rangerate(tau, pp, vp, rr, nullptr, &rp, l, 1);
    EXPECT_NEAR(rate1, rp - rm, 1e-3);

    // The rotation into the frame of reception gives the same range to
    // second order in omega * tau (< 1 mm) and the same rate to v/c.
    const double rate2 = rangerate(tau, pos, vel, rr, nullptr, &range2, los2, 2);
    EXPECT_NEAR(range2, range1, 2e-3);
    // The rotated satellite moves by omega * tau * r_sat (about 140 m): 1e-5
    // of the line of sight.
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(los2[i], los1[i], 2e-5);
    EXPECT_NEAR(rate2, rate1, 0.05);
    // A moving receiver: its velocity enters with the opposite sign.
    const double rate1v = rangerate(tau, pos, vel, rr, vr, &range1, los1, 1);
    EXPECT_NEAR(rate1v - rate1,
        -(los1[0] * vr[0] + los1[1] * vr[1] + los1[2] * vr[2]) + w * (pos[1] * vr[0] - pos[0] * vr[1]), 1e-9);

    const rangerate_t r = rangerate(tau, pos, vel, rr, vr, 1);
    EXPECT_EQ(r.rate, rate1v);
    EXPECT_EQ(r.range, range1);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(r.los[i], los1[i]);
}

TEST(RangeRate, UnknownOptionIsReported)
{
    const double rs[3] = { 2e7, 1e7, 1e7 }, vs[3] = { 0, 3000, 0 }, rr[3] = { 6.4e6, 0, 0 };
    double range = -7.0, los[3] = { -1, -2, -3 };
    testing::internal::CaptureStderr();
    EXPECT_EQ(rangerate(0.07, rs, vs, rr, nullptr, &range, los, 3), 0.0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), " rangerate:: unknown options. opt = 1 ~2\n");
    EXPECT_EQ(range, -7.0);
    EXPECT_EQ(los[0], -1.0);
    EXPECT_EQ(los[2], -3.0);
}

TEST(PhaseUnits, CyclesAndMetres)
{
    EXPECT_DOUBLE_EQ(cycle2meterL1(1), 0.19029367279836487);
    EXPECT_DOUBLE_EQ(cycle2meterL2(1), 0.24421021342456825);
    EXPECT_DOUBLE_EQ(meter2cycleL1(1), 5.2550354685707275);
    EXPECT_DOUBLE_EQ(meter2cycleL2(1), 4.094832832652514);
    EXPECT_NEAR(meter2cycleL1(cycle2meterL1(-123456.75)), -123456.75, 1e-9);
}

} // namespace
