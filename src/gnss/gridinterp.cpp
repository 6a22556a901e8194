/*
 * Interpolates grid values to a position, either on the 1-degree lattice or in a general
 * quadrilateral. interpSSR returns 0 far from the grid and hands the rest to interpgrid, which
 * finds the cell, looks up its corners in gridmap and treats separately the three cells with a
 * missing corner and the one whose corner node lies off the lattice. Independently of that,
 * bilinearinterp gets cell coordinates from invbilinear and weights four corner values with them.
 */
#include "gnss/gridinterp.h"

#include "gnssdef.h"
#include "quorra/utils.h"
#include <cmath>
#include <cstdio>
#include <iostream>

namespace tarvo {

// Entry k must be the node with id k + 1, because gridmap and the values array use the same index.
const GridNode tarvo_grids[32] = {
    { 1, 34, 125 },
    { 2, 34, 126 },
    { 3, 34, 127 },
    { 4, 34, 128 },
    { 5, 34, 129 },
    { 6, 35, 125 },
    { 7, 35, 126 },
    { 8, 35, 127 },
    { 9, 35, 128 },
    { 10, 35, 129 },
    { 11, 35, 130 },
    { 12, 36, 126 },
    { 13, 36, 127 },
    { 14, 36, 128 },
    { 15, 36, 129 },
    { 16, 36, 130 },
    { 17, 37, 125 },
    { 18, 37, 126 },
    { 19, 37, 127 },
    { 20, 37, 128 },
    { 21, 37, 129 },
    { 22, 37, 130 },
    { 23, 38, 126 },
    { 24, 38, 127 },
    { 25, 38, 128 },
    { 26, 38, 129 },
    { 27, 38, 130 },
    { 28, 38.5, 129 },
    { 29, 38, 124.7 },
    { 30, 33.1, 126.3 },
    { 31, 37.5, 130.8 },
    { 32, 37.2, 131.9 },
};

const int gridmap[5 * 6] = {
    0, 1, 2, 3, 4, -1, // 34 deg
    5, 6, 7, 8, 9, 10, // 35 deg
    -1, 11, 12, 13, 14, 15, // 36 deg
    16, 17, 18, 19, 20, 21, // 37 deg
    28, 22, 23, 24, 25, 26, // 38 deg; (38, 125) is node 29 at 124.7 deg
};

} // namespace tarvo

namespace {

constexpr int ROWS = 5, COLS = 6;
constexpr double LAT0 = 34, LON0 = 125; // lattice origin (deg)

bool inCore(double lat, double lon)
{
    // The half-open ranges keep the row at 3 and the column at 4 or less, so the upper right
    // corner e + COLS + 1 is at most 29, the last entry of gridmap.
    return lat >= 34 && lat < 38 && lon >= 125 && lon < 130;
}

// UL value of cell 18: the value at 125 deg on the line between node 29
// (124.7 deg) and node 23 (126 deg).
double cell18Corner(const double* v)
{
    // Node 23 is 1.3 degrees from node 29 and 125 deg lies 0.3 from it, so the weights are about
    // 0.23 for v[22] and 0.77 for v[28].
    return (0.29999999999999716 * v[22] + v[28]) / 1.2999999999999972;
}

} // namespace

