/*
 * Factors dense square matrices by Gaussian elimination and derives solutions, inverses and
 * determinants from the factors, with cofactor and Gauss-Jordan methods alongside. The pivoting
 * lup is the base: it leaves rows where they are and records their order in P, so backsub, detlup
 * and the checked inverse reach factor rows through P. A negative result from lup means a rejected
 * pivot, and callers must test it before using the factors. det screens its input and then picks
 * among the determinant methods. Small cases use fixed static work arrays, larger ones the heap.
 */
#include "quorra/la/lu.h"

#include "quorra/la/detail.h"

#include <cctype>
#include <cmath>
#include <iostream>
#include <limits>
#include <memory>
#include <utility>

namespace la {

// Stores both factors in one array: multipliers below the diagonal, with the unit diagonal of L
// implied, and U on and above it. For (2, 1; 4, 5) the result is (2, 1; 2, 3). No rows are
// exchanged, so each pivot reached must be nonzero.
template <typename T> void lu(T* A, int n, T* LU)
{
    T* W = A;
    if (LU) {
        for (int i = 0; i < n * n; i++)
            LU[i] = A[i];
        W = LU;
    }
    for (int i = 0; i < n; i++) {
        // The columns go left to right because each multiplier needs those before it in the same
        // row, and the U part of the row needs them all.
        for (int j = 0; j < i; j++) {
            T s = W[i * n + j];
            for (int p = 0; p < j; p++)
                s -= W[i * n + p] * W[p * n + j];
            W[i * n + j] = s / W[j * n + j];
        }
        for (int j = i; j < n; j++) {
            T s = W[i * n + j];
            for (int p = 0; p < i; p++)
                s -= W[i * n + p] * W[p * n + j];
            W[i * n + j] = s;
        }
    }
}

// Returns the number of row exchanges, or -1 when a pivot is below tol. Rows of W are never moved;
// factor row i is stored in row P[i]. For (0, 1; 2, 3), P becomes (1, 0) after one exchange. tol
// is an absolute magnitude, so a caller wanting a relative test scales it first, as solveSquare
// does.
template <typename T> int lup(T* A, int n, int* P, T* LU, T tol)
{
    if (n < 1) return 0;
    T* W = A;
    if (LU) {
        for (int i = 0; i < n * n; i++)
            LU[i] = A[i];
        W = LU;
    }
    for (int i = 0; i < n; i++)
        P[i] = i;
    int exchanges = 0;
    for (int i = 0; i < n; i++) {
        T maxv = T(0);
        int kmax = i;
        // Looks for the largest magnitude among the rows not yet used, which keeps the multipliers
        // at magnitude 1 or less.
        for (int k = i; k < n; k++) {
            const T v = std::fabs(W[P[k] * n + i]);
            if (v > maxv) {
                maxv = v;
                kmax = k;
            }
        }
        if (tol > maxv) return -1;
        if (kmax != i) {
            std::swap(P[i], P[kmax]);
            exchanges++;
        }
        // The last column has nothing left to eliminate. The return stands after the tolerance
        // test so that the last pivot is checked too.
        if (i == n - 1) return exchanges;
        const int pr = P[i];
        for (int k = i + 1; k < n; k++) {
            const int r = P[k];
            // The multiplier takes the place of the eliminated element, which is how L ends up
            // below the pivots.
            W[r * n + i] = W[r * n + i] / W[pr * n + i];
            const T m = W[r * n + i];
            for (int c = i + 1; c < n; c++)
                W[r * n + c] -= W[pr * n + c] * m;
        }
    }
    return exchanges;
}

// Same factorisation, but the rows of the result are physically put in pivot order and P is not
// handed out.
template <typename T> int lup(T* A, int n, T* LU, T tol)
{
    static int sP[6];
    std::unique_ptr<int[]> heap;
    int* P = sP;
    if (n > 6) {
        heap.reset(new int[n]);
        P = heap.get();
    }
    const int result = lup(A, n, P, LU, tol);
    if (n < 2) return result;
    T* W = LU ? LU : A;
    // row i of the result is factor row P[i]: gather in place along the cycles
    for (int i = 0; i < n; i++) {
        int k = P[i];
        // If P[i] < i, the wanted row was swapped away in an earlier step, and following P finds
        // where it went. With P = (1, 2, 0), rows 0 and 1 are swapped, then 1 and 2; for i = 2 the
        // chain 0, 1, 2 ends at i and nothing moves.
        while (k < i)
            k = P[k];
        if (k != i)
            for (int c = 0; c < n; c++)
                std::swap(W[i * n + c], W[k * n + c]);
    }
    return result;
}

// Solves with the factors as lup leaves them: forward with the unit lower part, so without
// division, then backward with U. B and X must be separate arrays, because B is read in the order
// of P after earlier entries of X have been written.
template <typename T> void backsub(const T* LU, int* P, const T* B, int n, T* X, int k)
{
    for (int c = 0; c < k; c++) {
        for (int j = 0; j < n; j++) {
            T s = B[P[j] * k + c];
            for (int p = 0; p < j; p++)
                s -= LU[P[j] * n + p] * X[p * k + c];
            X[j * k + c] = s;
        }
        for (int j = n - 1; j >= 0; j--) {
            T s = X[j * k + c];
            for (int p = j + 1; p < n; p++)
                s -= LU[P[j] * n + p] * X[p * k + c];
            X[j * k + c] = s / LU[P[j] * n + j];
        }
    }
}

namespace detail {
// Solves for one column of the identity at a time and passes on the result of lup, so a caller can
// tell a singular matrix from a valid inverse. A is copied into W before X is written and not read
// again, so X may be A.
template <typename T> int invlupChecked(T* A, int n, T* X, T tol)
{
    static T sLU[36];
    static int sP[6];
    std::unique_ptr<T[]> heapLU;
    std::unique_ptr<int[]> heapP;
    T* W = sLU;
    int* P = sP;
    if (n > 6) {
        heapLU.reset(new T[n * n]);
        heapP.reset(new int[n]);
        W = heapLU.get();
        P = heapP.get();
    }
    const int result = lup(A, n, P, W, tol);
    if (result < 0) {
        for (int i = 0; i < n * n; i++)
            X[i] = std::numeric_limits<T>::quiet_NaN();
        return result;
    }
    for (int i = 0; i < n; i++) {
        for (int j = 0; j < n; j++) {
            // The right-hand side is column i of the identity read through P: 1 only where factor
            // row j came from row i.
            T s = (P[j] == i) ? T(1) : T(0);
            for (int p = 0; p < j; p++)
                s -= W[P[j] * n + p] * X[p * n + i];
            X[j * n + i] = s;
        }
        for (int j = n - 1; j >= 0; j--) {
            T s = X[j * n + i];
            for (int p = j + 1; p < n; p++)
                s -= W[P[j] * n + p] * X[p * n + i];
            X[j * n + i] = s / W[P[j] * n + j];
        }
    }
    return result;
}
} // namespace detail

// Drops the status, so a rejected matrix is visible to the caller only as NaN in X.
template <typename T> void invlup(T* A, int n, T* X)
{
    detail::invlupChecked(A, n, X, detail::lupTolerance<T>());
}

// The determinant is the product of the pivots, negated for an odd number of exchanges. For (0, 1;
// 2, 3) the pivots are 2 and 1 with one exchange, giving -2.
template <typename T> T detlup(const T* A, int n)
{
    if (n < 1) return T(1);
    static T sLU[36];
    static int sP[6];
    std::unique_ptr<T[]> heapLU;
    std::unique_ptr<int[]> heapP;
    T* W = sLU;
    int* P = sP;
    if (n > 6) {
        heapLU.reset(new T[n * n]);
        heapP.reset(new int[n]);
        W = heapLU.get();
        P = heapP.get();
    }
    const int result = lup(const_cast<T*>(A), n, P, W, detail::lupTolerance<T>());
    // A pivot below the tolerance is reported as a determinant of exactly 0.
    if (result == -1) return T(0);
    T d = W[P[0] * n + 0];
    for (int i = 1; i < n; i++)
        d *= W[P[i] * n + i];
    return (result % 2) ? -d : d;
}

// The empty matrix has determinant 1, the empty product. The triangular shortcut comes before the
// option is read, so opt matters only for full matrices.
template <typename T> T det(const T* A, int n, char opt)
{
    if (n < 1) return T(1);
    // NaN or infinity makes the determinant undefined; no method is asked.
    if (!detail::allFinite(A, n * n)) return std::numeric_limits<T>::quiet_NaN();
    if (n == 1) return A[0];
    if (detail::isLowerTriangular(A, n) || detail::isUpperTriangular(A, n)) {
        T d = A[0];
        for (int i = 1; i < n; i++)
            d *= A[i * n + i];
        return d;
    }
    switch (std::tolower(static_cast<unsigned char>(opt))) {
    case 'n': {
        static T stemp[36];
        std::unique_ptr<T[]> heap;
        T* W = stemp;
        if (n > 6) {
            heap.reset(new T[n * n]);
            W = heap.get();
        }
        // detn destroys its argument, so it works on a copy and the const A stays intact.
        for (int i = 0; i < n * n; i++)
            W[i] = A[i];
        return detn(W, n);
    }
    case 'l':
        return detlup(A, n);
    default:
        // Cofactor expansion is the default; its work grows like n factorial, so larger matrices
        // are better served by 'l' or 'n'.
        return deta(A, n, 0);
    }
}

// Eliminates without dividing: each lower row is scaled by the pivot, and f collects those factors
// for one division at the end. For (2, 1; 4, 5) the second row becomes (0, 6) and f = 2, so the
// result is 2 * 6 / 2 = 6. A is overwritten.
template <typename T> T detn(T* A, int n)
{
    std::unique_ptr<T[]> buf(new T[n + 1]);
    T s = T(1), f = T(1);
    for (int i = 0; i < n; i++) {
        if (A[i * n + i] == T(0)) {
            int r = i + 1;
            while (r < n && A[r * n + i] == T(0))
                r++;
            // No pivot in this column: the zero stays on the diagonal and makes the final product
            // zero.
            if (r == n) continue;
            for (int c = 0; c < n; c++)
                std::swap(A[i * n + c], A[r * n + c]);
            s = -s;
        }
        for (int c = 0; c < n; c++)
            buf[c] = A[i * n + c];
        const T piv = buf[i];
        for (int r = i + 1; r < n; r++) {
            const T m = A[r * n + i];
            for (int c = 0; c < n; c++)
                A[r * n + c] = piv * A[r * n + c] - m * buf[c];
            f *= piv;
        }
    }
    if (std::fabs(f) > std::numeric_limits<T>::max()) return T(0);
    T p = T(1);
    for (int i = 0; i < n; i++)
        p *= A[i * n + i];
    return s * p / f;
}

// Copies the matrix without the given row and column; the sign is left to the caller. Source and
// result both use the stride lda, so deta can recurse with a shrinking n. With lda = n = 3, row 0
// and column 1 removed, the values land in out[0], out[1], out[3] and out[4].
template <typename T> void cofactor(const T* A, int lda, int row, int col, int n, T* out)
{
    int ri = 0;
    for (int i = 0; i < n; i++) {
        if (i == row) continue;
        int cj = 0;
        for (int j = 0; j < n; j++) {
            if (j == col) continue;
            out[ri * lda + cj] = A[i * lda + j];
            cj++;
        }
        ri++;
    }
}

// Expands along row 0, recursing on minors of order n - 1. lda stays fixed as the stride, and n =
// 0 stands for the full order lda.
template <typename T> T deta(const T* A, int lda, int n)
{
    if (n == 0) n = lda;
    if (n == 1) return A[0];
    std::unique_ptr<T[]> minor(new T[lda * lda]);
    T d = T(0);
    for (int i = 0; i < n; i++) {
        cofactor(A, lda, 0, i, n, minor.get());
        const T sign = (i % 2) ? T(-1) : T(1);
        d += sign * A[i] * deta(minor.get(), lda, n - 1);
    }
    return d;
}

// The expansion of deta along the first row, written out for order 4, so it needs neither
// recursion nor a buffer.
template <typename T> T det4(T* A)
{
    const T a00 = A[0], a01 = A[1], a02 = A[2], a03 = A[3];
    const T a10 = A[4], a11 = A[5], a12 = A[6], a13 = A[7];
    const T a20 = A[8], a21 = A[9], a22 = A[10], a23 = A[11];
    const T a30 = A[12], a31 = A[13], a32 = A[14], a33 = A[15];
    return a00
        * (a11 * (a22 * a33 - a23 * a32) - a12 * (a21 * a33 - a23 * a31) + a13 * (a21 * a32 - a22 * a31))
        - a01
        * (a10 * (a22 * a33 - a23 * a32) - a12 * (a20 * a33 - a23 * a30) + a13 * (a20 * a32 - a22 * a30))
        + a02
        * (a10 * (a21 * a33 - a23 * a31) - a11 * (a20 * a33 - a23 * a30) + a13 * (a20 * a31 - a21 * a30))
        - a03
        * (a10 * (a21 * a32 - a22 * a31) - a11 * (a20 * a32 - a22 * a30) + a12 * (a20 * a31 - a21 * a30));
}

// Fills out so that A * out = det(A) * I. out must not be A, since A is read for each minor.
template <typename T> void adjoint(T* A, int n, T* out)
{
    // Order 1 needs its own case: deta would receive n - 1 = 0 and take it for the full order.
    if (n == 1) {
        out[0] = T(1);
        return;
    }
    std::unique_ptr<T[]> minor(new T[n * n]);
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) {
            cofactor(A, n, i, j, n, minor.get());
            const T sign = ((i + j) % 2) ? T(-1) : T(1);
            // The indices are swapped to transpose the cofactors: (a, b; c, d) gives (d, -b; -c,
            // a).
            out[j * n + i] = sign * deta(minor.get(), n, n - 1);
        }
}

