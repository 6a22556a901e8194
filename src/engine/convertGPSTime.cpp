#include "engine/convertGPSTime.h"

#include "gnss/timescales.h"

namespace pnt {
namespace v2 {

namespace {
constexpr double JD_GPS0 = 2444244.5; // Julian date of the GPS epoch 1980-01-06 00:00
constexpr double MJD_OFFSET = 2400000.5; // JD - MJD
constexpr double TAI_GPS = 19.0; // TAI - GPS time, s
} // namespace

void ConvertGPSTime::update(int w, double t)
{
    week = w;
    tow = t;
    // The same arithmetic as gpst2juliandate, kept in doubles so that a week
    // before the GPS epoch stays negative instead of wrapping.
    jd = (w + 1024.0 * rollover) * 7.0 + JD_GPS0 + t / 3600.0 / 24.0;
    mjd = jd - MJD_OFFSET;
    doy = mjd2doy(mjd);
    jdUTC = jd - (leapSeconds - TAI_GPS) / 3600.0 / 24.0;
    mjdUTC = jdUTC - MJD_OFFSET;
    jdUT1 = jdUTC + dUT1 / 3600.0 / 24.0;
    mjdUT1 = jdUT1 - MJD_OFFSET;
}

ConvertGPSTime ConvertGPSTime::at(int w, double t, unsigned rollovers, int leap, double dut1)
{
    ConvertGPSTime r;
    r.rollover = rollovers;
    r.leapSeconds = leap;
    r.dUT1 = dut1;
    r.update(w, t);
    return r;
}

} // namespace v2
} // namespace pnt
