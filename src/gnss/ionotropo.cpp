/*
 * Computes ionospheric and tropospheric signal delays in metres and the mapping functions that
 * carry zenith delays to an elevation. unb3m, unb3mr, niell and gmf share the continued fraction
 * mfrac and the height correction heightTerm; unb3m and its elevation derivative unb3mr also share
 * unb3mState, which interpolates tables by latitude and season. klobuchar gives the slant
 * ionospheric delay, and lear reuses it at the zenith with its own mapping. The Saastamoinen
 * functions and asknewet are closed formulas on given meteorological values. Angles are in radians
 * and no function keeps state between calls.
 */
#include "gnss/ionotropo.h"

#include "quorra/assert.h"

#include <cmath>
#include <limits>

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double RAD2DEG = 180.0 / PI;
constexpr double CLIGHT = 299792458.0;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Continued fraction (1 + a/(1 + b/(1 + c))) / (s + a/(s + b/(s + c))) of the
// Marini form normalised to 1 at the zenith, and its derivative d/ds.
double mfrac(double s, double a, double b, double c, double* dds)
{
    const double top = 1 + a / (1 + b / (1 + c));
    const double inner = s + c;
    const double mid = s + b / inner;
    const double den = s + a / mid;
    // Quotient rule worked from the inside out: the bracketed part is d(den)/ds. Callers that need
    // no derivative pass null.
    if (dds) *dds = -top * (1 - a / (mid * mid) * (1 - b / (inner * inner))) / (den * den);
    return top / den;
}

// Niell's hydrostatic height correction per km: 1/s − m_ht(s), with
// 1.0000251620178218 = 1 + a/(1 + b/(1 + c)) of (2.53e-5, 5.49e-3, 1.14e-3);
// and its derivative d/ds.
double heightTerm(double s, double* dds)
{
    const double a = 2.53e-5, b = 0.00549, c = 0.00114;
    const double inner = s + c;
    const double mid = s + b / inner;
    const double den = s + a / mid;
    if (dds)
        *dds = -1 / (s * s)
            + 1.0000251620178218 * (1 - a / (mid * mid) * (1 - b / (inner * inner))) / (den * den);
    // Zero at s = 1, so height does not change the mapping at the zenith. The 1/s term needs an
    // elevation above the horizon: at s = 0 it divides by zero.
    return 1 / s - 1.0000251620178218 / den;
}

// Meteorology and Niell coefficients of UNB3m at one place and day.
struct Unb3mState {
    double zhd, zwd;
    double ha, hb, hc; // hydrostatic Niell coefficients
    double wa, wb, wc; // wet Niell coefficients
};