// Reduces the joined matrix [A | B] until the left part is the identity, which leaves the solution
// on the right. m = 0 means B has n columns. Both inputs are copied into G, so A is kept, and B
// changes only when X is null.
template <typename T> void gaussjm(T* A, T* B, int n, int m, T* X)
{
    if (m == 0) m = n;
    const int w = n + m;
    std::unique_ptr<T[]> G(new T[n * w]);
    for (int i = 0; i < n; i++) {
        for (int j = 0; j < n; j++)
            G[i * w + j] = A[i * n + j];
        for (int j = 0; j < m; j++)
            G[i * w + n + j] = B[i * m + j];
    }
    static T sABk[6];
    std::unique_ptr<T[]> heap;
    T* mag = sABk;
    if (n > 6) {
        heap.reset(new T[n]);
        mag = heap.get();
    }
    for (int j = 0; j < n; j++) {
        for (int r = j; r < n; r++)
            mag[r - j] = std::fabs(G[r * w + j]);
        int kp = j;
        T maxv = mag[0];
        for (int r = j + 1; r < n; r++)
            if (mag[r - j] > maxv) {
                maxv = mag[r - j];
                kp = r;
            }
        if (maxv < T(1e-16)) std::cout << "Matrix is singular to working precision" << std::endl;
        if (kp != j)
            for (int c = j; c < w; c++)
                std::swap(G[j * w + c], G[kp * w + c]);
        // The pivot is saved because the first pass of the loop below overwrites it with 1.
        const T piv = G[j * w + j];
        for (int c = j; c < w; c++)
            G[j * w + c] /= piv;
        // Rows above the pivot are cleared as well as those below, so no back substitution is
        // needed.
        for (int r = 0; r < n; r++) {
            if (r == j) continue;
            // f must be read before the loop, whose first step sets this element to zero.
            const T f = G[r * w + j];
            for (int c = j; c < w; c++)
                G[r * w + c] -= f * G[j * w + c];
        }
    }
    T* out = X ? X : B;
    for (int i = 0; i < n; i++)
        for (int j = 0; j < m; j++)
            out[i * m + j] = G[i * w + n + j];
}

