// Kalman filter of the PPP-RTK state vector: Gauss-Markov prediction by state
// kind, Cholesky-based gain and Joseph-form covariance update.
#include "engine/kalmanFilter.h"

#include <cmath>
#include <iostream>
#include <limits>

#include "quorra/assert.h"
#include "quorra/la/chol.h"
#include "quorra/la/lstsq.h"
#include "quorra/ndarray.h"

namespace pnt {
namespace v2 {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// State kinds of each configurable group, -1 ending a list.
constexpr int GROUP_KINDS[KalmanFilter::GROUPS][3] = {
    { 0, -1, -1 }, // 0
    { 1, -1, -1 }, // 1
    { 2, -1, -1 }, // 2
    { 4, -1, -1 }, // 3
    { 5, -1, -1 }, // 4
    { 6, 7, -1 }, // 5
    { 10, -1, -1 }, // 6 receiver clock
    { 11, -1, -1 }, // 7 receiver P2 code bias
    { 13, 14, -1 }, // 8 receiver L1 and L2 phase biases
    { 16, -1, -1 }, // 9 slant ionosphere
    { 17, 18, -1 }, // 10 L1 and L2 ambiguities
    { 30, -1, -1 }, // 11 position x
    { 31, -1, -1 }, // 12 position y
    { 32, -1, -1 }, // 13 position z
};

bool allFinite(const double* a, int n)
{
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(a[i])) return false;
    return true;
}

// An empty array with no buffer: the state the estimator reads as "no result".
void makeEmpty(ndarray<double>& a)
{
    a.reset(0, 0);
    a.dispose();
}

// Untransposed storage of a: a itself, or its logical layout copied into work.
const ndarray<double>& plain(const ndarray<double>& a, ndarray<double>& work)
{
    if (!a.m_transposed) return a;
    const int r = a.size(0), c = a.size(1);
    work.reset(r, c);
    for (int i = 0; i < r; ++i)
        for (int j = 0; j < c; ++j)
            work.m_array[i * c + j] = a(i, j);
    return work;
}

} // namespace

void KalmanFilter::configure(const _system_params& tau, const _system_params& sigma, mode_t mode)
{
    m_mode = mode;
    m_systemTau.reset(KINDS, 1);
    m_systemSigma.reset(KINDS, 1);
    m_systemTau.fill(NaN);
    m_systemSigma.fill(NaN);
    for (int g = 0; g < GROUPS; ++g)
        for (int k : GROUP_KINDS[g]) {
            if (k < 0) break;
            m_systemTau[k] = tau[g];
            m_systemSigma[k] = sigma[g];
        }
}

void KalmanFilter::process(const inputs_t* inputs)
{
    QASSERT(m_systemTau.size() > 0 && m_systemSigma.size() > 0 && "Kalman filter not configured");
    QASSERT(inputs && inputs->H && inputs->R && inputs->x && inputs->P && inputs->z
        && inputs->stateVectorDescription);
    m_inputs = *inputs;

    // The description, the state and the covariance must describe the same
    // N states; anything else cannot be predicted or updated.
    const int N = m_inputs.stateVectorDescription->size(0);
    if (m_inputs.x->size() != N || m_inputs.P->size(0) != N || m_inputs.P->size(1) != N) {
        std::cerr << "KalmanFilter::process: " << N << " described states, state of " << m_inputs.x->size()
                  << " and covariance of " << m_inputs.P->size(0) << " x " << m_inputs.P->size(1)
                  << " elements; no filter epoch" << std::endl;
        fail();
        makeEmpty(m_xPredicted);
        makeEmpty(m_PPredicted);
        return;
    }

    if (m_mode == 0) {
        m_priorX = m_inputs.x;
        m_priorP = m_inputs.P;
        updateMeasurement();
        generate(m_phi, m_q);
        if (m_x.size() == 0) {
            // No updated state to predict from.
            makeEmpty(m_xPredicted);
            makeEmpty(m_PPredicted);
            return;
        }
        m_priorX = &m_x;
        m_priorP = &m_P;
        updateTime(m_phi, m_q);
        return;
    }

    generate(m_phi, m_q);
    if (m_inputs.dt > 0) {
        m_priorX = m_inputs.x;
        m_priorP = m_inputs.P;
        updateTime(m_phi, m_q);
    } else {
        m_xPredicted.reset(*m_inputs.x);
        m_PPredicted.reset(*m_inputs.P);
    }
    m_priorX = &m_xPredicted;
    m_priorP = &m_PPredicted;
    updateMeasurement();
}

