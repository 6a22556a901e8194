/*
 * Factors, solves and inverts dense matrices stored row by row, without exchanging rows or
 * columns, so a pivot is used as it comes. The Cholesky routine is the base of the symmetric
 * inverses and of the semidefiniteness test, which run it into scratch space and then use its
 * factor or just its verdict. The triangular solvers take a factor from the caller, while the
 * square-root-free factorizations work on their own, on a scratch copy or in place. Failure is
 * told by a false result where there is one; the solvers and the LDL and LDM routines need nonzero
 * pivots from their caller.
 */
#include "quorra/la/chol.h"

#include "quorra/assert.h"
#include "quorra/la/detail.h"

#include <cmath>
#include <memory>

namespace la {

// Solves A*X = B for k right-hand sides, with B and X stored n by k. Only the triangle named by
// upper is read, diagonal included. Each B entry is read just before the X entry of the same index
// is written and not again, so X may be B itself.
template <typename T> void backsub(const T* A, const T* B, int n, T* X, bool upper, int k)
{
    for (int c = 0; c < k; c++) {
        if (!upper) {
            for (int j = 0; j < n; j++) {
                T s = B[j * k + c];
                for (int p = 0; p < j; p++)
                    s -= A[j * n + p] * X[p * k + c];
                X[j * k + c] = s / A[j * n + j];
            }
        } else {
            for (int j = n - 1; j >= 0; j--) {
                T s = B[j * k + c];
                for (int p = j + 1; p < n; p++)
                    s -= A[j * n + p] * X[p * k + c];
                X[j * k + c] = s / A[j * n + j];
            }
        }
    }
}

template <typename T> void backsubchol(const T* L, const T* B, int n, T* X, int k)
{
    for (int c = 0; c < k; c++) {
        // forward with L: y goes into X's column
        for (int j = 0; j < n; j++) {
            T s = B[j * k + c];
            for (int p = 0; p < j; p++)
                s -= L[j * n + p] * X[p * k + c];
            X[j * k + c] = s / L[j * n + j];
        }
        // backward with L'
        for (int j = n - 1; j >= 0; j--) {
            // X[j] still holds y here, while the entries below it are already final, so one column
            // serves both passes. L' is read as L with its indices swapped; no transposed copy is
            // needed.
            T s = X[j * k + c];
            for (int p = j + 1; p < n; p++)
                s -= L[p * n + j] * X[p * k + c];
            X[j * k + c] = s / L[j * n + j];
        }
    }
}

// Computes A = L*L' column by column from the lower triangle of A; with upper set, the result is U
// = L' and A = U'*U. L is cleared before A is read, so the two must not overlap. After false, L
// holds zeros or just the columns finished so far.
template <typename T> bool chol(const T* A, int n, T* L, bool upper)
{
    for (int i = 0; i < n * n; i++)
        L[i] = T(0);
    // A NaN pivot passes the sign test, so non-finite input is refused first
    // (the upper triangle is never read and not looked at).
    for (int i = 0; i < n; i++)
        for (int j = 0; j <= i; j++)
            if (!std::isfinite(A[i * n + j])) {
                detail::reportNonFinite();
                return false;
            }
    for (int i = 0; i < n; i++) {
        T s = A[i * n + i];
        for (int p = 0; p < i; p++)
            s -= L[i * n + p] * L[i * n + p];
        // Zero is let through for semidefinite input: the 2 by 2 matrix of ones gives the rows (1,
        // 0) and (1, 0) and true. A caller that divides by the diagonal has to rule zero out
        // itself, as invcholImpl does on request.
        if (s < T(0)) return false;
        const T lii = std::sqrt(s);
        L[i * n + i] = lii;
        const T r = T(1) / lii;
        for (int j = i + 1; j < n; j++) {
            T t = A[j * n + i];
            for (int p = 0; p < i; p++)
                t -= L[j * n + p] * L[i * n + p];
            L[j * n + i] = t * r;
        }
    }
    if (upper) {
        for (int i = 0; i < n; i++)
            for (int j = i + 1; j < n; j++) {
                L[i * n + j] = L[j * n + i];
                L[j * n + i] = T(0);
            }
    }
    return true;
}

namespace {

// Column i of X = (L*L')^-1 * e_i, forward then back substitution in place.
template <typename T> void invertFromCholesky(const T* L, int n, T* X)
{
    for (int i = 0; i < n; i++) {
        for (int j = 0; j < n; j++) {
            T s = (j == i) ? T(1) : T(0);
            for (int p = 0; p < j; p++)
                s -= L[j * n + p] * X[p * n + i];
            X[j * n + i] = s / L[j * n + j];
        }
        for (int j = n - 1; j >= 0; j--) {
            T s = X[j * n + i];
            for (int p = j + 1; p < n; p++)
                s -= L[p * n + j] * X[p * n + i];
            X[j * n + i] = s / L[j * n + j];
        }
    }
}

// Since chol has read all it needs of A before X is first written, X may be A. On false X is
// untouched, and for n below 1 the result is true with nothing written.
template <typename T> bool invcholImpl(T* A, int n, T* X, bool rejectZeroPivot)
{
    if (n < 1) return true;
    static T stemp[36];
    std::unique_ptr<T[]> heap;
    T* L = stemp;
    // The fixed scratch holds 36 elements, a 6 by 6 factor; larger ones go to the heap.
    if (n > 6) {
        heap.reset(new T[n * n]);
        L = heap.get();
    }
    if (!chol(A, n, L, false)) return false;
    // Written as a negated comparison so that a NaN on the diagonal is refused along with zero.
    if (rejectZeroPivot)
        for (int i = 0; i < n; i++)
            if (!(L[i * n + i] > T(0))) return false;
    invertFromCholesky(L, n, X);
    return true;
}

} // namespace

template <typename T> bool invchol(T* A, int n, T* X)
{
    return invcholImpl(A, n, X, false);
}

namespace detail {
template <typename T> bool invcholStrict(T* A, int n, T* X)
{
    return invcholImpl(A, n, X, true);
}
} // namespace detail

// Solves A*x = e_i for each column i, which also fills the other triangle of X with zeros. X must
// not be A: every later column reads the triangle again.
template <typename T> void invtr(T* A, int n, T* X, bool upper)
{
    for (int i = 0; i < n; i++) {
        if (!upper) {
            for (int j = 0; j < n; j++) {
                T s = (j == i) ? T(1) : T(0);
                for (int p = 0; p < j; p++)
                    s -= A[j * n + p] * X[p * n + i];
                X[j * n + i] = s / A[j * n + j];
            }
        } else {
            for (int j = n - 1; j >= 0; j--) {
                T s = (j == i) ? T(1) : T(0);
                for (int p = j + 1; p < n; p++)
                    s -= A[j * n + p] * X[p * n + i];
                X[j * n + i] = s / A[j * n + j];
            }
        }
    }
}

// The factor is thrown away; only whether chol ran into a negative pivot or non-finite input
// matters.
template <typename T> bool ispossemidef(const T* A, int n)
{
    T local[36];
    std::unique_ptr<T[]> heap;
    T* L = local;
    if (n > 6) {
        heap.reset(new T[n * n]);
        L = heap.get();
    }
    return chol(A, n, L, false);
}

template <typename T> void ldl(const T* A, int n, T* L, T* D)
{
    if (n < 1) return;
    std::unique_ptr<T[]> W(new T[n * n]);
    detail::ldlWork(A, n, L, D, W.get());
}

namespace detail {
// Yields A = L'*D*L with L unit lower triangular, taking pivots from the last row upwards. For
// rows (3, 2) and (2, 4), D[1] = 4 and L(1,0) = 2/4 = 0.5, leaving D[0] = 3 - 1 = 2. Each D[k]
// must come out positive for the square root and the divisions. The part of L above the diagonal
// is not written.
template <typename T> void ldlWork(const T* A, int n, T* L, T* D, T* W)
{
    for (int i = 0; i < n * n; i++)
        W[i] = A[i];
    for (int k = n - 1; k >= 0; k--) {
        D[k] = W[k * n + k];
        const T sq = std::sqrt(D[k]);
        for (int j = 0; j <= k; j++)
            L[k * n + j] = W[k * n + j] / sq;
        for (int i = 0; i < k; i++)
            for (int j = 0; j <= i; j++)
                W[i * n + j] -= L[k * n + i] * L[k * n + j];
        // The row is scaled to a unit diagonal only now, because the update of W above needs it
        // with the square root of D[k] still in it. The value is copied first, as the loop
        // overwrites L(k,k) too.
        const T lkk = L[k * n + k];
        for (int j = 0; j <= k; j++)
            L[k * n + j] /= lkk;
    }
}
} // namespace detail

// Factors A = L*D*M' in place, both L and M unit lower triangular: L ends below the diagonal, D on
// it and M' above it. The rows (2, 4) and (6, 17) become (2, 2) and (3, 5), where 5 = 17 - 4*3.
// The whole of A is used, so it need not be symmetric.
template <typename T> void ldm(T* A, int n, T* d)
{
    QASSERT(d != nullptr);
    T* v = d;
    for (int j = 0; j < n; j++) {
        // solve L(0:j, 0:j) v = A(0:j, j) with the unit lower factor found so far
        for (int i = 0; i <= j; i++)
            v[i] = A[i * n + j];
        for (int k = 0; k < j; k++)
            for (int i = k + 1; i <= j; i++)
                v[i] -= v[k] * A[i * n + k];
        // M(j, 0:j-1) into A(0:j-1, j), D(j) into A(j, j)
        for (int i = 0; i < j; i++)
            A[i * n + j] = v[i] / A[i * n + i];
        A[j * n + j] = v[j];
        // L(j+1:n-1, j) into A(j+1:n-1, j)
        for (int k = 0; k < j; k++)
            for (int i = j + 1; i < n; i++)
                A[i * n + j] -= v[k] * A[i * n + k];
        for (int i = j + 1; i < n; i++)
            A[i * n + j] /= v[j];
    }
    // d served as the work vector v and was overwritten for each column, so the pivots are
    // collected from the diagonal at the end.
    for (int i = 0; i < n; i++)
        d[i] = A[i * n + i];
}

// Leaves A as it is by factoring a copy, then spreads the packed result over separate matrices
// with their ones and zeros filled in. M may be null when it is not wanted.
template <typename T> void ldm(const T* A, int n, T* L, T* d, T* M)
{
    QASSERT(d != nullptr);
    if (n < 1) return;
    std::unique_ptr<T[]> W(new T[n * n]);
    for (int i = 0; i < n * n; i++)
        W[i] = A[i];
    ldm(W.get(), n, d);
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) {
            L[i * n + j] = i == j ? T(1) : (i > j ? W[i * n + j] : T(0));
            if (M) M[i * n + j] = i == j ? T(1) : (i > j ? W[j * n + i] : T(0));
        }
}

// The template bodies are visible in this source alone, so other sources can link only to the
// instantiations made here. A new function template for outside use needs a line in this list, and
// a new element type its own use of the macro.
#define LA_CHOL_INSTANTIATE(T)                                                                               \
    template void backsub<T>(const T*, const T*, int, T*, bool, int);                                        \
    template void backsubchol<T>(const T*, const T*, int, T*, int);                                          \
    template bool chol<T>(const T*, int, T*, bool);                                                          \
    template bool invchol<T>(T*, int, T*);                                                                   \
    template void invtr<T>(T*, int, T*, bool);                                                               \
    template bool ispossemidef<T>(const T*, int);                                                            \
    template void ldl<T>(const T*, int, T*, T*);                                                             \
    template void ldm<T>(T*, int, T*);                                                                       \
    template void ldm<T>(const T*, int, T*, T*, T*);                                                         \
    template bool detail::invcholStrict<T>(T*, int, T*);                                                     \
    template void detail::ldlWork<T>(const T*, int, T*, T*, T*);

LA_CHOL_INSTANTIATE(double)
LA_CHOL_INSTANTIATE(float)

} // namespace la