// Steps shared by unb3m and unb3mr. False for a NaN latitude (no table row).
bool unb3mState(double lat, double h, double doy, Unb3mState& st)
{
    // rows {latitude, P (hPa), T (K), RH (%), beta (K/km), lambda}
    static const double AVG[5][6] = {
        { 15.0, 1013.25, 299.65, 75.00, 6.30, 2.77 },
        { 30.0, 1017.25, 294.15, 80.00, 6.05, 3.15 },
        { 45.0, 1015.75, 283.15, 76.00, 5.58, 2.57 },
        { 60.0, 1011.75, 272.15, 77.50, 5.39, 1.81 },
        { 75.0, 1013.00, 263.65, 82.50, 4.53, 1.55 },
    };
    // Seasonal amplitudes with the row layout of AVG. The latitude column is read from AVG alone,
    // so all tables here must keep the same latitudes.
    static const double AMP[5][6] = {
        { 15.0, 0.00, 0.00, 0.00, 0.00, 0.00 },
        { 30.0, -3.75, 7.00, 0.00, 0.25, 0.33 },
        { 45.0, -2.25, 11.00, -1.00, 0.32, 0.46 },
        { 60.0, -1.75, 15.00, -2.50, 0.81, 0.74 },
        { 75.0, -0.50, 14.50, 2.50, 0.62, 0.30 },
    };
    // Niell hydrostatic average and amplitude, and wet coefficients: {latitude, a, b, c}
    static const double ABC_AVG[5][4] = {
        { 15.0, 1.2769934e-3, 2.9153695e-3, 62.610505e-3 },
        { 30.0, 1.2683230e-3, 2.9152299e-3, 62.837393e-3 },
        { 45.0, 1.2465397e-3, 2.9288445e-3, 63.721774e-3 },
        { 60.0, 1.2196049e-3, 2.9022565e-3, 63.824265e-3 },
        { 75.0, 1.2045996e-3, 2.9024912e-3, 64.258455e-3 },
    };
    static const double ABC_AMP[5][4] = {
        { 15.0, 0.0, 0.0, 0.0 },
        { 30.0, 1.2709626e-5, 2.1414979e-5, 9.0128400e-5 },
        { 45.0, 2.6523662e-5, 3.0160779e-5, 4.3497037e-5 },
        { 60.0, 3.4000452e-5, 7.2562722e-5, 84.795348e-5 },
        { 75.0, 4.1202191e-5, 11.723375e-5, 170.37206e-5 },
    };
    // The wet coefficients have no seasonal part and are interpolated in latitude only.
    static const double ABC_W2P0[5][4] = {
        { 15.0, 5.8021897e-4, 1.4275268e-3, 4.3472961e-2 },
        { 30.0, 5.6794847e-4, 1.5138625e-3, 4.6729510e-2 },
        { 45.0, 5.8118019e-4, 1.4572752e-3, 4.3908931e-2 },
        { 60.0, 5.9727542e-4, 1.5007428e-3, 4.4626982e-2 },
        { 75.0, 6.1641693e-4, 1.7599082e-3, 5.4736038e-2 },
    };
    // A NaN latitude would fail both range tests below and end in the cast of a NaN to a table
    // index.
    if (std::isnan(lat)) return false;

    double latdeg = lat * RAD2DEG;
    // Southern seasons are shifted by half of 365.25 days. This needs the sign of the latitude, so
    // it stands before the fabs.
    if (latdeg < 0) doy += 182.625;
    // The cosine is 1 on day 28, when the amplitudes are subtracted in full: at latitude 45 the
    // temperature is then 283.15 - 11 = 272.15 K.
    const double cosphs = std::cos(2 * PI * (doy - 28) / 365.25);
    latdeg = std::fabs(latdeg);

    int i0, i1;
    double w;
    if (latdeg <= 15) {
        i0 = i1 = 0;
        w = 0;
    } else if (latdeg >= 75) {
        i0 = i1 = 4;
        w = 0;
    } else {
        // Rows are 15 degrees apart, starting at latitude 15. For 40 degrees i0 is 1, i1 is 2 and
        // w is 10/15, so the average temperature is 294.15 - 11 * 0.667 = 286.82 K.
        i0 = static_cast<int>(std::floor((latdeg - 15) / 15));
        i1 = i0 + 1;
        w = (latdeg - AVG[i0][0]) / (AVG[i1][0] - AVG[i0][0]);
    }
    auto interp = [&](const double(*t)[6], int k) { return t[i0][k] + (t[i1][k] - t[i0][k]) * w; };
    auto interp4 = [&](const double(*t)[4], int k) { return t[i0][k] + (t[i1][k] - t[i0][k]) * w; };

    const double P = interp(AVG, 1) - interp(AMP, 1) * cosphs;
    const double T = interp(AVG, 2) - interp(AMP, 2) * cosphs;
    const double RH = interp(AVG, 3) - interp(AMP, 3) * cosphs;
    const double beta = interp(AVG, 4) - interp(AMP, 4) * cosphs;
    const double lambda = interp(AVG, 5) - interp(AMP, 5) * cosphs;
    st.ha = interp4(ABC_AVG, 1) - interp4(ABC_AMP, 1) * cosphs;
    st.hb = interp4(ABC_AVG, 2) - interp4(ABC_AMP, 2) * cosphs;
    st.hc = interp4(ABC_AVG, 3) - interp4(ABC_AMP, 3) * cosphs;
    st.wa = interp4(ABC_W2P0, 1);
    st.wb = interp4(ABC_W2P0, 2);
    st.wc = interp4(ABC_W2P0, 3);

    // water-vapour pressure from relative humidity (saturation pressure and enhancement factor)
    const double es = 0.01 * std::exp(1.2378847e-5 * T * T - 1.9121316e-2 * T + 33.93711047 - 6343.1645 / T);
    const double fw = 1.00062 + 3.14e-6 * P + 5.6e-7 * (T - 273.15) * (T - 273.15);
    const double e = RH / 100 * es * fw;

    const double betam = beta / 1000; // K/m
    // Ep is the exponent of the pressure law for a constant lapse rate: P * r^Ep is the pressure
    // at height h.
    const double Ep = 0.03416308429772796 / betam;
    // r is the temperature at h over that at sea level. It must stay positive, or the powers below
    // give NaN; with the average values at latitude 45 it reaches zero near 50.7 km.
    const double r = (T - betam * h) / T;

    const double psi = std::atan(0.9933056200098587 * std::tan(lat)); // geocentric latitude
    const double f = 1 - 0.00266 * std::cos(2 * psi) - 2.8e-7 * h;
    const double G = 9.784 * f * (lambda + 1);

    st.zhd = 0.0022768 * P * std::pow(r, Ep) / f;
    const double Tm = (T - betam * h) * (1 - betam * 287.0537625498888 / G);
    // e is the sea-level vapour pressure. The power of r carries it to the site with an exponent
    // larger by the factor lambda + 1, so vapour falls off faster than pressure.
    st.zwd = 1e-6 * (16.522071757053496 + 3.776e5 / Tm) * 287.0537625498888 * e
        * std::pow(r, Ep * (lambda + 1)) / G;
    return true;
}