void KalmanFilter::generate(ndarray<double>& phi, ndarray<double>& q)
{
    const ndarray<int>& desc = *m_inputs.stateVectorDescription;
    const int N = desc.size(0);
    phi.reset(1, N);
    q.reset(1, N);
    const double dt = m_inputs.dt;
    for (int i = 0; i < N; ++i) {
        const int kind = desc(i, 1);
        QASSERT(kind >= 0 && kind < KINDS);
        const double tau = m_systemTau[kind];
        const double sigma = m_systemSigma[kind];
        if (tau == 0)
            phi[i] = 0; // white noise: the state restarts every epoch
        else if (std::fabs(tau) > std::numeric_limits<double>::max())
            phi[i] = 1; // random walk
        else
            phi[i] = std::exp(-dt / tau); // NaN for a kind without a value
        q[i] = sigma * sigma;
    }
}

void KalmanFilter::updateTime(const ndarray<double>& phi, const ndarray<double>& q)
{
    QASSERT(m_priorX && m_priorP);
    const ndarray<double>& P = plain(*m_priorP, m_Pwork);
    const double* x = m_priorX->m_array;
    const int N = m_priorX->size();
    QASSERT(phi.size() >= N && q.size() >= N && P.m_m == N && P.m_n == N);
    m_xPredicted.reset(N, 1);
    m_PPredicted.reset(N, N);
    double* xp = m_xPredicted.m_array;
    double* Pp = m_PPredicted.m_array;
    for (int i = 0; i < N; ++i) {
        xp[i] = phi[i] * x[i];
        for (int j = 0; j < N; ++j)
            Pp[i * N + j] = phi[i] * P.m_array[i * N + j] * phi[j];
        Pp[i * N + i] += q[i];
    }
}

