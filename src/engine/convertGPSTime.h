// The epoch-time record of the single-point solver: one GPS week and second of
// week with the dates the models need (Julian and modified Julian dates in the
// GPS, UTC and UT1 time scales, the day of year) and the three settings that
// turn GPS time into the other scales (1024-week rollovers, TAI - UTC,
// UT1 - UTC).
//
// A plain record: copied by value, no locking.
#pragma once

namespace pnt {
namespace v2 {

struct ConvertGPSTime {
    double jd; // Julian date, GPS time scale (days)
    double mjd; // modified Julian date, GPS time scale (days)
    double doy; // day of year with fraction (1 January 00:00 = 1.0)
    double jdUTC; // Julian date, UTC
    double mjdUTC; // modified Julian date, UTC
    double jdUT1; // Julian date, UT1 (UTC + dUT1)
    double mjdUT1; // modified Julian date, UT1
    int week = 0; // GPS week (as given, without rollovers)
    double tow = 0.0; // GPS second of week
    unsigned rollover = 0; // 1024-week rollovers added to week when dates are formed
    int leapSeconds = 37; // TAI - UTC, s (GPS - UTC = leapSeconds - 19); 37 since 2017
    double dUT1 = 0.0; // UT1 - UTC, s

    // GPS week 0, second 0 (jd 2444244.5) with the settings above.
    ConvertGPSTime() { update(0, 0.0); }

    // Sets week and tow and recomputes every date from them with the record's
    // rollover, leapSeconds and dUT1: jd = (week + 1024 rollover) 7 + 2444244.5
    // + tow / 86400; jdUTC = jd - (leapSeconds - 19) / 86400; jdUT1 = jdUTC +
    // dUT1 / 86400; each MJD = JD - 2400000.5; doy from mjd.
    void update(int week, double tow);

    // The record of GPS week `week`, second `tow` with the given settings.
    static ConvertGPSTime at(int week, double tow, unsigned rollover, int leapSeconds, double dUT1);
};

} // namespace v2
} // namespace pnt
