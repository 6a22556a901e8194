// Interpolation of a correction-grid quantity (32 values, indexed grid id - 1)
// to a user position, the way the first engine revision does it, and a general
// bilinear interpolation inside a quadrilateral.
//
// The grid has 1-degree cells between latitudes 34 and 38 and longitudes 125
// and 130 (the "core"), with a few nodes off the regular lattice.
#pragma once

namespace tarvo {

struct GridNode {
    int id; // grid id, 1..32
    double lat; // degrees
    double lon; // degrees
};
extern const GridNode tarvo_grids[32];

// Value index (grid id - 1) of the lattice position row r (latitude 34 + r),
// column k (longitude 125 + k); -1 where the lattice has no node.
extern const int gridmap[5 * 6];

} // namespace tarvo

// Value of the grid quantity at (lat, lon) in degrees. mode: 'n' nearest node,
// 't' linear on the cell's triangle, anything else bilinear.
// 0 outside latitude 33..39 or longitude 124..132. Inside that box but outside
// the core the grid gives no value: the position is reported on standard error
// and the unset NaN is returned.
double interpSSR(double lat, double lon, const double* values, char mode);

// The interpolation inside the core cells (34 <= lat < 38, 125 <= lon < 130);
// reports a position outside the core and returns the unset NaN.
double interpgrid(double lat, double lon, const double* values, char mode);

// Bilinear coordinates (s, t) of (px, py) in the quadrilateral with corners
// (xk, yk), written to out[0], out[1]; (-1, -1) when there is no solution.
// order 'c': the corners follow each other along the edges 0 -> 1 -> 2 -> 3;
// any other order: corners in row order (0, 1 the first edge, 2 above 0, 3 above 1).
void invbilinear(double x0, double x1, double x2, double x3, double y0, double y1, double y2, double y3,
    double px, double py, double* out, char order);

// Bilinear interpolation of the corner values z0..z3 (corners along the edges) at (px, py).
double bilinearinterp(const double* x, const double* y, const double* v, double px, double py);
double bilinearinterp(double x0, double x1, double x2, double x3, double y0, double y1, double y2, double y3,
    double z0, double z1, double z2, double z3, double px, double py);
