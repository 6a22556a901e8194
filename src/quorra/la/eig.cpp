/*
 * Computes the eigenvalues, and on request the eigenvectors, of a dense real matrix and bases a
 * positive definiteness test on them. The entry point compares mirrored elements first: a
 * symmetric matrix is reduced to tridiagonal form and then diagonalised by QL sweeps, while a
 * single clear mismatch sends the matrix to power iteration with deflation. The symmetric stages
 * share d and e. Since d first carries the h of the reduction steps, the true diagonal has to be
 * read back from the working matrix before the sweeps start.
 */
#include "quorra/la/eig.h"

#include "quorra/assert.h"
#include "quorra/la/detail.h"
#include "quorra/ndarray.h"

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <utility>

namespace la {

// Factors the larger magnitude out of the root, so a quotient of at most 1 is squared instead of
// the operands. For a = 4 and b = 3 the quotient term is 0.75 * 3 / 4 = 0.5625, the root 1.25 and
// the result 5.
template <typename T> T pythag(T a, T b)
{
    const T x = std::fabs(a), y = std::fabs(b);
    if (x > y) return x * std::sqrt(T(1) + ((y / x) * y) / x);
    // For ordinary numbers x <= y holds here, so b = 0 means both are zero and the division below
    // would be 0/0.
    if (b == T(0)) return T(0);
    return y * std::sqrt(T(1) + ((x / y) * x) / y);
}

namespace {

// Householder reduction of the symmetric working matrix a to tridiagonal form:
// e(1..n-1) the sub-diagonal, d(i) the h of step i; the transformation is left
// in a for the accumulation.
template <typename T> void reduce(T* a, int n, T* d, T* e)
{
    for (int i = 0; i < n; i++)
        d[i] = e[i] = T(0);
    auto at = [a, n](int r, int c) -> T& { return a[r * n + c]; };
    // Rows are eliminated from the last upward; step i works on the leading i x i block and reads
    // its lower triangle only, which leaves the upper part of column i free for storage.
    for (int i = n - 1; i > 0; i--) {
        const int l = i - 1;
        T h = T(0);
        if (l > 0) {
            T scale = T(0);
            for (int k = 0; k <= l; k++)
                scale += std::fabs(at(i, k));
            // The row is already zero left of the diagonal. h stays 0, which later tells tridiag
            // that this step has no transformation to apply.
            if (scale == T(0)) {
                e[i] = at(i, l);
            } else {
                for (int k = 0; k <= l; k++) {
                    at(i, k) /= scale;
                    h += at(i, k) * at(i, k);
                }
                T f = at(i, l);
                // g takes the sign opposite to f, so f - g adds magnitudes and cannot cancel. For
                // the row (3, 4), scale is 7, h = 25/49, f = 4/7 and g = -5/7, giving e = -5; h
                // then becomes 45/49, half the squared length of the vector (3/7, 9/7) left in the
                // row.
                T g = f >= T(0) ? -std::sqrt(h) : std::sqrt(h);
                e[i] = scale * g;
                h -= f * g;
                at(i, l) = f - g;
                f = T(0);
                for (int j = 0; j <= l; j++) {
                    // Column i keeps the vector divided by h, which tridiag needs next to the
                    // undivided one in row i.
                    at(j, i) = at(i, j) / h;
                    g = T(0);
                    for (int k = 0; k <= j; k++)
                        g += at(j, k) * at(i, k);
                    for (int k = j + 1; k <= l; k++)
                        g += at(k, j) * at(i, k);
                    // The entries e(0..l) are not final yet and serve as scratch for the
                    // matrix-vector product; e(i) and those above it are not touched any more.
                    e[j] = g / h;
                    f += e[j] * at(i, j);
                }
                const T hh = f / (h + h);
                for (int j = 0; j <= l; j++) {
                    f = at(i, j);
                    g = e[j] - hh * f;
                    // e[j] is updated before the inner loop, which runs to k = j and so reads
                    // updated entries only. The two-term update keeps the block symmetric.
                    e[j] = g;
                    for (int k = 0; k <= j; k++)
                        at(j, k) -= (f * e[k] + g * at(i, k));
                }
            }
        } else {
            e[i] = at(i, l);
        }
        d[i] = h;
    }
}

} // namespace

template <typename T> void tridiag(T* A, int n, T* d, T* e, T* V)
{
    T* a = A;
    if (V) {
        for (int i = 0; i < n * n; i++)
            V[i] = A[i];
        a = V;
    }
    reduce(a, n, d, e);
    auto at = [a, n](int r, int c) -> T& { return a[r * n + c]; };
    // reduce used e[0] as scratch, so it has to be cleared here.
    if (n > 0) d[0] = e[0] = T(0);
    for (int i = 0; i < n; i++) {
        const int l = i - 1;
        // d[i] still holds h here. A nonzero value means step i has a transformation, which is
        // applied to the leading block holding the product of the earlier ones.
        if (d[i] != T(0) && i > 0) {
            for (int j = 0; j <= l; j++) {
                T g = T(0);
                for (int k = 0; k <= l; k++)
                    g += at(i, k) * at(k, j);
                for (int k = 0; k <= l; k++)
                    at(k, j) -= g * at(k, i);
            }
        }
        // The diagonal can replace h only after the test above, and must be read before row and
        // column i are set to those of the identity for the next pass.
        d[i] = at(i, i);
        at(i, i) = T(1);
        for (int j = 0; j <= l; j++)
            at(j, i) = at(i, j) = T(0);
    }
}

template <typename T> void eigp(const T* A, int n, T* d, T* V, int maxit, double tol)
{
    if (n < 1) return;
    std::unique_ptr<T[]> B(new T[n * n]);
    std::unique_ptr<T[]> buf0(new T[n]), buf1(new T[n]), diff(new T[n]);
    for (int i = 0; i < n * n; i++)
        B[i] = A[i];
    T* cur = buf0.get();
    T* out = buf1.get();
    for (int r = 0; r < n; r++) {
        for (int i = 0; i < n; i++)
            cur[i] = T(std::rand() & 0x7fff) / T(32767);
        int k = 0;
        for (;;) {
            matmulmv(B.get(), n, n, cur, out);
            T s = T(0);
            for (int i = 0; i < n; i++)
                s += out[i] * out[i];
            const T len = std::sqrt(s);
            for (int i = 0; i < n; i++)
                out[i] /= len;
            T dd = T(0);
            for (int i = 0; i < n; i++) {
                diff[i] = out[i] - cur[i];
                dd += diff[i] * diff[i];
            }
            const T delta = std::sqrt(dd);
            // delta is the distance between successive iterates. The test allows at most maxit + 1
            // products per vector, and a NaN delta also ends the loop because the comparison
            // fails.
            if (delta > tol && k < maxit) {
                k++;
                std::swap(cur, out);
            } else {
                break;
            }
        }
        const T lambda = matmulvtmv(B.get(), n, out);
        d[r] = lambda;
        for (int i = 0; i < n; i++)
            V[r * n + i] = out[i];
        // Takes the component just found out of B, so that the next round iterates on the
        // remainder; A itself stays unchanged.
        for (int i = 0; i < n; i++)
            for (int j = 0; j < n; j++)
                B[i * n + j] -= lambda * out[i] * out[j];
        std::swap(cur, out); // the buffer that held out starts the next vector
    }
}

namespace {

// QL iteration with implicit shifts on the diagonal d and the sub-diagonal
// e(1..n-1) of tridiag; the rotations go into the columns of V when it is given.
// False after 30 sweeps for one eigenvalue (with the message).
template <typename T> bool ql(T* d, T* e, int n, T* V)
{
    // Shifts the sub-diagonal down by one, so that e[i] couples d[i] with d[i + 1] in the sweeps.
    for (int i = 0; i < n - 1; i++)
        e[i] = e[i + 1];
    e[n - 1] = T(0);
    for (int l = 0; l < n; l++) {
        int iter = 0;
        int mm;
        do {
            for (mm = l; mm < n - 1; mm++) {
                const T dd = std::fabs(d[mm]) + std::fabs(d[mm + 1]);
                // e[mm] is negligible when adding it no longer changes the sum in working
                // precision. The matrix splits there; mm == l means that d[l] has converged.
                if (std::fabs(e[mm]) + dd == dd) break;
            }
            if (mm != l) {
                if (iter == 30) {
                    std::cerr << "ql:tqli:Too many iterations in tqli" << std::endl;
                    return false;
                }
                iter++;
                // The scan did not stop at l, so e[l] is nonzero and can be divided by. Below, r
                // is added with the sign of g, which keeps that denominator at least 1 in
                // magnitude.
                T g = (d[l + 1] - d[l]) / (T(2) * e[l]);
                T r = pythag(g, T(1));
                g = d[mm] - d[l] + e[l] / (g + (g >= T(0) ? r : -r));
                T s = T(1), c = T(1), p = T(0);
                int i;
                // Rotations run from mm - 1 up to l. With d = (2, 2) and e[0] = 1, g starts at 1,
                // s and c become 1/sqrt(2) and p becomes 1, so d[1] = 3; after the loop d[0] = 1
                // and e[0] = 0.
                for (i = mm - 1; i >= l; i--) {
                    const T f = s * e[i];
                    const T b = c * e[i];
                    r = pythag(f, g);
                    e[i + 1] = r;
                    if (r == T(0)) {
                        d[i + 1] -= p;
                        e[mm] = T(0);
                        break;
                    }
                    s = f / r;
                    c = g / r;
                    g = d[i + 1] - p;
                    r = (d[i] - g) * s + T(2) * c * b;
                    p = s * r;
                    d[i + 1] = g + p;
                    g = c * r - b;
                    if (V)
                        for (int k = 0; k < n; k++) {
                            const T t = V[k * n + i + 1];
                            V[k * n + i + 1] = s * V[k * n + i] + c * t;
                            V[k * n + i] = c * V[k * n + i] - s * t;
                        }
                }
                // i >= l tells an early break from a completed sweep whose last r happens to be
                // zero. After a break, continue goes to the loop condition, which holds, and the
                // split is searched again.
                if (r == T(0) && i >= l) continue;
                d[l] -= p;
                e[l] = g;
                e[mm] = T(0);
            }
        } while (mm != l);
    }
    return true;
}

} // namespace

namespace detail {
template <typename T> bool symmetricEigenvalues(const T* A, int n, T* d, T* work)
{
    if (n < 1) return true;
    T* a = work;
    T* e = work + static_cast<size_t>(n) * n;
    for (int i = 0; i < n * n; i++)
        a[i] = A[i];
    reduce(a, n, d, e);
    // without the accumulation the diagonal is read as it stands
    e[0] = T(0);
    for (int i = 0; i < n; i++)
        d[i] = a[i * n + i];
    return ql(d, e, n, static_cast<T*>(nullptr));
}
} // namespace detail

template <typename T> void eig(const T* A, int m, int n, T* d, T* V, int maxit, double tol)
{
    if (m != n) QASSERT(false && "eig:: currently only support real-symmetric matrix");
    if (n < 1) return;
    const T thr = detail::triangularThreshold<T>();
    // The bound is absolute and does not scale with the matrix: in double, mirrored elements 1e-13
    // and 3e-13 count as equal.
    for (int i = 0; i < n; i++)
        for (int j = i + 1; j < n; j++)
            if (std::fabs(A[i * n + j] - A[j * n + i]) >= thr) {
                // the power iteration always produces vectors: without an output for
                // them they go to a scratch array of the routine's own
                std::unique_ptr<T[]> scratch;
                if (!V) scratch.reset(new T[n * n]);
                eigp(A, n, d, V ? V : scratch.get(), maxit, tol);
                return;
            }
    if (!V) {
        // Values only: a working matrix of the routine's own (the input stays
        // untouched) and no accumulation of the transformation; the values are
        // those of the full decomposition.
        std::unique_ptr<T[]> work(new T[n * n + n]);
        detail::symmetricEigenvalues(A, n, d, work.get());
        return;
    }
    std::unique_ptr<T[]> e(new T[n]);
    // V is not null here, so tridiag works on the copy it makes in V and the cast does not lead to
    // a write into A.
    tridiag(const_cast<T*>(A), n, d, e.get(), V);
    ql(d, e.get(), n, V);
}

template <typename T> bool isposdef(const T* A, int n)
{
    if (n == 0) return true;
    if (n < 0) return false;
    T ld[6];
    std::unique_ptr<T[]> hd;
    T* d = ld;
    if (n > 6) {
        hd.reset(new T[n]);
        d = hd.get();
    }
    // The eigenvalues alone decide; they are the same without the vectors.
    eig(A, n, n, d, static_cast<T*>(nullptr), 500, 1e-4);
    // Counting the positive values makes a NaN eigenvalue yield false, since it fails the
    // comparison.
    int positive = 0;
    for (int i = 0; i < n; i++)
        if (d[i] > T(0)) positive++;
    return positive == n;
}

#define LA_EIG_INSTANTIATE(T)                                                                                \
    template void eig<T>(const T*, int, int, T*, T*, int, double);                                           \
    template void tridiag<T>(T*, int, T*, T*, T*);                                                           \
    template void eigp<T>(const T*, int, T*, T*, int, double);                                               \
    template bool isposdef<T>(const T*, int);                                                                \
    template bool detail::symmetricEigenvalues<T>(const T*, int, T*, T*);                                    \
    template T pythag<T>(T, T);

LA_EIG_INSTANTIATE(double)
LA_EIG_INSTANTIATE(float)

} // namespace la
