// LAPACK entry points and small helpers shared by the la tests. LAPACK works
// column-major; a row-major buffer handed to it is the transposed matrix.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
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
void dsyev_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w,
    double* work, const int* lwork, int* info);
void ssyev_(const char* jobz, const char* uplo, const int* n, float* a, const int* lda, float* w, float* work,
    const int* lwork, int* info);
void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda,
    double* s, double* u, const int* ldu, double* vt, const int* ldvt, double* work, const int* lwork,
    int* info);
void sgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, float* a, const int* lda,
    float* s, float* u, const int* ldu, float* vt, const int* ldvt, float* work, const int* lwork, int* info);
void dgels_(const char* trans, const int* m, const int* n, const int* nrhs, double* a, const int* lda,
    double* b, const int* ldb, double* work, const int* lwork, int* info);
void sgels_(const char* trans, const int* m, const int* n, const int* nrhs, float* a, const int* lda,
    float* b, const int* ldb, float* work, const int* lwork, int* info);
void dgelsd_(const int* m, const int* n, const int* nrhs, double* a, const int* lda, double* b,
    const int* ldb, double* s, const double* rcond, int* rank, double* work, const int* lwork, int* iwork,
    int* info);
void sgelsd_(const int* m, const int* n, const int* nrhs, float* a, const int* lda, float* b, const int* ldb,
    float* s, const float* rcond, int* rank, float* work, const int* lwork, int* iwork, int* info);
void dgesv_(const int* n, const int* nrhs, double* a, const int* lda, int* ipiv, double* b, const int* ldb,
    int* info);
void sgesv_(
    const int* n, const int* nrhs, float* a, const int* lda, int* ipiv, float* b, const int* ldb, int* info);
void dtrsm_(const char* side, const char* uplo, const char* transa, const char* diag, const int* m,
    const int* n, const double* alpha, const double* a, const int* lda, double* b, const int* ldb);
void strsm_(const char* side, const char* uplo, const char* transa, const char* diag, const int* m,
    const int* n, const float* alpha, const float* a, const int* lda, float* b, const int* ldb);
double dlange_(const char* norm, const int* m, const int* n, const double* a, const int* lda, double* work);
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

// Eigenvalues of a symmetric matrix, ascending.
inline std::vector<double> syevValues(std::vector<double> a, int n)
{
    std::vector<double> w(n), work(64 * n + 64);
    int lwork = int(work.size()), info = 0;
    char jobz = 'N', uplo = 'U';
    dsyev_(&jobz, &uplo, &n, a.data(), &n, w.data(), work.data(), &lwork, &info);
    return w;
}
inline std::vector<float> syevValues(std::vector<float> a, int n)
{
    std::vector<float> w(n), work(64 * n + 64);
    int lwork = int(work.size()), info = 0;
    char jobz = 'N', uplo = 'U';
    ssyev_(&jobz, &uplo, &n, a.data(), &n, w.data(), work.data(), &lwork, &info);
    return w;
}

// Singular values (descending) of the row-major m x n matrix (the same as of its transpose).
inline std::vector<double> gesvdValues(std::vector<double> a, int m, int n)
{
    // the row-major buffer is the column-major n x m transpose
    int mm = n, nn = m, lda = n, one = 1;
    std::vector<double> s(std::min(m, n)), work(64 * (m + n) + 64);
    int lwork = int(work.size()), info = 0;
    char job = 'N';
    double du = 0, dv = 0;
    dgesvd_(&job, &job, &mm, &nn, a.data(), &lda, s.data(), &du, &one, &dv, &one, work.data(), &lwork, &info);
    return s;
}
inline std::vector<float> gesvdValues(std::vector<float> a, int m, int n)
{
    int mm = n, nn = m, lda = n, one = 1;
    std::vector<float> s(std::min(m, n)), work(64 * (m + n) + 64);
    int lwork = int(work.size()), info = 0;
    char job = 'N';
    float du = 0, dv = 0;
    sgesvd_(&job, &job, &mm, &nn, a.data(), &lda, s.data(), &du, &one, &dv, &one, work.data(), &lwork, &info);
    return s;
}

// Minimum-norm least-squares solution of the row-major A (m x n) X = B (m x k)
// by LAPACK's SVD solver; singular values below rcond * the largest count as zero.
template <typename T>
std::vector<T> gelsd(const std::vector<T>& a, int m, int n, const std::vector<T>& b, int k, T rcond);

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