void put(double* p, double v)
{
    if (p) *p = v;
}

} // namespace

double klobuchar(
    double lat, double lon, double el, double az, double tow, const double* alpha, const double* beta)
{
    // From here to phim the angles are in semicircles, the unit the formula's constants expect,
    // and are multiplied by PI only for cos and sin.
    const double E = el / PI; // semicircles
    const double psi = 0.0137 / (E + 0.11) - 0.022;
    double phii = lat / PI + psi * std::cos(az);
    if (phii > 0.416)
        phii = 0.416;
    else if (phii < -0.416)
        phii = -0.416;
    const double lami = lon / PI + psi * std::sin(az) / std::cos(phii * PI);
    const double phim = phii + 0.064 * std::cos((lami - 1.617) * PI);

    // Local time at the ionospheric point: one semicircle is 43200 s. With lami = 0.7 and tow =
    // 604000 the sum is 634240, and folding by whole days leaves 29440 s.
    double t = 43200 * lami + tow;
    t -= 86400 * std::floor(t / 86400);
    if (t < 0) t += 86400;

    double per = beta[0] + phim * (beta[1] + phim * (beta[2] + phim * beta[3]));
    if (per < 72000) per = 72000;
    // Phase of the daily cosine, zero at 50400 s (14:00 local time), where the delay peaks. The
    // limit of 72000 on per rules out a zero divisor.
    const double x = 2 * PI * (t - 50400) / per;
    const double F = 1 + 16 * std::pow(0.53 - E, 3);
    double amp = alpha[0] + phim * (alpha[1] + phim * (alpha[2] + phim * alpha[3]));
    // A negative amplitude would push the daytime delay below the night value, so it counts as 0.
    if (amp < 0) amp = 0;

    // The cosine is replaced by its series up to x^4. Beyond 1.57 only the constant 5 ns remains,
    // about 1.5 m before the factor F.
    const double delay
        = std::fabs(x) > 1.57 ? F * 5e-9 : F * (5e-9 + amp * (1 - x * x / 2 + x * x * x * x / 24));
    return delay * CLIGHT;
}

double lear(double lat, double lon, double el, double tow, const double* alpha, const double* beta)
{
    const double s = std::sin(el);
    // klobuchar is asked for the vertical delay, where F is 1.0004 and the azimuth hardly matters.
    // The mapping applied to it is 1.017 at the zenith and grows to about 23.4 at the horizon.
    return klobuchar(lat, lon, PI / 2, 0, tow, alpha, beta) * 2.037 / (s + std::sqrt(s * s + 0.0076));
}

double standardatmos(double h)
{
    // Height in metres, result in hPa: 1000 m gives about 898.7. Above roughly 44.3 km the base
    // turns negative and the power gives NaN.
    return 1013.25 * std::pow(1 - 2.2557e-5 * h, 5.2568);
}

namespace {
double saasf(double lat, double h)
{
    // The latitude is used as given, without the geocentric conversion of unb3mState; at 45
    // degrees and h = 0 the divisor is 1.
    return 1 - 0.00266 * std::cos(2 * lat) - 2.8e-7 * h;
}
} // namespace

