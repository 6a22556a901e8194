// Triangular solves and the symmetric factorisations (Cholesky, L'DL, LDM')
// on caller-owned, dense, row-major n x n arrays (element (i, j) at i*n + j).
// Right-hand sides and solutions are n x k row-major arrays, solved column by
// column. Outputs must not overlap inputs. Instantiated for double and float.
#pragma once

namespace la {

// Solves A*X = B for a lower (upper == false) or upper (upper == true)
// triangular A; only that triangle and the diagonal are read. No zero test.
template <typename T> void backsub(const T* A, const T* B, int n, T* X, bool upper, int k = 1);

// Solves L*L'*X = B with the lower Cholesky factor L.
template <typename T> void backsubchol(const T* L, const T* B, int n, T* X, int k = 1);

// Cholesky factor A = L*L' from the lower triangle of A (the upper one is not
// read). A negative pivot returns false, L then holds the finished columns and
// zeros; a zero pivot is accepted (L(i, i) = 0, non-finite entries below it).
// A NaN or infinite element in the lower triangle is reported on standard error
// and returns false with L all zeros. With upper == true the factor is returned as R = L' (A = R'*R).
template <typename T> bool chol(const T* A, int n, T* L, bool upper = false);

// X = inverse of A through its Cholesky factor; false, with X untouched, when
// the factorisation fails. Uses a static scratch factor for n <= 6.
template <typename T> bool invchol(T* A, int n, T* X);

// X = inverse of the lower (upper == false) or upper triangular A, written in full.
template <typename T> void invtr(T* A, int n, T* X, bool upper = false);

// True when chol of A succeeds (zero pivots pass, negative ones fail).
template <typename T> bool ispossemidef(const T* A, int n);

// A = L'*diag(D)*L with unit lower triangular L, eliminated from the last row
// upward. Entries of L above the diagonal are not written.
template <typename T> void ldl(const T* A, int n, T* L, T* D);

// LDM' factorisation in place: L strictly below the diagonal, D on it, M'
// strictly above it (element (i, j), i < j, holds M(j, i)); d (n, required) is
// the work vector and receives the diagonal.
template <typename T> void ldm(T* A, int n, T* d);

// LDM' factorisation A = L*diag(d)*M' into separate unit lower triangular
// factors L and M (M may be null).
template <typename T> void ldm(const T* A, int n, T* L, T* d, T* M);

} // namespace la
