/*
 * Factors a dense array into U, singular values and V in place in U. Householder reflections first
 * reduce it to a diagonal in w and a superdiagonal in rv1, leaving the reflector vectors in U.
 * These are then expanded backwards, the row reflectors into V and the column reflectors into U
 * itself; V comes first because building U overwrites the row vectors. Rotations finally drive rv1
 * to zero, one value at a time from the last, and each is applied to columns of U or V as well so
 * that the product is preserved.
 */
#include "quorra/la/svd.h"

#include "quorra/la/eig.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace la {

namespace {
// Magnitude of a with the sign of b; a zero b counts as positive.
template <typename T> inline T withSign(T a, T b)
{
    return b >= T(0) ? std::fabs(a) : -std::fabs(a);
}
} // namespace

template <typename T> int svd(const T* A, int m, int n, T* U, T* w, T* V)
{
    // The reduction works in U throughout, so A stays unchanged unless the caller passes the same
    // array for both.
    if (U != A)
        for (int i = 0; i < m * n; i++)
            U[i] = A[i];
    static T srv1[16];
    std::unique_ptr<T[]> heap;
    T* rv1 = srv1;
    if (n > 16) {
        heap.reset(new T[n]);
        rv1 = heap.get();
    }
    auto a = [U, n](int r, int c) -> T& { return U[r * n + c]; };
    auto v = [V, n](int r, int c) -> T& { return V[r * n + c]; };

    T g = T(0), scale = T(0), anorm = T(0);
    int l = 0;
    // Householder reduction to bidiagonal form
    for (int i = 0; i < n; i++) {
        l = i + 1;
        // Stores the superdiagonal element found by the previous pass. On the first pass scale and
        // g are 0, so rv1[0] = 0, which later stops the search for a split at l = 0.
        rv1[i] = scale * g;
        g = scale = T(0);
        T s = T(0);
        if (i < m) {
            // Dividing the column by its absolute sum keeps the squares below from overflowing or
            // underflowing; the factor is put back into the column and into w[i] afterwards.
            for (int k = i; k < m; k++)
                scale += std::fabs(a(k, i));
            if (scale != T(0)) {
                for (int k = i; k < m; k++) {
                    a(k, i) /= scale;
                    s += a(k, i) * a(k, i);
                }
                T f = a(i, i);
                // g takes the sign opposite to f, so f - g adds two magnitudes and loses no
                // digits. For the column (3, 4) scale is 7, f = 3/7, g = -5/7 and h = -40/49; the
                // diagonal element w[i] becomes 7 * -5/7 = -5.
                g = -withSign(std::sqrt(s), f);
                const T h = f * g - s;
                a(i, i) = f - g;
                for (int j = l; j < n; j++) {
                    s = T(0);
                    for (int k = i; k < m; k++)
                        s += a(k, i) * a(k, j);
                    f = s / h;
                    for (int k = i; k < m; k++)
                        a(k, j) += f * a(k, i);
                }
                for (int k = i; k < m; k++)
                    a(k, i) *= scale;
            }
        }
        w[i] = scale * g;
        g = s = scale = T(0);
        if (i < m && i != n - 1) {
            for (int k = l; k < n; k++)
                scale += std::fabs(a(i, k));
            if (scale != T(0)) {
                for (int k = l; k < n; k++) {
                    a(i, k) /= scale;
                    s += a(i, k) * a(i, k);
                }
                const T f = a(i, l);
                g = -withSign(std::sqrt(s), f);
                const T h = f * g - s;
                a(i, l) = f - g;
                // From l on, rv1 serves as scratch for the scaled row vector. The only entry
                // needed later, rv1[l], is overwritten at the start of the next pass.
                for (int k = l; k < n; k++)
                    rv1[k] = a(i, k) / h;
                for (int j = l; j < m; j++) {
                    s = T(0);
                    for (int k = l; k < n; k++)
                        s += a(j, k) * a(i, k);
                    for (int k = l; k < n; k++)
                        a(j, k) += s * rv1[k];
                }
                for (int k = l; k < n; k++)
                    a(i, k) *= scale;
            }
        }
        // Size of the bidiagonal matrix, the yardstick for all the negligibility tests below.
        anorm = std::max(anorm, std::fabs(w[i]) + std::fabs(rv1[i]));
    }
    // accumulation of the right-hand transformations
    for (int i = n - 1; i >= 0; i--) {
        if (i < n - 1) {
            // Here g is the superdiagonal element to the right of diagonal i, left by the previous
            // pass, and l is i + 1. A zero means that row needed no reflector, and V gets a plain
            // unit row and column. Running backwards keeps the work inside the block already
            // built.
            if (g != T(0)) {
                // Two divisions in turn, since the product a(i, l) * g could underflow.
                for (int j = l; j < n; j++)
                    v(j, i) = (a(i, j) / a(i, l)) / g;
                for (int j = l; j < n; j++) {
                    T s = T(0);
                    for (int k = l; k < n; k++)
                        s += a(i, k) * v(k, j);
                    for (int k = l; k < n; k++)
                        v(k, j) += s * v(k, i);
                }
            }
            for (int j = l; j < n; j++)
                v(i, j) = v(j, i) = T(0);
        }
        v(i, i) = T(1);
        g = rv1[i];
        l = i;
    }
    // accumulation of the left-hand transformations
    for (int i = std::min(m, n) - 1; i >= 0; i--) {
        l = i + 1;
        g = w[i];
        // The row reflector stored here is already in V, so it can be cleared. When m < n, columns
        // m and beyond of U enter the iteration as zeros.
        for (int j = l; j < n; j++)
            a(i, j) = T(0);
        if (g != T(0)) {
            g = T(1) / g;
            for (int j = l; j < n; j++) {
                T s = T(0);
                for (int k = l; k < m; k++)
                    s += a(k, i) * a(k, j);
                // The first sum skips row i, because there column j is zero; the division by a(i,
                // i) and the factor g = 1 / w[i] supply the reflector's scaling.
                const T f = (s / a(i, i)) * g;
                for (int k = i; k < m; k++)
                    a(k, j) += f * a(k, i);
            }
            for (int j = i; j < m; j++)
                a(j, i) *= g;
        } else {
            for (int j = i; j < m; j++)
                a(j, i) = T(0);
        }
        a(i, i) += T(1);
    }
    // diagonalisation of the bidiagonal form
    for (int k = n - 1; k >= 0; k--) {
        // Each pass looks for a split, then either accepts w[k] or makes one shifted QR step on
        // the block l..k.
        for (int its = 0;; its++) {
            bool cancel = true;
            int nm = 0;
            for (l = k; l >= 0; l--) {
                nm = l - 1;
                // Adding to anorm and comparing treats a value as zero once it is lost in rounding
                // against the matrix size. At l = 0 this test is met through rv1[0] = 0, before
                // w[nm] would be read at index -1.
                if (std::fabs(rv1[l]) + anorm == anorm) {
                    cancel = false;
                    break;
                }
                // A negligible diagonal element above the block also splits the matrix, but rv1[l]
                // is not yet zero, so cancel stays true and rotations have to remove it.
                if (std::fabs(w[nm]) + anorm == anorm) break;
            }
            if (cancel) {
                // Rotations between column nm and columns l..k of U push rv1[l] along its row
                // until what is left is negligible. The start c = 0, s = 1 takes the whole element
                // in the first step.
                T c = T(0), s = T(1);
                for (int i = l; i <= k; i++) {
                    const T f = s * rv1[i];
                    rv1[i] = c * rv1[i];
                    if (std::fabs(f) + anorm == anorm) break;
                    g = w[i];
                    T h = pythag(f, g);
                    w[i] = h;
                    h = T(1) / h;
                    c = g * h;
                    s = -f * h;
                    for (int j = 0; j < m; j++) {
                        const T y = a(j, nm), z = a(j, i);
                        a(j, nm) = y * c + z * s;
                        a(j, i) = z * c - y * s;
                    }
                }
            }
            T z = w[k];
            // The block has shrunk to one element, so w[k] has converged. A negative value is made
            // positive and its column of V negated, which leaves U * diag(w) * V' unchanged.
            if (l == k) {
                if (z < T(0)) {
                    w[k] = -z;
                    for (int j = 0; j < n; j++)
                        v(j, k) = -v(j, k);
                }
                break;
            }
            // Tested after the convergence check, so the result of the 32nd step is still
            // accepted; only a value that needs a 33rd gives up.
            if (its == 32) return 34;
            T x = w[l];
            nm = k - 1;
            T y = w[nm];
            g = rv1[nm];
            T h = rv1[k];
            // The shift comes from the last two rows of the block and speeds up convergence of
            // w[k]. withSign again makes the denominator a sum of like signs.
            T f = ((y - z) * (y + z) + (g - h) * (g + h)) / (T(2) * h * y);
            g = pythag(f, T(1));
            f = ((x - z) * (x + z) + h * ((y / (f + withSign(g, f))) - h)) / x;
            T c = T(1), s = T(1);
            // Each turn applies one rotation to columns j and i of V, which creates an element
            // below the diagonal, and one to the same columns of U, which removes it and creates
            // the next one further right. The unwanted element is thus chased off the end of the
            // block.
            for (int j = l; j <= nm; j++) {
                const int i = j + 1;
                g = rv1[i];
                y = w[i];
                h = s * g;
                g = c * g;
                z = pythag(f, h);
                rv1[j] = z;
                c = f / z;
                s = h / z;
                f = x * c + g * s;
                g = g * c - x * s;
                h = y * s;
                y *= c;
                for (int jj = 0; jj < n; jj++) {
                    x = v(jj, j);
                    z = v(jj, i);
                    v(jj, j) = x * c + z * s;
                    v(jj, i) = z * c - x * s;
                }
                z = pythag(f, h);
                w[j] = z;
                // With z = 0 both inputs of the rotation are zero and the previous c and s can
                // stay, which avoids a division by zero.
                if (z != T(0)) {
                    z = T(1) / z;
                    c = f * z;
                    s = h * z;
                }
                f = c * g + s * y;
                x = c * y - s * g;
                for (int jj = 0; jj < m; jj++) {
                    y = a(jj, j);
                    z = a(jj, i);
                    a(jj, j) = y * c + z * s;
                    a(jj, i) = z * c - y * s;
                }
            }
            // The split at l is kept exact, and the remainders go to the last superdiagonal and
            // diagonal elements for the next pass.
            rv1[l] = T(0);
            rv1[k] = f;
            w[k] = x;
        }
    }
    return 0;
}

template <typename T> int svd(const T* A, int m, int n, T* w)
{
    // U and V are computed in full and discarded, so this costs as much as the complete
    // decomposition. w must hold n values, and the status is passed on unchanged.
    std::unique_ptr<T[]> U(new T[m * n]);
    std::unique_ptr<T[]> V(new T[n * n]);
    return svd(A, m, n, U.get(), w, V.get());
}

template int svd<double>(const double*, int, int, double*, double*, double*);
template int svd<float>(const float*, int, int, float*, float*, float*);
template int svd<double>(const double*, int, int, double*);
template int svd<float>(const float*, int, int, float*);

} // namespace la