double saastamoinen(double lat, double h, double P, double T, double e)
{
    // P and e are in hPa and T in degrees Celsius, converted here; the result is the hydrostatic
    // plus wet zenith delay in metres.
    return 0.0022767 * (P + (1255 / (T + 273.15) + 0.05) * e) / saasf(lat, h);
}

double saastamoinen(double lat, double h, double P)
{
    return 0.0022767 * P / saasf(lat, h);
}

double sassthyd(double P, double lat, double h)
{
    // Uses the constant of unb3mState, so it is about 0.1 mm larger than the pressure-only
    // saastamoinen at sea-level pressure.
    return 0.0022768 * P / saasf(lat, h);
}

double asknewet(double e, double Tm, double lambda)
{
    // e is in hPa and Tm in kelvin: e = 10, Tm = 280 and lambda = 3 give about 0.1 m. lambda = -1
    // would divide by zero.
    return 1e-6 * (16.522071757053496 + 3.776e5 / Tm) * 287.0464353530122 * e / ((lambda + 1) * 9.80665);
}

double unb3m(double lat, double h, double doy, double el, double* zhd, double* hmf, double* zwd, double* wmf)
{
    Unb3mState st;
    if (!unb3mState(lat, h, doy, st)) {
        put(zhd, NaN);
        put(hmf, NaN);
        put(zwd, NaN);
        put(wmf, NaN);
        return NaN;
    }
    const double s = std::sin(el);
    // heightTerm is per kilometre, hence h / 1000. The wet mapping gets no height correction.
    const double mh = mfrac(s, st.ha, st.hb, st.hc, nullptr) + heightTerm(s, nullptr) * h / 1000;
    const double mw = mfrac(s, st.wa, st.wb, st.wc, nullptr);
    put(zhd, st.zhd);
    put(hmf, mh);
    put(zwd, st.zwd);
    put(wmf, mw);
    return st.zhd * mh + st.zwd * mw;
}

double unb3mr(double lat, double h, double doy, double el, double* zhd, double* hmf, double* zwd, double* wmf)
{
    Unb3mState st;
    if (!unb3mState(lat, h, doy, st)) {
        put(zhd, NaN);
        put(hmf, NaN);
        put(zwd, NaN);
        put(wmf, NaN);
        return NaN;
    }
    const double s = std::sin(el), ds = std::cos(el);
    double dh, dht, dw;
    mfrac(s, st.ha, st.hb, st.hc, &dh);
    heightTerm(s, &dht);
    mfrac(s, st.wa, st.wb, st.wc, &dw);
    // Chain rule: the derivatives are taken over s = sin(el), and the factor cos(el) turns them
    // into derivatives over elevation. hmf and wmf therefore receive mapping rates, while zhd and
    // zwd are the same as in unb3m; the return value is in metres per radian.
    const double mh = (dh + dht * h / 1000) * ds;
    const double mw = dw * ds;
    put(zhd, st.zhd);
    put(hmf, mh);
    put(zwd, st.zwd);
    put(wmf, mw);
    return st.zhd * mh + st.zwd * mw;
}

