/*
 * Computes slant and zenith tropospheric delays from UNB3m, from GPT3 grid meteorology or from a
 * standard atmosphere. The GPT3 models need init() to load their grid first; meteo() then decides
 * at each call whether that grid can serve, and if not, the slant and zenith forms both continue
 * on the standard-atmosphere branch. The vec3_t and ConvertGPSTime overloads only repack their
 * arguments for the two array forms, which hold the arithmetic.
 */
#include "engine/troposphere.h"

#include <cmath>
#include <cstdio>
#include <iostream>

#include "gnss/ionotropo.h"
#include "gnssdef.h"

namespace pnt {
namespace v2 {

namespace {
constexpr double HALF_PI = 1.57079632679489661923;
constexpr int GPT3_HEADER_LINES = 1; // comment line at the top of a grid file

// Rows of a global grid of res degrees.
int gridRows(int res)
{
    // Integer division counts the cells: 5 degrees gives 36 * 72 = 2592 rows, 1 degree gives 180 *
    // 360 = 64800.
    return res > 0 ? (180 / res) * (360 / res) : 0;
}
} // namespace

TroposhpereDelayModel::TroposhpereDelayModel(int model, const std::string& gridPath)
    : m_model(model)
    , m_gridPath(gridPath)
{
}

void TroposhpereDelayModel::init()
{
    if (!gptModel()) return;
    m_resolution = m_model == 2 ? 5 : 1;
    char name[32];
    std::snprintf(name, sizeof name, "gpt3_%d.grd", m_resolution);
    // Joined with '/', never with a backslash.
    if (m_gridPath.empty() || m_gridPath.back() != '/') m_gridPath += "/";
    m_gridPath += name;
    m_grid = pnt_list_t<gpt3_grid_t>();
    m_fallbackReported = false;
    if (!readGPT3(m_gridPath.c_str(), &m_grid, GPT3_HEADER_LINES))
        std::cout << "TroposhpereDelayModel::init:: GPT3 file error:: " << m_gridPath << std::endl;
}

bool TroposhpereDelayModel::usable() const
{
    // A partly read grid fails the row count. The size test is needed too, because gridRows
    // returns 0 for a resolution that is not positive and an empty grid would then match.
    return !gptModel() || (m_grid.size > 0 && m_grid.size == gridRows(m_resolution));
}

bool TroposhpereDelayModel::meteo(double mjd, const double* llh, double* p, double* Tm, double* e, double* la)
{
    if (usable()) {
        gpt3_output_compact_t out;
        const double lat = llh[0], lon = llh[1], h = llh[2];
        if (gpt3(mjd, &lat, &lon, &h, 1, false, &m_grid, m_resolution, &out)) {
            *p = out.p;
            *Tm = out.Tm;
            *e = out.e;
            *la = out.la;
            return true;
        }
    }
    if (!m_fallbackReported) {
        std::cerr << "TroposhpereDelayModel:: no usable GPT3 grid (" << m_gridPath
                  << "); standard atmosphere, Saastamoinen and GMF used instead" << std::endl;
        m_fallbackReported = true;
    }
    // The outputs stay unwritten on this path, so callers may read them only after a true result.
    return false;
}

double TroposhpereDelayModel::process(double mjd, const double* llh, double elevation, double doy)
{
    const double lat = llh[0], lon = llh[1], h = llh[2];
    if (m_model == 1) return unb3m(lat, h, doy, elevation, nullptr, nullptr, nullptr, nullptr);
    double mw = 0;
    // GMF takes the zenith distance, so an elevation of 30 degrees goes in as 60 degrees, in
    // radians.
    const double mh = gmf(mjd, lat, lon, h, HALF_PI - elevation, &mw, nullptr, nullptr);
    double p, Tm, e, la;
    // The short circuit keeps model 0 out of meteo, which would otherwise announce a fallback for
    // a model that was configured this way.
    if (m_model == 0 || !meteo(mjd, llh, &p, &Tm, &e, &la)) return mh * sassthyd(standardatmos(h), lat, h);
    return mw * asknewet(e, Tm, la) + mh * sassthyd(p, lat, h);
}

double TroposhpereDelayModel::calculateZHD(double mjd, const double* llh, double doy)
{
    const double lat = llh[0], h = llh[2];
    if (m_model == 1) {
        // The hydrostatic part comes back through the pointer, not the return value; starting from
        // NaN keeps an unwritten result from passing as a delay.
        double zhd = GNSS_NAN;
        unb3m(lat, h, doy, HALF_PI, &zhd, nullptr, nullptr, nullptr);
        return zhd;
    }
    double p, Tm, e, la;
    if (m_model == 0 || !meteo(mjd, llh, &p, &Tm, &e, &la)) return sassthyd(standardatmos(h), lat, h);
    return sassthyd(p, lat, h);
}

double TroposhpereDelayModel::process(double mjd, const vec3_t<double>& llh, double elevation, double doy)
{
    const double p[3] = { llh.x, llh.y, llh.z };
    return process(mjd, p, elevation, doy);
}

double TroposhpereDelayModel::process(const ConvertGPSTime& time, const vec3_t<double>& llh, double elevation)
{
    return process(time.mjd, llh, elevation, time.doy);
}

double TroposhpereDelayModel::process(const ConvertGPSTime& time, const double* llh, double elevation)
{
    return process(time.mjd, llh, elevation, time.doy);
}

double TroposhpereDelayModel::calculateZHD(double mjd, const vec3_t<double>& llh, double doy)
{
    const double p[3] = { llh.x, llh.y, llh.z };
    return calculateZHD(mjd, p, doy);
}

double TroposhpereDelayModel::calculateZHD(const ConvertGPSTime& time, const vec3_t<double>& llh)
{
    return calculateZHD(time.mjd, llh, time.doy);
}

double TroposhpereDelayModel::calculateZHD(const ConvertGPSTime& time, const double* llh)
{
    return calculateZHD(time.mjd, llh, time.doy);
}

} // namespace v2
} // namespace pnt
