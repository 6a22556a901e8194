// Per-satellite model terms: broadcast satellite states against the precise
// orbit and the broadcast orbit functions, the clock, the satellite antenna
// axes, the wind-up against an independent numpy implementation of the
// dipole model, and the phase-centre-variation lookup.
#include "engine/satmodel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gnss/frames.h"
#include "gnss/orbit.h"
#include "gnss/rinexnav.h"
#include "gnss/tide.h"
#include "gnss/timescales.h"
#include "support/numpy.h"

using namespace pnt::v2;

namespace {

const std::string DATA = std::string(KERLON_SOURCE_DIR) + "/tests/data/";
constexpr double C = 299792458.0;
constexpr double OMEGA_E = 7.2921151467e-5;

double dist(const double* a, const double* b)
{
    return std::sqrt(
        (a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

double norm(const double* a)
{
    return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
}

double dot(const double* a, const double* b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

_gnss_ephemeris_db brdc1180()
{
    rinex::NAVReader nav;
    EXPECT_TRUE(nav.open(DATA + "rinex/brdc1180.21n"));
    nav.load(false);
    return nav.ephem2db(0, 0);
}

struct Sp3Entry {
    double tow;
    int prn;
    double pos[3]; // m
};

// GPS positions of the SP3 excerpt (GPS week 2155, which starts 2021-04-25).
std::vector<Sp3Entry> readSp3(const std::string& path)
{
    std::ifstream f(path);
    std::vector<Sp3Entry> out;
    double tow = 0;
    for (std::string line; std::getline(f, line);) {
        if (line.rfind("*  ", 0) == 0) {
            int y, mo, d, h, mi;
            double s;
            std::sscanf(line.c_str() + 1, "%d %d %d %d %d %lf", &y, &mo, &d, &h, &mi, &s);
            tow = (d - 25) * 86400.0 + h * 3600.0 + mi * 60.0 + s;
        } else if (line.rfind("PG", 0) == 0) {
            Sp3Entry e;
            e.tow = tow;
            e.prn = std::atoi(line.substr(2, 2).c_str());
            std::sscanf(line.c_str() + 4, "%lf %lf %lf", &e.pos[0], &e.pos[1], &e.pos[2]);
            for (double& v : e.pos)
                v *= 1000.0;
            out.push_back(e);
        }
    }
    return out;
}

// calsatpos at t with pr = 0 and the receiver at the geocentre: the position
// is turned by omega_e |r| / c, which is undone here, giving the orbit at t.
void orbitAt(
    int sat, const _gnss_ephemeris& eph, double t, double* pos, double* vel, double* dts, double omega)
{
    const double origin[3] = { 0, 0, 0 };
    double rs[3];
    double clk = 0;
    ASSERT_EQ(calsatpos(sat, eph, t, 0.0, origin, rs, vel, clk, nullptr), 1);
    earthrot(rs, -norm(rs) / C, pos, omega);
    if (dts) *dts = clk;
}

} // namespace

TEST(Calsatpos, BroadcastOrbitsMatchThePreciseOrbit)
{
    const _gnss_ephemeris_db db = brdc1180();
    const auto sp3 = readSp3(DATA + "orbit/COD0MGXFIN_20211180000_01D_05M_ORB.SP3");
    ASSERT_EQ(sp3.size(), 25u * 11u);
    double sum2 = 0, worst = 0;
    for (const Sp3Entry& s : sp3) {
        SCOPED_TRACE(testing::Message() << "G" << s.prn << " tow " << s.tow);
        const _gnss_ephemeris* eph = findcloset(db, s.tow, s.prn);
        ASSERT_NE(eph, nullptr);
        double pos[3], vel[3];
        orbitAt(s.prn, *eph, s.tow, pos, vel, nullptr, OMEGA_E);
        const double d = dist(pos, s.pos);
        sum2 += d * d;
        worst = std::max(worst, d);
    }
    const double rms = std::sqrt(sum2 / sp3.size());
    std::printf("calsatpos - precise orbit, %zu positions: RMS %.3f m, max %.3f m\n", sp3.size(), rms, worst);
    // Broadcast accuracy: about a metre RMS; the precise orbit refers to the
    // centre of mass, the broadcast one to the antenna phase centre.
    EXPECT_LT(rms, 2.5);
    EXPECT_LT(worst, 5.0);
}

TEST(Calsatclkbias, WeekWrapShiftAndPolynomial)
{
    struct Case {
        int sat;
        double t, pr, toc;
        double dt; // expected time from toc before the clock iteration
    };
    const double pr = 2.2e7;
    const Case cases[] = {
        { 5, 100, pr, 604700, 200 - pr / C }, // next week
        { 5, 604700, pr, 100, -200 - pr / C }, // previous week
        { 5, 3600, pr, 0, 3600 - pr / C },
        { 300, 3600, pr, 0, 3586 - pr / C }, // BeiDou: 14 s earlier
        { 299, 3600, pr, 0, 3600 - pr / C },
    };
    const double af0 = 1e-4, af1 = 1e-9, af2 = 1e-15;
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.sat << " " << k.t << " " << k.toc);
        const double v = calsatclkbias(k.sat, k.t, k.pr, k.toc, af0, af1, af2);
        // The polynomial at dt less the clock itself: dt - dts changes the value
        // by af1 * 1e-4 s, far below a millimetre.
        const double dt = k.dt - af0;
        EXPECT_NEAR(v, (af0 + af1 * dt + af2 * dt * dt) * C, 1e-5);
    }
}

TEST(Satantoff, BodyAxesFromTheSatelliteAndTheSun)
{
    const double mjd = 59332.75, jd = mjd + 2400000.5;
    double sunI[3], sun[3];
    sunposition(mjd, sunI);
    eci2ecef(jd, sunI, sun);
    const double rs[3] = { 15600e3, -7540e3, 19900e3 };
    apcv_t a;
    std::memset(&a, 0, sizeof a);
    double ex[3], ey[3], ez[3], none[3], dIF[3];
    // Unit offsets along each body axis on L1 give the axes themselves.
    a.pco[0][0] = 1;
    satantoff(mjd, jd, rs, nullptr, &a, dIF, ex, none);
    a.pco[0][0] = 0;
    a.pco[0][1] = 1;
    satantoff(mjd, jd, rs, nullptr, &a, dIF, ey, none);
    a.pco[0][1] = 0;
    a.pco[0][2] = 1;
    satantoff(mjd, jd, rs, nullptr, &a, dIF, ez, none);
    EXPECT_NEAR(norm(ex), 1, 1e-12);
    EXPECT_NEAR(norm(ey), 1, 1e-12);
    EXPECT_NEAR(norm(ez), 1, 1e-12);
    EXPECT_NEAR(dot(ex, ey), 0, 1e-12);
    EXPECT_NEAR(dot(ey, ez), 0, 1e-12);
    EXPECT_NEAR(dot(ez, ex), 0, 1e-12);
    // z points to the geocentre, y is normal to the Sun direction, and the
    // Sun lies in the half-plane of +x.
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(ez[i], -rs[i] / norm(rs), 1e-12);
    const double toSun[3] = { sun[0] - rs[0], sun[1] - rs[1], sun[2] - rs[2] };
    EXPECT_NEAR(dot(ey, toSun) / norm(toSun), 0, 1e-12);
    EXPECT_GT(dot(ex, toSun), 0);
    // Right-handed: ex x ey = ez.
    const double cz[3]
        = { ex[1] * ey[2] - ex[2] * ey[1], ex[2] * ey[0] - ex[0] * ey[2], ex[0] * ey[1] - ex[1] * ey[0] };
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(cz[i], ez[i], 1e-12);

    // Ionosphere-free combination of the two frequencies' offsets.
    a.pco[0][0] = 0.2;
    a.pco[0][1] = -0.1;
    a.pco[0][2] = 1.5;
    a.pco[1][0] = 0.25;
    a.pco[1][1] = 0.05;
    a.pco[1][2] = 1.9;
    double l1[3], l2[3];
    satantoff(mjd, jd, rs, nullptr, &a, dIF, l1, l2);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(l1[i], 0.2 * ex[i] - 0.1 * ey[i] + 1.5 * ez[i], 1e-12);
        EXPECT_NEAR(l2[i], 0.25 * ex[i] + 0.05 * ey[i] + 1.9 * ez[i], 1e-12);
        EXPECT_NEAR(dIF[i], 2.54572778016316 * l1[i] - 1.5457277801631601 * l2[i], 1e-12);
    }
}

TEST(Satantoff, DegenerateGeometryGivesNaN)
{
    const double mjd = 59332.75, jd = mjd + 2400000.5;
    double sunI[3], sun[3];
    sunposition(mjd, sunI);
    eci2ecef(jd, sunI, sun);
    apcv_t a;
    std::memset(&a, 0, sizeof a);
    a.pco[0][2] = 1.0;
    a.pco[1][2] = 1.0;
    const double k = 26560e3 / norm(sun);
    const double onSunLine[3] = { sun[0] * k, sun[1] * k, sun[2] * k };
    const double geocentre[3] = { 0, 0, 0 };
    for (const double* rs : { onSunLine, geocentre }) {
        double dIF[3], l1[3], l2[3];
        satantoff(mjd, jd, rs, nullptr, &a, dIF, l1, l2);
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(std::isnan(dIF[i]));
            EXPECT_TRUE(std::isnan(l1[i]));
            EXPECT_TRUE(std::isnan(l2[i]));
        }
    }
}

