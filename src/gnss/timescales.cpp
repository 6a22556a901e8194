/*
 * Converts between calendar dates, Julian dates, GPS weeks, UTC, UT1 and TT, and builds the
 * rotations between the Earth-fixed and inertial frames. Calendar dates first become a Julian
 * date, and calendardate2gpst divides the days since the 1980 GPS epoch by seven to get the week
 * and second. The rotations take their angle from one of two sidereal formulas: ecef2eci with a
 * date uses ghar and expects an MJD, while eci2ecefm uses gstime and expects a full JD. Only
 * eci2ecef keeps writable static data.
 */
#include "gnss/timescales.h"

#include <cmath>
#include <limits>

#include "gnss/gpstime.h"
#include "quorra/assert.h"
#include "quorra/ndarray.h"
#include "quorra/platform/clock.h"

namespace {

constexpr double PI = 3.141592653589793;
constexpr double TWO_PI = 2.0 * PI;
constexpr double JD_GPS0 = 2444244.5; // 1980-01-06 00:00
constexpr double MJD_OFFSET = 2400000.5;

} // namespace

double juliandate(
    unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second)
{
    // January and February count as months 13 and 14 of the year before, which puts the leap day
    // at the end of the counted year. For 6 January 1980, y = 1979, m = 13, A = 19 and B = -13, so
    // the sum is 2445348 + 428 + 6 - 13 - 1524.5 = 2444244.5, the value of JD_GPS0.
    double y = year;
    double m = month;
    if (month <= 2) {
        y -= 1.0;
        m += 12.0;
    }
    const double A = std::trunc(y / 100.0);
    const double B = 2.0 - A + std::floor(A / 4.0);
    return std::trunc(365.25 * (y + 4716.0)) + std::trunc(30.6001 * (m + 1.0)) + day + B - 1524.5
        + (hour + minute / 60.0 + second / 3600.0) / 24.0;
}

double juliandate(const tm* t)
{
    if (!t) return 0.0;
    return juliandate(t->tm_year + 1900, t->tm_mon + 1, t->tm_mday, t->tm_hour, t->tm_min, t->tm_sec);
}

double juliandate()
{
    const platform::UtcTime u = platform::systemTimeUtc();
    if (u.year < 1 || u.month < 1 || u.month > 12) return 0.0;
    return juliandate(u.year, u.month, u.day, u.hour, u.minute, u.second);
}

double gpst2juliandate(unsigned week, double tow, unsigned rollover)
{
    return (week + 1024.0 * rollover) * 7.0 + JD_GPS0 + tow / 3600.0 / 24.0;
}

double gpst2mjd(unsigned week, double tow, unsigned rollover)
{
    return gpst2juliandate(week, tow, rollover) - MJD_OFFSET;
}

int gpsrollover()
{
    int week = 0;
    time2gpstime(utc2gpstime(timeget()), &week);
    return week / 1024;
}

double jd2mjd(double jd)
{
    return jd - MJD_OFFSET;
}

double mjd2jd(double mjd)
{
    return mjd + MJD_OFFSET;
}

double mjd2doy(double mjd)
{
    static const unsigned monthDays[12] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (!std::isfinite(mjd)) return nan;
    const double f = mjd - std::floor(mjd);
    // The extra half day makes the number change at midnight, so any time on 1 January 2000 (MJD
    // 51544) gives 2451545. The steps below split that into centuries g = 67, years l = 99 and h =
    // 306 days since 1 March, which is day 1 of month 1 in year 6700 + 99 - 4800 + 1 = 2000.
    const double jdn = std::floor(mjd + MJD_OFFSET + 0.5);
    // The unsigned civil-date arithmetic holds for day numbers from 0 up to
    // about 1e9 (4 J + 128179 must fit 32 bits).
    if (!(jdn >= 0.0 && jdn <= 1.0e9)) return nan;
    const unsigned J = static_cast<unsigned>(jdn);
    const unsigned g = (4u * J + 128179u) / 146097u;
    unsigned h = J + 32044u - (146097u * g) / 4u;
    const unsigned l = (4u * h + 3u) / 1461u;
    h = h - (1461u * l) / 4u;
    const unsigned m = 5u * h + 2u;
    const unsigned day = h - (153u * (m / 153u) + 2u) / 5u + 1u;
    const unsigned month = m / 153u + 3u - 12u * (m / 1530u);
    const unsigned year = 100u * g + l - 4800u + m / 1530u;
    if (month < 1 || month > 12) return nan;
    unsigned doy = day;
    for (unsigned i = 0; i + 1 < month; ++i)
        doy += monthDays[i];
    const bool leap = (year % 4u == 0 && year % 100u != 0) || year % 400u == 0;
    // monthDays has 28 days for February, so the leap day counts only for dates after that month;
    // 29 February is already covered by day.
    if (month > 2 && leap) doy += 1;
    return doy + f;
}

