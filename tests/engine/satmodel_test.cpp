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

void crossp(const double* a, const double* b, double* c)
{
    c[0] = a[1] * b[2] - a[2] * b[1];
    c[1] = a[2] * b[0] - a[0] * b[2];
    c[2] = a[0] * b[1] - a[1] * b[0];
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

// The same transmission time and rotation interval through the orbit
// functions: position to a millimetre (plus the truncation of bcvelo's
// Kepler solution), velocity to a millimetre per second,
// the clock to a millimetre against svcbeph (the same relativistic term
// -2 sqrt(mu A) e sin E / c^2, plus TGD). bcvelo forms its relativistic term
// as -2 r.v / c^2, which also holds the radius rate of the harmonic
// corrections (2 r dr/dt / c with dr/dt up to 2 n (|crs| + |crc|), about
// 2 cm): its clock agrees to a millimetre without the relativistic terms and
// to 3 cm with them.
TEST(Calsatpos, MatchesTheBroadcastOrbitFunctions)
{
    const _gnss_ephemeris_db db = brdc1180();
    const double rr[3] = { -3052000.0, 4045000.0, 3864000.0 }; // a station in Korea
    int n = 0;
    for (int prn = 1; prn <= 32; ++prn)
        for (double t = 324000; t < 345600; t += 1800) {
            const _gnss_ephemeris* eph = findcloset(db, t, prn);
            if (!eph) continue;
            SCOPED_TRACE(testing::Message() << "G" << prn << " t " << t);
            for (double pr : { 0.0, 2.1e7, 2.55e7 }) {
                double rs[3], vs[3], dts, dtrel;
                ASSERT_EQ(calsatpos(prn, *eph, t, pr, rr, rs, vs, dts, &dtrel), 1);
                const double ts = t - pr / C;
                double pos[3], vel[3], rot[3];
                const double clk = bcvelo(*eph, ts, pos, vel);
                earthrot(pos, geodist(pos, rr) / C, rot, OMEGA_E);
                // bcvelo stops Kepler's equation after five fixed-point steps,
                // an error of at most e^6 rad (5 mm on G21, e = 0.024).
                EXPECT_LT(dist(rs, rot), 1e-3 + eph->A * std::pow(eph->e, 6));
                EXPECT_LT(dist(vs, vel), 1e-3);
                const double relBcvelo = -2.0 * (pos[0] * vel[0] + pos[1] * vel[1] + pos[2] * vel[2]) / (C * C);
                EXPECT_NEAR(dts, svcbeph(ts, *eph) + eph->tgd * C, 1e-3);
                EXPECT_NEAR(dts - dtrel * C, (clk - relBcvelo) * C, 1e-3);
                EXPECT_NEAR(dts, clk * C, 0.03);
                EXPECT_NEAR(dtrel, relBcvelo, 0.03 / C);
                EXPECT_LT(std::fabs(dtrel), 1e-7);
                // calsatclkbias is the polynomial alone (no relativistic term).
                EXPECT_NEAR(calsatclkbias(prn, t, pr, eph->toc, eph->af0, eph->af1, eph->af2) + dtrel * C, dts, 1e-3);
                ++n;
            }
        }
    EXPECT_GT(n, 300);
}

TEST(Calsatpos, ZeroPseudorangeTurnsTheOrbitAtReceiveTime)
{
    const _gnss_ephemeris_db db = brdc1180();
    const _gnss_ephemeris* eph = findcloset(db, 330000, 5);
    ASSERT_NE(eph, nullptr);
    const double rr[3] = { -3052000.0, 4045000.0, 3864000.0 };
    double rs[3], vs[3], dts;
    ASSERT_EQ(calsatpos(5, *eph, 330000, 0.0, rr, rs, vs, dts, nullptr), 1);
    double pos[3], vel[3], rot[3];
    bcvelo(*eph, 330000, pos, vel);
    const double tau = geodist(pos, rr) / C;
    // From overhead (20,200 km) to the far side of the Earth (about 33,000 km):
    // the function does not ask whether the satellite is in view.
    EXPECT_GT(tau, 0.06);
    EXPECT_LT(tau, 0.12);
    earthrot(pos, tau, rot, OMEGA_E);
    EXPECT_LT(dist(rs, rot), 1e-3);
    // The turn itself is tens of metres.
    EXPECT_GT(dist(rs, pos), 10.0);
}

TEST(Calsatpos, NumberingTable)
{
    const _gnss_ephemeris_db db = brdc1180();
    const _gnss_ephemeris eph = *findcloset(db, 330000, 5);
    const double t = 330000;
    double pos1[3], vel1[3], posb[3], velb[3];
    // No position: 251..300, 400 and above, 0 and below; nothing written.
    for (int sat : { 0, -3, 251, 275, 300, 400, 401, 1000 }) {
        SCOPED_TRACE(sat);
        const double rr[3] = { 0, 0, 0 };
        double rs[3] = { 7, 7, 7 }, vs[3] = { 8, 8, 8 }, dts = 9, dtrel = 10;
        EXPECT_EQ(calsatpos(sat, eph, t, 0.0, rr, rs, vs, dts, &dtrel), 0);
        EXPECT_EQ(rs[0], 7);
        EXPECT_EQ(vs[2], 8);
        EXPECT_EQ(dts, 9);
        EXPECT_EQ(dtrel, 10);
    }
    // GPS numbers and 200 share constants; 101..199 take mu = 3.986004418e14,
    // which changes the mean motion and so moves the satellite along its
    // orbit by about A dn (t - toe): some 0.3 m here, 20 min from toe.
    orbitAt(1, eph, t, pos1, vel1, nullptr, OMEGA_E);
    for (int sat : { 32, 100, 200 }) {
        orbitAt(sat, eph, t, posb, velb, nullptr, OMEGA_E);
        EXPECT_EQ(dist(pos1, posb), 0.0) << sat;
    }
    orbitAt(150, eph, t, posb, velb, nullptr, OMEGA_E);
    const double A3 = eph.A * eph.A * eph.A;
    const double along = eph.A * std::fabs((std::sqrt(3.986004418e14 / A3) - std::sqrt(3.986005e14 / A3)) * (t - eph.toe));
    EXPECT_GT(along, 0.1);
    EXPECT_NEAR(dist(pos1, posb), along, 0.05 * along);
    // 201..250 and 306..358 differ only by the 14 s shift of the latter.
    orbitAt(210, eph, t, pos1, vel1, nullptr, 7.292115e-5);
    orbitAt(330, eph, t + 14, posb, velb, nullptr, 7.292115e-5);
    EXPECT_LT(dist(pos1, posb), 1e-6);
    EXPECT_LT(dist(vel1, velb), 1e-9);
    // Geostationary form: Rz(we tk)' geo = Rx(-5 deg) Rz(we tk)' regular, for
    // the same radius, with tk = t - toe.
    double geo[3], velg[3];
    orbitAt(301, eph, t + 14, geo, velg, nullptr, 7.292115e-5);
    const double th = 7.292115e-5 * (t - eph.toe), c = std::cos(th), s = std::sin(th);
    // Rz(th)' v: rows (c, -s, 0), (s, c, 0).
    const double g[3] = { c * geo[0] - s * geo[1], s * geo[0] + c * geo[1], geo[2] };
    const double r[3] = { c * pos1[0] - s * pos1[1], s * pos1[0] + c * pos1[1], pos1[2] };
    const double ca = std::cos(5.0 * M_PI / 180), sa = std::sin(5.0 * M_PI / 180);
    const double expect[3] = { r[0], ca * r[1] - sa * r[2], sa * r[1] + ca * r[2] };
    EXPECT_LT(dist(g, expect), 1e-6);
    // The geostationary velocity is the regular expression at that node (not rotated).
    EXPECT_LT(std::fabs(norm(velg) - norm(vel1)), 1e-6);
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

TEST(Windupcorr, ContinuityWithThePreviousValue)
{
    const double rsun[3] = { 1.2e11, -0.8e11, 0.3e11 };
    const double rr[3] = { -3052000.0, 4045000.0, 3864000.0 };
    const double rs[3] = { -12000e3, 18000e3, 15000e3 };
    const double f = windupcorr(rsun, rs, rr, 0.0);
    EXPECT_LE(std::fabs(f), 0.5);
    // The fraction moved by whole cycles nearest to the previous value.
    for (double k : { -3.0, 0.0, 1.0, 7.0 })
        for (double d : { -0.49, -0.2, 0.0, 0.3, 0.49 }) {
            SCOPED_TRACE(testing::Message() << k << " " << d);
            EXPECT_NEAR(windupcorr(rsun, rs, rr, k + f + d), k + f, 1e-12);
        }
    // The Sun turned once round the satellite in its orbit-normal plane turns
    // the yaw-steered body axes once about the radial axis: the raw fraction
    // wraps through the half cycle, the continued wind-up moves in small
    // steps and ends exactly one whole cycle from where it started.
    const double zhat[3] = { 0, 0, 1 };
    double e1[3], e2[3];
    crossp(rs, zhat, e1);
    crossp(rs, e1, e2);
    const double n1 = norm(e1), n2 = norm(e2);
    for (int i = 0; i < 3; ++i) {
        e1[i] /= n1;
        e2[i] /= n2;
    }
    auto sunAt = [&](int step, double* sun) {
        const double b = 2 * M_PI * step / 120;
        for (int i = 0; i < 3; ++i)
            sun[i] = rs[i] + 1.5e11 * (std::cos(b) * e1[i] + std::sin(b) * e2[i]);
    };
    double sun[3];
    sunAt(0, sun);
    const double start = windupcorr(sun, rs, rr, 0.0);
    double w = start, raw = start;
    bool wrapped = false;
    for (int step = 1; step <= 120; ++step) {
        sunAt(step, sun);
        const double fraction = windupcorr(sun, rs, rr, 0.0);
        const double next = windupcorr(sun, rs, rr, w);
        EXPECT_LT(std::fabs(next - w), 0.05) << step;
        EXPECT_NEAR(next - fraction, std::round(next - fraction), 1e-12) << step;
        if (std::fabs(fraction - raw) > 0.5) wrapped = true;
        w = next;
        raw = fraction;
    }
    EXPECT_TRUE(wrapped);
    EXPECT_NEAR(std::fabs(w - start), 1.0, 1e-9);
}

// The wind-up follows the previous value: a fraction of -0.05 continued from 7.9 is 7.95.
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
