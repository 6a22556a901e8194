// Troposphere model of the single-point solver (the class name is spelled
// TroposhpereDelayModel throughout the engine).
//
// Model ids (configuration texts in quotes):
//   0 "STD_ATOMS"  standard-atmosphere pressure, Saastamoinen hydrostatic
//                  delay, GMF hydrostatic mapping, no wet part
//   1 "UNB3M"      UNB3m delays with the Niell mapping functions
//   2 "GPT3_5DEG"  GPT3 on the 5-degree grid (file gpt3_5.grd): Saastamoinen
//                  hydrostatic and Askne-Nordius wet delays, GMF mapping
//   3 "GPT3_1DEG"  the same on the 1-degree grid (gpt3_1.grd)
//   other ids behave as the GPT3 models with the 1-degree grid.
// A GPT3 model whose grid could not be loaded (or does not fit the
// resolution) computes as model 0 and says so once on standard error, so that
// no NaN delay reaches the solver.
//
// Positions llh: latitude and longitude in radians, ellipsoidal height in m;
// elevations in radians; delays in metres. Not thread-safe: owned and used by
// one solver on the solving thread.
#pragma once

#include <string>

#include "engine/convertGPSTime.h"
#include "gnss/frames.h"
#include "gnss/gpt3.h"

namespace pnt {
namespace v2 {

class TroposhpereDelayModel {
public:
    explicit TroposhpereDelayModel(int model = 1, const std::string& gridPath = "../cfgs/");
    TroposhpereDelayModel(const TroposhpereDelayModel&) = delete;
    TroposhpereDelayModel& operator=(const TroposhpereDelayModel&) = delete;

    // Models 0 and 1: nothing. GPT3 models: sets m_resolution (5 for model 2,
    // else 1), appends "/" (unless present) and "gpt3_<res>.grd" to
    // m_gridPath, frees the loaded rows and reads the file. A file that cannot
    // be read prints "TroposhpereDelayModel::init:: GPT3 file error:: <path>"
    // on standard output; the model id is kept.
    void init();

    // Slant delay (m) at llh for a satellite at elevation (rad); mjd in the GPS
    // time scale, doy the fractional day of year. The time-record forms read
    // only its mjd and doy.
    double process(double mjd, const double* llh, double elevation, double doy);
    double process(double mjd, const vec3_t<double>& llh, double elevation, double doy);
    double process(const ConvertGPSTime& time, const vec3_t<double>& llh, double elevation);
    double process(const ConvertGPSTime& time, const double* llh, double elevation);

    // Zenith hydrostatic delay (m) at llh.
    double calculateZHD(double mjd, const double* llh, double doy);
    double calculateZHD(double mjd, const vec3_t<double>& llh, double doy);
    double calculateZHD(const ConvertGPSTime& time, const vec3_t<double>& llh);
    double calculateZHD(const ConvertGPSTime& time, const double* llh);

    // True when the model computes as configured (models 0 and 1, or a GPT3
    // model with a grid of its resolution loaded).
    bool usable() const;

    int m_model; // model id, see above
    std::string m_gridPath; // folder of the GPT3 grid files; init makes it the file's path
    pnt_list_t<gpt3_grid_t> m_grid; // GPT3 rows, empty until a GPT3 file is loaded
    int m_resolution = 5; // GPT3 grid resolution, degrees (5 or 1)

private:
    bool gptModel() const { return m_model != 0 && m_model != 1; }
    // GPT3 meteorology at llh; false (and the fallback notice once) when the
    // grid is not usable.
    bool meteo(double mjd, const double* llh, double* p, double* Tm, double* e, double* la);
    bool m_fallbackReported = false; // the model-0 fallback was announced
};

} // namespace v2
} // namespace pnt