double niell(double lat, double el, double h, unsigned doy, double dzwd)
{
    static const double LAT[5] = { 15, 30, 45, 60, 75 };
    // The three coefficient tables repeat the values in unb3mState without the latitude column; a
    // change to one set has to be made in the other for the two models to agree.
    static const double ABC_AVG[5][3] = {
        { 1.2769934e-3, 2.9153695e-3, 62.610505e-3 },
        { 1.2683230e-3, 2.9152299e-3, 62.837393e-3 },
        { 1.2465397e-3, 2.9288445e-3, 63.721774e-3 },
        { 1.2196049e-3, 2.9022565e-3, 63.824265e-3 },
        { 1.2045996e-3, 2.9024912e-3, 64.258455e-3 },
    };
    static const double ABC_AMP[5][3] = {
        { 0.0, 0.0, 0.0 },
        { 1.2709626e-5, 2.1414979e-5, 9.0128400e-5 },
        { 2.6523662e-5, 3.0160779e-5, 4.3497037e-5 },
        { 3.4000452e-5, 7.2562722e-5, 84.795348e-5 },
        { 4.1202191e-5, 11.723375e-5, 170.37206e-5 },
    };
    static const double ABC_W2P0[5][3] = {
        { 5.8021897e-4, 1.4275268e-3, 4.3472961e-2 },
        { 5.6794847e-4, 1.5138625e-3, 4.6729510e-2 },
        { 5.8118019e-4, 1.4572752e-3, 4.3908931e-2 },
        { 5.9727542e-4, 1.5007428e-3, 4.4626982e-2 },
        { 6.1641693e-4, 1.7599082e-3, 5.4736038e-2 },
    };
    if (std::isnan(lat)) return NaN;
    const double alat = std::fabs(lat * RAD2DEG);
    int i0 = 0, i1 = 0;
    double w = 0;
    // Outside 15..75 degrees the edge row holds: i0 = i1 and w = 0 make the interpolations below
    // return that row.
    if (alat >= 75) {
        i0 = i1 = 4;
    } else if (alat > 15) {
        i0 = static_cast<int>(std::floor((alat - 15) / 15));
        i1 = i0 + 1;
        w = (alat - LAT[i0]) / (LAT[i1] - LAT[i0]);
    }
    double day = doy;
    if (lat < 0) day += 182.625;
    const double cosphs = std::cos(2 * PI * (day - 28) / 365.25);
    double hc[3], wc[3];
    for (int k = 0; k < 3; ++k) {
        const double avg = ABC_AVG[i0][k] + (ABC_AVG[i1][k] - ABC_AVG[i0][k]) * w;
        const double amp = ABC_AMP[i0][k] + (ABC_AMP[i1][k] - ABC_AMP[i0][k]) * w;
        hc[k] = avg - amp * cosphs;
        wc[k] = ABC_W2P0[i0][k] + (ABC_W2P0[i1][k] - ABC_W2P0[i0][k]) * w;
    }
    const double s = std::sin(el);
    const double mh = mfrac(s, hc[0], hc[1], hc[2], nullptr) + heightTerm(s, nullptr) * h / 1000;
    const double mw = mfrac(s, wc[0], wc[1], wc[2], nullptr);
    // Zenith values are built in: 2.3 m hydrostatic, falling with height, and 0.1 m wet, to which
    // dzwd is added. With h = 0 and dzwd = 0 the result at the zenith is 2.4 m.
    return 2.3 * std::exp(-1.16e-4 * h) * mh + (0.1 + dzwd) * mw;
}