template <typename T>
std::vector<T> gelsd(const std::vector<T>& a, int m, int n, const std::vector<T>& b, int k, T rcond)
{
    auto ac = transpose(a, m, n);
    const int ldb = std::max(m, n);
    std::vector<T> bc(ldb * k, T(0));
    for (int i = 0; i < m; i++)
        for (int c = 0; c < k; c++)
            bc[c * ldb + i] = b[i * k + c];
    std::vector<T> s(std::min(m, n) + 1), work(1);
    std::vector<int> iwork(64 * (m + n) + 64);
    int rank = 0, info = 0, lwork = -1, lda = m;
    auto call = [&](int lw) {
        lwork = lw;
        if constexpr (sizeof(T) == sizeof(double))
            dgelsd_(&m, &n, &k, ac.data(), &lda, bc.data(), &ldb, s.data(), &rcond, &rank, work.data(),
                &lwork, iwork.data(), &info);
        else
            sgelsd_(&m, &n, &k, ac.data(), &lda, bc.data(), &ldb, s.data(), &rcond, &rank, work.data(),
                &lwork, iwork.data(), &info);
    };
    call(-1);
    work.resize(size_t(work[0]) + 1);
    call(int(work.size()));
    std::vector<T> x(n * k);
    for (int i = 0; i < n; i++)
        for (int c = 0; c < k; c++)
            x[i * k + c] = bc[c * ldb + i];
    return x;
}

// Least-squares solution of a full-rank row-major A (m x n, m >= n) X = B by dgels.
template <typename T>
std::vector<T> gels(const std::vector<T>& a, int m, int n, const std::vector<T>& b, int k)
{
    auto ac = transpose(a, m, n);
    std::vector<T> bc(m * k);
    for (int i = 0; i < m; i++)
        for (int c = 0; c < k; c++)
            bc[c * m + i] = b[i * k + c];
    std::vector<T> work(64 * (m + n + k) + 64);
    int lwork = int(work.size()), info = 0;
    char t = 'N';
    if constexpr (sizeof(T) == sizeof(double))
        dgels_(&t, &m, &n, &k, ac.data(), &m, bc.data(), &m, work.data(), &lwork, &info);
    else
        sgels_(&t, &m, &n, &k, ac.data(), &m, bc.data(), &m, work.data(), &lwork, &info);
    std::vector<T> x(n * k);
    for (int i = 0; i < n; i++)
        for (int c = 0; c < k; c++)
            x[i * k + c] = bc[c * m + i];
    return x;
}

// Solution of the square row-major A X = B by dgesv.
template <typename T> std::vector<T> gesv(const std::vector<T>& a, int n, const std::vector<T>& b, int k)
{
    auto ac = transpose(a, n, n);
    auto bc = transpose(b, n, k);
    std::vector<int> ipiv(n);
    int info = 0;
    if constexpr (sizeof(T) == sizeof(double))
        dgesv_(&n, &k, ac.data(), &n, ipiv.data(), bc.data(), &n, &info);
    else
        sgesv_(&n, &k, ac.data(), &n, ipiv.data(), bc.data(), &n, &info);
    return transpose(bc, k, n);
}

// Inverse of a general matrix by LAPACK (getrf/getri). The row-major buffer is
// the column-major transpose, and the inverse of the transpose is the
// transposed inverse, so no reordering is needed.
template <typename T> std::vector<T> lapackInverse(const std::vector<T>& a, int n)
{
    auto c = a;
    std::vector<int> ipiv(n);
    int info = 0;
    getrf(n, c.data(), ipiv.data(), &info);
    EXPECT_EQ(info, 0);
    getri(n, c.data(), ipiv.data(), &info);
    EXPECT_EQ(info, 0);
    return c;
}

// Inverse of a symmetric positive definite matrix by LAPACK (potrf/potri),
// mirrored into a full matrix.
template <typename T> std::vector<T> lapackInverseSpd(const std::vector<T>& a, int n)
{
    std::vector<T> x = a;
    int info = 0;
    potrf('U', n, x.data(), &info);
    EXPECT_EQ(info, 0);
    potri('U', n, x.data(), &info);
    EXPECT_EQ(info, 0);
    for (int i = 0; i < n; i++)
        for (int j = i + 1; j < n; j++)
            x[i * n + j] = x[j * n + i];
    return x;
}

} // namespace oracle