double interpgrid(double lat, double lon, const double* v, char mode)
{
    using tarvo::gridmap;
    using tarvo::tarvo_grids;
    if (!inCore(lat, lon)) { // also catches NaN
        std::cerr << format("interpgrid:: position %.6f %.6f outside the grid core", lat, lon) << std::endl;
        return GNSS_NAN;
    }
    const int r = int(std::floor(lat)) - int(LAT0);
    const int k = int(std::floor(lon)) - int(LON0);
    // e is the lattice position of the lower left corner. Only cells 4, 6 and 12 have a corner of
    // -1, and each of them returns inside the switch without using that corner.
    const int e = r * COLS + k;
    const int ll = gridmap[e], lr = gridmap[e + 1], ul = gridmap[e + COLS], ur = gridmap[e + COLS + 1];

    const double g = ll >= 0 ? lat - tarvo_grids[ll].lat : lat - (LAT0 + r);
    const double b = ll >= 0 ? lon - tarvo_grids[ll].lon : 0.0;

    // Nearest lattice position; rounding can reach one row or column past the
    // cell but never past the lattice, since the core ends before its last row and column.
    int nr = int(std::floor(lat - LAT0 + 0.5)), nk = int(std::floor(lon - LON0 + 0.5));
    if (nr >= ROWS) nr = ROWS - 1;
    if (nk >= COLS) nk = COLS - 1;
    const int nearestPos = nk + COLS * nr;
    const int nearest = gridmap[nearestPos];

    switch (e) {
    case 4: { // 34..35 deg, 129..130 deg: LR missing
        if (mode == 'n') {
            if (nearest >= 0) return v[nearest];
            // The nearest position is the missing corner, so the closer end of the LL-UR diagonal
            // wins. At 34.3, 129.8 the squared distances are 0.53 and 0.73, giving v[10].
            return ((1 - b) * (1 - b) + (1 - g) * (1 - g) <= b * b + g * g) ? v[10] : v[4];
        }
        const double t = (b + g) / 2;
        // Above the diagonal the three existing corners span a plane. Below it the point is
        // projected onto the diagonal, so b = 0.8, g = 0.2 gives the mean of LL and UR; both forms
        // agree at g = b.
        return g >= b ? (g - b) * v[ul] + (1 - g) * v[ll] + b * v[ur] : (1 - t) * v[ll] + t * v[ur];
    }
    case 6: { // 35..36 deg, 125..126 deg: UL missing
        if (mode == 'n') {
            if (nearest >= 0) return v[nearest];
            return ((1 - b) * (1 - b) + (1 - g) * (1 - g) <= b * b + g * g) ? v[11] : v[5];
        }
        const double t = (b + g) / 2;
        return g < b ? (b - g) * v[lr] + (1 - b) * v[ll] + g * v[ur] : (1 - t) * v[ll] + t * v[ur];
    }
    case 12: { // 36..37 deg, 125..126 deg: LL missing
        const double a = lat - 36, c = lon - 125;
        if (mode == 'n') {
            if (nearest >= 0) return v[nearest];
            return (c * c + (1 - a) * (1 - a) > a * a + (1 - c) * (1 - c)) ? v[11] : v[16];
        }
        if (c >= 1 - a) return (1 - c) * v[ul] + (a + c - 1) * v[ur] + (1 - a) * v[lr];
        const double cc = (c - a + 1) / 2;
        return (1 - cc) * v[ul] + cc * v[lr];
    }
    default:
        break;
    }

    double vul = v[ul];
    if (e == 18) {
        vul = cell18Corner(v);
        if (mode == 'n' && nearestPos == 24) return vul;
    }
    if (mode == 'n') return v[nearest];
    if (mode == 't') {
        if (b < 1 - g) return g * vul + (1 - b - g) * v[ll] + b * v[lr];
        return (b + g - 1) * v[ur] + (1 - g) * v[lr] + (1 - b) * vul;
    }
    return b * (g * v[ur] + (1 - g) * v[lr]) + (1 - b) * (g * vul + (1 - g) * v[ll]);
}

double interpSSR(double lat, double lon, const double* v, char mode)
{
    if (lat > 39 || lat < 33 || lon < 124 || lon > 132) return 0;
    return interpgrid(lat, lon, v, mode);
}

void invbilinear(double x0, double x1, double x2, double x3, double y0, double y1, double y2, double y3,
    double px, double py, double* out, char order)
{
    if (order != 'c') { // row order: bring the corners into edge order
        invbilinear(x0, x1, x3, x2, y0, y1, y3, y2, px, py, out, 'c');
        return;
    }
    // With corner 0 as origin the point is s*e + t*f + s*t*g; eliminating s leaves alpha*t^2 +
    // beta*t + gamma = 0.
    const double e = x1 - x0, f = x3 - x0, g = x0 - x1 + x2 - x3;
    const double ey = y1 - y0, fy = y3 - y0, gy = y0 - y1 + y2 - y3;
    const double dx = px - x0, dy = py - y0;
    const double alpha = fy * g - f * gy;
    const double beta = gy * dx - g * dy + fy * e - f * ey;
    const double gamma = ey * dx - e * dy;
    double s, t;
    // alpha vanishes when edges 0-3 and 1-2 are parallel, as in a rectangle, and the equation
    // becomes linear. In the unit square the point (0.25, 0.75) gives beta 1 and gamma -0.75, so t
    // = 0.75 and s = 0.25.
    if (std::fabs(alpha) < 0.001) {
        t = -gamma / beta;
        s = (dx - t * f) / (t * g + e);
    } else {
        const double d = beta * beta - 4 * alpha * gamma;
        if (d < 0) {
            out[0] = out[1] = -1;
            return;
        }
        t = (-beta - std::sqrt(d)) / (2 * alpha);
        s = (dx - t * f) / (t * g + e);
        if (s < 0 || s > 1 || t < 0 || t > 1) {
            // The other root is taken as it is, so a point outside the quadrilateral can get s or
            // t outside 0..1.
            t = (std::sqrt(d) - beta) / (2 * alpha);
            s = (dx - t * f) / (t * g + e);
        }
    }
    out[0] = s;
    out[1] = t;
}

double bilinearinterp(double x0, double x1, double x2, double x3, double y0, double y1, double y2, double y3,
    double z0, double z1, double z2, double z3, double px, double py)
{
    double st[2];
    invbilinear(x0, x1, x2, x3, y0, y1, y2, y3, px, py, st, 'c');
    const double s = st[0], t = st[1];
    // z3 is the corner at s = 0, t = 1 and z2 the one at s = 1, t = 1, matching the edge order.
    return (z0 * (1 - t) + z3 * t) * (1 - s) + (z1 * (1 - t) + z2 * t) * s;
}

double bilinearinterp(const double* x, const double* y, const double* v, double px, double py)
{
    return bilinearinterp(x[0], x[1], x[2], x[3], y[0], y[1], y[2], y[3], v[0], v[1], v[2], v[3], px, py);
}