void calendardate2gpst(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute,
    unsigned second, int* week, double* tow)
{
    const double w = (juliandate(year, month, day, hour, minute, second) - JD_GPS0) / 7.0;
    // Years far outside any GPS use give weeks beyond an int.
    if (!(std::fabs(w) < 2.0e9)) {
        *week = 0;
        *tow = std::numeric_limits<double>::quiet_NaN();
        return;
    }
    // floor keeps the second of week non-negative before the GPS epoch: w = -0.5 gives week -1 and
    // tow 302400.
    const int wk = static_cast<int>(std::floor(w));
    *week = wk;
    *tow = std::round(2.0 * 604800.0 * (w - wk)) / 2.0;
}

_grawtime calendardate2gpst(
    unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second)
{
    _grawtime t;
    calendardate2gpst(year, month, day, hour, minute, second, &t.week, &t.tow);
    return t;
}

void juliandate2calendardate(double jd, int* year, int* month, int* day)
{
    // A date that is not a number, or whose year does not fit an int, has no
    // calendar date: all three are 0.
    if (!(std::fabs(jd) < 1.0e11)) {
        *year = *month = *day = 0;
        return;
    }
    const double Z = std::trunc(jd + 0.5);
    const double F = (jd + 0.5) - Z * std::trunc((jd + 0.5) / Z);
    double B;
    // Day 2299161 is 15 October 1582. Earlier days come out in the Julian calendar, while
    // juliandate applies the Gregorian rule to every date, so before that day the two can differ.
    if (Z < 2299161.0) {
        B = Z + 1524.0;
    } else {
        const double alpha = std::trunc((Z - 1867216.25) / 36524.25);
        B = Z + alpha - std::trunc(alpha / 4.0) + 1525.0;
    }
    // E numbers January and February as 14 and 15, in the counted year before. JD 2451544.5 gives
    // K = 6715, D = 2452653 and E = 14, hence day 1, month 1, and (1 + 7) / 10 = 0 leaves the year
    // at 2000; from March on that quotient is 1.
    const double K = std::trunc((B - 122.1) / 365.25);
    const double D = std::trunc(365.25 * K);
    const double E = std::trunc((B - D) / 30.6001);
    *day = static_cast<int>(B - D - std::trunc(30.6001 * E) + F);
    *month = static_cast<int>(E - 1.0 - 12.0 * std::trunc(E / 14.0));
    *year = static_cast<int>(K - 4715.0 - (*month + 7) / 10);
}

double jd2utc(double jd, int leap)
{
    return jd - leap / 3600.0 / 24.0;
}

double mjd2utc(double mjd, int leap)
{
    return mjd - leap / 3600.0 / 24.0;
}

double utc2jd(double jd, int leap)
{
    return jd - leap / 3600.0 / 24.0;
}

double utc2mjd(double jd, int leap)
{
    return jd - leap / 3600.0 / 24.0 - MJD_OFFSET;
}

int tuleap2gpsleap(int taiLeap)
{
    // TAI leads GPS time by a constant 19 s, so 37 gives 18.
    return taiLeap - 19;
}

double gpsjd2utcjd(double jd, int taiLeap)
{
    return jd - (taiLeap - 19) / 3600.0 / 24.0;
}

