// Eigenvalues and eigenvectors of real square matrices and the positive
// definiteness test, on dense row-major arrays. Instantiated for double and float.
#pragma once

namespace la {

// Eigen-decomposition of the n x n A (m must equal n). A symmetric A (mirror
// elements within 1e-12, float 1e-5) goes through Householder tridiagonalisation
// and implicit-shift QL: eigenvector k in column k of V (A = V*diag(d)*V'). Any
// other A goes to eigp (eigenvector r in row r of V; maxit and tol are its
// iteration limit and convergence threshold). Eigenvalues are not sorted. V may
// be null on the symmetric path.
template <typename T> void eig(const T* A, int m, int n, T* d, T* V, int maxit = 500, double tol = 1e-4);

// Householder reduction of the symmetric A to tridiagonal form: diagonal d,
// sub-diagonal e(1..n-1) (e(0) = 0), orthogonal transformation in V (in A when V
// is null).
template <typename T> void tridiag(T* A, int n, T* d, T* e, T* V);

// Eigenvalues by power iteration with deflation (starting vectors from rand());
// eigenvector r in row r of V.
template <typename T> void eigp(const T* A, int n, T* d, T* V, int maxit, double tol);

// True when all n eigenvalues are strictly positive (n = 0: true; n < 0: false).
template <typename T> bool isposdef(const T* A, int n);

// sqrt(a^2 + b^2) without destructive overflow or underflow.
template <typename T> T pythag(T a, T b);

} // namespace la
