// QR factorisation, least squares and matrix division on dense row-major arrays.
// Option letters (either case): 'd' automatic, 'l' square systems (others by
// SVD with a notice), 'q' QR, 'n' normal equations, 's' SVD. Instantiated for
// double and float.
#pragma once

namespace la {

// Householder reflector for x(k..Nx-1): x receives the vector v with v(k) = 1
// and rows/columns k..Nx-1 of H (Nx x Nx) receive I - beta*v*v'.
template <typename T> void householder(T* x, int Nx, int k, T* H);

// QR factorisation: 's' modified Gram-Schmidt (Q m x n, R n x n, signs reversed
// so that R has a non-positive diagonal), 'h' Householder (qrhouse).
template <typename T> void qr(const T* A, int m, int n, T* Q, T* R, char opt = 's');

// Householder QR: A = Q*R with Q m x m orthogonal and R m x n upper triangular.
template <typename T> void qrhouse(const T* A, int m, int n, T* Q, T* R);

// Solve from qr factors of A (m >= n; least squares) or of A' (m < n; minimum
// norm) for the k columns of B (m x k) into X (n x k). Returns 0.
template <typename T> int backsubqrsr(const T* Q, const T* R, const T* B, int m, int n, T* X, int k = 1);

// X (n x m) = pseudo-inverse of A (m x n) through the normal equations, with
// 1e-19 added to the diagonal of the normal matrix.
template <typename T> void pinvn(const T* A, int m, int n, T* X);

// Solves A (m x n) * X (n x k) = B (m x k) by the option's method; tol 0 means
// 1e-12 (float 1e-5): the LUP pivot tolerance of square systems (relative to the
// largest magnitude of A), the rank tolerance of the QR path (relative to the
// largest diagonal element of R) and the relative singular value cut of 's'.
// A matrix holding NaN or infinity, a singular square system and a rank
// deficient matrix on the QR path are reported on standard error and give NaN.
template <typename T>
void lstsq(const T* A, int m, int n, const T* B, T* X, int k = 1, char opt = 'd', T tol = T(0));

// X = A \ B for A m x n, B m x k; a 1 x 1 A divides (into B when X is null).
template <typename T> void mldivide(const T* A, int m, int n, const T* B, T* X, int k = 1, char opt = 'd');

// X = B / s element by element (m x k); into B when X is null.
template <typename T> void mldivide(T s, T* B, int m, int k, T* X = nullptr);

// X (k x m) with X * B = A for the divisor B (m x n) and the dividend A (k x n);
// a 1 x 1 B divides (into A when X is null).
template <typename T> void mrdivide(const T* B, int m, int n, const T* A, T* X, int k = 1, char opt = 'd');

// As above with the storage of the operands chosen by a three-letter type: 't'
// in position 1 transposes the stored B (else B is read as n x m), in position 2
// the stored A (else A is read as n x k), in position 3 the solution (else X is
// written as m x k).
template <typename T>
void mrdivide(const char* type, const T* B, int m, int n, const T* A, T* X, int k = 1, char opt = 'd');

// X = A / s element by element (m x k); into A when X is null.
template <typename T> void mrdivide(T s, T* A, int m, int k, T* X = nullptr);

} // namespace la
