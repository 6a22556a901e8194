// Helpers shared by the la routines; not part of the library's interface.
#pragma once

#include <cmath>
#include <iostream>

namespace la {
namespace detail {

// Threshold of the triangularity test (relative to the largest magnitude of the
// matrix, see isLowerTriangular) and, as an absolute bound, of the symmetry
// test of the eigen-solver.
template <typename T> inline T triangularThreshold();
template <> inline double triangularThreshold<double>()
{
    return 1e-12;
}
template <> inline float triangularThreshold<float>()
{
    return 1e-5f;
}

// Pivot tolerance of the LUP inverse and determinant (the automatic inverse
// scales it by the largest magnitude of the matrix).
template <typename T> inline T lupTolerance();
template <> inline double lupTolerance<double>()
{
    return 1.1102e-15;
}
template <> inline float lupTolerance<float>()
{
    return 5.9605e-07f;
}

// Largest magnitude of the count elements of A (NaN elements are passed over).
template <typename T> T maxMagnitude(const T* A, int count)
{
    T m = T(0);
    for (int i = 0; i < count; i++)
        m = std::fmax(m, std::fabs(A[i]));
    return m;
}

// True when every one of the count elements of A is finite.
template <typename T> bool allFinite(const T* A, int count)
{
    for (int i = 0; i < count; i++)
        if (!std::isfinite(A[i])) return false;
    return true;
}

// Triangularity test relative to the scale of the matrix: an off-diagonal
// element counts as zero below the threshold times the largest magnitude of A,
// so that a matrix of tiny (or huge) scale is judged as its scaled copy would
// be. True when no element strictly above the diagonal reaches that bound.
template <typename T> bool isLowerTriangular(const T* A, int n)
{
    const T thr = triangularThreshold<T>() * maxMagnitude(A, n * n);
    for (int i = 0; i < n; i++)
        for (int j = i + 1; j < n; j++) {
            const T a = std::fabs(A[i * n + j]);
            if (a >= thr && a != T(0)) return false;
        }
    return true;
}

// True when no element strictly below the diagonal reaches the relative bound.
template <typename T> bool isUpperTriangular(const T* A, int n)
{
    const T thr = triangularThreshold<T>() * maxMagnitude(A, n * n);
    for (int i = 1; i < n; i++)
        for (int j = 0; j < i; j++) {
            const T a = std::fabs(A[i * n + j]);
            if (a >= thr && a != T(0)) return false;
        }
    return true;
}

// True when a diagonal element of the n x n matrix A is exactly zero.
template <typename T> bool hasZeroDiagonal(const T* A, int n)
{
    for (int i = 0; i < n; i++)
        if (A[i * n + i] == T(0)) return true;
    return false;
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

// ldl with the caller's n x n work array W (A is copied into it).
template <typename T> void ldlWork(const T* A, int n, T* L, T* D, T* W);

// Eigenvalues only of the symmetric n x n A: the reduction of tridiag without
// accumulating the transformation, then the QL iteration without vectors. work
// holds n * n + n elements. The values equal those of eig with vectors, which
// run the same arithmetic on d and e. False after 30 sweeps without convergence
// (with the message of eig).
template <typename T> bool symmetricEigenvalues(const T* A, int n, T* d, T* work);

// invlup with the pivot tolerance tol, returning the result of the LUP
// factorisation (-1 when a pivot fell below tol; X is then filled with NaN).
template <typename T> int invlupChecked(T* A, int n, T* X, T tol);

// Reports a NaN or infinite matrix element: one line on standard error.
inline void reportNonFinite()
{
    std::cerr << "Matrix has a NaN or infinite element" << std::endl;
}

} // namespace detail
} // namespace la
