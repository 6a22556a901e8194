// Matrix inverse dispatcher and the closed-form 4 x 4 inverse on caller-owned,
// dense, row-major arrays. Instantiated for double and float.
#pragma once

namespace la {

// X = inverse of the n x n A, or A replaced by its inverse when X is null.
// opt: 'd' automatic (triangular substitution; Cholesky for a symmetric matrix
// with a one-signed diagonal, LUP when that fails; LUP otherwise), 'j'
// Gauss-Jordan, 'l' LUP, 'c' Cholesky, 'a' adjugate over determinant ('j', 'l',
// 'c', 'a' in either case). 'c' and 'a' return false with a message on standard
// error when they cannot invert (X, or A, unchanged). 'd' returns false with
// "Matrix is singular to working precision" on standard error when a triangular
// matrix has a zero on its diagonal or the LUP factorisation finds a pivot below
// its tolerance (relative to the largest magnitude of A); the output is then NaN.
// A matrix holding NaN or infinity is reported on standard error for every
// method, which then returns false with a NaN output. The triangularity test is
// relative to the largest magnitude of A. Any other letter computes nothing and
// returns true.
template <typename T> bool inv(T* A, int n, T* X, char opt = 'd');

// X = inverse of the 4 x 4 A in closed form; false with X untouched when the
// determinant is exactly zero. X may be A.
template <typename T> bool inv4(T* A, T* X);

} // namespace la