template <typename T> T trace(const T* A, int n)
{
    T s = T(0);
    for (int i = 0; i < n; i++)
        s += A[i * n + i];
    return s;
}

// Both lup overloads are listed separately, since an instantiation names one signature. Templates
// left out of this list cannot be linked from other source files.
#define LA_LU_INSTANTIATE(T)                                                                                 \
    template void lu<T>(T*, int, T*);                                                                        \
    template int lup<T>(T*, int, int*, T*, T);                                                               \
    template int lup<T>(T*, int, T*, T);                                                                     \
    template void backsub<T>(const T*, int*, const T*, int, T*, int);                                        \
    template void invlup<T>(T*, int, T*);                                                                    \
    template T detlup<T>(const T*, int);                                                                     \
    template T det<T>(const T*, int, char);                                                                  \
    template T detn<T>(T*, int);                                                                             \
    template T deta<T>(const T*, int, int);                                                                  \
    template T det4<T>(T*);                                                                                  \
    template void cofactor<T>(const T*, int, int, int, int, T*);                                             \
    template void adjoint<T>(T*, int, T*);                                                                   \
    template void gaussjm<T>(T*, T*, int, int, T*);                                                          \
    template T trace<T>(const T*, int);                                                                      \
    template int detail::invlupChecked<T>(T*, int, T*, T);

LA_LU_INSTANTIATE(double)
LA_LU_INSTANTIATE(float)

} // namespace la
