/*
 * Computes norms, condition numbers, pseudo-inverses and ranks of dense row-major arrays. The
 * singular value decomposition is the common base: its largest value is the 2-norm, the
 * reciprocals of its retained values build the 's' pseudo-inverse, and a ratio of two values is
 * the p = 2 condition number. For another p, cond first runs pinv and then takes norm of both
 * arrays, so an option that norm rejects throws only after that work is done. Rank does not use
 * singular values: rank copies its input and rank_iid eliminates in the copy with exact zero
 * tests.
 */
#include "quorra/la/pinv.h"

#include "quorra/assert.h"
#include "quorra/la/inv.h"
#include "quorra/la/lstsq.h"
#include "quorra/la/svd.h"
#include "quorra/ndarray.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

// Options 1 and 2 are the character codes, not the digits: '1' has another code, reaches the
// default branch and throws. The letters work in either case. For rows (1, -2) and (3, 4), option
// 1 gives the largest column sum 6, 'i' the largest row sum 7 and 'f' the square root of 30.
template <typename T> T norm(const T* A, int m, int n, char opt)
{
    if (opt == 1) {
        T best = T(0);
        for (int j = 0; j < n; j++) {
            T s = T(0);
            for (int i = 0; i < m; i++)
                s += std::fabs(A[i * n + j]);
            best = std::max(best, s);
        }
        return best;
    }
    if (opt == 2) {
        // The values arrive unsorted, so the largest has to be searched for; w[0] alone would not
        // do.
        std::unique_ptr<T[]> w(new T[n]);
        la::svd(A, m, n, w.get());
        T best = T(0);
        for (int i = 0; i < n; i++)
            best = std::max(best, w[i]);
        return best;
    }
    switch (std::tolower(static_cast<unsigned char>(opt))) {
    case 'i': {
        T best = T(0);
        for (int i = 0; i < m; i++) {
            T s = T(0);
            for (int j = 0; j < n; j++)
                s += std::fabs(A[i * n + j]);
            best = std::max(best, s);
        }
        return best;
    }
    case 'f': {
        if (m < 1) return T(0);
        T s = T(0);
        for (int i = 0; i < m * n; i++)
            s += A[i] * A[i];
        return std::sqrt(s);
    }
    default:
        throw std::invalid_argument("norm::not support options");
    }
}

template double norm<double>(const double*, int, int, char);
template float norm<float>(const float*, int, int, char);

