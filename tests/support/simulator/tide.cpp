// The solid Earth tide and the Sun and Moon positions of the engine's
// conventions: the low-precision Sun and Moon series the engine evaluates, and
// the IERS Conventions (2010) displacement, chapter 7.1.1 (degree 2 and 3
// in-phase terms with the latitude-dependent Love numbers, eq. 7.5 and 7.6;
// the latitude dependence of the transverse terms, eq. 7.8 and 7.9; the
// out-of-phase terms of the diurnal and semidiurnal bands, eq. 7.10 and 7.11;
// the frequency-dependent corrections of the diurnal and long-period bands,
// tables 7.3a and 7.3b). Written from those equations and tables.
#include "support/simulator/physics.h"

#include <cmath>

namespace kerlon::test::sim {

namespace {

constexpr double kArcsec = kPi / (180.0 * 3600.0);

// Inertial (true equator and equinox of date) to Earth-fixed by the mean
// sidereal angle of a UT1 modified Julian date.
Vec3 toEarthFixed(const Vec3& r, double mjdUt1)
{
    const double g = gmst(mjdUt1), c = std::cos(g), s = std::sin(g);
    return { c * r[0] + s * r[1], -s * r[0] + c * r[1], r[2] };
}

// Fundamental (Delaunay) arguments l, l', F, D and Omega (rad) at T Julian
// centuries of TT after J2000 (IERS Conventions 2010, eq. 5.43).
void delaunay(double T, double out[5])
{
    // Degrees, then arcseconds per century to the fourth power.
    static const double c[5][5] = {
        { 134.96340251, 1717915923.2178, 31.8792, 0.051635, -0.00024470 },
        { 357.52910918, 129596581.0481, -0.5532, 0.000136, -0.00001149 },
        { 93.27209062, 1739527262.8478, -12.7512, -0.001037, 0.00000417 },
        { 297.85019547, 1602961601.2090, -6.3706, 0.006593, -0.00003169 },
        { 125.04455501, -6962890.5431, 7.4722, 0.007702, -0.00005939 },
    };
    for (int i = 0; i < 5; ++i) {
        const double a
            = (c[i][0] * 3600.0 + (c[i][1] + (c[i][2] + (c[i][3] + c[i][4] * T) * T) * T) * T) * kArcsec;
        out[i] = std::fmod(a, 2 * kPi);
    }
}

double obliquity(double T)
{
    return (23.439291 - 0.0130042 * T) * kDeg;
}

// Frequency-dependent corrections of the diurnal band: argument multipliers
// of s, h, p, N', ps and the radial in-phase, radial out-of-phase,
// transverse in-phase and transverse out-of-phase amplitudes (mm).
constexpr double kDiurnal[31][9] = {
    { -3, 0, 2, 0, 0, -0.01, 0, 0, 0 },
    { -3, 2, 0, 0, 0, -0.01, 0, 0, 0 },
    { -2, 0, 1, -1, 0, -0.02, 0, 0, 0 },
    { -2, 0, 1, 0, 0, -0.08, 0, -0.01, 0.01 },
    { -2, 2, -1, 0, 0, -0.02, 0, 0, 0 },
    { -1, 0, 0, -1, 0, -0.10, 0, 0, 0 },
    { -1, 0, 0, 0, 0, -0.51, 0, -0.02, 0.03 },
    { -1, 2, 0, 0, 0, 0.01, 0, 0, 0 },
    { 0, -2, 1, 0, 0, 0.01, 0, 0, 0 },
    { 0, 0, -1, 0, 0, 0.02, 0, 0, 0 },
    { 0, 0, 1, 0, 0, 0.06, 0, 0, 0 },
    { 0, 0, 1, 1, 0, 0.01, 0, 0, 0 },
    { 0, 2, -1, 0, 0, 0.01, 0, 0, 0 },
    { 1, -3, 0, 0, 1, -0.06, 0, 0, 0 },
    { 1, -2, 0, -1, 0, 0.01, 0, 0, 0 },
    { 1, -2, 0, 0, 0, -1.23, -0.07, 0.06, 0.01 },
    { 1, -1, 0, 0, -1, 0.02, 0, 0, 0 },
    { 1, -1, 0, 0, 1, 0.04, 0, 0, 0 },
    { 1, 0, 0, -1, 0, -0.22, 0.01, 0.01, 0 },
    { 1, 0, 0, 0, 0, 12.00, -0.80, -0.67, -0.03 },
    { 1, 0, 0, 1, 0, 1.73, -0.12, -0.10, 0 },
    { 1, 0, 0, 2, 0, -0.04, 0, 0, 0 },
    { 1, 1, 0, 0, -1, -0.50, -0.01, 0.03, 0 },
    { 1, 1, 0, 0, 1, 0.01, 0, 0, 0 },
    { 0, 1, 0, 1, -1, -0.01, 0, 0, 0 },
    { 1, 2, -2, 0, 0, -0.01, 0, 0, 0 },
    { 1, 2, 0, 0, 0, -0.11, 0.01, 0.01, 0 },
    { 2, -2, 1, 0, 0, -0.01, 0, 0, 0 },
    { 2, 0, -1, 0, 0, -0.02, 0, 0, 0 },
    { 3, 0, 0, 0, 0, 0, 0, 0, 0 },
    { 3, 0, 0, 1, 0, 0, 0, 0, 0 },
};

// The same for the long-period band: multipliers, then radial in-phase,
// transverse in-phase, radial out-of-phase and transverse out-of-phase (mm).
constexpr double kLongPeriod[5][9] = {
    { 0, 0, 0, 1, 0, 0.47, 0.23, 0.16, 0.07 },
    { 0, 2, 0, 0, 0, -0.20, -0.12, -0.11, -0.05 },
    { 1, 0, -1, 0, 0, -0.11, -0.08, -0.09, -0.04 },
    { 2, 0, 0, 0, 0, -0.13, -0.11, -0.15, -0.07 },
    { 2, 0, 0, 1, 0, -0.05, -0.05, -0.06, -0.03 },
};

} // namespace

Vec3 sunEcefConventions(double mjdUt1)
{
    const double T = (mjdUt1 - 51544.5) / 36525.0;
    const double M = (357.5277233 + 35999.05034 * T) * kDeg;
    const double lambda = (280.46 + 36000.77 * T + 1.914666471 * std::sin(M) + 0.019994643 * std::sin(2 * M)) * kDeg;
    const double r = (1.000140612 - 0.016708617 * std::cos(M) - 0.000139589 * std::cos(2 * M)) * 149597870691.0;
    const double eps = obliquity(T);
    const Vec3 eci { r * std::cos(lambda), r * std::cos(eps) * std::sin(lambda), r * std::sin(eps) * std::sin(lambda) };
    return toEarthFixed(eci, mjdUt1);
}

Vec3 moonEcefConventions(double mjdUt1)
{
    const double T = (mjdUt1 - 51544.5) / 36525.0;
    double a[5];
    delaunay(T, a);
    const double l = a[0], lp = a[1], F = a[2], D = a[3];
    const double parallax = (0.9508 + 0.0518 * std::cos(l) + 0.0095 * std::cos(l - 2 * D) + 0.0078 * std::cos(2 * D)
                                + 0.0028 * std::cos(2 * l))
        * kDeg;
    const double lambda = (218.32 + 481267.883 * T + 6.29 * std::sin(l) - 1.27 * std::sin(l - 2 * D)
                              + 0.66 * std::sin(2 * D) + 0.21 * std::sin(2 * l) - 0.19 * std::sin(lp)
                              - 0.11 * std::sin(2 * F))
        * kDeg;
    const double beta = (5.13 * std::sin(F) + 0.28 * std::sin(l + F) - 0.28 * std::sin(F - l)
                            - 0.17 * std::sin(F - 2 * D))
        * kDeg;
    const double r = kWgsA / std::sin(parallax);
    const double eps = obliquity(T);
    const double cb = std::cos(beta), sb = std::sin(beta), cl = std::cos(lambda), sl = std::sin(lambda);
    const double ce = std::cos(eps), se = std::sin(eps);
    const Vec3 eci { r * cb * cl, r * (ce * cb * sl - se * sb), r * (se * cb * sl + ce * sb) };
    return toEarthFixed(eci, mjdUt1);
}

Vec3 solidTideConventions(const Vec3& station, int week, double tow, int leapGpsUtc)
{
    const double mjdGps = gpsToMjd(week, tow);
    const double mjdUt1 = mjdGps - leapGpsUtc / 86400.0; // UT1 = UTC
    const Vec3 bodies[2] = { sunEcefConventions(mjdUt1), moonEcefConventions(mjdUt1) };
    // Step 1, in phase: the degree 2 and 3 terms.
    Vec3 d = solidTide(station, bodies[0], bodies[1]);

    // Geocentric latitude and longitude of the station and its spherical
    // north and east directions.
    const double rs = norm(station);
    const double sinPhi = station[2] / rs, cosPhi = std::hypot(station[0], station[1]) / rs;
    const double lam = std::atan2(station[1], station[0]);
    const double cosLam = std::cos(lam), sinLam = std::sin(lam);
    const Vec3 up { cosPhi * cosLam, cosPhi * sinLam, sinPhi };
    const Vec3 north { -sinPhi * cosLam, -sinPhi * sinLam, cosPhi };
    const Vec3 east { -sinLam, cosLam, 0.0 };
    const double sin2Phi = 2 * sinPhi * cosPhi, cos2Phi = cosPhi * cosPhi - sinPhi * sinPhi;

    constexpr double kRe = 6378136.6;
    constexpr double kMassRatio[2] = { 332946.0482, 0.0123000371 }; // Sun, Moon over Earth
    double dr = 0, dn = 0, de = 0;
    for (int j = 0; j < 2; ++j) {
        const Vec3& b = bodies[j];
        const double R = norm(b);
        const double scale = kMassRatio[j] * std::pow(kRe, 4) / std::pow(R, 3);
        const double sinB = b[2] / R, cosB = std::hypot(b[0], b[1]) / R; // body's latitude
        const double dl = lam - std::atan2(b[1], b[0]); // station minus body longitude
        const double p21 = 3 * sinB * cosB, p22 = 3 * cosB * cosB;
        const double sin2B = 2 * sinB * cosB;
        // Latitude dependence of the transverse terms (eq. 7.8, 7.9).
        dn += -0.0012 * sinPhi * scale * p21 * sinPhi * std::cos(dl);
        de += 0.0012 * sinPhi * scale * p21 * cos2Phi * std::sin(dl);
        dn += -0.5 * 0.0024 * sinPhi * cosPhi * scale * p22 * std::cos(2 * dl);
        de += -0.5 * 0.0024 * sinPhi * cosPhi * scale * p22 * sinPhi * std::sin(2 * dl);
        // Out-of-phase terms of the diurnal band (eq. 7.10, h_I = -0.0025,
        // l_I = -0.0007) and of the semidiurnal band (eq. 7.11, h_I = -0.0022,
        // l_I = -0.0007).
        dr += -0.75 * -0.0025 * scale * sin2B * sin2Phi * std::sin(dl);
        dn += -1.5 * -0.0007 * scale * sin2B * cos2Phi * std::sin(dl);
        de += -1.5 * -0.0007 * scale * sin2B * sinPhi * std::cos(dl);
        dr += -0.75 * -0.0022 * scale * cosB * cosB * cosPhi * cosPhi * std::sin(2 * dl);
        dn += 0.75 * -0.0007 * scale * cosB * cosB * sin2Phi * std::sin(2 * dl);
        de += 0.75 * -0.0007 * scale * cosB * cosB * -2 * cosPhi * std::cos(2 * dl);
    }

    // Step 2: frequency-dependent corrections. Arguments (deg) at T Julian
    // centuries of TT, with the hours of the TT day.
    const double mjdTt = mjdGps + 51.184 / 86400.0;
    const double T = (mjdTt - 51544.5) / 36525.0;
    const double fhr = 24.0 * (mjdTt - std::floor(mjdTt));
    double s = 218.31664563 + (481267.88194 + (-0.0014663889 + 0.00000185139 * T) * T) * T;
    const double tau
        = fhr * 15.0 + 280.4606184 + (36000.7700536 + (0.00038793 - 0.0000000258 * T) * T) * T - s;
    // The engine's precession term: its last coefficient multiplies T^3.
    s += 1.396971278 * T + 0.000308889 * T * T + 0.000000021 * T * T * T + 0.000000007 * T * T * T;
    const double h = 280.46645 + (36000.7697489 + (0.00030322222 + (0.000000020 - 0.00000000654 * T) * T) * T) * T;
    const double p
        = 83.35324312 + (4069.01363525 + (-0.01032172222 + (-0.0000124991 + 0.00000005263 * T) * T) * T) * T;
    const double zns
        = 234.95544499 + (1934.13626197 + (-0.00207561111 + (-0.00000213944 + 0.00000001650 * T) * T) * T) * T;
    const double ps
        = 282.93734098 + (1.71945766667 + (0.00045688889 + (-0.00000001778 - 0.00000000334 * T) * T) * T) * T;
    const double args[5] = { s, h, p, zns, ps };
    auto argument = [&](const double* row) {
        double a = 0;
        for (int i = 0; i < 5; ++i)
            a += row[i] * std::fmod(args[i], 360.0);
        return a;
    };
    double dr2 = 0, dn2 = 0, de2 = 0;
    for (const auto& row : kDiurnal) {
        const double th = (std::fmod(tau, 360.0) + argument(row)) * kDeg + lam;
        dr2 += row[5] * sin2Phi * std::sin(th) + row[6] * sin2Phi * std::cos(th);
        dn2 += row[7] * cos2Phi * std::sin(th) + row[8] * cos2Phi * std::cos(th);
        de2 += row[7] * sinPhi * std::cos(th) - row[8] * sinPhi * std::sin(th);
    }
    const double p2 = (3 * sinPhi * sinPhi - 1) / 2;
    for (const auto& row : kLongPeriod) {
        const double th = argument(row) * kDeg;
        dr2 += row[5] * p2 * std::cos(th) + row[7] * p2 * std::sin(th);
        dn2 += row[6] * sin2Phi * std::cos(th) + row[8] * sin2Phi * std::sin(th);
    }
    dr += dr2 / 1000.0, dn += dn2 / 1000.0, de += de2 / 1000.0;
    return d + dr * up + dn * north + de * east;
}

} // namespace kerlon::test::sim
