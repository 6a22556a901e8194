/*
 * Loads an empirical troposphere grid and turns it into pressure, temperature, humidity and
 * gradient values at given sites. readGPT3 parses and checks the lines into a new array and
 * replaces the caller's list only when the whole file has passed. The gpt3 variants all end in
 * run, which computes the seasonal factors once, checks the grid against the resolution and calls
 * siteValues for each site. siteValues takes one or four cells, brings each to the site height
 * with cellValues and blends the results. The anonymous enum fixes the order of the value array
 * that the output lambdas read.
 */
#include "gnss/gpt3.h"

#include "gnss/timescales.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <string>

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Parses one cell line: latitude, longitude and the 62 values, scaled to the
// units of gpt3_grid_t. False unless the line holds exactly 64 numbers.
bool parseCell(const std::string& line, double& lat, double& lon, gpt3_grid_t& cell)
{
    double v[64];
    const char* p = line.c_str();
    int n = 0;
    for (;;) {
        while (*p == ' ' || *p == '\t' || *p == '\r')
            ++p;
        if (!*p) break;
        if (n == 64) return false;
        char* end = nullptr;
        v[n] = std::strtod(p, &end);
        // strtod also accepts words such as nan and inf, so the finite test is needed; end == p
        // means that no number started here.
        if (end == p || !std::isfinite(v[n])) return false;
        if (*end && *end != ' ' && *end != '\t' && *end != '\r') return false;
        p = end;
        ++n;
    }
    if (n != 64) return false;
    lat = v[0];
    lon = v[1];
    const double* x = v + 2;
    // Each call takes the next five values from x and moves it on, so the order of the calls below
    // is the column order of the file and must not change.
    auto group = [&](float* dst, double scale) {
        for (int k = 0; k < 5; ++k)
            dst[k] = static_cast<float>(*x++ * scale);
    };
    group(cell.p, 1);
    group(cell.T, 1);
    group(cell.Q, 0.001); // g/kg -> kg/kg
    group(cell.dT, 0.001); // mK/m -> K/m
    cell.undu = static_cast<float>(*x++);
    cell.Hs = static_cast<float>(*x++);
    group(cell.ah, 0.001);
    group(cell.aw, 0.001);
    group(cell.la, 1);
    group(cell.Tm, 1);
    group(cell.Gn_h, 1e-5);
    group(cell.Ge_h, 1e-5);
    group(cell.Gn_w, 1e-5);
    group(cell.Ge_w, 1e-5);
    return true;
}

bool blank(const std::string& s)
{
    return s.find_first_not_of(" \t\r") == std::string::npos;
}

// The factors are shared by all cells and sites of one run; all four at zero reduce evaluate to
// the mean g[0].
struct Season {
    double cfy, sfy, chy, shy; // cos/sin of the annual and semi-annual angles
};

double evaluate(const float* g, const Season& s)
{
    return g[0] + g[1] * s.cfy + g[2] * s.sfy + g[3] * s.chy + g[4] * s.shy;
}

// Values of one cell at the site height; order of gpt3_output_t.
enum { P, T, DT, TM, E, AH, AW, LA, UNDU, GNH, GEH, GNW, GEW, NVAL };

void cellValues(const gpt3_grid_t& c, const Season& s, double h, double* out)
{
    const double redh = h - c.undu - c.Hs; // height above the grid height
    const double T0 = evaluate(c.T, s);
    const double p0 = evaluate(c.p, s);
    const double Q = evaluate(c.Q, s);
    const double dT = evaluate(c.dT, s);
    const double la = evaluate(c.la, s);
    const double Tv = T0 * (1 + 0.6077 * Q); // virtual temperature
    const double p = p0 * std::exp(-0.28404961725 / (Tv * 8.3143) * redh) / 100; // g·M_dry/(R·Tv)
    const double e0 = Q * p0 / (0.622 + 0.378 * Q) / 100;
    out[P] = p;
    out[T] = T0 + dT * redh - 273.15;
    out[DT] = dT * 1000;
    out[TM] = evaluate(c.Tm, s);
    // p is already in hPa, so 100 * p brings it back to Pa before the ratio to p0 is taken. e0
    // belongs to the grid height and the power carries it to the site.
    out[E] = e0 * std::pow(100 * p / p0, la + 1);
    out[AH] = evaluate(c.ah, s);
    out[AW] = evaluate(c.aw, s);
    out[LA] = la;
    out[UNDU] = c.undu;
    out[GNH] = evaluate(c.Gn_h, s);
    out[GEH] = evaluate(c.Ge_h, s);
    out[GNW] = evaluate(c.Gn_w, s);
    out[GEW] = evaluate(c.Ge_w, s);
}

int sign(double x)
{
    return (x > 0) - (x < 0);
}

