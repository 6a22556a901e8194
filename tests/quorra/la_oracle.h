// LAPACK entry points and small helpers shared by the la tests. LAPACK works
// column-major; a row-major buffer handed to it is the transposed matrix.
#pragma once

#include <cmath>
#include <random>
#include <vector>

extern "C" {
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void spotrf_(const char* uplo, const int* n, float* a, const int* lda, int* info);
void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void spotri_(const char* uplo, const int* n, float* a, const int* lda, int* info);
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
void sgetrf_(const int* m, const int* n, float* a, const int* lda, int* ipiv, int* info);
void dgetri_(
    const int* n, double* a, const int* lda, const int* ipiv, double* work, const int* lwork, int* info);
void sgetri_(
    const int* n, float* a, const int* lda, const int* ipiv, float* work, const int* lwork, int* info);
void dtrtrs_(const char* uplo, const char* trans, const char* diag, const int* n, const int* nrhs,
    const double* a, const int* lda, double* b, const int* ldb, int* info);
void strtrs_(const char* uplo, const char* trans, const char* diag, const int* n, const int* nrhs,
    const float* a, const int* lda, float* b, const int* ldb, int* info);
}

namespace oracle {

inline void potrf(char u, int n, double* a, int* info)
{
    dpotrf_(&u, &n, a, &n, info);
}
inline void potrf(char u, int n, float* a, int* info)
{
    spotrf_(&u, &n, a, &n, info);
}
inline void potri(char u, int n, double* a, int* info)
{
    dpotri_(&u, &n, a, &n, info);
}
inline void potri(char u, int n, float* a, int* info)
{
    spotri_(&u, &n, a, &n, info);
}
inline void getrf(int n, double* a, int* ipiv, int* info)
{
    dgetrf_(&n, &n, a, &n, ipiv, info);
}
inline void getrf(int n, float* a, int* ipiv, int* info)
{
    sgetrf_(&n, &n, a, &n, ipiv, info);
}
inline void getri(int n, double* a, const int* ipiv, int* info)
{
    int lwork = 64 * n;
    std::vector<double> w(lwork);
    dgetri_(&n, a, &n, ipiv, w.data(), &lwork, info);
}
inline void getri(int n, float* a, const int* ipiv, int* info)
{
    int lwork = 64 * n;
    std::vector<float> w(lwork);
    sgetri_(&n, a, &n, ipiv, w.data(), &lwork, info);
}
inline void trtrs(char u, char t, int n, int k, const double* a, double* b, int* info)
{
    char d = 'N';
    dtrtrs_(&u, &t, &d, &n, &k, a, &n, b, &n, info);
}
inline void trtrs(char u, char t, int n, int k, const float* a, float* b, int* info)
{
    char d = 'N';
    strtrs_(&u, &t, &d, &n, &k, a, &n, b, &n, info);
}

// Row-major m x n to column-major (or back: the same transposition).
template <typename T> std::vector<T> transpose(const std::vector<T>& a, int m, int n)
{
    std::vector<T> t(a.size());
    for (int i = 0; i < m; i++)
        for (int j = 0; j < n; j++)
            t[j * m + i] = a[i * n + j];
    return t;
}

// Uniform random m x n matrix in [-1, 1].
template <typename T> std::vector<T> random(std::mt19937& rng, int m, int n)
{
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<T> a(m * n);
    for (auto& x : a)
        x = T(u(rng));
    return a;
}

// Well-conditioned general n x n matrix: random with a dominant diagonal of random sign.
template <typename T> std::vector<T> randomGeneral(std::mt19937& rng, int n)
{
    auto a = random<T>(rng, n, n);
    for (int i = 0; i < n; i++)
        a[i * n + i] += T((i % 2 ? -1 : 1) * (n + 1));
    return a;
}

// Symmetric positive definite n x n matrix B*B' + n*I, exactly symmetric.
template <typename T> std::vector<T> randomSpd(std::mt19937& rng, int n)
{
    auto b = random<T>(rng, n, n);
    std::vector<T> a(n * n);
    for (int i = 0; i < n; i++)
        for (int j = 0; j <= i; j++) {
            T s = 0;
            for (int p = 0; p < n; p++)
                s += b[i * n + p] * b[j * n + p];
            a[i * n + j] = a[j * n + i] = s + (i == j ? T(n) : T(0));
        }
    return a;
}

template <typename T> std::vector<T> matmul(const T* a, const T* b, int m, int n, int k)
{
    std::vector<T> c(m * k, T(0));
    for (int i = 0; i < m; i++)
        for (int j = 0; j < k; j++)
            for (int p = 0; p < n; p++)
                c[i * k + j] += a[i * n + p] * b[p * k + j];
    return c;
}

template <typename T> T maxAbs(const std::vector<T>& a)
{
    T m = 0;
    for (auto x : a)
        m = std::fmax(m, std::fabs(x));
    return m;
}

// Largest element-wise difference relative to the largest magnitude of b.
template <typename T> double relDiff(const T* a, const T* b, int count)
{
    double d = 0, s = 0;
    for (int i = 0; i < count; i++) {
        d = std::fmax(d, std::fabs(double(a[i]) - double(b[i])));
        s = std::fmax(s, std::fabs(double(b[i])));
    }
    return s > 0 ? d / s : d;
}

// Relative agreement expected of two backward-stable algorithms on the
// well-conditioned test matrices (condition numbers of order 10): a few hundred
// units of the element type's rounding.
template <typename T> double tolerance();
template <> inline double tolerance<double>()
{
    return 1e-12;
}
template <> inline double tolerance<float>()
{
    return 5e-5;
}

} // namespace oracle