double gpsjd2utcmjd(double jd, int taiLeap)
{
    return jd - (taiLeap - 19) / 3600.0 / 24.0 - MJD_OFFSET;
}

double gpsmjd2utcmjd(double mjd, int taiLeap)
{
    return mjd - (taiLeap - 19) / 3600.0 / 24.0;
}

double utc2ut1(double utc, double dut1)
{
    return utc + dut1 / 3600.0 / 24.0;
}

double gps2tt(double t)
{
    // 51.184 is 19 s (TAI - GPS) plus 32.184 s (TT - TAI).
    return t + 51.184;
}

double gstime(double jd)
{
    const double T = (jd - 2451545.0) / 36525.0;
    // The polynomial is in seconds of time, 240 to the degree. The trunc below keeps the sign, so
    // a negative remainder still needs one turn added.
    double theta = (67310.54841 + 3164400184.812866 * T + 0.093104 * T * T - 6.2e-6 * T * T * T)
        * (PI / 180.0) / 240.0;
    theta = theta - TWO_PI * std::trunc(theta / TWO_PI);
    if (theta < 0) theta += TWO_PI;
    return theta;
}

double ghar(double mjd, double dt)
{
    const double d = std::floor(mjd);
    // t is in days from MJD 51544.5, where g starts at 280.46 degrees. Taking the whole days and
    // the fraction apart keeps the small dt from being lost in a large day number.
    const double t = ((mjd - d) * 86400.0 - dt) / 86400.0 + (d - 51544.0) - 0.5;
    double g = 280.46061837504 + 360.9856473662862 * t;
    g = g - 360.0 * std::floor(g / 360.0);
    double theta = g * PI / 180.0;
    while (theta > TWO_PI)
        theta -= TWO_PI;
    while (theta < 0)
        theta += TWO_PI;
    return theta;
}

double gmst(double mjd, int dt)
{
    return ghar(mjd, dt);
}

void ecef2eci(const double* r, double theta, double* out)
{
    const double c = std::cos(theta), s = std::sin(theta);
    // r is read in full before out is written, so both may be the same array.
    const double x = r[0], y = r[1], z = r[2];
    out[0] = x * c - y * s;
    out[1] = x * s + y * c;
    out[2] = z;
}

void ecef2eci(const double* r, double mjd, double dt, double* out)
{
    ecef2eci(r, ghar(mjd, std::trunc(dt)), out);
}

void eci2ecefm(double jd, double* M)
{
    double theta = gstime(jd);
    theta = theta - TWO_PI * std::floor(theta / TWO_PI);
    const double c = std::cos(theta), s = std::sin(theta);
    // This is the transpose of the rotation in ecef2eci, a turn by -theta.
    M[0] = c;
    M[1] = s;
    M[2] = 0.0;
    M[3] = -s;
    M[4] = c;
    M[5] = 0.0;
    M[6] = 0.0;
    M[7] = 0.0;
    M[8] = 1.0;
}

void eci2ecef(double jd, double* r, double* out)
{
    static double stemp[3];
    double M[9];
    eci2ecefm(jd, M);
    if (out) {
        matmulmv(M, 3, 3, static_cast<const double*>(r), out);
    } else {
        // Each result component mixes components of r, so the product is finished in stemp before
        // r is overwritten.
        matmulmv(M, 3, 3, static_cast<const double*>(r), stemp);
        r[0] = stemp[0];
        r[1] = stemp[1];
        r[2] = stemp[2];
    }
}

void earthrot(const double* satpos, double tau, double* satposrot, double omega)
{
    // clang-format off
    QASSERT(satpos!=satposrot);
    // clang-format on
    const double theta = omega * tau;
    const double c = std::cos(theta), s = std::sin(theta);
    // Element 0 is written before satpos[0] is read for element 1, which is why the arrays must
    // differ. A small positive theta moves a point on the +y axis towards +x.
    satposrot[0] = c * satpos[0] + s * satpos[1];
    satposrot[1] = -s * satpos[0] + c * satpos[1];
    satposrot[2] = satpos[2];
}