double gmf(
    double mjd, double lat, double lon, double h, double zd, double* gmfw, double* dgmfh, double* dgmfw)
{
    // Spherical-harmonic coefficients to degree and order 9, ordered by degree
    // n and, within a degree, by order m = 0..n.
    static const double ah_mean[55]
        = { +1.2517e+02, +8.503e-01, +6.936e-02, -6.760e+00, +1.771e-01, +1.130e-02, +5.963e-01, +1.808e-02,
              +2.801e-03, -1.414e-03, -1.212e+00, +9.300e-02, +3.683e-03, +1.095e-03, +4.671e-05, +3.959e-01,
              -3.867e-02, +5.413e-03, -5.289e-04, +3.229e-04, +2.067e-05, +3.000e-01, +2.031e-02, +5.900e-03,
              +4.573e-04, -7.619e-05, +2.327e-06, +3.845e-06, +1.182e-01, +1.158e-02, +5.445e-03, +6.219e-05,
              +4.204e-06, -2.093e-06, +1.540e-07, -4.280e-08, -4.751e-01, -3.490e-02, +1.758e-03, +4.019e-04,
              -2.799e-06, -1.287e-06, +5.468e-07, +7.580e-08, -6.300e-09, -1.160e-01, +8.301e-03, +8.771e-04,
              +9.955e-05, -1.718e-06, -2.012e-06, +1.170e-08, +1.790e-08, -1.300e-09, +1.000e-10 };
    static const double bh_mean[55]
        = { +0.000e+00, +0.000e+00, +3.249e-02, +0.000e+00, +3.324e-02, +1.850e-02, +0.000e+00, -1.115e-01,
              +2.519e-02, +4.923e-03, +0.000e+00, +2.737e-02, +1.595e-02, -7.332e-04, +1.933e-04, +0.000e+00,
              -4.796e-02, +6.381e-03, -1.599e-04, -3.685e-04, +1.815e-05, +0.000e+00, +7.033e-02, +2.426e-03,
              -1.111e-03, -1.357e-04, -7.828e-06, +2.547e-06, +0.000e+00, +5.779e-03, +3.133e-03, -5.312e-04,
              -2.028e-05, +2.323e-07, -9.100e-08, -1.650e-08, +0.000e+00, +3.688e-02, -8.638e-04, -8.514e-05,
              -2.828e-05, +5.403e-07, +4.390e-07, +1.350e-08, +1.800e-09, +0.000e+00, -2.736e-02, -2.977e-04,
              +8.113e-05, +2.329e-07, +8.451e-07, +4.490e-08, -8.100e-09, -1.500e-09, +2.000e-10 };
    static const double ah_amp[55]
        = { -2.738e-01, -2.837e+00, +1.298e-02, -3.588e-01, +2.413e-02, +3.427e-02, -7.624e-01, +7.272e-02,
              +2.160e-02, -3.385e-03, +4.424e-01, +3.722e-02, +2.195e-02, -1.503e-03, +2.426e-04, +3.013e-01,
              +5.762e-02, +1.019e-02, -4.476e-04, +6.790e-05, +3.227e-05, +3.123e-01, -3.535e-02, +4.840e-03,
              +3.025e-06, -4.363e-05, +2.854e-07, -1.286e-06, -6.725e-01, -3.730e-02, +8.964e-04, +1.399e-04,
              -3.990e-06, +7.431e-06, -2.796e-07, -1.601e-07, +4.068e-02, -1.352e-02, +7.282e-04, +9.594e-05,
              +2.070e-06, -9.620e-08, -2.742e-07, -6.370e-08, -6.300e-09, +8.625e-02, -5.971e-03, +4.705e-04,
              +2.335e-05, +4.226e-06, +2.475e-07, -8.850e-08, -3.600e-08, -2.900e-09, +0.000e+00 };
    static const double bh_amp[55]
        = { +0.000e+00, +0.000e+00, -1.136e-01, +0.000e+00, -1.868e-01, -1.399e-02, +0.000e+00, -1.043e-01,
              +1.175e-02, -2.240e-03, +0.000e+00, -3.222e-02, +1.333e-02, -2.647e-03, -2.316e-05, +0.000e+00,
              +5.339e-02, +1.107e-02, -3.116e-03, -1.079e-04, -1.299e-05, +0.000e+00, +4.861e-03, +8.891e-03,
              -6.448e-04, -1.279e-05, +6.358e-06, -1.417e-07, +0.000e+00, +3.041e-02, +1.150e-03, -8.743e-04,
              -2.781e-05, +6.367e-07, -1.140e-08, -4.200e-08, +0.000e+00, -2.982e-02, -3.000e-03, +1.394e-05,
              -3.290e-05, -1.705e-07, +7.440e-08, +2.720e-08, -6.600e-09, +0.000e+00, +1.236e-02, -9.981e-04,
              -3.792e-05, -1.355e-05, +1.162e-06, -1.789e-07, +1.470e-08, -2.400e-09, -4.000e-10 };
    static const double aw_mean[55]
        = { +5.640e+01, +1.555e+00, -1.011e+00, -3.975e+00, +3.171e-02, +1.065e-01, +6.175e-01, +1.376e-01,
              +4.229e-02, +3.028e-03, +1.688e+00, -1.692e-01, +5.478e-02, +2.473e-02, +6.059e-04, +2.278e+00,
              +6.614e-03, -3.505e-04, -6.697e-03, +8.402e-04, +7.033e-04, -3.236e+00, +2.184e-01, -4.611e-02,
              -1.613e-02, -1.604e-03, +5.420e-05, +7.922e-05, -2.711e-01, -4.406e-01, -3.376e-02, -2.801e-03,
              -4.090e-04, -2.056e-05, +6.894e-06, +2.317e-06, +1.941e+00, -2.562e-01, +1.598e-02, +5.449e-03,
              +3.544e-04, +1.148e-05, +7.503e-06, -5.667e-07, -3.660e-08, +8.683e-01, -5.931e-02, -1.864e-03,
              -1.277e-04, +2.029e-04, +1.269e-05, +1.629e-06, +9.660e-08, -1.015e-07, -5.000e-10 };
    static const double bw_mean[55]
        = { +0.000e+00, +0.000e+00, +2.592e-01, +0.000e+00, +2.974e-02, -5.471e-01, +0.000e+00, -5.926e-01,
              -1.030e-01, -1.567e-02, +0.000e+00, +1.710e-01, +9.025e-02, +2.689e-02, +2.243e-03, +0.000e+00,
              +3.439e-01, +2.402e-02, +5.410e-03, +1.601e-03, +9.669e-05, +0.000e+00, +9.502e-02, -3.063e-02,
              -1.055e-03, -1.067e-04, -1.130e-04, +2.124e-05, +0.000e+00, -3.129e-01, +8.463e-03, +2.253e-04,
              +7.413e-05, -9.376e-05, -1.606e-06, +2.060e-06, +0.000e+00, +2.739e-01, +1.167e-03, -2.246e-05,
              -1.287e-04, -2.438e-05, -7.561e-07, +1.158e-06, +4.950e-08, +0.000e+00, -1.344e-01, +5.342e-03,
              +3.775e-04, -6.756e-05, -1.686e-06, -1.184e-06, +2.768e-07, +2.730e-08, +5.700e-09 };
    static const double aw_amp[55]
        = { +1.023e-01, -2.695e+00, +3.417e-01, -1.405e-01, +3.175e-01, +2.116e-01, +3.536e+00, -1.505e-01,
              -1.660e-02, +2.967e-02, +3.819e-01, -1.695e-01, -7.444e-02, +7.409e-03, -6.262e-03, -1.836e+00,
              -1.759e-02, -6.256e-02, -2.371e-03, +7.947e-04, +1.501e-04, -8.603e-01, -1.360e-01, -3.629e-02,
              -3.706e-03, -2.976e-04, +1.857e-05, +3.021e-05, +2.248e+00, -1.178e-01, +1.255e-02, +1.134e-03,
              -2.161e-04, -5.817e-06, +8.836e-07, -1.769e-07, +7.313e-01, -1.188e-01, +1.145e-02, +1.011e-03,
              +1.083e-04, +2.570e-06, -2.140e-06, -5.710e-08, +2.000e-08, -1.632e+00, -6.948e-03, -3.893e-03,
              +8.592e-04, +7.577e-05, +4.539e-06, -3.852e-07, -2.213e-07, -1.370e-08, +5.800e-09 };
    static const double bw_amp[55]
        = { +0.000e+00, +0.000e+00, -8.865e-02, +0.000e+00, -4.309e-01, +6.340e-02, +0.000e+00, +1.162e-01,
              +6.176e-02, -4.234e-03, +0.000e+00, +2.530e-01, +4.017e-02, -6.204e-03, +4.977e-03, +0.000e+00,
              -1.737e-01, -5.638e-03, +1.488e-04, +4.857e-04, -1.809e-04, +0.000e+00, -1.514e-01, -1.685e-02,
              +5.333e-03, -7.611e-05, +2.394e-05, +8.195e-06, +0.000e+00, +9.326e-02, -1.275e-02, -3.071e-04,
              +5.374e-05, -3.391e-05, -7.436e-06, +6.747e-07, +0.000e+00, -8.637e-02, -3.807e-03, -6.833e-04,
              -3.861e-05, -2.268e-05, +1.454e-06, +3.860e-07, -1.068e-07, +0.000e+00, -2.658e-02, -1.947e-03,
              +7.131e-04, -3.506e-05, +1.885e-07, +5.792e-07, +3.990e-08, +2.000e-08, -5.700e-09 };

    // gmfw is written without a test further down; dgmfh and dgmfw may be null.
    QASSERT(gmfw);
    const int nmax = 9;
    const double PI_SHORT = 3.14159265359;

    // Legendre products V(n,m) = P_nm(z)·cos(m·lon)·cos^m(lat), W(n,m) likewise with sin.
    double* V = new double[(nmax + 1) * (nmax + 1)];
    double* W = new double[(nmax + 1) * (nmax + 1)];
    // V and W are full 10 x 10 squares of which only m <= n is filled, while the coefficient
    // arrays are packed triangles.
    auto at = [](int n, int m) { return n * (nmax + 1) + m; };
    const double x = std::cos(lat) * std::cos(lon), y = std::cos(lat) * std::sin(lon), z = std::sin(lat);
    V[at(0, 0)] = 1;
    W[at(0, 0)] = 0;
    V[at(1, 0)] = z * V[at(0, 0)];
    W[at(1, 0)] = 0;
    for (int n = 2; n <= nmax; ++n) {
        V[at(n, 0)] = ((2 * n - 1) * z * V[at(n - 1, 0)] - (n - 1) * V[at(n - 2, 0)]) / n;
        W[at(n, 0)] = 0;
    }
    // Each column starts from the diagonal term of the previous one, so m must rise; within a
    // column n rises because each term needs the two before it.
    for (int m = 1; m <= nmax; ++m) {
        V[at(m, m)] = (2 * m - 1) * (x * V[at(m - 1, m - 1)] - y * W[at(m - 1, m - 1)]);
        W[at(m, m)] = (2 * m - 1) * (x * W[at(m - 1, m - 1)] + y * V[at(m - 1, m - 1)]);
        // For m = nmax the next row does not exist, and its index 109 would lie past the 100
        // elements.
        if (m < nmax) {
            V[at(m + 1, m)] = (2 * m + 1) * z * V[at(m, m)];
            W[at(m + 1, m)] = (2 * m + 1) * z * W[at(m, m)];
        }
        for (int n = m + 2; n <= nmax; ++n) {
            V[at(n, m)] = ((2 * n - 1) * z * V[at(n - 1, m)] - (n + m - 1) * V[at(n - 2, m)]) / (n - m);
            W[at(n, m)] = ((2 * n - 1) * z * W[at(n - 1, m)] - (n + m - 1) * W[at(n - 2, m)]) / (n - m);
        }
    }

    // The fraction of t is the season: t is 0 at MJD 44266, where cos(2 * PI * t) is 1.
    const double t = (mjd - 44239 + 1 - 28) / 365.25; // years from 28 January
    double ahm = 0, aha = 0, awm = 0, awa = 0;
    // i must run in step with the packed order, so (n, m) has i = n(n+1)/2 + m, for instance 4 for
    // (2, 1).
    for (int n = 0, i = 0; n <= nmax; ++n)
        for (int m = 0; m <= n; ++m, ++i) {
            const double v = V[at(n, m)], w = W[at(n, m)];
            ahm += ah_mean[i] * v + bh_mean[i] * w;
            aha += ah_amp[i] * v + bh_amp[i] * w;
            awm += aw_mean[i] * v + bw_mean[i] * w;
            awa += aw_amp[i] * v + bw_amp[i] * w;
        }
    delete[] V;
    delete[] W;

    const double ah = (ahm + aha * std::cos(2 * PI * t)) * 1e-5;
    const double aw = (awm + awa * std::cos(2 * PI_SHORT * t)) * 1e-5;
    const double bh = 0.0029, bw = 0.00146, cw = 0.04391;
    const double phi0 = lat < 0 ? PI_SHORT : 0.0;
    const double c11 = lat < 0 ? 0.007 : 0.005;
    const double c10 = lat < 0 ? 0.002 : 0.001;
    // At the equator the last factor is 0 and ch is 0.062; at 60 degrees north with t = 0 it is
    // 0.062 + 0.006 * 0.5 = 0.065. phi0 shifts the southern season by half a year.
    const double ch = 0.062 + ((std::cos(2 * PI_SHORT * t + phi0) + 1) * c11 / 2 + c10) * (1 - std::cos(lat));

    const double el = 1.570796326795 - zd;
    const double s = std::sin(el);
    // d/dzd = -cos(el)·d/ds
    const double dsdz = -std::cos(el);
    double dh, dht, dw;
    const double gh = mfrac(s, ah, bh, ch, &dh) + heightTerm(s, &dht) * h / 1000;
    const double inner = s + cw;
    const double mid = s + bw / inner;
    const double den = s + aw / mid;
    // The divisor is 1 + bw / (1 + cw) worked out in advance. It must be recomputed when bw or cw
    // changes, otherwise gw is no longer 1 at the zenith.
    const double top = 1 + aw / 1.0013985880008813;
    const double gw = top / den;
    dw = -top * (1 - aw / (mid * mid) * (1 - bw / (inner * inner))) / (den * den);
    *gmfw = gw;
    // These derivatives are taken over zenith distance, so they have the opposite sign to the
    // elevation rates of unb3mr.
    if (dgmfh) *dgmfh = (dh + dht * h / 1000) * dsdz;
    if (dgmfw) *dgmfw = dw * dsdz;
    return gh;
}
