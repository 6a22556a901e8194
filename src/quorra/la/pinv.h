// Condition number, pseudo-inverses and rank of dense row-major arrays (the
// matrix norm `norm` is declared with the raw-array routines in
// quorra/ndarray.h). Instantiated for double and float.
#pragma once

namespace la {

// X (n x m) = pseudo-inverse of A (m x n): 'n' normal equations, 'q' QR, 's'
// SVD (either case). A square A first gets la::inv's automatic inverse, which a
// known letter then replaces. tol (option 's'): 0 means 1e-12 (float 1e-5), a
// positive value is a cut relative to the largest singular value, a negative
// one selects the cut 1e-5 (float 1e-13).
template <typename T> void pinv(const T* A, int m, int n, T* X, char opt = 's', T tol = T(0));

// Condition number: p = 2 (the character code) the largest singular value
// over the smallest one that is above 2.2204e-16 and below 1e12 (1e12 when
// there is none); any other p, for a square A, norm(A, p) * norm(pinv(A), p).
template <typename T> double cond(const T* A, int m, int n, char p = 2);

// Rank of A by Gaussian elimination with exact zero tests; A is not modified.
template <typename T> int rank(const T* A, int m, int n);

// Rank of A by elimination in place; A is destroyed.
template <typename T> int rank_iid(T* A, int m, int n);

} // namespace la
