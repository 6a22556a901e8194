// Interpolation of correction-grid values to the user's position.
//
// Interpolator2D fits a normalised quadratic surface
//   z = c0 u^2 + c1 u v + c2 v^2 + c3 u + c4 v + c5
// (u, v the normalised coordinates) to scattered samples: by least squares
// from six samples on, as the flattest surface through the samples with five
// or fewer; it also weights samples by inverse distance (idw).
//
// GridBasedInterpolator knows the 32 nodes of the correction service area
// (solution_rev4/pnt.h). It loads one quantity for all nodes (a satellite's
// slant ionosphere or the zenith troposphere delays) into 32 slots and
// interpolates at a latitude and longitude in degrees: automatically (the
// four corners of the one-degree cell holding the user, the nearest node at
// the edges of the area) or over a caller's list of grid ids.
//
// A slot value of exactly 0 counts as missing and is skipped; a NaN value
// takes part and makes the result NaN. Failures print one line and give NaN.
//
// Not re-entrant: the list rule keeps function-static work arrays, and an
// interpolator keeps its last surface. Use from one thread.
#pragma once

#include "gnssdef.h"
#include "quorra/ndarray.h"

namespace pnt {
namespace v2 {

class Interpolator2D {
public:
    Interpolator2D() = default;
    Interpolator2D(const Interpolator2D&) = delete;
    Interpolator2D& operator=(const Interpolator2D&) = delete;
    ~Interpolator2D();

    // Fits the surface to n samples (x, y, z). Prints
    // "Interpolator2D::update:: ERROR: H matrix singular to machine precision"
    // on standard error when the solution holds a NaN (the fit stays).
    void update(const double* x, const double* y, const double* z, int n);
    void update(const ndarray<double>& x, const ndarray<double>& y, const ndarray<double>& z);

    // The fitted surface at one or n places (the surface must be fitted).
    double bilinear(double x, double y) const;
    void bilinear(const double* x, const double* y, int n, double* out) const;
    ndarray<double> bilinear(const ndarray<double>& x, const ndarray<double>& y) const;

    // Fit, then evaluate.
    double bilinear(const double* x, const double* y, const double* z, int n, double xi, double yi);
    void bilinear(const double* x, const double* y, const double* z, int n, const double* xi,
        const double* yi, int m, double* out);
    double bilinear(
        const ndarray<double>& x, const ndarray<double>& y, const ndarray<double>& z, double xi, double yi);
    ndarray<double> bilinear(const ndarray<double>& x, const ndarray<double>& y, const ndarray<double>& z,
        const ndarray<double>& xi, const ndarray<double>& yi);

    // Inverse-distance weighting with weights 1 / d^power (1 / d when power
    // is exactly 1); a place within 2.2204e-16 of a sample gets its value.
    // No samples: NaN. These forms leave the object unchanged.
    static double idw(
        const double* x, const double* y, const double* z, int n, double xi, double yi, double power);
    static void idw(const double* x, const double* y, const double* z, int n, const double* xi,
        const double* yi, int m, double* out, double power);
    static double idw(const ndarray<double>& x, const ndarray<double>& y, const ndarray<double>& z, double xi,
        double yi, double power);
    // One value per element of xi, as a column.
    static ndarray<double> idw(const ndarray<double>& x, const ndarray<double>& y, const ndarray<double>& z,
        const ndarray<double>& xi, const ndarray<double>& yi, double power);

    // Results of the last fit.
    ndarray<double> m_coefficients; // c0..c5, then the multipliers of a fit through <= 5 samples
    ndarray<double> m_multipliers; // multipliers alone; empty after a least-squares fit
    ndarray<double> m_residuals; // n x 1: sample minus surface, data units
    double m_xmean = 0, m_ymean = 0, m_zmean = 0; // sample means
    double m_xscale = 0, m_yscale = 0, m_zscale = 0; // 1 / standard deviation (1 / eps when tiny)
};

class GridBasedInterpolator {
public:
    // Edge lists of grid ids used by the nearest-node rule.
    static const int west[5];
    static const int east[6];
    static const int north[5];
    static const int south[7];

    // Slots to NaN, then slot id - 1 = STEC of each grid entry of the
    // satellite; an entry with an id outside 1..32 is reported on standard
    // error ("GridBasedInterpolator::fill: STEC invalid idx=<k>, id=<id>")
    // and skipped.
    void fill(const tarvo_ssr_t& ssr);
    // Slots to NaN, then slot k = the wet (true) or hydrostatic zenith delay
    // of grid k + 1.
    void fill(const _tarvo_data& data, bool wet);

    // Automatic interpolation over 32 slot values: NaN outside latitude 33..39
    // or longitude 124..132.
    double interpolate(double lat, double lon, const double* values);
    // Whether the automatic interpolation has a rule for (lat, lon): the
    // service area.
    static bool covers(double lat, double lon);
    // Whether (lat, lon) lies inside the square grid, where the automatic
    // interpolation blends four nodes; elsewhere in the service area (its
    // edge) it takes the nearest node's values.
    static bool interpolatesBetweenNodes(double lat, double lon);
    // Interpolation over the listed grid ids (the first 8 usable ones).
    double interpolate(double lat, double lon, const double* values, const int* ids, int count);
    // The four corners of the one-degree cell holding (lat, lon); the place
    // must lie within latitude 34..38 and longitude 125..130 (assertion).
    double interpolateEquiSpaced4Grids(double lat, double lon, const double* values);
    // The value of the nearest listed grid node with a value.
    double nearest(double lat, double lon, const double* values, const int* ids, int count) const;
    // Along the segment through two grid nodes (lats[0], lons[0]) with value
    // values[0] and (lats[1], lons[1]) with values[1].
    static double interp2d(
        double lat, double lon, const double* lats, const double* lons, const double* values);
    // gridmap entry i + 6 j: the slot at latitude 34 + j, longitude 125 + i.
    static int coord2grid(int i, int j);

    // Record-taking forms: load, then interpolate; the loaded values stay in
    // m_values. The troposphere forms use the wet zenith delays.
    double interpolate(const tarvo_ssr_t& ssr, double lat, double lon);
    double interpolate(const _tarvo_data& data, double lat, double lon);
    double interpolate(const tarvo_ssr_t& ssr, double lat, double lon, const int* ids, int count);
    double interpolate(const _tarvo_data& data, double lat, double lon, const int* ids, int count);
    // The loaded value of one grid (id 1..32; assertion otherwise).
    double interpolate(const tarvo_ssr_t& ssr, int id);
    double interpolate(const _tarvo_data& data, int id);

    int m_method = 0; // 0: quadratic surface; otherwise inverse-distance weighting
    double m_values[TARVO_MAXGRID] = {}; // slot = grid id - 1
    Interpolator2D m_surface;

private:
    // Chooses the rule by the number of collected nodes (<= 8).
    double combine(double lat, double lon, const double* lats, const double* lons, const double* vals, int n);
};

} // namespace v2
} // namespace pnt
