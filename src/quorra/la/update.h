// Factor update sweep and the complex-element members of the la library.
#pragma once

#include <complex>

#include "quorra/la/lstsq.h"

namespace la {

// The complex reflector and Householder QR exist as placeholders that do nothing.
template <>
void householder<std::complex<double>>(std::complex<double>* v, int n, int k, std::complex<double>* H);
template <>
void householder<std::complex<float>>(std::complex<float>* v, int n, int k, std::complex<float>* H);
template <>
void qrhouse<std::complex<double>>(
    const std::complex<double>* A, int m, int n, std::complex<double>* Q, std::complex<double>* R);
template <>
void qrhouse<std::complex<float>>(
    const std::complex<float>* A, int m, int n, std::complex<float>* Q, std::complex<float>* R);

// Sweeps the vector x (n values, overwritten) into the lower triangular factor
// L (n x n row-major; only the diagonal and below are read and written), in the
// manner of a rank-one Cholesky update. Instantiated for double and float.
template <typename T> void cholupate(T* L, int n, T* x);

// Complex Givens rotation: [c, s; -conj(s), c] maps (a, b) to (nu*a/|a|, 0),
// nu = sqrt(|a|^2 + |b|^2); c = 0, s = 1 when |a| is below eps. Instantiated for
// std::complex<double> and std::complex<float>.
template <typename T> void givens(T a, T b, T& c, T& s);

// Hessenberg QR of a complex matrix: not available; returns -1 and touches
// nothing. Instantiated for std::complex<double> and std::complex<float>.
template <typename T> int qrhess(const T* A, int n, T* Q, T* R);

} // namespace la
