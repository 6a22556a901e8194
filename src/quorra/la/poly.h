// Polynomial fitting and evaluation (coefficients highest power first) and
// interpolation of regularly gridded surfaces.
#pragma once

namespace la {

// Least-squares fit of a polynomial of degree deg to the m samples (x, y) with
// the solver option opt ('s', 'n', 'q' or 'l', either case). Writes deg + 1
// coefficients into p, or into a new[] array returned to the caller when p is
// null. Instantiated for double and float.
template <typename T> T* polyfit(const T* x, const T* y, int m, int deg, T* p, char opt = 's');

// Value at x of the polynomial with n >= 1 coefficients (Horner). Instantiated
// for double, float and int.
template <typename T> T polyval(const T* p, int n, T x);

// y(i) = value at x(i), i < k.
template <typename T> void polyval(const T* p, int n, const T* x, int k, T* y);

// ZI (m x n) interpolated at (XI, YI) from the grid Z (nrows x ncols, Z(r, c) at
// r*ncols + c) whose coordinate matrices X (varying along a row) and Y (varying
// down a column) give the origin and spacing. method: 'n' nearest node, 't' the
// two triangles of a cell, 'b' bilinear; any other letter writes nothing.
// Locations off the grid get the missing value (NaN). Instantiated for double
// and float.
template <typename T>
void qinterp2(const T* X, const T* Y, const T* Z, int nrows, int ncols, const T* XI, const T* YI, T* ZI,
    int m, int n, char method);

// As above with the grid origin (x0, y0) and the reciprocal spacings (sx, sy).
template <typename T>
void qinterp2(T x0, T sx, T y0, T sy, const T* Z, int nrows, int ncols, const T* XI, const T* YI, T* ZI,
    int m, int n, char method);

} // namespace la
