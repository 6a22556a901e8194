// Troposphere delay model of the legacy engine and the antenna phase-centre
// variation lookup.
#include "solution_rev1/tropo.h"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>

#include "gnss/ionotropo.h"

namespace pnt {
namespace v1 {

namespace {

// In radians. It turns an elevation into the zenith distance passed to gmf, and it is the
// elevation given to unb3m when a zenith delay is wanted.
constexpr double HALF_PI = 1.5707963267948966;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

} // namespace

std::string TroposhpereDelayModel::gridPath() const
{
    const int resolution = m_model == GPT3_5DEG ? 5 : 1;
    char name[32];
    std::snprintf(name, sizeof name, "gpt3_%d.grd", resolution);
    // An empty folder names the file in the working folder.
    if (m_folder.empty()) return name;
    if (m_folder.back() == '/') return m_folder + name;
    return m_folder + "/" + name;
}

void TroposhpereDelayModel::init()
{
    // Relies on the order of the model constants: those below GPT3_5DEG need no grid, so nothing
    // is read for them.
    if (m_model < GPT3_5DEG) return;
    m_resolution = m_model == GPT3_5DEG ? 5 : 1;
    const std::string path = gridPath();
    m_grids = pnt_list_t<gpt3_grid_t>(); // the grid held so far is released first
    // A failed read is printed, not returned. While m_grids.size is not positive, meteo() returns
    // false and the GPT3 delays come out as NaN.
    if (!readGPT3(path.c_str(), &m_grids, 1))
        std::cout << "TroposhpereDelayModel::init:: GPT3 file error:: " << path << std::endl;
}

// Sets all four outputs to NaN before anything can fail, so a caller that ignores a false return
// still cannot compute with stale numbers.
bool TroposhpereDelayModel::meteo(
    double mjd, const double* llh, double* p, double* e, double* tm, double* la) const
{
    *p = *e = *tm = *la = NaN;
    if (m_grids.size <= 0) return false;
    gpt3_output_compact_t out;
    // false: with the annual and semi-annual terms
    if (!gpt3(mjd, &llh[0], &llh[1], &llh[2], 1, false, &m_grids, m_resolution, &out)) return false;
    *p = out.p;
    *e = out.e;
    *tm = out.Tm;
    *la = out.la;
    return true;
}

// Slant delay for an elevation in radians. UNB3M takes its season from doy and ignores mjd; the
// other models use mjd and ignore doy, so a caller that may switch models must supply both.
double TroposhpereDelayModel::process(double mjd, const double* llh, double el, double doy)
{
    const double lat = llh[0], lon = llh[1], h = llh[2];
    if (m_model == UNB3M) return unb3m(lat, h, doy, el, nullptr, nullptr, nullptr, nullptr);

    const double zd = HALF_PI - el;
    double mw = NaN;
    const double mh = gmf(mjd, lat, lon, h, zd, &mw, nullptr, nullptr);
    // Without GPT3 the result is the hydrostatic part alone, from a standard-atmosphere pressure
    // at height h; mw is left unused.
    if (!isGPT3()) return mh * sassthyd(standardatmos(h), lat, h);

    double p, e, tm, la;
    if (!meteo(mjd, llh, &p, &e, &tm, &la)) return NaN;
    const double zhd = sassthyd(p, lat, h);
    const double zwd = asknewet(e, tm, la);
    return zwd * mw + zhd * mh;
}

double TroposhpereDelayModel::process(double mjd, vec3_t<double>& llh, double el, double doy)
{
    const double a[3] = { llh.x, llh.y, llh.z };
    return process(mjd, a, el, doy);
}

double TroposhpereDelayModel::process(ConvertGPSTime& t, vec3_t<double>& llh, double el)
{
    return process(t.mjd, llh, el, t.doy);
}

double TroposhpereDelayModel::process(ConvertGPSTime& t, double* llh, double el)
{
    return process(t.mjd, llh, el, t.doy);
}

double TroposhpereDelayModel::calculateZHD(double mjd, const double* llh, double doy)
{
    const double lat = llh[0], h = llh[2];
    if (m_model == UNB3M) {
        double zhd = NaN;
        // An elevation of 90 degrees makes this the zenith case; the hydrostatic part comes back
        // through the pointer and the returned total is dropped.
        unb3m(lat, h, doy, HALF_PI, &zhd, nullptr, nullptr, nullptr);
        return zhd;
    }
    if (!isGPT3()) return sassthyd(standardatmos(h), lat, h);
    double p, e, tm, la;
    if (!meteo(mjd, llh, &p, &e, &tm, &la)) return NaN;
    return sassthyd(p, lat, h);
}

double TroposhpereDelayModel::calculateZHD(double mjd, vec3_t<double>& llh, double doy)
{
    const double a[3] = { llh.x, llh.y, llh.z };
    return calculateZHD(mjd, a, doy);
}

double TroposhpereDelayModel::calculateZHD(ConvertGPSTime& t, vec3_t<double>& llh)
{
    return calculateZHD(t.mjd, llh, t.doy);
}

double TroposhpereDelayModel::calculateZHD(ConvertGPSTime& t, double* llh)
{
    return calculateZHD(t.mjd, llh, t.doy);
}

// Bilinear interpolation in a grid stored azimuth column by column, 19 zenith values each. Zenith
// 12, azimuth 7 gives row 2, fz 0.4, col 1, fa 0.4 and k 21; entries 21, 40, 22 and 41 then weigh
// 0.36, 0.24, 0.24 and 0.16.
double interpapv(const double* grid, double zenith, double azimuth)
{
    constexpr int ROWS = 19; // zenith 0..90 by 5 degrees
    constexpr double STEP = 5.0; // degrees
    constexpr double LAST_ZENITH = 89.999; // degrees; larger angles take its position in the last cell
    if (!std::isfinite(zenith) || !std::isfinite(azimuth)) return 0.0;

    // Wraps into one turn: -30 becomes 330 and 725 becomes 5.
    azimuth -= 360.0 * std::floor(azimuth / 360.0);
    if (azimuth >= 360.0) azimuth = 0.0; // a tiny negative azimuth rounds up to 360

    int row;
    double fz;
    if (zenith < 0) {
        row = 0;
        fz = 0.0;
    } else if (zenith > LAST_ZENITH) {
        row = 17;
        fz = LAST_ZENITH / STEP - 17; // 0.9998000000000005
    } else {
        row = static_cast<int>(std::floor(zenith / STEP));
        fz = zenith / STEP - row;
    }
    const int col = static_cast<int>(std::floor(azimuth / STEP));
    const double fa = azimuth / STEP - col;
    // Column 71 still reads column 72 as its right neighbour, so the grid must hold 73 columns;
    // the highest index reached is 1386.
    if (row > 17 || col < 0 || col > 71) return 0.0;

    const int k = col * ROWS + row;
    return grid[k] * (1 - fa) * (1 - fz) + grid[k + ROWS] * fa * (1 - fz) + grid[k + 1] * (1 - fa) * fz
        + grid[k + ROWS + 1] * fa * fz;
}

} // namespace v1
} // namespace pnt
