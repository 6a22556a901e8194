/*
 * Small kernels for updating matrix factors in place: a column-by-column pass over a lower
 * triangular array with a vector, and the coefficients of a complex plane rotation. They keep no
 * state between calls, and the vector given to cholupate is used up as working storage.
 */
#include "quorra/la/update.h"

#include "quorra/la/lstsq.h"
#include "quorra/ndarray.h"

#include <cmath>
#include <complex>

namespace la {

template <typename T> void cholupate(T* L, int n, T* x)
{
    for (int k = 0; k < n; k++) {
        const T lkk = L[k * n + k];
        // A diagonal of 3 with x[k] = 4 gives r = 5, c = 5/3 and s = 4/3. Both ratios divide by
        // the old diagonal, so it must be nonzero, and it is saved in lkk before being
        // overwritten.
        const T r = std::sqrt(lkk * lkk + x[k] * x[k]);
        const T c = r / lkk;
        const T s = x[k] / lkk;
        L[k * n + k] = r;
        for (int i = k + 1; i < n; i++) {
            L[i * n + k] = L[i * n + k] + s * x[i] / c;
            x[i] = c * x[i] - s * L[i * n + k];
        }
    }
}

// Chooses c and s so that c * a + s * b = (a / |a|) * nu and -conj(s) * a + c * b = 0, with c
// real. For a = 3, b = 4i: nu = 5, c = 0.6, s = -0.8i, and the first sum is 1.8 + 3.2 = 5. a and b
// are copies, so c and s may refer to the caller's own a and b.
template <typename T> void givens(T a, T b, T& c, T& s)
{
    using R = typename T::value_type;
    const R absa = std::abs(a);
    // A vanishing a has no usable phase a / |a|; the rotation then simply exchanges the two
    // components.
    if (absa < eps<R>()) {
        c = T(0, 0);
        s = T(1, 0);
        return;
    }
    const R nu = std::sqrt(std::norm(a) + std::norm(b));
    c = T(absa / nu, 0);
    s = (a / absa) * std::conj(b) / nu;
}

template <typename T> int qrhess(const T*, int, T*, T*)
{
    return -1;
}

// The complex reflector and Householder QR are placeholders without effect.
template <> void householder<std::complex<double>>(std::complex<double>*, int, int, std::complex<double>*) { }
// An explicit specialisation has to be declared before any use that would instantiate the general
// template for the same type.
template <> void householder<std::complex<float>>(std::complex<float>*, int, int, std::complex<float>*) { }
template <>
void qrhouse<std::complex<double>>(
    const std::complex<double>*, int, int, std::complex<double>*, std::complex<double>*)
{
}
template <>
void qrhouse<std::complex<float>>(
    const std::complex<float>*, int, int, std::complex<float>*, std::complex<float>*)
{
}

template void cholupate<double>(double*, int, double*);
template void cholupate<float>(float*, int, float*);
template void givens<std::complex<double>>(
    std::complex<double>, std::complex<double>, std::complex<double>&, std::complex<double>&);
template void givens<std::complex<float>>(
    std::complex<float>, std::complex<float>, std::complex<float>&, std::complex<float>&);
template int qrhess<std::complex<double>>(
    const std::complex<double>*, int, std::complex<double>*, std::complex<double>*);
template int qrhess<std::complex<float>>(
    const std::complex<float>*, int, std::complex<float>*, std::complex<float>*);

} // namespace la