void KalmanFilter::updateMeasurement()
{
    QASSERT(m_priorX && m_priorP);
    const ndarray<double>& H = plain(*m_inputs.H, m_Hwork);
    const ndarray<double>& P = plain(*m_priorP, m_Pwork);
    const double* x = m_priorX->m_array;
    const double* z = m_inputs.z->m_array;
    const double* R = m_inputs.R->m_array;
    const int m = H.m_m;
    const int N = H.m_n;

    if (m_inputs.z->size() != m) {
        // Rows of H without an observation cannot be updated with anything
        // meaningful: no update at all.
        std::cout << " KalmanFilter::updateMeasurement: matrix dimension mismatch" << std::endl;
        fail();
        return;
    }
    if (m_inputs.R->size() != m || m_priorX->size() != N || P.m_m != N || P.m_n != N) {
        std::cerr << "KalmanFilter::updateMeasurement: " << m << " x " << N << " design matrix with "
                  << m_inputs.R->size() << " variances, a state of " << m_priorX->size() << " and a covariance of "
                  << P.m_m << " x " << P.m_n << "; no update" << std::endl;
        fail();
        return;
    }

    // Column indices of the non-zero entries of each row of H.
    m_nzStart.assign(static_cast<size_t>(m) + 1, 0);
    m_nzColumn.clear();
    for (int r = 0; r < m; ++r) {
        const double* h = H.m_array + static_cast<size_t>(r) * N;
        for (int j = 0; j < N; ++j)
            if (h[j] != 0) m_nzColumn.push_back(j);
        m_nzStart[r + 1] = static_cast<int>(m_nzColumn.size());
    }
    // H*v over the non-zero entries, for row r.
    auto rowTimes = [&](int r, const double* v) {
        const double* h = H.m_array + static_cast<size_t>(r) * N;
        double s = 0;
        for (int p = m_nzStart[r]; p < m_nzStart[r + 1]; ++p)
            s += h[m_nzColumn[p]] * v[m_nzColumn[p]];
        return s;
    };

    m_Hx.reset(m, 1);
    m_innovation.reset(m, 1);
    for (int r = 0; r < m; ++r) {
        m_Hx[r] = rowTimes(r, x);
        m_innovation[r] = z[r] - m_Hx[r];
    }

    if (m == 0) {
        // Nothing observed: the prior is the result.
        m_x.reset(*m_priorX);
        m_P.reset(P);
        m_residual.reset(0, 1);
        return;
    }

    // A = P H' (N x m), S = H A + diag(R) (m x m).
    m_PHt.reset(N, m);
    double* A = m_PHt.m_array;
    for (int i = 0; i < N; ++i) {
        const double* Pi = P.m_array + static_cast<size_t>(i) * N;
        for (int r = 0; r < m; ++r)
            A[i * m + r] = rowTimes(r, Pi);
    }
    m_S.reset(m, m);
    double* S = m_S.m_array;
    m_column.resize(N);
    for (int c = 0; c < m; ++c) {
        for (int j = 0; j < N; ++j)
            m_column[j] = A[j * m + c];
        for (int r = 0; r < m; ++r)
            S[r * m + c] = rowTimes(r, m_column.data());
    }
    for (int r = 0; r < m; ++r)
        S[r * m + r] += R[r];

    // S = U'U. The factorisation accepts a zero pivot, so the diagonal is
    // checked as well: a gain from a singular or indefinite S is meaningless.
    m_U.reset(m, m);
    bool factored = allFinite(S, m * m) && la::chol(S, m, m_U.m_array, true);
    for (int i = 0; factored && i < m; ++i) {
        const double d = m_U.m_array[i * m + i];
        factored = std::isfinite(d) && d > 0;
    }
    if (!factored) {
        std::cerr << "KalmanFilter::updateMeasurement: innovation covariance is not positive definite; no update"
                  << std::endl;
        fail();
        return;
    }

    // K = A U^-1 U^-T: mrdivide "ntt" gives M F^-T for the dividend M and
    // the factor F, first with F = U' and then with F = U.
    m_Ut.reset(m, m);
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j)
            m_Ut.m_array[j * m + i] = m_U.m_array[i * m + j];
    m_KU.reset(N, m);
    la::mrdivide("ntt", m_Ut.m_array, m, m, A, m_KU.m_array, N, 'l');
    la::mrdivide("ntt", m_U.m_array, m, m, m_KU.m_array, A, N, 'l');
    const double* K = A;

    m_x.reset(N, 1);
    for (int i = 0; i < N; ++i) {
        double s = 0;
        for (int r = 0; r < m; ++r)
            s += K[i * m + r] * m_innovation[r];
        m_x[i] = x[i] + s;
    }

    // Joseph form: (I - K H) P (I - K H)' + K diag(R) K'.
    m_IKH.reset(N, N);
    double* IKH = m_IKH.m_array;
    for (int i = 0; i < N; ++i)
        IKH[i * N + i] = 1;
    for (int r = 0; r < m; ++r) {
        const double* h = H.m_array + static_cast<size_t>(r) * N;
        for (int p = m_nzStart[r]; p < m_nzStart[r + 1]; ++p) {
            const int j = m_nzColumn[p];
            for (int i = 0; i < N; ++i)
                IKH[i * N + j] -= K[i * m + r] * h[j];
        }
    }
    m_P.reset(N, N);
    matquadnt(IKH, N, N, P.m_array, m_P.m_array);
    m_KRK.reset(N, N);
    matquadndt(K, N, m, R, m_KRK.m_array);
    for (int i = 0; i < N * N; ++i)
        m_P.m_array[i] += m_KRK.m_array[i];

    m_residual.reset(m, 1);
    for (int r = 0; r < m; ++r)
        m_residual[r] = z[r] - rowTimes(r, m_x.m_array);
}

void KalmanFilter::fail()
{
    makeEmpty(m_x);
    makeEmpty(m_P);
    makeEmpty(m_residual);
}

} // namespace v2
} // namespace pnt
