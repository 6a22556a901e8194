// Troposphere delay model of the legacy engine, its epoch-time record and the
// receiver antenna phase-centre-variation lookup.
//
// Positions handed to the model are geodetic: latitude and longitude in
// radians, ellipsoidal height in metres (an array of three or a vec3_t with
// x = latitude, y = longitude, z = height). Elevations are radians, delays
// metres. Used on the solving thread only; nothing here locks.
#pragma once

#include <string>

#include "gnss/frames.h"
#include "gnss/gpt3.h"

namespace pnt {
namespace v1 {

// Troposphere model kinds; any value above 3 behaves as GPT3_1DEG.
enum tropo_model_t {
    STD_ATOMS = 0, // Saastamoinen hydrostatic from standard-atmosphere pressure, GMF mapping, no wet part
    UNB3M = 1, // UNB3m meteorology with the Niell mapping functions
    GPT3_5DEG = 2, // GPT3 5-degree grid: Saastamoinen + Askne-Nordius, GMF mapping
    GPT3_1DEG = 3, // as GPT3_5DEG on the 1-degree grid
};

// Epoch time of the legacy single-point solver. rollover, leapSeconds and
// dUT1 are options of the owner; the solver fills the other fields for every
// epoch.
struct ConvertGPSTime {
    double jd = 0; // Julian date, GPS time
    double mjd = 0; // modified Julian date, GPS time
    double doy = 0; // day of year with fraction
    double jdUTC = 0; // Julian date, UTC
    double mjdUTC = 0;
    double jdUT1 = 0; // Julian date, UT1
    double mjdUT1 = 0;
    int week = 0; // GPS week as given by the epoch
    double tow = 0; // GPS second of week
    unsigned rollover = 0; // 1024-week rollovers to add to week
    int leapSeconds = 37; // TAI - UTC, s (37 since 2017-01-01)
    double dUT1 = 0; // UT1 - UTC, s
};

class TroposhpereDelayModel {
public:
    int m_model = STD_ATOMS; // tropo_model_t
    std::string m_folder; // folder of the GPT3 grid files ("" = working folder)
    pnt_list_t<gpt3_grid_t> m_grids; // loaded GPT3 grid; empty until init reads one
    int m_resolution = 5; // grid resolution of the GPT3 kinds, degrees

    // For the GPT3 kinds: sets m_resolution and (re)loads m_grids from
    // m_folder + "gpt3_<resolution>.grd". A file that cannot be read leaves
    // the model without a grid and prints
    // "TroposhpereDelayModel::init:: GPT3 file error:: <path>". Nothing for
    // kinds 0 and 1.
    void init();
    // Path of the grid file init reads for the current kind and folder.
    std::string gridPath() const;

    // Slant delay (m) at the epoch's MJD and day of year, for the geodetic
    // position llh and the elevation el (rad). The GPT3 kinds give NaN while
    // no grid is loaded.
    double process(double mjd, const double* llh, double el, double doy);
    double process(double mjd, vec3_t<double>& llh, double el, double doy);
    double process(ConvertGPSTime& t, vec3_t<double>& llh, double el);
    double process(ConvertGPSTime& t, double* llh, double el);

    // Zenith hydrostatic delay (m) at the position.
    double calculateZHD(double mjd, const double* llh, double doy);
    double calculateZHD(double mjd, vec3_t<double>& llh, double doy);
    double calculateZHD(ConvertGPSTime& t, vec3_t<double>& llh);
    double calculateZHD(ConvertGPSTime& t, double* llh);

private:
    bool isGPT3() const { return m_model >= GPT3_5DEG; }
    // GPT3 pressure (hPa), water-vapour pressure (hPa), mean temperature (K)
    // and decrease factor at the position; false (NaN outputs) without grid.
    bool meteo(double mjd, const double* llh, double* p, double* e, double* tm, double* la) const;
};

// Receiver antenna phase-centre variation (m) of one frequency's grid (73
// azimuth columns of 19 zenith values, element column * 19 + row, as in
// apcv_t::pcv[f]) at zenith angle and azimuth in degrees. Bilinear in zenith
// (0..90 by 5) and azimuth (0..360 by 5); the azimuth is reduced to
// [0, 360); a zenith below 0 takes row 0 without zenith interpolation, above
// 89.999 the position of 89.999 in the last cell. 0 for a NaN or infinite
// angle.
double interpapv(const double* grid, double zenith, double azimuth);

} // namespace v1
} // namespace pnt
