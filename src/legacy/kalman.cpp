// Kalman filter of the legacy engine: Cholesky gain, Joseph-form covariance,
// Gauss-Markov prediction per state kind.
#include "solution_rev1/kalman.h"

#include <cmath>
#include <iostream>
#include <limits>

#include "quorra/la/chol.h"
#include "quorra/la/lstsq.h"

namespace pnt {
namespace v1 {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Group of each kind 0..39, -1 where no group sets it.
struct KindGroups {
    int group[STATE_KINDS];
    constexpr KindGroups()
        : group()
    {
        for (int k = 0; k < STATE_KINDS; ++k)
            group[k] = -1;
        group[0] = 0;
        group[1] = 1;
        group[2] = 2;
        group[4] = 3;
        group[5] = 4;
        group[6] = group[7] = 5;
        group[STATE_RCVCLK] = 6;
        group[STATE_RCVDCB] = 7;
        group[STATE_RCVPHASEBIAS_L1] = group[STATE_RCVPHASEBIAS_L2] = 8;
        group[STATE_IONO] = 9;
        group[STATE_AMBIGUITY_L1] = group[STATE_AMBIGUITY_L2] = 10;
        group[STATE_RCVPOSX] = 11;
        group[STATE_RCVPOSY] = 12;
        group[STATE_RCVPOSZ] = 13;
    }
};
constexpr KindGroups KIND_GROUPS;

// Logical rows of an array (a column vector may also come as a row).
int vectorLength(const ndarray<double>& a)
{
    return a.m_size;
}

void transposeSquare(double* a, int m)
{
    for (int i = 0; i < m; ++i)
        for (int j = i + 1; j < m; ++j)
            std::swap(a[i * m + j], a[j * m + i]);
}

} // namespace

void KalmanFilter::configure(const _system_params& tau, const _system_params& sigma)
{
    m_systemSigma.reset(STATE_KINDS, 1);
    m_systemTau.reset(STATE_KINDS, 1);
    m_systemSigma.fill(NaN);
    m_systemTau.fill(NaN);
    for (int k = 0; k < STATE_KINDS; ++k) {
        const int g = KIND_GROUPS.group[k];
        if (g < 0) continue;
        m_systemTau[k] = tau[g];
        m_systemSigma[k] = sigma[g];
    }
}

void KalmanFilter::process(const inputs_t* inputs)
{
    QASSERT(m_systemTau.m_size > 0 && m_systemSigma.m_size > 0 && "Kalman filter not configured");
    QASSERT(inputs && inputs->H && inputs->R && inputs->x && inputs->P && inputs->z && inputs->stateVectorDescription);
    m_inputs = inputs;
    updateMeasurement();
    generate(m_phi, m_q);
    updateTime(m_phi, m_q);
}

bool KalmanFilter::updateMeasurement()
{
    const ndarray<double>& H = *m_inputs->H;
    const ndarray<double>& x = *m_inputs->x;
    const ndarray<double>& P = *m_inputs->P;
    const ndarray<double>& z = *m_inputs->z;
    const ndarray<double>& R = *m_inputs->R;
    QASSERT(H.m_transposed==false && P.m_transposed==false);
    const int m = H.m_m, n = H.m_n;
    QASSERT(vectorLength(x)==n && P.m_m==n && P.m_n==n && vectorLength(R)>=m);

    m_innovation.reset(m, 1);
    m_residual.reset(m, 1);
    m_x.reset(n, 1);
    m_P.reset(n, n);
    const double* h = H.m_array;

    // The prior is kept whenever the update cannot be made.
    auto skip = [&]() {
        std::copy(x.m_array, x.m_array + n, m_x.m_array);
        std::copy(P.m_array, P.m_array + n * n, m_P.m_array);
        m_innovation.fill(NaN);
        m_residual.fill(NaN);
        return false;
    };

    // H x, skipping the structural zeros of H.
    m_Hx.reset(m, 1);
    for (int i = 0; i < m; ++i) {
        double s = 0;
        for (int j = 0; j < n; ++j)
            if (h[i * n + j] != 0) s += h[i * n + j] * x[j];
        m_Hx[i] = s;
    }
    const int zrows = z.size(0) == 1 && z.size(1) != 1 ? z.size(1) : z.size(0);
    if (zrows != m) {
        std::cout << " KalmanFilter::updateMeasurement: matrix dimension mismatch" << std::endl;
        // Fewer measurements than rows of H: there is no update to make.
        if (vectorLength(z) < m) return skip();
    }
    if (m == 0) return skip();
    for (int i = 0; i < m; ++i)
        m_innovation[i] = z[i] - m_Hx[i];

    // P H' (n x m) and S = H P H' + diag(R) (m x m).
    m_PHt.reset(n, m);
    for (int i = 0; i < n; ++i)
        for (int r = 0; r < m; ++r) {
            double s = 0;
            for (int j = 0; j < n; ++j)
                if (h[r * n + j] != 0) s += P.m_array[i * n + j] * h[r * n + j];
            m_PHt.m_array[i * m + r] = s;
        }
    m_S.reset(m, m);
    for (int r = 0; r < m; ++r)
        for (int c = 0; c < m; ++c) {
            double s = 0;
            for (int j = 0; j < n; ++j)
                if (h[r * n + j] != 0) s += h[r * n + j] * m_PHt.m_array[j * m + c];
            m_S.m_array[r * m + c] = s;
        }
    for (int r = 0; r < m; ++r)
        m_S.m_array[r * m + r] += R[r];

    // S = L L'. A zero or negative pivot leaves an incomplete factor, whose
    // gain would be garbage.
    m_L.reset(m, m);
    bool pd = la::chol(m_S.m_array, m, m_L.m_array, true);
    for (int i = 0; pd && i < m; ++i) {
        const double d = m_L.m_array[i * m + i];
        pd = std::isfinite(d) && d > 0;
    }
    if (!pd) {
        std::cout << "KalmanFilter::updateMeasurement: innovation covariance is not positive definite"
                  << std::endl;
        return skip();
    }
    transposeSquare(m_L.m_array, m); // upper factor to lower

    // K = P H' S^-1 = (P H' L^-T) L^-1, two triangular right divisions.
    m_T.reset(n, m);
    m_K.reset(n, m);
    la::mrdivide("ntt", m_L.m_array, m, m, m_PHt.m_array, m_T.m_array, n, 'l');
    transposeSquare(m_L.m_array, m); // back to the upper factor L'
    la::mrdivide("ntt", m_L.m_array, m, m, m_T.m_array, m_K.m_array, n, 'l');

    // x+ = x + K v.
    for (int i = 0; i < n; ++i) {
        double s = 0;
        for (int r = 0; r < m; ++r)
            s += m_K.m_array[i * m + r] * m_innovation[r];
        m_x[i] = x[i] + s;
    }

    // A = I - K H, skipping the zeros of H.
    m_A.reset(n, n);
    for (int i = 0; i < n; ++i) {
        double* a = m_A.m_array + i * n;
        for (int r = 0; r < m; ++r) {
            const double k = m_K.m_array[i * m + r];
            for (int j = 0; j < n; ++j)
                if (h[r * n + j] != 0) a[j] -= k * h[r * n + j];
        }
        a[i] += 1.0;
    }

    // P+ = A P A' + K diag(R) K'.
    m_AP.reset(n, n);
    matmulnn(m_A.m_array, n, n, P.m_array, n, n, m_AP.m_array);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double s = 0;
            for (int k = 0; k < n; ++k)
                s += m_AP.m_array[i * n + k] * m_A.m_array[j * n + k];
            for (int r = 0; r < m; ++r)
                s += m_K.m_array[i * m + r] * R[r] * m_K.m_array[j * m + r];
            m_P.m_array[i * n + j] = s;
        }