// An independent numpy implementation of the dipole wind-up (Wu et al. 1993):
// receiver dipole from the local north and west axes at the geodetic
// latitude (Bowring's closed form), satellite dipole from the body axes of the
// yaw-steering attitude; on random receivers, satellites above the horizon
// and Sun directions.
TEST(Windupcorr, MatchesNumpyDipoleModel)
{
    std::mt19937 rng(21);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> rr, rs, sun, prev, ours;
    for (int i = 0; i < 200; ++i) {
        const double lat = std::asin(u(rng)), lon = M_PI * u(rng), h = 500 * (u(rng) + 1);
        const double llh[3] = { lat, lon, h };
        double r[3];
        llh2xyz(llh, r);
        // A satellite at 20200 km altitude above the local horizon.
        double s[3];
        do {
            double d[3] = { u(rng), u(rng), u(rng) };
            const double nd = norm(d);
            for (double& v : d)
                v /= nd;
            // Distance along d to radius 26560 km from r.
            const double b = dot(r, d), c = dot(r, r) - 26560e3 * 26560e3;
            const double t = -b + std::sqrt(b * b - c);
            for (int k = 0; k < 3; ++k)
                s[k] = r[k] + t * d[k];
        } while (dot(s, r) - dot(r, r) < 0.1 * norm(r) * dist(s, r));
        double sn[3] = { u(rng), u(rng), u(rng) };
        const double ns = norm(sn);
        for (double& v : sn)
            v *= 1.496e11 / ns;
        const double p = 10 * u(rng);
        rr.insert(rr.end(), r, r + 3);
        rs.insert(rs.end(), s, s + 3);
        sun.insert(sun.end(), sn, sn + 3);
        prev.push_back(p);
        ours.push_back(windupcorr(sn, s, r, p));
    }
    const std::string prog = "rr=np.array(" + kerlon::test::pyList(rr) + ").reshape(-1,3)\n" + "rs=np.array("
        + kerlon::test::pyList(rs) + ").reshape(-1,3)\n" + "sun=np.array(" + kerlon::test::pyList(sun)
        + ").reshape(-1,3)\n" + "prev=np.array(" + kerlon::test::pyList(prev) + ")\n"
        + "a=6378137.0; f=1/298.257223563; e2=f*(2-f); b=a*(1-f); ep2=e2/(1-e2)\n"
          "for r,s,su,p in zip(rr,rs,sun,prev):\n"
          "  q=np.hypot(r[0],r[1]); th=np.arctan2(r[2]*a,q*b)\n"
          "  lat=np.arctan2(r[2]+ep2*b*np.sin(th)**3,q-e2*a*np.cos(th)**3); lon=np.arctan2(r[1],r[0])\n"
          "  north=np.array([-np.sin(lat)*np.cos(lon),-np.sin(lat)*np.sin(lon),np.cos(lat)])\n"
          "  west=np.array([np.sin(lon),-np.cos(lon),0.0])\n"
          "  k=(r-s)/np.linalg.norm(r-s)\n"
          "  zs=-s/np.linalg.norm(s); es=(su-s)/np.linalg.norm(su-s)\n"
          "  ys=np.cross(zs,es); ys/=np.linalg.norm(ys); xs=np.cross(ys,zs)\n"
          "  Ds=xs-k*np.dot(k,xs)-np.cross(k,ys)\n"
          "  Dr=north-k*np.dot(k,north)+np.cross(k,west)\n"
          "  c=np.clip(np.dot(Ds,Dr)/np.linalg.norm(Ds)/np.linalg.norm(Dr),-1,1)\n"
          "  ph=np.arccos(c)/(2*np.pi)*np.sign(np.dot(k,np.cross(Ds,Dr)))\n"
          "  print(repr(ph+np.floor(p-ph+0.5)))\n";
    const std::vector<double> ref = kerlon::test::runNumpy(prog);
    ASSERT_EQ(ref.size(), ours.size()) << "numpy oracle did not run";
    for (size_t i = 0; i < ref.size(); ++i) {
        EXPECT_NEAR(ours[i], ref[i], 1e-4) << i;
        EXPECT_LE(std::fabs(ours[i] - prev[i]), 0.5 + 1e-12) << i;
    }
}

