// LU family on caller-owned, dense, row-major n x n arrays: LU without
// pivoting, LU with partial pivoting (LUP) through a permutation vector, solve
// and inverse from LUP factors, Gauss-Jordan elimination, determinants,
// cofactor minors, the adjugate and the trace. Instantiated for double and float.
//
// LUP factors stay in their rows: the factor row of pivot position i is array
// row P[i]; columns 0..i-1 of it hold the multipliers of the unit lower factor,
// columns i..n-1 the upper factor.
#pragma once

namespace la {

// Doolittle LU without pivoting into LU (a copy of A) or into A when LU is null.
template <typename T> void lu(T* A, int n, T* LU = nullptr);

// LUP factorisation into LU (a copy of A) or into A when LU is null. Returns the
// number of row exchanges, or -1 when the largest candidate pivot magnitude of a
// column is below tol (the factorisation is then partial).
template <typename T> int lup(T* A, int n, int* P, T* LU, T tol);

// As above, then the rows of the factored array are put into pivot order.
template <typename T> int lup(T* A, int n, T* LU, T tol);

// Solves A*X = B (n x k) from LUP factors.
template <typename T> void backsub(const T* LU, int* P, const T* B, int n, T* X, int k = 1);

// X = inverse of A through LUP (A is not modified). When the factorisation
// stops at a pivot below the tolerance, X is filled with NaN.
template <typename T> void invlup(T* A, int n, T* X);

// Determinant through LUP; 0 when a pivot falls below the tolerance.
template <typename T> T detlup(const T* A, int n);

// Determinant: product of the diagonal for a triangular A, otherwise by opt
// ('n' fraction-free elimination, 'l' LUP, anything else cofactor expansion).
template <typename T> T det(const T* A, int n, char opt = 'l');

// Determinant by fraction-free elimination; A is destroyed.
template <typename T> T detn(T* A, int n);

// Determinant of the leading n x n block (n = 0: lda) of an array with leading
// dimension lda, by cofactor expansion along the first row.
template <typename T> T deta(const T* A, int lda, int n = 0);

// Closed-form 4 x 4 determinant.
template <typename T> T det4(T* A);

// Minor of the leading n x n block without row `row` and column `col`, written
// as an (n-1) x (n-1) block with the same leading dimension lda.
template <typename T> void cofactor(const T* A, int lda, int row, int col, int n, T* out);

// Adjugate (transposed cofactor matrix).
template <typename T> void adjoint(T* A, int n, T* out);

// Solves A*X = B (B n x m; m = 0 means m = n) by Gauss-Jordan elimination with
// partial pivoting; the solution goes to X, or replaces B when X is null.
template <typename T> void gaussjm(T* A, T* B, int n, int m = 0, T* X = nullptr);

// Sum of the diagonal; 0 for n <= 0.
template <typename T> T trace(const T* A, int n);

} // namespace la