// All values of one site, interpolated; false (values NaN) for a site that
// addresses no cell.
bool siteValues(double lat, double lon, double h, const gpt3_grid_t* cells, int npod, int nlon, double res,
    const Season& s, double* out)
{
    // Written as negated range tests so that a NaN latitude or longitude fails them too and does
    // not reach the casts to int.
    if (!(lat >= -PI / 2 && lat <= PI / 2) || !(lon >= -2 * PI && lon <= 2 * PI)) {
        for (int k = 0; k < NVAL; ++k)
            out[k] = NaN;
        return false;
    }
    const double ppod = (PI / 2 - lat) * 180 / PI;
    double plon = lon * 180 / PI;
    if (lon < 0) plon += 360;
    int i = static_cast<int>(std::floor(ppod / res));
    int j = static_cast<int>(std::floor(plon / res));
    // Offset from the cell centre in units of cells, about -0.5 to 0.5, taken before i and j are
    // wrapped. With res 5 and ppod 41, i is 8, the centre lies at 42.5 and dpod is -0.3, so row 7
    // gets weight 0.3 and row 8 gets 0.7.
    const double dpod = (ppod - ((i + 1) * res - res / 2)) / res;
    const double dlon = (plon - ((j + 1) * res - res / 2)) / res;
    // ppod = 180 or plon = 360 gives an index one past the end: the row is held at the last one,
    // while the column wraps round to 0.
    if (i >= npod) i = npod - 1;
    if (i < 0) i = 0;
    if (j >= nlon) j -= nlon;
    if (j < 0) j += nlon;

    double v1[NVAL];
    cellValues(cells[i * nlon + j], s, h, v1);
    // Here the neighbouring row would lie beyond the pole, so the site's own cell is used without
    // interpolation.
    if (!(ppod > res / 2 && ppod < 180 - res / 2)) { // within half a cell of a pole
        for (int k = 0; k < NVAL; ++k)
            out[k] = v1[k];
        return true;
    }
    int i1 = i + sign(dpod);
    int j1 = j + sign(dlon);
    if (i1 < 0) i1 = 0;
    if (i1 >= npod) i1 = npod - 1;
    if (j1 >= nlon) j1 -= nlon;
    if (j1 < 0) j1 += nlon;
    double v2[NVAL], v3[NVAL], v4[NVAL];
    cellValues(cells[i1 * nlon + j], s, h, v2);
    cellValues(cells[i * nlon + j1], s, h, v3);
    cellValues(cells[i1 * nlon + j1], s, h, v4);
    // v1 is the site's cell, v2 its neighbour in latitude, v3 in longitude and v4 the diagonal
    // one; the four weights add up to 1.
    const double wpod = std::fabs(dpod), wlon = std::fabs(dlon);
    for (int k = 0; k < NVAL; ++k)
        out[k]
            = (1 - wlon) * ((1 - wpod) * v1[k] + wpod * v2[k]) + wlon * ((1 - wpod) * v3[k] + wpod * v4[k]);
    return true;
}

// Runs the model for every site, handing each site's values to put(k, values).
template <typename Put>
bool run(double mjd, const double* lat, const double* lon, const double* h, unsigned nstat, bool it,
    const pnt_list_t<gpt3_grid_t>* grid, double res, Put put)
{
    Season s { 0, 0, 0, 0 };
    if (!it) {
        const double doy = mjd2doy(mjd);
        s.cfy = std::cos(2 * PI * doy / 365.25);
        s.sfy = std::sin(2 * PI * doy / 365.25);
        s.chy = std::cos(4 * PI * doy / 365.25);
        s.shy = std::sin(4 * PI * doy / 365.25);
    }
    const bool resOk = res >= 1 && res <= 180;
    const int npod = resOk ? static_cast<int>(180 / res) : 0;
    const int nlon = resOk ? static_cast<int>(360 / res) : 0;
    if (!grid || !grid->items || !resOk || grid->size != npod * nlon) {
        std::cerr << "gpt3:: grid of " << (grid ? grid->size : 0) << " cells does not fit the resolution "
                  << res << std::endl;
        double values[NVAL];
        for (int k = 0; k < NVAL; ++k)
            values[k] = NaN;
        for (unsigned n = 0; n < nstat; ++n)
            put(n, values);
        return false;
    }
    for (unsigned n = 0; n < nstat; ++n) {
        double values[NVAL];
        siteValues(lat[n], lon[n], h[n], grid->items, npod, nlon, res, s, values);
        put(n, values);
    }
    return true;
}

} // namespace