// The Part's arithmetic: a fraction of -0.05 continued from 7.9 is 7.95.
TEST(Windupcorr, FractionNearThePrevious)
{
    const double rsun[3] = { 1.2e11, -0.8e11, 0.3e11 };
    const double rr[3] = { -3052000.0, 4045000.0, 3864000.0 };
    const double rs[3] = { -12000e3, 18000e3, 15000e3 };
    const double f = windupcorr(rsun, rs, rr, 0.0);
    // previous = 7.9 relative to this fraction's offset from -0.05
    EXPECT_NEAR(windupcorr(rsun, rs, rr, 7.9 + (f + 0.05)), 7.95 + (f + 0.05), 1e-12);
}

TEST(Interpapv, BilinearLookupAndEdges)
{
    // V(a, z) = 10 a + z: exact under bilinear interpolation.
    std::vector<double> table(73 * 19);
    for (int a = 0; a < 73; ++a)
        for (int z = 0; z < 19; ++z)
            table[19 * a + z] = 10.0 * a + z;
    auto expect = [](double zen, double az) { return 10.0 * az / 5.0 + zen / 5.0; };
    struct Case {
        double zen, az, value;
    };
    const Case cases[] = {
        { 0, 0, 0 },
        { 12.5, 37.5, expect(12.5, 37.5) },
        { 47, 359, expect(47, 359) },
        { 89.999, 100, expect(89.999, 100) },
        { -3, 37.5, expect(0, 37.5) }, // row 0
        { 90, 20, 10.0 * 4 + 17 + 0.9998000000000005 }, // rows 17, 18, weight 0.9998 on 18
        { 135, 20, 10.0 * 4 + 17 + 0.9998000000000005 },
        { 30, -10, expect(30, 350) }, // wrapped
        { 30, 360, expect(30, 0) },
        { 30, 725, expect(30, 5) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.zen << " " << c.az);
        EXPECT_NEAR(interpapv(table.data(), c.zen, c.az), c.value, 1e-9);
    }
    EXPECT_TRUE(std::isnan(interpapv(table.data(), std::nan(""), 10)));
    EXPECT_TRUE(std::isnan(interpapv(table.data(), 10, INFINITY)));
}