namespace la {

namespace {
template <typename T> T defaultTolerance()
{
    return sizeof(T) == sizeof(double) ? T(1e-12) : T(1e-5);
}
template <typename T> T negativeTolerance()
{
    return sizeof(T) == sizeof(double) ? T(1e-5) : T(1e-13);
}
} // namespace

template <typename T> void pinv(const T* A, int m, int n, T* X, char opt, T tol)
{
    // This runs before opt is looked at, so for a square A an unknown letter leaves inv's result
    // in X. A non-square A with an unknown letter leaves X untouched.
    if (m == n) inv(const_cast<T*>(A), n, X, 'd');
    switch (std::tolower(static_cast<unsigned char>(opt))) {
    case 'n':
        pinvn(A, m, n, X);
        break;
    case 'q':
        if (m >= n) {
            std::unique_ptr<T[]> Q(new T[m * n]), R(new T[n * n]);
            qr(A, m, n, Q.get(), R.get(), 's');
            // column i of X = R^-1 * (row i of Q)'
            for (int i = 0; i < m; i++)
                for (int j = n - 1; j >= 0; j--) {
                    // Back substitution in R * X = Q'. Row j of X needs the rows p > j, hence the
                    // descending j; the R entries below the diagonal are not read.
                    T s = Q[i * n + j];
                    for (int p = j + 1; p < n; p++)
                        s -= R[j * n + p] * X[p * m + i];
                    X[j * m + i] = s / R[j * n + j];
                }
        } else {
            // A has fewer rows than columns here, so its transpose, which is tall, is factored
            // instead. From A' = Q * R the pseudo-inverse is Q * R^-T, built one column at a time.
            std::unique_ptr<T[]> At(new T[n * m]);
            for (int i = 0; i < m; i++)
                for (int j = 0; j < n; j++)
                    At[j * m + i] = A[i * n + j];
            std::unique_ptr<T[]> Q(new T[n * m]), R(new T[m * m]), y(new T[m]);
            qr(At.get(), n, m, Q.get(), R.get(), 's');
            for (int j = 0; j < m; j++) {
                // y = R^-T e_j
                for (int p = 0; p < m; p++) {
                    // Forward substitution: R' is lower triangular, so its element (p, q) is read
                    // as R[q * m + p], and y[p] depends only on the y[q] with q < p.
                    T s = (p == j) ? T(1) : T(0);
                    for (int q = 0; q < p; q++)
                        s -= R[q * m + p] * y[q];
                    y[p] = s / R[p * m + p];
                }
                for (int i = 0; i < n; i++) {
                    T s = T(0);
                    for (int p = 0; p < m; p++)
                        s += Q[i * m + p] * y[p];
                    X[i * m + j] = s;
                }
            }
        }
        break;
    case 's': {
        if (n < 1) break;
        if (tol == T(0)) tol = defaultTolerance<T>();
        std::unique_ptr<T[]> U(new T[m * n]), S(new T[n]), V(new T[n * n]);
        // A nonzero status means no convergence. X then keeps what it held: inv's result for a
        // square A, the caller's contents otherwise.
        if (svd(A, m, n, U.get(), S.get(), V.get()) != 0) break;
        T smax = T(0);
        for (int i = 0; i < n; i++)
            smax = std::max(smax, S[i]);
        // The cut scales with the largest singular value. In double with tol 0, values 4 and 1e-13
        // give a cut of 4e-12, so the second counts as zero and its reciprocal is replaced by 0
        // instead of 1e13. That direction then adds nothing to X.
        const T cut = tol > T(0) ? tol * smax : negativeTolerance<T>() * smax;
        for (int i = 0; i < n; i++)
            S[i] = S[i] < cut ? T(0) : T(1) / S[i];
        for (int i = 0; i < n; i++)
            for (int j = 0; j < m; j++) {
                // Element (i, j) of V * diag(S) * U', where S already holds the reciprocals.
                T s = T(0);
                for (int k = 0; k < n; k++)
                    s += V[i * n + k] * S[k] * U[j * n + k];
                X[i * m + j] = s;
            }
        break;
    }
    default:
        break;
    }
}

template <typename T> double cond(const T* A, int m, int n, char p)
{
    if (p == 2) {
        if (n < 1) return 0.0;
        std::unique_ptr<T[]> U(new T[m * n]), w(new T[n]), V(new T[n * n]);
        svd(A, m, n, U.get(), w.get(), V.get());
        T dividend = w[0];
        for (int i = 1; i < n; i++)
            dividend = std::max(dividend, w[i]);
        // the smallest value retained by the cut-off rule, whatever the output order
        bool found = false;
        // The start value doubles as the result when no singular value qualifies: an all-zero
        // array gives 0 / 1e12 = 0.
        T divisor = T(1e12);
        for (int i = n - 1; i >= 0; i--)
            if (w[i] < T(1e12) && std::fabs(w[i]) > T(2.2204e-16) && (!found || w[i] < divisor)) {
                divisor = w[i];
                found = true;
            }
        return double(dividend) / double(divisor);
    }
    QASSERT(m == n && "not a square; use p=2");
    std::unique_ptr<T[]> B(new T[m * n]);
    // B has the transposed shape n x m, which is why the two norm calls swap the dimensions; with
    // m == n asserted the sizes agree.
    pinv(A, m, n, B.get(), 's', T(0));
    return double(norm(A, m, n, p)) * double(norm(B.get(), n, m, p));
}

// Gauss-Jordan elimination in which r counts the columns still in play. Before each pass the
// columns 0..j-1 hold one pivot each, in rows 0..j-1, with zeros elsewhere. Each pass either
// accepts a pivot, swaps a usable row up, or drops a column, so the loop ends with r equal to the
// number of pivots.
template <typename T> int rank_iid(T* A, int m, int n)
{
    int r = n;
    int j = 0;
    while (j < r) {
        // with fewer rows than columns every row may already hold a pivot: the rank
        // cannot exceed the row count, and there is no row j to read
        if (j >= m) {
            // A 2 x 3 array with two pivots arrives here with j = 2 and r = 3, and gets rank 2.
            r = j;
            break;
        }
        const T piv = A[j * n + j];
        if (!(piv == T(0))) {
            for (int l = 0; l < m; l++) {
                if (l == j) continue;
                // The factor is saved before the inner loop, which overwrites A[l * n + j] when c
                // reaches j.
                const T f = A[l * n + j] / piv;
                for (int c = 0; c < r; c++)
                    A[l * n + c] -= A[j * n + c] * f;
            }
            j++;
            continue;
        }
        int row = j + 1;
        while (row < m && A[row * n + j] == T(0))
            row++;
        if (row < m) {
            for (int c = 0; c < r; c++)
                std::swap(A[j * n + c], A[row * n + c]);
            // j stays the same, so the next pass finds the swapped-in nonzero pivot and eliminates
            // with it.
            continue;
        }
        // No row from j down has a nonzero in column j, so the column depends on the earlier ones.
        // The last active column takes its place and is tested at the same j on the next pass.
        for (int i = 0; i < m; i++)
            A[i * n + j] = A[i * n + r - 1];
        r--;
    }
    return r;
}

template <typename T> int rank(const T* A, int m, int n)
{
    // Arrays of up to 36 elements, such as 6 x 6, are copied here without a heap allocation. There
    // is one buffer per element type, overwritten by the next small call.
    static T stemp[36];
    std::unique_ptr<T[]> heap;
    T* W = stemp;
    if (m * n > 36) {
        heap.reset(new T[m * n]);
        W = heap.get();
    }
    for (int i = 0; i < m * n; i++)
        W[i] = A[i];
    return rank_iid(W, m, n);
}

#define LA_PINV_INSTANTIATE(T)                                                                               \
    template void pinv<T>(const T*, int, int, T*, char, T);                                                  \
    template double cond<T>(const T*, int, int, char);                                                       \
    template int rank<T>(const T*, int, int);                                                                \
    template int rank_iid<T>(T*, int, int);

LA_PINV_INSTANTIATE(double)
LA_PINV_INSTANTIATE(float)

} // namespace la
