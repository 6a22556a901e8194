// GPT3 (Global Pressure and Temperature 3) empirical troposphere model on its
// published 5 or 1 degree grid: loading of the grid file "gpt3_%d.grd" and the
// evaluation of pressure, temperature, water-vapour pressure, mean temperature
// of the water vapour, its decrease factor and, in the full form, lapse rate,
// mapping-function coefficients, geoid undulation and gradients.
//
// Sites are given in radians (latitude in [-pi/2, pi/2], longitude in
// [-2pi, 2pi]) with ellipsoidal heights in metres.
#pragma once

#include <utility>

// An owning array record: size items allocated with array new, released by
// the record's owner (its destructor).
template <typename T> struct pnt_list_t {
    int size = 0;
    T* items = nullptr;

    pnt_list_t() = default;
    explicit pnt_list_t(int n)
        : size(n > 0 ? n : 0)
        , items(n > 0 ? new T[n]() : nullptr)
    {
    }
    ~pnt_list_t() { delete[] items; }
    pnt_list_t(const pnt_list_t&) = delete;
    pnt_list_t& operator=(const pnt_list_t&) = delete;
    pnt_list_t(pnt_list_t&& o) noexcept
        : size(o.size)
        , items(o.items)
    {
        o.size = 0;
        o.items = nullptr;
    }
    pnt_list_t& operator=(pnt_list_t&& o) noexcept
    {
        std::swap(size, o.size);
        std::swap(items, o.items);
        return *this;
    }
};

// One grid cell. Each [5] group: mean a0, annual cos/sin A1, B1, semi-annual
// cos/sin A2, B2. Units: p Pa, T K, Q kg/kg, dT K/m, undu and Hs m, ah, aw and
// la dimensionless, Tm K, gradients dimensionless.
struct gpt3_grid_t {
    float p[5];
    float T[5];
    float Q[5];
    float dT[5];
    float undu;
    float Hs;
    float ah[5];
    float aw[5];
    float la[5];
    float Tm[5];
    float Gn_h[5];
    float Ge_h[5];
    float Gn_w[5];
    float Ge_w[5];
};

// Full result per site.
struct gpt3_output_t {
    double p; // hPa
    double T; // degrees Celsius
    double dT; // K/km
    double Tm; // K
    double e; // hPa
    double ah;
    double aw;
    double la;
    double undu; // m
    double Gn_h;
    double Ge_h;
    double Gn_w;
    double Ge_w;
};

// Compact result per site.
struct gpt3_output_compact_t {
    double p; // hPa
    double T; // degrees Celsius
    double Tm; // K
    double e; // hPa
    double la;
};

// Loads a grid file into grid, skipping headerLines header lines. The file
// must hold exactly one well-formed line per cell of the 5 degree (2592) or
// 1 degree (64800) grid, in grid order; otherwise it is refused with a message
// on standard error. On any failure grid keeps its previous content.
bool readGPT3(const char* path, pnt_list_t<gpt3_grid_t>* grid, int headerLines);
// The same into a new list (empty when loading failed); the caller deletes it.
pnt_list_t<gpt3_grid_t>* readGPT3(const char* path, int headerLines);

// Evaluates nstat sites at the MJD; it = true gives the mean values only. res
// is the grid resolution in degrees and must be the one of the loaded grid:
// when the grid does not hold 180/res x 360/res cells every output is NaN, a
// message goes to standard error and false is returned. A site with a NaN
// coordinate or one outside the ranges above gets NaN outputs.
bool gpt3(double mjd, const double* lat, const double* lon, const double* h, unsigned nstat, bool it,
    const pnt_list_t<gpt3_grid_t>* grid, double res, gpt3_output_t* out);
bool gpt3(double mjd, const double* lat, const double* lon, const double* h, unsigned nstat, bool it,
    const pnt_list_t<gpt3_grid_t>* grid, double res, gpt3_output_compact_t* out);
// New lists of nstat results; the caller deletes them.
pnt_list_t<gpt3_output_t>* gpt3(double mjd, const double* lat, const double* lon, const double* h,
    unsigned nstat, bool it, const pnt_list_t<gpt3_grid_t>* grid, double res);
pnt_list_t<gpt3_output_compact_t>* gpt3compact(double mjd, const double* lat, const double* lon,
    const double* h, unsigned nstat, bool it, const pnt_list_t<gpt3_grid_t>* grid, double res);
