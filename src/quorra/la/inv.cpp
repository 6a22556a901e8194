/*
 * Inverts a dense square matrix, either by a method the caller names or by one chosen from its
 * structure. The automatic choice tries the cheaper routes first: substitution for a triangular
 * matrix, then Cholesky for a symmetric one whose diagonal has one sign, then LUP. Results go to
 * the caller's output or to scratch that is copied over the input at the end, and two flags keep
 * success apart from whether there is anything to copy. The 4 x 4 case has its own closed formula
 * and uses none of this.
 */
#include "quorra/la/inv.h"

#include "quorra/la/chol.h"
#include "quorra/la/detail.h"
#include "quorra/la/lu.h"

#include <cctype>
#include <cmath>
#include <iostream>
#include <limits>
#include <memory>

namespace la {

namespace {

// Overwrites the output so that a caller who ignores the false return finds NaN instead of stale
// numbers.
template <typename T> void fillNaN(T* out, int count)
{
    for (int i = 0; i < count; i++)
        out[i] = std::numeric_limits<T>::quiet_NaN();
}

// Reports a singular matrix and hands back NaN.
template <typename T> bool singular(T* out, int n)
{
    std::cerr << "Matrix is singular to working precision" << std::endl;
    fillNaN(out, n * n);
    return false;
}

template <typename T> bool invAutomatic(T* A, int n, T* out)
{
    // A triangular matrix with a zero on its diagonal is singular; substitution
    // would hand back infinities.
    const bool lower = n <= 1 || detail::isLowerTriangular(A, n);
    // A diagonal matrix passes the lower test, as does n <= 1, so !lower is true only for a matrix
    // that is upper triangular alone; invtr takes it as its upper flag.
    if (lower || detail::isUpperTriangular(A, n)) {
        if (detail::hasZeroDiagonal(A, n)) return singular(out, n);
        invtr(A, n, out, !lower);
        return true;
    }
    // A definite matrix has a diagonal of one strict sign, so mixed signs rule Cholesky out
    // cheaply. A zero element clears both flags.
    bool allPositive = true, allNegative = true;
    for (int i = 0; i < n; i++) {
        const T a = A[i * n + i];
        if (!(a > T(0))) allPositive = false;
        if (!(a < T(0))) allNegative = false;
    }
    // The Cholesky factor is built from the lower triangle only: it stands for
    // the matrix only when the matrix is symmetric, and a zero pivot means the
    // matrix is singular, which the LUP path reports.
    if ((allPositive || allNegative) && detail::isSymmetric(A, n) && detail::invcholStrict(A, n, out))
        return true;
    // The pivot tolerance scales with the matrix, like the triangularity test.
    const T tol = detail::lupTolerance<T>() * detail::maxMagnitude(A, n * n);
    // With a largest magnitude of 1000, tol is 1.1102e-12 in double. A pivot below it gives -1,
    // which is reported as singular.
    if (detail::invlupChecked(A, n, out, tol) < 0) return singular(out, n);
    return true;
}

} // namespace

// With X null the inverse replaces A. The result is built in scratch first, because the methods
// still read A while they write their output.
template <typename T> bool inv(T* A, int n, T* X, char opt)
{
    static T stemp[36];
    std::unique_ptr<T[]> heap;
    T* out = X;
    if (!X) {
        // Up to n = 6 the 36 static elements suffice; larger matrices get a heap array that is
        // freed on return.
        out = stemp;
        if (n > 6) {
            heap.reset(new T[n * n]);
            out = heap.get();
        }
    }
    bool ok = true;
    bool computed = true; // the output holds a result (complete or NaN) to hand over
    // tolower is undefined for negative values other than EOF, hence the cast. 'd' is compared
    // with opt itself and is therefore case-sensitive, unlike the other letters.
    const int o = std::tolower(static_cast<unsigned char>(opt));
    const bool known = opt == 'd' || o == 'j' || o == 'l' || o == 'c' || o == 'a';
    if (known && !detail::allFinite(A, n * n)) {
        // No method gives a meaningful inverse of a matrix holding NaN or infinity.
        detail::reportNonFinite();
        // computed stays true, so with X null the NaN values are also copied over A.
        fillNaN(out, n * n);
        ok = false;
    } else if (opt == 'd') {
        ok = invAutomatic(A, n, out);
    } else {
        switch (o) {
        case 'j':
            // The identity serves as the right-hand side, whose solution is the inverse.
            for (int i = 0; i < n; i++)
                for (int j = 0; j < n; j++)
                    out[i * n + j] = (i == j) ? T(1) : T(0);
            gaussjm(A, out, n, 0, static_cast<T*>(nullptr));
            break;
        case 'l':
            invlup(A, n, out);
            break;
        case 'c': {
            // A positive definite matrix has a strictly positive diagonal, so this test can refuse
            // before any factorisation.
            bool pd = true;
            for (int i = 0; i < n; i++)
                if (A[i * n + i] <= T(0)) pd = false;
            // a zero pivot (singular matrix) counts as a failure too
            if (!pd || !detail::invcholStrict(A, n, out)) {
                std::cerr << "Matrix is not a positive semi-definitive; use option 'd' or 'l'" << std::endl;
                // Clearing computed prevents the copy at the end from putting scratch contents
                // into A. Option 'd' differs: a singular matrix is handed back as NaN.
                ok = computed = false;
            }
            break;
        }
        case 'a': {
            const T d = deta(A, n, 0);
            // The inverse is the adjoint divided by the determinant. The bound is absolute: a 3 x
            // 3 diagonal matrix of 1e-6 has determinant 1e-18 and is refused.
            if (d == T(0) || std::fabs(d) < T(1e-16)) {
                std::cerr << "Matrix is singular to working precision" << std::endl;
                ok = computed = false;
                break;
            }
            adjoint(A, n, out);
            const T r = T(1) / d;
            for (int i = 0; i < n * n; i++)
                out[i] *= r;
            break;
        }
        default:
            // Nothing was written to out for an unlisted option, so there is nothing to copy into
            // A.
            computed = false;
            break;
        }
    }
    if (!X && computed)
        for (int i = 0; i < n * n; i++)
            A[i] = out[i];
    return ok;
}

// Inverse by cofactors, without pivoting or loops. The elements are read into locals before the
// first write, so X may be the same array as A.
template <typename T> bool inv4(T* A, T* X)
{
    const T a00 = A[0], a01 = A[1], a02 = A[2], a03 = A[3];
    const T a10 = A[4], a11 = A[5], a12 = A[6], a13 = A[7];
    const T a20 = A[8], a21 = A[9], a22 = A[10], a23 = A[11];
    const T a30 = A[12], a31 = A[13], a32 = A[14], a33 = A[15];

    // adj(i, j) = (-1)^(i+j) * minor(j, i)
    const T b00 = a11 * a22 * a33 - a11 * a23 * a32 - a21 * a12 * a33 + a21 * a13 * a32 + a31 * a12 * a23
        - a31 * a13 * a22;
    // Swapped indices build the transpose in: b01 leaves out row 1 and column 0 of A, so no a1x or
    // ax0 element appears in it.
    const T b01 = -a01 * a22 * a33 + a01 * a23 * a32 + a21 * a02 * a33 - a21 * a03 * a32 - a31 * a02 * a23
        + a31 * a03 * a22;
    const T b02 = a01 * a12 * a33 - a01 * a13 * a32 - a11 * a02 * a33 + a11 * a03 * a32 + a31 * a02 * a13
        - a31 * a03 * a12;
    const T b03 = -a01 * a12 * a23 + a01 * a13 * a22 + a11 * a02 * a23 - a11 * a03 * a22 - a21 * a02 * a13
        + a21 * a03 * a12;
    const T b10 = -a10 * a22 * a33 + a10 * a23 * a32 + a20 * a12 * a33 - a20 * a13 * a32 - a30 * a12 * a23
        + a30 * a13 * a22;
    const T b11 = a00 * a22 * a33 - a00 * a23 * a32 - a20 * a02 * a33 + a20 * a03 * a32 + a30 * a02 * a23
        - a30 * a03 * a22;
    const T b12 = -a00 * a12 * a33 + a00 * a13 * a32 + a10 * a02 * a33 - a10 * a03 * a32 - a30 * a02 * a13
        + a30 * a03 * a12;
    const T b13 = a00 * a12 * a23 - a00 * a13 * a22 - a10 * a02 * a23 + a10 * a03 * a22 + a20 * a02 * a13
        - a20 * a03 * a12;
    const T b20 = a10 * a21 * a33 - a10 * a23 * a31 - a20 * a11 * a33 + a20 * a13 * a31 + a30 * a11 * a23
        - a30 * a13 * a21;
    const T b21 = -a00 * a21 * a33 + a00 * a23 * a31 + a20 * a01 * a33 - a20 * a03 * a31 - a30 * a01 * a23
        + a30 * a03 * a21;
    const T b22 = a00 * a11 * a33 - a00 * a13 * a31 - a10 * a01 * a33 + a10 * a03 * a31 + a30 * a01 * a13
        - a30 * a03 * a11;
    const T b23 = -a00 * a11 * a23 + a00 * a13 * a21 + a10 * a01 * a23 - a10 * a03 * a21 - a20 * a01 * a13
        + a20 * a03 * a11;
    const T b30 = -a10 * a21 * a32 + a10 * a22 * a31 + a20 * a11 * a32 - a20 * a12 * a31 - a30 * a11 * a22
        + a30 * a12 * a21;
    const T b31 = a00 * a21 * a32 - a00 * a22 * a31 - a20 * a01 * a32 + a20 * a02 * a31 + a30 * a01 * a22
        - a30 * a02 * a21;
    const T b32 = -a00 * a11 * a32 + a00 * a12 * a31 + a10 * a01 * a32 - a10 * a02 * a31 - a30 * a01 * a12
        + a30 * a02 * a11;
    const T b33 = a00 * a11 * a22 - a00 * a12 * a21 - a10 * a01 * a22 + a10 * a02 * a21 + a20 * a01 * a12
        - a20 * a02 * a11;

    // Expands the determinant along the first row of A, reusing the first column of the adjoint.
    // For the diagonal (1, 2, 4, 5), b00 = 40 and d = 40; b11 = 20 then gives X[5] = 0.5.
    const T d = a00 * b00 + a01 * b10 + a02 * b20 + a03 * b30;
    // Only an exact zero is refused, and X is left untouched in that case.
    if (d == T(0)) return false;
    const T r = T(1) / d;
    X[0] = b00 * r, X[1] = b01 * r, X[2] = b02 * r, X[3] = b03 * r;
    X[4] = b10 * r, X[5] = b11 * r, X[6] = b12 * r, X[7] = b13 * r;
    X[8] = b20 * r, X[9] = b21 * r, X[10] = b22 * r, X[11] = b23 * r;
    X[12] = b30 * r, X[13] = b31 * r, X[14] = b32 * r, X[15] = b33 * r;
    return true;
}

template bool inv<double>(double*, int, double*, char);
template bool inv<float>(float*, int, float*, char);
template bool inv4<double>(double*, double*);
template bool inv4<float>(float*, float*);

} // namespace la
