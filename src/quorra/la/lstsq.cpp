/*
 * Solves dense linear systems by least squares, builds QR factors and offers left and right matrix
 * division on top of them. lstsq is the centre: it settles the option and tolerance, turns away
 * non-finite input, then hands over to the square, QR, normal equation or SVD path. The QR path
 * factors the matrix, or its transpose when it is wide, checks the rank on the factor R and only
 * then substitutes. Right division is rewritten as left division by transposing the equation. The
 * square and QR paths return no status, so a system they reject shows up as NaN in the caller's
 * output.
 */
#include "quorra/la/lstsq.h"

#include "quorra/assert.h"
#include "quorra/la/chol.h"
#include "quorra/la/detail.h"
#include "quorra/la/inv.h"
#include "quorra/la/lu.h"
#include "quorra/la/svd.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>

namespace la {

namespace {

// Used by lstsq when the caller passes a tolerance of exactly 0. The size of T picks the value,
// because float cannot resolve relative differences near 1e-12.
template <typename T> T defaultTolerance()
{
    return sizeof(T) == sizeof(double) ? T(1e-12) : T(1e-5);
}

// Singular value cut factor for a non-positive tolerance.
template <typename T> T negativeTolerance()
{
    return sizeof(T) == sizeof(double) ? T(1e-5) : T(1e-13);
}

// Returns a new n x m buffer owned by the caller, leaving A as it was. For a 2 x 3 A, the element
// in row 0, column 2 moves from A[2] to t[2 * 2 + 0] = t[4].
template <typename T> std::unique_ptr<T[]> transposed(const T* A, int m, int n)
{
    std::unique_ptr<T[]> t(new T[m * n]);
    for (int i = 0; i < m; i++)
        for (int j = 0; j < n; j++)
            t[j * m + i] = A[i * n + j];
    return t;
}

} // namespace

// Builds the reflection that maps x(k..Nx-1) onto a multiple of e_k. For x = (3, 4) and k = 0:
// sigma = 5, alpha = -5, den = 8, so v = (1, 0.5) and beta = 1.6. H becomes (-0.6, -0.8; -0.8,
// 0.6), which takes x to (-5, 0).
template <typename T> void householder(T* x, int Nx, int k, T* H)
{
    QASSERT(k<Nx && "householder: out of range index...");
    T ss = T(0);
    for (int i = k; i < Nx; i++)
        ss += x[i] * x[i];
    const T sigma = std::sqrt(ss);
    if (sigma == T(0)) {
        // nothing to reflect: v = e_k and the block of H is the identity
        x[k] = T(1);
        for (int i = k; i < Nx; i++)
            for (int j = k; j < Nx; j++)
                H[i * Nx + j] = (i == j) ? T(1) : T(0);
        return;
    }
    // alpha takes the sign opposite to x[k], so den adds two magnitudes instead of subtracting
    // them. This avoids cancellation and keeps den nonzero when the rest of x is tiny.
    const T alpha = x[k] >= T(0) ? -sigma : sigma;
    const T beta = (std::fabs(x[k]) + sigma) / sigma;
    const T den = x[k] - alpha;
    for (int i = k + 1; i < Nx; i++)
        x[i] /= den;
    x[k] = T(1);
    // Only the block from k on is written. Rows and columns of H before k keep whatever they held,
    // so a caller must restrict its products to k..Nx-1, as qrhouse does.
    for (int i = k; i < Nx; i++)
        for (int j = k; j < Nx; j++)
            H[i * Nx + j] = ((i == j) ? T(1) : T(0)) - beta * x[i] * x[j];
}

// R starts as a copy of A and Q as the identity. Step j replaces R by H * R and Q by Q * H, and
// since H * H is the identity, Q * R stays equal to A up to rounding.
template <typename T> void qrhouse(const T* A, int m, int n, T* Q, T* R)
{
    std::unique_ptr<T[]> H(new T[m * m]);
    std::unique_ptr<T[]> work(new T[std::max(m, n)]);
    std::unique_ptr<T[]> t(new T[std::max(m, 1)]);
    for (int i = 0; i < m * n; i++)
        R[i] = A[i];
    for (int i = 0; i < m; i++)
        for (int j = 0; j < m; j++)
            Q[i * m + j] = (i == j) ? T(1) : T(0);
    const int steps = std::min(m, n);
    for (int j = 0; j < steps; j++) {
        // householder overwrites its input with v, so it gets a copy of the column. Only entries
        // j..m-1 are filled, the range it reads.
        for (int r = j; r < m; r++)
            work[r] = R[r * n + j];
        householder(work.get(), m, j, H.get());
        // Columns before j need no update: their entries in rows j and below are already zero
        // apart from rounding.
        for (int k = j; k < n; k++) {
            for (int r = j; r < m; r++) {
                T s = T(0);
                for (int c = j; c < m; c++)
                    s += H[r * m + c] * R[c * n + k];
                // Results are collected in t first, because each further row of the product still
                // needs the old values of column k.
                t[r] = s;
            }
            for (int r = j; r < m; r++)
                R[r * n + k] = t[r];
        }
        for (int r = 0; r < m; r++) {
            for (int c = j; c < m; c++) {
                T s = T(0);
                // H is indexed by its rows here, which gives Q * H'. That equals Q * H because a
                // reflector is symmetric.
                for (int l = j; l < m; l++)
                    s += Q[r * m + l] * H[c * m + l];
                t[c] = s;
            }
            for (int c = j; c < m; c++)
                Q[r * m + c] = t[c];
        }
    }
    // The reflections leave rounding residue below the diagonal; it is cleared so that R is
    // exactly upper triangular.
    for (int r = 1; r < m; r++)
        for (int c = 0; c < n && c < r; c++)
            R[r * n + c] = T(0);
}

template <typename T> void qr(const T* A, int m, int n, T* Q, T* R, char opt)
{
    QASSERT(std::tolower(opt)=='h' ||std::tolower(opt)=='s');
    if (std::tolower(opt) == 'h') {
        qrhouse(A, m, n, Q, R);
        return;
    }
    for (int i = 0; i < m * n; i++)
        Q[i] = A[i];
    for (int i = 0; i < n * n; i++)
        R[i] = T(0);
    // Each projection s is taken from column j as already reduced by the earlier columns, not from
    // the original column of A. This modified order keeps Q closer to orthogonal than the
    // classical one.
    for (int j = 0; j < n; j++) {
        for (int l = 0; l < j; l++) {
            T s = T(0);
            for (int i = 0; i < m; i++)
                s += Q[i * n + l] * Q[i * n + j];
            R[l * n + j] = s;
            for (int i = 0; i < m; i++)
                Q[i * n + j] -= s * Q[i * n + l];
        }
        T s = T(0);
        for (int i = 0; i < m; i++)
            s += Q[i * n + j] * Q[i * n + j];
        // A zero rjj, from a column that is exactly dependent on earlier ones, turns column j of Q
        // into NaN through 0 / 0. solveQr therefore tests R before it uses Q.
        const T rjj = std::sqrt(s);
        R[j * n + j] = rjj;
        for (int i = 0; i < m; i++)
            Q[i * n + j] /= rjj;
    }
    for (int i = 0; i < m * n; i++)
        Q[i] = -Q[i];
    // Q and R are negated together, so their product is unchanged. Only the upper triangle is
    // visited, which leaves the zeros below it alone.
    for (int i = 0; i < n; i++)
        for (int j = i; j < n; j++)
            R[i * n + j] = -R[i * n + j];
}

// The branch on m and n must match what was factored: A itself when m >= n, its transpose when m <
// n. R is divided by its diagonal without a test, so the caller checks the rank first.
template <typename T> int backsubqrsr(const T* Q, const T* R, const T* B, int m, int n, T* X, int k)
{
    static T stmp[16];
    std::unique_ptr<T[]> heap;
    T* y = stmp;
    if (m > 16) {
        heap.reset(new T[m]);
        y = heap.get();
    }
    // Columns of B are independent. Each is fully reduced into y before the same column of X is
    // written.
    for (int c = 0; c < k; c++) {
        if (m >= n) {
            // Q m x n, R n x n: x = R^-1 * Q' * b
            for (int j = 0; j < n; j++) {
                T s = T(0);
                for (int i = 0; i < m; i++)
                    s += Q[i * n + j] * B[i * k + c];
                y[j] = s;
            }
            // Runs from the last unknown upwards, since row j of R needs the already solved X
            // values of the rows after j.
            for (int j = n - 1; j >= 0; j--) {
                T s = y[j];
                for (int p = j + 1; p < n; p++)
                    s -= R[j * n + p] * X[p * k + c];
                X[j * k + c] = s / R[j * n + j];
            }
        } else {
            // Q n x m, R m x m from the factors of A': y = R^-T * b, x = Q * y
            for (int j = 0; j < m; j++) {
                T s = B[j * k + c];
                // R is read by columns, R[p * m + j], so this is forward substitution with the
                // lower triangular R'.
                for (int p = 0; p < j; p++)
                    s -= R[p * m + j] * y[p];
                y[j] = s / R[j * m + j];
            }
            for (int i = 0; i < n; i++) {
                T s = T(0);
                for (int j = 0; j < m; j++)
                    s += Q[i * m + j] * y[j];
                X[i * k + c] = s;
            }
        }
    }
    return 0;
}

// Works with the smaller of the two normal matrices: A * A' (m x m) for a wide A, A' * A (n x n)
// otherwise. Forming it squares the condition number, so this path loses accuracy sooner than QR
// or SVD.
template <typename T> void pinvn(const T* A, int m, int n, T* X)
{
    if (m < n) {
        std::unique_ptr<T[]> G(new T[m * m]);
        for (int i = 0; i < m; i++)
            for (int j = 0; j < m; j++) {
                T s = T(0);
                for (int p = 0; p < n; p++)
                    s += A[i * n + p] * A[j * n + p];
                G[i * m + j] = s;
            }
        for (int i = 0; i < m; i++)
            G[i * m + i] += T(1e-19);
        // The null X asks inv to overwrite G with its inverse. The cast is needed because T cannot
        // be deduced from a bare nullptr. The result flag is not read; if G is singular, inv
        // leaves NaN in it, which carries over into X.
        inv(G.get(), m, static_cast<T*>(nullptr), 'd');
        // X (n x m) = A' * G^-1
        for (int i = 0; i < n; i++)
            for (int j = 0; j < m; j++) {
                T s = T(0);
                for (int p = 0; p < m; p++)
                    s += A[p * n + i] * G[p * m + j];
                X[i * m + j] = s;
            }
    } else {
        std::unique_ptr<T[]> G(new T[n * n]);
        for (int i = 0; i < n; i++)
            for (int j = 0; j < n; j++) {
                T s = T(0);
                for (int p = 0; p < m; p++)
                    s += A[p * n + i] * A[p * n + j];
                G[i * n + j] = s;
            }
        for (int i = 0; i < n; i++)
            G[i * n + i] += T(1e-19);
        inv(G.get(), n, static_cast<T*>(nullptr), 'd');
        // X (n x m) = G^-1 * A'
        for (int i = 0; i < n; i++)
            for (int j = 0; j < m; j++) {
                T s = T(0);
                for (int p = 0; p < n; p++)
                    s += G[i * n + p] * A[j * n + p];
                X[i * m + j] = s;
            }
    }
}

namespace {

template <typename T> void fillNaN(T* X, int count)
{
    for (int i = 0; i < count; i++)
        X[i] = std::numeric_limits<T>::quiet_NaN();
}

// Reports a system without a unique solution; the solution becomes NaN.
template <typename T> void noSolution(const char* line, T* X, int count)
{
    std::cerr << line << std::endl;
    fillNaN(X, count);
}

const char* const kSingular = "Matrix is singular to working precision";
const char* const kRankDeficient = "Matrix is rank deficient to working precision; use option 's'";

// Tries the cheapest method that fits: substitution for a triangular matrix, then Cholesky, then
// LUP. A failed Cholesky falls through to LUP, so only a zero triangular diagonal or a rejected
// LUP pivot ends in NaN.
template <typename T> void solveSquare(const T* A, int n, const T* B, T* X, int k, T tol)
{
    // Triangular systems by substitution; a zero on the diagonal makes them singular.
    const bool lower = n <= 1 || detail::isLowerTriangular(A, n);
    if (lower || detail::isUpperTriangular(A, n)) {
        if (detail::hasZeroDiagonal(A, n)) {
            noSolution(kSingular, X, n * k);
            return;
        }
        // A diagonal matrix passes the lower test first and is solved as lower triangular.
        backsub(A, B, n, X, !lower, k);
        return;
    }
    // A single zero or a change of sign on the diagonal rules out a definite matrix, so this cheap
    // scan spares a Cholesky attempt that could not succeed.
    bool allPositive = true, allNegative = true;
    for (int i = 0; i < n; i++) {
        const T a = A[i * n + i];
        if (!(a > T(0))) allPositive = false;
        if (!(a < T(0))) allNegative = false;
    }
    // Cholesky reads the lower triangle only: it stands for the matrix only when
    // the matrix is symmetric, and a zero pivot (singular matrix) is no success.
    if ((allPositive || allNegative) && detail::isSymmetric(A, n)) {
        std::unique_ptr<T[]> L(new T[n * n]);
        bool ok = chol(A, n, L.get(), false);
        // The negated comparison also rejects a NaN on the diagonal of L, which a plain <= 0 test
        // would let through.
        for (int i = 0; ok && i < n; i++)
            if (!(L[i * n + i] > T(0))) ok = false;
        if (ok) {
            backsubchol(L.get(), B, n, X, k);
            return;
        }
    }
    // The pivot tolerance is relative to the scale of the matrix, like the
    // triangularity test and the singular value cut.
    std::unique_ptr<T[]> LU(new T[n * n]);
    std::unique_ptr<int[]> P(new int[n]);
    // The const_cast is sound because lup, given a separate LU, copies A and works on the copy.
    // With tol = 1e-12 and a largest magnitude of 1e6, a pivot below 1e-6 counts as singular.
    if (lup(const_cast<T*>(A), n, P.get(), LU.get(), tol * detail::maxMagnitude(A, n * n)) < 0) {
        noSolution(kSingular, X, n * k);
        return;
    }
    backsub(LU.get(), P.get(), B, n, X, k);
}

// True when a diagonal element of the r x r factor R is at most tol times the
// largest one (or is not a number): the factored matrix is rank deficient.
template <typename T> bool rankDeficient(const T* R, int r, T tol)
{
    // fmax ignores a NaN argument, so one NaN on the diagonal does not spoil the reference value;
    // the loop below still rejects it.
    T largest = T(0);
    for (int i = 0; i < r; i++)
        largest = std::fmax(largest, std::fabs(R[i * r + i]));
    // With diagonal magnitudes 4 and 1e-13 and tol = 1e-12, the limit is 4e-12 and the matrix is
    // deficient. An all-zero R is deficient as well, because 0 > 0 is false.
    for (int i = 0; i < r; i++)
        if (!(std::fabs(R[i * r + i]) > tol * largest)) return true;
    return false;
}

template <typename T> void solveQr(const T* A, int m, int n, const T* B, T* X, int k, T tol)
{
    // The least-squares (m >= n) and minimum-norm (m < n) solutions are unique
    // only for a matrix of full rank; the factor R shows the rank.
    if (m >= n) {
        std::unique_ptr<T[]> Q(new T[m * n]), R(new T[n * n]);
        qr(A, m, n, Q.get(), R.get(), 's');
        if (rankDeficient(R.get(), n, tol)) {
            noSolution(kRankDeficient, X, n * k);
            return;
        }
        backsubqrsr(Q.get(), R.get(), B, m, n, X, k);
    } else {
        // Gram-Schmidt can only give independent columns when there are at least as many rows, so
        // a wide A is factored through its n x m transpose.
        auto At = transposed(A, m, n);
        std::unique_ptr<T[]> Q(new T[n * m]), R(new T[m * m]);
        qr(At.get(), n, m, Q.get(), R.get(), 's');
        if (rankDeficient(R.get(), m, tol)) {
            noSolution(kRankDeficient, X, n * k);
            return;
        }
        backsubqrsr(Q.get(), R.get(), B, m, n, X, k);
    }
}

// Computes X = V * S^-1 * U' * B, leaving out the directions whose singular value was cut. That
// yields the minimum-norm solution, so a rank deficient matrix needs no rejection here.
template <typename T> void solveSvd(const T* A, int m, int n, const T* B, T* X, int k, T tol)
{
    std::unique_ptr<T[]> U(new T[m * n]), S(new T[n]), V(new T[n * n]);
    if (svd(A, m, n, U.get(), S.get(), V.get()) != 0) return;
    // The largest value is searched for, so the cut does not depend on the order of S.
    T smax = T(0);
    for (int i = 0; i < n; i++)
        smax = std::max(smax, S[i]);
    const T cut = tol > T(0) ? smax * tol : smax * negativeTolerance<T>();
    // With S = (5, 1e-13) and tol = 1e-12 the cut is 5e-12, so the second value becomes zero and
    // its direction adds nothing to X.
    for (int i = 0; i < n; i++)
        if (S[i] < cut) S[i] = T(0);
    static T stmp[16];
    std::unique_ptr<T[]> heap;
    T* c = stmp;
    if (n > 16) {
        heap.reset(new T[n]);
        c = heap.get();
    }
    for (int col = 0; col < k; col++) {
        for (int i = 0; i < n; i++) {
            if (S[i] != T(0)) {
                T s = T(0);
                for (int r = 0; r < m; r++)
                    s += U[r * n + i] * B[r * k + col];
                c[i] = s / S[i];
            } else {
                c[i] = T(0);
            }
        }
        for (int i = 0; i < n; i++) {
            T s = T(0);
            for (int j = 0; j < n; j++)
                s += V[i * n + j] * c[j];
            X[i * k + col] = s;
        }
    }
}

} // namespace

// Dimensions follow the equation: X must hold n * k elements and must not be null. The steps
// before the switch apply to every option.
template <typename T> void lstsq(const T* A, int m, int n, const T* B, T* X, int k, char opt, T tol)
{
    QASSERT(std::tolower(opt)=='d' || std::tolower(opt)=='s' || std::tolower(opt)=='n' || std::tolower(opt)=='q' || std::tolower(opt)=='l');
    if (tol == T(0)) tol = defaultTolerance<T>();
    char o = static_cast<char>(std::tolower(opt));
    // The option is changed before the dispatch, so 'l' reaches solveSquare only with m == n.
    if (o == 'l' && m != n) {
        std::cout
            << "lstsq:: `l` option is only avialable for a square matrix; change to use SVD-based method"
            << std::endl;
        o = 's';
    }
    if (!detail::allFinite(A, m * n)) {
        // No method gives a meaningful solution; NaN rather than a plausible value.
        detail::reportNonFinite();
        fillNaN(X, n * k);
        return;
    }
    switch (o) {
    case 'd':
    case 'l':
        // 'd' and 'l' share this branch; after the change above, only 'd' can arrive here with a
        // non-square matrix.
        if (m == n)
            solveSquare(A, n, B, X, k, tol);
        else
            solveQr(A, m, n, B, X, k, tol);
        break;
    case 'q':
        solveQr(A, m, n, B, X, k, tol);
        break;
    case 'n': {
        std::unique_ptr<T[]> P(new T[n * m]);
        pinvn(A, m, n, P.get());
        for (int i = 0; i < n; i++)
            for (int c = 0; c < k; c++) {
                T s = T(0);
                for (int p = 0; p < m; p++)
                    s += P[i * m + p] * B[p * k + c];
                X[i * k + c] = s;
            }
        break;
    }
    case 's':
        solveSvd(A, m, n, B, X, k, tol);
        break;
    }
}

// Null X is handled in the 1 x 1 branch alone; for larger systems X is written by lstsq and must
// be given. The branch also comes before the option check, so opt is not looked at there.
template <typename T> void mldivide(const T* A, int m, int n, const T* B, T* X, int k, char opt)
{
    if (m == 1 && n == 1) {
        T* out = X ? X : const_cast<T*>(B);
        for (int i = 0; i < k; i++)
            out[i] = B[i] / A[0];
        return;
    }
    QASSERT(std::tolower(opt)=='d' || std::tolower(opt)=='s' || std::tolower(opt)=='n' || std::tolower(opt)=='q' || std::tolower(opt)=='l');
    lstsq(A, m, n, B, X, k, opt, T(0));
}

// The scalar and the array must have the same element type: a double literal with a float array
// makes the deduction of T conflict.
template <typename T> void mldivide(T s, T* B, int m, int k, T* X)
{
    T* out = X ? X : B;
    for (int i = 0; i < m * k; i++)
        out[i] = B[i] / s;
}

// X * B = A is solved as B' * X' = A'. lstsq sees the n x m matrix B', k right-hand sides in the
// columns of A', and returns the m x k X'.
template <typename T> void mrdivide(const T* B, int m, int n, const T* A, T* X, int k, char opt)
{
    QASSERT(std::tolower(opt)=='d' || std::tolower(opt)=='s' || std::tolower(opt)=='n' || std::tolower(opt)=='q' || std::tolower(opt)=='l');
    if (m == 1 && n == 1) {
        T* out = X ? X : const_cast<T*>(A);
        for (int i = 0; i < k; i++)
            out[i] = A[i] / B[0];
        return;
    }
    auto Bt = transposed(B, m, n); // n x m
    // A single row of length n has the same storage as a column of length n, so neither A nor X
    // needs transposing.
    if (k < 2) {
        lstsq(Bt.get(), n, m, A, X, 1, opt, T(0));
        return;
    }
    auto At = transposed(A, k, n); // n x k
    std::unique_ptr<T[]> Y(new T[m * k]);
    lstsq(Bt.get(), n, m, At.get(), Y.get(), k, opt, T(0));
    for (int i = 0; i < m; i++)
        for (int j = 0; j < k; j++)
            X[j * m + i] = Y[i * k + j];
}

// Saves the copies that the other overload makes when the operands are already stored transposed.
// The letters are compared with lowercase 't'; any other character means no transposition.
template <typename T>
void mrdivide(const char* type, const T* B, int m, int n, const T* A, T* X, int k, char opt)
{
    if (m == 1 && n == 1) {
        T* out = X ? X : const_cast<T*>(A);
        for (int i = 0; i < k; i++)
            out[i] = A[i] / B[0];
        return;
    }
    QASSERT(std::tolower(opt)=='d' || std::tolower(opt)=='s' || std::tolower(opt)=='n' || std::tolower(opt)=='q' || std::tolower(opt)=='l');
    QASSERT(strlen(type)==3);
    std::unique_ptr<T[]> Bt, At, Yt;
    const T* M = B;
    if (type[0] == 't') {
        Bt = transposed(B, m, n);
        M = Bt.get();
    }
    const T* R = A;
    T* Y = X;
    // The second and third letters matter only from two right-hand sides on, since one row and one
    // column are stored alike.
    if (k >= 2) {
        if (type[1] == 't') {
            At = transposed(A, k, n);
            R = At.get();
        }
        // The solver writes m x k, so a transposed result needs its own buffer before it is
        // rearranged into X.
        if (type[2] == 't') {
            Yt.reset(new T[m * k]);
            Y = Yt.get();
        }
    }
    lstsq(M, n, m, R, Y, k, opt, T(0));
    if (Yt)
        for (int i = 0; i < m; i++)
            for (int j = 0; j < k; j++)
                X[j * m + i] = Yt[i * k + j];
}

template <typename T> void mrdivide(T s, T* A, int m, int k, T* X)
{
    T* out = X ? X : A;
    for (int i = 0; i < m * k; i++)
        out[i] = A[i] / s;
}

// The templates are defined here and not in the header, so other source files can link only to
// what this list instantiates. A new template or overload has to be added to it.
#define LA_LSTSQ_INSTANTIATE(T)                                                                              \
    template void householder<T>(T*, int, int, T*);                                                          \
    template void qr<T>(const T*, int, int, T*, T*, char);                                                   \
    template void qrhouse<T>(const T*, int, int, T*, T*);                                                    \
    template int backsubqrsr<T>(const T*, const T*, const T*, int, int, T*, int);                            \
    template void pinvn<T>(const T*, int, int, T*);                                                          \
    template void lstsq<T>(const T*, int, int, const T*, T*, int, char, T);                                  \
    template void mldivide<T>(const T*, int, int, const T*, T*, int, char);                                  \
    template void mldivide<T>(T, T*, int, int, T*);                                                          \
    template void mrdivide<T>(const T*, int, int, const T*, T*, int, char);                                  \
    template void mrdivide<T>(const char*, const T*, int, int, const T*, T*, int, char);                     \
    template void mrdivide<T>(T, T*, int, int, T*);

LA_LSTSQ_INSTANTIATE(double)
LA_LSTSQ_INSTANTIATE(float)

} // namespace la
