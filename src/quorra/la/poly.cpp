/*
 * Fits and evaluates polynomials with the highest power first, and interpolates values on a
 * regular grid. polyfit builds a scaled power matrix, leaves the solving to lstsq and undoes the
 * scaling on the coefficients, which polyval can then take directly. Both qinterp2 overloads turn
 * each location into grid coordinates, where node (r, c) sits at v = r, u = c, and pass it to
 * interpolateAt. That helper makes all the decisions about grid edges, so the two overloads treat
 * them alike.
 */
#include "quorra/la/poly.h"

#include "quorra/assert.h"
#include "quorra/la/lstsq.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>

namespace la {

template <typename T> T* polyfit(const T* x, const T* y, int m, int deg, T* p, char opt)
{
    QASSERT(std::tolower(opt)=='s' || std::tolower(opt)=='n' || std::tolower(opt)=='q' || std::tolower(opt)=='l');
    // Only a warning: the fit goes on, although with deg >= m there are more coefficients than
    // samples.
    if (deg >= m) std::cout << "warnning:: polyfit(): polynomials not unique : degree>=m" << std::endl;
    const int n = deg + 1;
    std::unique_ptr<T[]> V(new T[m * n]);
    T ss = T(0);
    for (int i = 0; i < m; i++)
        for (int k = 0; k < n; k++) {
            // Column k holds the power deg - k, so x = 2 with deg = 2 gives the row 4, 2, 1. The
            // last column is 1 even for x = 0, since pow(0, 0) is 1.
            const T v = static_cast<T>(std::pow(x[i], deg - k));
            V[i * n + k] = v;
            ss += v * v;
        }
    // Dividing by the root of the summed squares gives the matrix a Frobenius norm of 1. With x =
    // 0, 1 and deg = 1 the rows (0, 1) and (1, 1) sum to 3, so s is about 0.577.
    const T s = T(1) / std::sqrt(ss);
    for (int i = 0; i < m * n; i++)
        V[i] *= s;
    // When p is null the caller owns the new array and must release it with delete[].
    if (!p) p = new T[n];
    lstsq(V.get(), m, n, y, p, 1, opt, T(0));
    // The solver worked on s * V, so its solution q satisfies V * (s * q) = y in the least-squares
    // sense; the true coefficients are s * q.
    for (int k = 0; k < n; k++)
        p[k] *= s;
    return p;
}

template <typename T> T polyval(const T* p, int n, T x)
{
    // Read before the loop, so n must be at least 1. Coefficients 1, 2, 3 at x = 2 give 1, then 1
    // * 2 + 2 = 4, then 4 * 2 + 3 = 11.
    T y = p[0];
    for (int k = 1; k < n; k++)
        y = y * x + p[k];
    return y;
}

template <typename T> void polyval(const T* p, int n, const T* x, int k, T* y)
{
    // x[i] is passed by value before y[i] is written, so y may be the same array as x. It must not
    // overlap p.
    for (int i = 0; i < k; i++)
        y[i] = polyval(p, n, x[i]);
}

namespace {

template <typename T> T missingValue();
template <> double missingValue<double>()
{
    // All exponent bits set with a nonzero fraction is a NaN, which compares unequal even to
    // itself; test results with isnan. memcpy moves the bits without an aliasing cast.
    const std::uint64_t bits = 0x7ff4000000000000ULL;
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}
template <> float missingValue<float>()
{
    const std::uint32_t bits = 0x7fc00000U;
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// One location in grid coordinates (u along a row, v down a column).
template <typename T> T interpolateAt(const T* Z, int nrows, int ncols, T u, T v, char method)
{
    const T miss = missingValue<T>();
    if (method == 'n') {
        // Nearest-node lookup reaches just under half a cell beyond the edge nodes. With 4 columns
        // u = 3.4 rounds to node 3, while 3.5 rounds to 4 and is off the grid.
        const T ru = std::round(u), rv = std::round(v);
        if (!(ru >= T(0) && ru < T(ncols) && rv >= T(0) && rv < T(nrows))) return miss;
        return Z[static_cast<int>(rv) * ncols + static_cast<int>(ru)];
    }
    const T fu = std::floor(u), fv = std::floor(v);
    // The negated form also rejects NaN coordinates, for which every comparison is false. It has
    // to precede the casts, because converting an out-of-range value to int is undefined.
    if (!(fu >= T(0) && fu < T(ncols) && fv >= T(0) && fv < T(nrows))) return miss;
    int ix = static_cast<int>(fu), iy = static_cast<int>(fv);
    // A location in the last column or row lies on the grid only when it sits on
    // that grid line; it is then interpolated in the last full cell. Anything past
    // the last grid line, or a grid without a full cell, is off the grid.
    if (ix == ncols - 1) {
        if (u > fu || ncols < 2) return miss;
        // With 4 columns, u = 3 becomes ix = 2 and fx = 1, so the full weight falls on the
        // right-hand nodes and column 4 is not read.
        ix = ncols - 2;
    }
    if (iy == nrows - 1) {
        if (v > fv || nrows < 2) return miss;
        iy = nrows - 2;
    }
    const T fx = u - T(ix), fy = v - T(iy);
    const T z00 = Z[iy * ncols + ix], z10 = Z[iy * ncols + ix + 1];
    const T z01 = Z[(iy + 1) * ncols + ix], z11 = Z[(iy + 1) * ncols + ix + 1];
    if (method == 't') {
        // The cell is split along the diagonal from z00 to z11. At fx = 0.75, fy = 0.25 the
        // weights are 0.25 for z11, 0.5 for z10 and 0.25 for z00. On the diagonal both formulas
        // agree, so the surface has no step there.
        if (fx >= fy) return fy * z11 + (fx - fy) * z10 + (T(1) - fx) * z00;
        return fx * z11 + (fy - fx) * z01 + (T(1) - fy) * z00;
    }
    // Interpolates down the right and left cell edges by fy, then between them by fx.
    return ((T(1) - fy) * z10 + fy * z11) * fx + ((T(1) - fy) * z00 + fy * z01) * (T(1) - fx);
}

} // namespace

template <typename T>
void qinterp2(T x0, T sx, T y0, T sy, const T* Z, int nrows, int ncols, const T* XI, const T* YI, T* ZI,
    int m, int n, char method)
{
    if (method != 'n' && method != 't' && method != 'b') return;
    for (int i = 0; i < m * n; i++) {
        const T u = (XI[i] - x0) * sx;
        const T v = (YI[i] - y0) * sy;
        ZI[i] = interpolateAt(Z, nrows, ncols, u, v, method);
    }
}

template <typename T>
void qinterp2(const T* X, const T* Y, const T* Z, int nrows, int ncols, const T* XI, const T* YI, T* ZI,
    int m, int n, char method)
{
    if (method != 'n' && method != 't' && method != 'b') return;
    // Spacing is taken from the first two nodes in each direction and assumed uniform, so X needs
    // two columns and Y two rows. With X starting 10, 12, rx is 0.5 and XI = 13 maps to u = 1.5.
    const T rx = T(1) / (X[1] - X[0]);
    const T ry = T(1) / (Y[ncols] - Y[0]);
    for (int i = 0; i < m * n; i++) {
        const T u = rx * (XI[i] - X[0]);
        const T v = ry * (YI[i] - Y[0]);
        ZI[i] = interpolateAt(Z, nrows, ncols, u, v, method);
    }
}

template double* polyfit<double>(const double*, const double*, int, int, double*, char);
template float* polyfit<float>(const float*, const float*, int, int, float*, char);
template double polyval<double>(const double*, int, double);
template float polyval<float>(const float*, int, float);
template int polyval<int>(const int*, int, int);
template void polyval<double>(const double*, int, const double*, int, double*);
template void polyval<float>(const float*, int, const float*, int, float*);
template void polyval<int>(const int*, int, const int*, int, int*);
template void qinterp2<double>(const double*, const double*, const double*, int, int, const double*,
    const double*, double*, int, int, char);
template void qinterp2<float>(
    const float*, const float*, const float*, int, int, const float*, const float*, float*, int, int, char);
template void qinterp2<double>(double, double, double, double, const double*, int, int, const double*,
    const double*, double*, int, int, char);
template void qinterp2<float>(
    float, float, float, float, const float*, int, int, const float*, const float*, float*, int, int, char);

} // namespace la