bool readGPT3(const char* path, pnt_list_t<gpt3_grid_t>* grid, int headerLines)
{
    std::ifstream in(path ? path : "");
    const std::string name = path ? path : "";
    if (!in.is_open()) {
        std::cerr << name << "  : file open error" << std::endl;
        return false;
    }
    std::string line;
    long count = 0;
    // First pass: the lines of more than 5 characters are counted to learn the grid size. Header
    // lines are subtracted below, so they must be that long as well for the size to match.
    while (std::getline(in, line))
        if (line.size() > 5) ++count;
    if (count == 0) {
        std::cerr << name << " the file is empty??" << std::endl;
        return false;
    }
    const long size = count - (headerLines > 0 ? headerLines : 0);
    // Only the two published grids exist: 36 x 72 cells of 5 degrees and
    // 180 x 360 cells of 1 degree.
    double res = 0;
    if (size == 36 * 72)
        res = 5;
    else if (size == 180 * 360)
        res = 1;
    else {
        std::cerr << name << " : " << size << " grid lines, a 5 or 1 degree grid has 2592 or 64800"
                  << std::endl;
        return false;
    }
    const int nlon = static_cast<int>(360 / res);

    // Reaching the end of the file set the fail state, and seekg does nothing until it is cleared.
    in.clear();
    in.seekg(0);
    long lineno = 0;
    for (int k = 0; k < headerLines && std::getline(in, line); ++k)
        ++lineno;
    std::unique_ptr<gpt3_grid_t[]> cells(new gpt3_grid_t[size]());
    long n = 0;
    while (std::getline(in, line)) {
        ++lineno;
        if (blank(line)) continue;
        double lat = 0, lon = 0;
        if (n >= size || !parseCell(line, lat, lon, cells[n])) {
            std::cerr << name << " : bad grid line " << lineno << std::endl;
            return false;
        }
        // a cell's place follows from its line: check it is the expected one
        const long i = n / nlon, j = n % nlon;
        // Cell centres run from north to south and eastwards from 0. In the 5 degree grid n = 73
        // gives i = 1 and j = 1, hence latitude 82.5 and longitude 7.5.
        const double wantLat = 90 - (i + 0.5) * res, wantLon = (j + 0.5) * res;
        // remainder compares longitudes modulo 360, so -2.5 is accepted where 357.5 is expected.
        const double dlon = std::remainder(lon - wantLon, 360.0);
        if (std::fabs(lat - wantLat) > 1e-6 || std::fabs(dlon) > 1e-6) {
            std::cerr << name << " : bad grid line " << lineno << " (cell " << lat << " " << lon
                      << ", expected " << wantLat << " " << wantLon << ")" << std::endl;
            return false;
        }
        ++n;
    }
    if (n != size) {
        std::cerr << name << " : " << n << " grid cells read, " << size << " expected" << std::endl;
        return false;
    }
    // Only now is the old array dropped; release hands the new one to the list, whose destructor
    // deletes it.
    delete[] grid->items;
    grid->items = cells.release();
    grid->size = static_cast<int>(size);
    return true;
}

pnt_list_t<gpt3_grid_t>* readGPT3(const char* path, int headerLines)
{
    auto* grid = new pnt_list_t<gpt3_grid_t>();
    // The result is dropped: after a failure the new list keeps size 0 and null items, which is
    // how the caller can tell.
    readGPT3(path, grid, headerLines);
    return grid;
}

bool gpt3(double mjd, const double* lat, const double* lon, const double* h, unsigned nstat, bool it,
    const pnt_list_t<gpt3_grid_t>* grid, double res, gpt3_output_t* out)
{
    return run(mjd, lat, lon, h, nstat, it, grid, res, [out](unsigned n, const double* v) {
        gpt3_output_t& o = out[n];
        o.p = v[P];
        o.T = v[T];
        o.dT = v[DT];
        o.Tm = v[TM];
        o.e = v[E];
        o.ah = v[AH];
        o.aw = v[AW];
        o.la = v[LA];
        o.undu = v[UNDU];
        o.Gn_h = v[GNH];
        o.Ge_h = v[GEH];
        o.Gn_w = v[GNW];
        o.Ge_w = v[GEW];
    });
}

bool gpt3(double mjd, const double* lat, const double* lon, const double* h, unsigned nstat, bool it,
    const pnt_list_t<gpt3_grid_t>* grid, double res, gpt3_output_compact_t* out)
{
    return run(mjd, lat, lon, h, nstat, it, grid, res, [out](unsigned n, const double* v) {
        gpt3_output_compact_t& o = out[n];
        o.p = v[P];
        o.T = v[T];
        o.Tm = v[TM];
        o.e = v[E];
        o.la = v[LA];
    });
}

pnt_list_t<gpt3_output_t>* gpt3(double mjd, const double* lat, const double* lon, const double* h,
    unsigned nstat, bool it, const pnt_list_t<gpt3_grid_t>* grid, double res)
{
    // When the grid does not fit, the list still has nstat entries, filled with NaN. For nstat = 0
    // items is null and nothing is written to it.
    auto* out = new pnt_list_t<gpt3_output_t>(static_cast<int>(nstat));
    gpt3(mjd, lat, lon, h, nstat, it, grid, res, out->items);
    return out;
}

pnt_list_t<gpt3_output_compact_t>* gpt3compact(double mjd, const double* lat, const double* lon,
    const double* h, unsigned nstat, bool it, const pnt_list_t<gpt3_grid_t>* grid, double res)
{
    auto* out = new pnt_list_t<gpt3_output_compact_t>(static_cast<int>(nstat));
    gpt3(mjd, lat, lon, h, nstat, it, grid, res, out->items);
    return out;
}