    // Post-fit residuals z - H x+.
    for (int i = 0; i < m; ++i) {
        double s = 0;
        for (int j = 0; j < n; ++j)
            if (h[i * n + j] != 0) s += h[i * n + j] * m_x[j];
        m_residual[i] = z[i] - s;
    }
    return true;
}

void KalmanFilter::generate(ndarray<double>& phi, ndarray<double>& q)
{
    const ndarray<int>& desc = *m_inputs->stateVectorDescription;
    const int n = desc.size(0);
    QASSERT(desc.size(1)==STATE_DESC_COLS);
    phi.create(n);
    q.create(n);
    const double dt = m_inputs->dt;
    for (int i = 0; i < n; ++i) {
        const int kind = desc(i, 1);
        QASSERT(kind>=0 && kind<STATE_KINDS);
        const double tau = m_systemTau[kind];
        const double sigma = m_systemSigma[kind];
        if (tau == 0)
            phi[i] = 0;
        else if (std::fabs(tau) > std::numeric_limits<double>::max())
            phi[i] = 1;
        else
            phi[i] = std::exp(-dt / tau);
        q[i] = sigma * sigma;
    }
}

void KalmanFilter::updateTime(const ndarray<double>& phi, const ndarray<double>& q)
{
    const int n = phi.length();
    QASSERT(m_x.m_size==n && m_P.m_size==n*n && q.m_size>=n);
    m_xPredicted.reset(n, 1);
    m_PPredicted.reset(n, n);
    for (int i = 0; i < n; ++i) {
        m_xPredicted[i] = phi[i] * m_x[i];
        for (int j = 0; j < n; ++j)
            m_PPredicted.m_array[i * n + j] = phi[i] * m_P.m_array[i * n + j] * phi[j];
        m_PPredicted.m_array[i * n + i] += q[i];
    }
}

} // namespace v1
} // namespace pnt
