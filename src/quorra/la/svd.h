// Singular value decomposition of dense row-major arrays (Golub-Reinsch:
// Householder bidiagonalisation and implicit-shift QR). Instantiated for double
// and float.
#pragma once

namespace la {

// A (m x n) = U * diag(w) * V' with U m x n, w n values, V n x n (V, not V').
// U may be A (decomposition in place). Returns 0, or 34 when a singular value
// does not converge within 32 sweeps (U, w, V then hold partial results). The
// values are non-negative and not sorted. Uses a static work vector for n <= 16.
template <typename T> int svd(const T* A, int m, int n, T* U, T* w, T* V);

// Singular values only (U and V are allocated and released here).
template <typename T> int svd(const T* A, int m, int n, T* w);

} // namespace la
