// Helpers shared by the la routines; not part of the library's interface.
#pragma once

#include <cmath>

namespace la {
namespace detail {

// Threshold of the triangularity test: an off-diagonal element counts as zero
// below this magnitude.
template <typename T> inline T triangularThreshold();
template <> inline double triangularThreshold<double>()
{
    return 1e-12;
}
template <> inline float triangularThreshold<float>()
{
    return 1e-5f;
}

// Pivot tolerance of the LUP inverse and determinant.
template <typename T> inline T lupTolerance();
template <> inline double lupTolerance<double>()
{
    return 1.1102e-15;
}
template <> inline float lupTolerance<float>()
{
    return 5.9605e-07f;
}

// True when no element strictly above the diagonal reaches the threshold.
template <typename T> bool isLowerTriangular(const T* A, int n)
{
    const T thr = triangularThreshold<T>();
    for (int i = 0; i < n; i++)
        for (int j = i + 1; j < n; j++)
            if (std::fabs(A[i * n + j]) >= thr) return false;
    return true;
}

// True when no element strictly below the diagonal reaches the threshold.
template <typename T> bool isUpperTriangular(const T* A, int n)
{
    const T thr = triangularThreshold<T>();
    for (int i = 1; i < n; i++)
        for (int j = 0; j < i; j++)
            if (std::fabs(A[i * n + j]) >= thr) return false;
    return true;
}

// True when every mirrored pair agrees to a tiny relative tolerance, measured
// against the larger of the pair and the geometric mean of the two diagonal
// elements (so rounding noise in a computed covariance still counts as
// symmetric). Decides whether a Cholesky factorisation, which reads only the
// lower triangle, may stand for the whole matrix.
template <typename T> bool isSymmetric(const T* A, int n)
{
    const T tol = sizeof(T) == sizeof(double) ? T(1e-10) : T(1e-4);
    for (int i = 1; i < n; i++)
        for (int j = 0; j < i; j++) {
            const T a = A[i * n + j], b = A[j * n + i];
            if (a == b) continue;
            T scale = std::fmax(std::fabs(a), std::fabs(b));
            scale = std::fmax(scale, std::sqrt(std::fabs(A[i * n + i] * A[j * n + j])));
            if (!(std::fabs(a - b) <= tol * scale)) return false;
        }
    return true;
}

// invchol that also fails on a zero (or NaN) pivot, so that a singular matrix
// is never taken as successfully inverted through its Cholesky factor.
template <typename T> bool invcholStrict(T* A, int n, T* X);

// invlup returning the result of the LUP factorisation (-1 when a pivot fell
// below the tolerance; X is then filled with NaN).
template <typename T> int invlupChecked(T* A, int n, T* X);

} // namespace detail
} // namespace la
