// Position estimator: construction, configuration, the filter epoch, ambiguity
// selection and resolution, the fixed solution and the history commit. The
// state transition (prepare and its transformations) lives in
// positionEstimatorTransition.cpp.
#include "engine/positionEstimator.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>

#include "gnssdef.h"
#include "quorra/assert.h"
#include "quorra/la/lstsq.h"
#include "solution_rev4/pnt.h"

namespace pnt {
namespace v2 {

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kQuietNaN = std::numeric_limits<double>::quiet_NaN(); // 0x7ff8000000000000

// Filter parameters of a fresh estimator, by configuration group
// (KalmanFilter): correlation times (s) and process-noise sigmas.
const double kInitTau[KalmanFilter::GROUPS]
    = { 600, 600, 600, 10800, 5, 86400, kInf, kInf, kInf, kInf, kInf, kInf, kInf, kInf };
const double kInitSigma[KalmanFilter::GROUPS] = { 10, 10, 10, 1e-6, 100, 1e-6, 0.6, 0.01, 0, 1, 0, 1, 1, 1 };

// Ambiguities of satellites tracked longer than this many epochs and at least
// this high (deg) are offered to the resolver. Below 25 degrees the slant
// ionosphere and troposphere of the corrections are least accurate: a low
// satellite's float ambiguities then lean one narrow-lane cycle off, and its
// integers were the wrong ones of every evening run that fixed wrong at 20.
const unsigned kMinTrackCount = 299;
const double kMinElevation = 25.0;

// LAMBDA methods: integer least squares with the fixed-failure-rate ratio
// test, and partial fixing to a minimum success rate.
const int kMethodRatioTest = 6;
const int kMethodPartial = 5;

bool isAmbiguityKind(int kind) { return kind == STATE_AMBIGUITY_L1 || kind == STATE_AMBIGUITY_L2; }

// The state rows handed to the resolver: the selected ones, or the whole
// ambiguity block from iamb when none was selected.
std::vector<int> resolvedRows(const std::vector<int>& selected, int iamb, int n)
{
    if (!selected.empty()) return selected;
    std::vector<int> rows;
    for (int j = iamb; j < n; ++j)
        rows.push_back(j);
    return rows;
}

} // namespace

PositionEstimator::PositionEstimator()
{
    m_options.mode = 0;
    m_lambda.method = 1;
    m_lambda.ncands = 2;
    m_lambda.P0 = 0.995;
    m_lambda.MU = kQuietNaN;
    m_lambda.muAuto = false;
    m_lambda.reuse = false;
    m_lambda.init();
    init();
}

void PositionEstimator::init()
{
    for (int g = 0; g < KalmanFilter::GROUPS; ++g) {
        m_options.tau[g] = kInitTau[g];
        m_options.sigma[g] = kInitSigma[g];
    }
    m_kalmanFilter.configure(m_options.tau, m_options.sigma, 0);
}

void PositionEstimator::configure(const options_t& options)
{
    m_options = options;
    m_kalmanFilter.configure(m_options.tau, m_options.sigma, m_options.mode);
    m_results.x = &m_kalmanFilter.m_x;
}

void PositionEstimator::configure(const ZeroDifferencer::results_t* zd, const NEQSolver::results_t* neq,
    const PNTSPPSolver::results_t* spp, const CycleSlipDetector* cs)
{
    m_resultZD = zd;
    m_resultNEQ = neq;
    m_resultSPP = spp;
    m_cycleSlipDetector = cs;
}

bool PositionEstimator::process(int pivotPRN, double dt)
{
    QASSERT(m_resultZD && m_resultNEQ && m_resultSPP);
    return process(m_resultZD, m_resultNEQ, m_resultSPP, pivotPRN, m_cycleSlipDetector, dt);
}

bool PositionEstimator::process(const ZeroDifferencer::results_t* zd, const NEQSolver::results_t* neq,
    const PNTSPPSolver::results_t* spp, int pivotPRN, const CycleSlipDetector* cs, double dt)
{
    m_resultZD = zd;
    m_resultNEQ = neq;
    m_resultSPP = spp;
    m_cycleSlipDetector = cs;

    if (!prepare(pivotPRN, m_Xref, m_PPref, cs)) return false;
    predictReceiverClock(dt);

    // Diagnostics only: the epoch goes on.
    const int nz = zd->z.length();
    int nanCount = 0;
    for (int i = 0; i < nz; ++i)
        if (std::isnan(zd->z[i])) ++nanCount;
    if (nanCount > 0) std::cout << "input observable vector Z has some nan values" << std::endl;
    int negativeCount = 0;
    const int np = std::min(m_PPref.m_m, m_PPref.m_n);
    for (int i = 0; i < np; ++i)
        if (m_PPref(i, i) < 0) ++negativeCount;
    if (negativeCount > 0) std::cout << "input observable vector PPref may be non positive" << std::endl;

    KalmanFilter::inputs_t inputs;
    inputs.dt = dt;
    inputs.H = &zd->H;
    inputs.R = &zd->R;
    inputs.x = &m_Xref;
    inputs.P = &m_PPref;
    inputs.z = &zd->z;
    inputs.stateVectorDescription = &zd->stateVectorDescription;
    m_kalmanFilter.process(&inputs);
    if (m_kalmanFilter.m_x.size() != 0 && m_kalmanFilter.m_P.size() != 0) screenResiduals(inputs);
    m_results.x = &m_kalmanFilter.m_x;
    if (m_kalmanFilter.m_x.size() == 0 || m_kalmanFilter.m_P.size() == 0) return false;
    trackReceiverClock(dt);
    const ndarray<double>& x = m_kalmanFilter.m_x;
    const ndarray<double>& P = m_kalmanFilter.m_P;

    // Ambiguities to fix: those of satellites tracked long enough and high
    // enough; when none qualifies, the whole ambiguity block.
    const ndarray<int>& svd = zd->stateVectorDescription;
    const int n = svd.size(0);
    int iamb = -1;
    for (int j = 0; j < n && iamb < 0; ++j)
        if (isAmbiguityKind(svd(j, 1))) iamb = j;
    m_selected.clear();
    if (iamb >= 0) {
        for (int j = iamb; j < n; ++j) {
            const int p = svd(j, 3);
            if (p < 1 || p > MAXGPS) continue;
            if (static_cast<unsigned>(zd->trackCount[p - 1]) > kMinTrackCount
                && spp->elevation[p - 1] >= kMinElevation)
                m_selected.push_back(j);
        }
    }

    bool fixed = false;
    if (iamb >= 0) {
        if (!m_selected.empty()) {
            const int na = static_cast<int>(m_selected.size());
            m_ahat.reset(na, 1);
            m_Qahat.reset(na, na);
            for (int i = 0; i < na; ++i) {
                m_ahat[i] = x[m_selected[i]];
                for (int k = 0; k < na; ++k)
                    m_Qahat(i, k) = P(m_selected[i], m_selected[k]);
            }
        } else {
            const int na = n - iamb;
            m_ahat.reset(na, 1);
            m_Qahat.reset(na, na);
            for (int i = 0; i < na; ++i) {
                m_ahat[i] = x[iamb + i];
                for (int k = 0; k < na; ++k)
                    m_Qahat(i, k) = P(iamb + i, iamb + k);
            }
        }

        // Integer least squares with the ratio test.
        m_lambda.method = kMethodRatioTest;
        m_lambda.defaultConfigure();
        m_lambda.checkOptions();
        const bool accepted = m_lambda.process(m_ahat, m_Qahat);
        if (m_lambda.fixedCount > 0) {
            calculateFixedSolution(&m_lambda, m_selected);
            m_results.status = 1;
            fixed = true;
        } else if (accepted) {
            // Partial fixing on the decorrelation just computed. A rejected
            // input left none to reuse: the epoch then stays float.
            m_lambda.method = kMethodPartial;
            m_lambda.defaultConfigure();
            m_lambda.parse("REUSE", 1);
            m_lambda.checkOptions();
            m_lambda.process(m_ahat, m_Qahat);
            if (m_lambda.fixedCount > 0) {
                calculateFixedSolution(&m_lambda, m_selected);
                m_results.status = 2;
                fixed = true;
            }
        }
    }

    m_ambiguityStart = iamb;
    m_results.floatPositionSigma = P.size(0) >= 3 && P(0, 0) + P(1, 1) + P(2, 2) >= 0
        ? std::sqrt(P(0, 0) + P(1, 1) + P(2, 2))
        : kQuietNaN;
    m_results.fixAccepted = false;
    if (fixed) {
        // The sigmas when the solver asks for them.
        m_results.sigmasKnown = false;
        m_results.fixedPositionSigma = kQuietNaN;
        m_results.completeFixSigma = kQuietNaN;
        m_results.ratio = m_lambda.squaredNorms[1] / m_lambda.squaredNorms[0];
    } else {
        m_results.xfix.reset(n, 1);
        m_results.xfix.fill(kQuietNaN);
        m_results.ratio = GNSS_NAN;
        m_results.status = 0;
        m_results.fixedPositionSigma = kQuietNaN;
        m_results.completeFixSigma = kQuietNaN;
        m_results.sigmasKnown = true;
    }

    m_results.pivotPRN = pivotPRN;
    if (m_updateHistory) update();
    return true;
}

void PositionEstimator::computeFixSigmas()
{
    if (m_results.sigmasKnown) return;
    m_results.sigmasKnown = true;
    const int n = m_kalmanFilter.m_P.size(0);
    if (m_ambiguityStart < 0 || (m_results.status != 1 && m_results.status != 2)) return;
    const std::vector<int> rows = resolvedRows(m_selected, m_ambiguityStart, n);
    m_results.fixedPositionSigma
        = fixedPositionSigma(rows, m_results.status == 2 ? &m_lambda.transform : nullptr);
    // A fix of every ambiguity row is the complete fix itself.
    const bool complete = m_results.status == 1 && static_cast<int>(rows.size()) == n - m_ambiguityStart;
    m_results.completeFixSigma
        = complete ? m_results.fixedPositionSigma : fixedPositionSigma(resolvedRows({}, m_ambiguityStart, n), nullptr);
}

void PositionEstimator::calculateFixedSolution(const Lambda::results_t* lambdaResults)
{
    const int n = m_kalmanFilter.m_x.length();
    const int na = m_ahat.length();
    m_fixA.resize(na);
    for (int i = 0; i < na; ++i)
        m_fixA[i] = n - na + i;
    conditionOnFixed(lambdaResults);
}

void PositionEstimator::calculateFixedSolution(
    const Lambda::results_t* lambdaResults, const std::vector<int>& selected)
{
    if (selected.empty()) {
        calculateFixedSolution(lambdaResults);
        return;
    }
    if (&selected != &m_fixA) m_fixA.assign(selected.begin(), selected.end());
    conditionOnFixed(lambdaResults);
}

// Conditions the filter's state and covariance on the ambiguities m_fixA
// fixed to the best candidate: x_b - Q_ba Q_aa^-1 (ahat - acheck) and
// P_bb - Q_ba Q_aa^-1 Q_ab. m_ahat and m_Qahat hold ahat and Q_aa on entry
// and serve as work matrices.
void PositionEstimator::conditionOnFixed(const Lambda::results_t* lambdaResults)
{
    const ndarray<double>& x = m_kalmanFilter.m_x;
    const ndarray<double>& P = m_kalmanFilter.m_P;
    const ndarray<double>& cand = lambdaResults->candidates;
    const int n = x.length();
    const int na = static_cast<int>(m_fixA.size());
    QASSERT(m_ahat.length() == na && m_Qahat.m_m == na && cand.size(0) == na);

    // The other states, ascending.
    m_fixMark.assign(n, 0);
    for (int i = 0; i < na; ++i) {
        QASSERT(m_fixA[i] >= 0 && m_fixA[i] < n);
        m_fixMark[m_fixA[i]] = 1;
    }
    m_fixB.clear();
    for (int i = 0; i < n; ++i)
        if (!m_fixMark[i]) m_fixB.push_back(i);
    const int nb = static_cast<int>(m_fixB.size());

    // y = Q_aa^-1 (ahat - acheck)
    for (int i = 0; i < na; ++i)
        m_ahat[i] -= cand(i, 0);
    m_fixY.reset(na, 1);
    la::mldivide(m_Qahat.m_array, na, na, m_ahat.m_array, m_fixY.m_array, 1, 'l');

    // X = Q_aa^-1 Q_ab
    m_ahat.reset(na, nb);
    for (int i = 0; i < na; ++i)
        for (int j = 0; j < nb; ++j)
            m_ahat(i, j) = P(m_fixA[i], m_fixB[j]);
    m_fixX.reset(na, nb);
    if (nb > 0) la::mldivide(m_Qahat.m_array, na, na, m_ahat.m_array, m_fixX.m_array, nb, 'l');

    // Q_ba, then the conditioned states.
    m_Qahat.reset(nb, na);
    for (int i = 0; i < nb; ++i)
        for (int j = 0; j < na; ++j)
            m_Qahat(i, j) = P(m_fixB[i], m_fixA[j]);

    ndarray<double>& xfix = m_results.xfix;
    xfix.reset(1, n);
    xfix.m_transposed = false;
    for (int i = 0; i < nb; ++i) {
        double c = 0;
        for (int j = 0; j < na; ++j)
            c += m_Qahat(i, j) * m_fixY[j];
        xfix[m_fixB[i]] = x[m_fixB[i]] - c;
    }
    for (int i = 0; i < na; ++i)
        xfix[m_fixA[i]] = cand(i, 0);

    ndarray<double>& Pfix = m_results.Pfix;
    Pfix.reset(P);
    for (int i = 0; i < nb; ++i)
        for (int j = 0; j < nb; ++j) {
            double s = 0;
            for (int k = 0; k < na; ++k)
                s += m_Qahat(i, k) * m_fixX(k, j);
            Pfix(m_fixB[i], m_fixB[j]) -= s;
        }
}

// Cov(p | Zf' a) = P_pp - C (Zf' Q_aa Zf)^-1 C' with C = P_pa Zf, p the
// three position states and a the resolved ambiguities. A partial fix
// resolves only some integer combinations of a: the position is then only as
// precise as those combinations make it, however many states the fixed
// solution sets to the candidate's values.
double PositionEstimator::fixedPositionSigma(const std::vector<int>& amb, const ndarray<double>* Zf) const
{
    const ndarray<double>& P = m_kalmanFilter.m_P;
    const int na = static_cast<int>(amb.size());
    const int m = Zf ? Zf->size(1) : na;
    if (na == 0 || m == 0 || P.size(0) < 3 || (Zf && Zf->size(0) != na)) return kQuietNaN;
    auto z = [&](int i, int j) { return Zf ? (*Zf)(i, j) : (i == j ? 1.0 : 0.0); };
    // QZ = Q_aa Zf (na x m), then Qff = Zf' Q_aa Zf (m x m) and C' = Zf' P_ap (m x 3).
    std::vector<double> QZ(Zf ? static_cast<size_t>(na) * m : 0, 0.0), Qff(static_cast<size_t>(m) * m, 0.0),
        Ct(static_cast<size_t>(m) * 3, 0.0), Y(static_cast<size_t>(m) * 3, 0.0);
    if (!Zf) {
        // No transform: Qff = Q_aa and C' = P_ap.
        for (int i = 0; i < na; ++i) {
            for (int j = 0; j < na; ++j)
                Qff[static_cast<size_t>(i) * m + j] = P(amb[i], amb[j]);
            for (int c = 0; c < 3; ++c)
                Ct[static_cast<size_t>(i) * 3 + c] = P(amb[i], c);
        }
    } else {
        for (int i = 0; i < na; ++i)
            for (int j = 0; j < m; ++j) {
                double s = 0;
                for (int k = 0; k < na; ++k)
                    s += P(amb[i], amb[k]) * z(k, j);
                QZ[static_cast<size_t>(i) * m + j] = s;
            }
    }
    for (int i = 0; Zf && i < m; ++i) {
        for (int j = 0; j < m; ++j) {
            double s = 0;
            for (int k = 0; k < na; ++k)
                s += z(k, i) * QZ[static_cast<size_t>(k) * m + j];
            Qff[static_cast<size_t>(i) * m + j] = s;
        }
        for (int c = 0; c < 3; ++c) {
            double s = 0;
            for (int k = 0; k < na; ++k)
                s += z(k, i) * P(amb[k], c);
            Ct[static_cast<size_t>(i) * 3 + c] = s;
        }
    }
    // Y = Qff^-1 C'; the conditioned variance of position c is P_cc - C'_c . Y_c.
    la::mldivide(Qff.data(), m, m, Ct.data(), Y.data(), 3, 'l');
    double var = 0;
    for (int c = 0; c < 3; ++c) {
        double s = P(c, c);
        for (int i = 0; i < m; ++i)
            s -= Ct[static_cast<size_t>(i) * 3 + c] * Y[static_cast<size_t>(i) * 3 + c];
        var += s;
    }
    return var >= 0 ? std::sqrt(var) : kQuietNaN;
}

double PositionEstimator::normalisedResidual(int i, int n, const ndarray<double>& R) const
{
    const ndarray<double>& v = m_kalmanFilter.m_residual;
    const ndarray<double>& P = m_kalmanFilter.m_P;
    const ndarray<double>& H = *m_kalmanFilter.m_inputs.H;
    const int N = P.size(0);
    double worst = 0;
    std::vector<int>& nz = m_rowColumns; // keeps its storage between calls
    for (int k = 0; k < 4; ++k) {
        const int r = k * n + i;
        if (r >= v.size() || r >= R.size() || r >= H.size(0) || H.size(1) != N) continue;
        // Variance of the post-fit residual: R - h P h' over the row's
        // non-zero columns (a handful of the state's).
        nz.clear();
        for (int a = 0; a < N; ++a)
            if (H(r, a) != 0) nz.push_back(a);
        double hph = 0;
        for (size_t ia = 0; ia < nz.size(); ++ia) {
            const double ha = H(r, nz[ia]);
            for (size_t ib = 0; ib < nz.size(); ++ib)
                hph += ha * P(nz[ia], nz[ib]) * H(r, nz[ib]);
        }
        const double var = R[r] - hph;
        if (!(var > 1e-6 * R[r])) continue; // the row has no redundancy
        const double w = std::fabs(v[r]) / std::sqrt(var);
        if (std::isfinite(w)) worst = std::max(worst, w);
    }
    return worst;
}

void PositionEstimator::screenResiduals(KalmanFilter::inputs_t& inputs)
{
    const ZeroDifferencer::results_t& zd = *m_resultZD;
    const int n = zd.nsv;
    m_results.consistent = true;
    m_results.restart = false;
    m_results.outliers = 0;
    m_results.innovationTest = 0;
    m_results.noiseScale = m_innovationMean > NOISE_REFERENCE ? std::sqrt(m_innovationMean / NOISE_REFERENCE) : 1.0;
    m_results.satellites = n;
    if (n <= 0 || zd.z.size() < 4 * n || zd.ionoIndex.size() < n) return;
    auto prnOf = [&](int i) {
        const int p = zd.stateVectorDescription(zd.ionoIndex[i], 3);
        return p >= 1 && p <= MAXGPS ? p : 0;
    };
    m_Rscreened.reset(*inputs.R);
    std::vector<char> out(n, 0);
    int left = 0;
    // Data snooping: the satellite with the largest normalised residual above
    // the limit leaves the update, the filter runs again, until every
    // remaining satellite passes. At most a third of them may leave.
    for (;;) {
        int worst = -1;
        double wmax = OUTLIER_LIMIT;
        for (int i = 0; i < n; ++i) {
            if (out[i]) continue;
            const double w = normalisedResidual(i, n, m_Rscreened);
            if (w > wmax) {
                wmax = w;
                worst = i;
            }
        }
        if (worst < 0) break;
        if (3 * (left + 1) > n) {
            m_results.consistent = false;
            break;
        }
        out[worst] = 1;
        ++left;
        for (int k = 0; k < 5; ++k)
            m_Rscreened[k * n + worst] = 1e12; // no weight
        inputs.R = &m_Rscreened;
        m_kalmanFilter.process(&inputs);
        if (m_kalmanFilter.m_x.size() == 0) return;
    }
    // Epoch test: the normalised innovation squared v' S^-1 v of the rows
    // kept (S = U'U), per degree of freedom, with the receiver's position and
    // clock left free: their prediction is only a random walk, and a moving
    // receiver or a clock that drifts faster makes every row disagree alike,
    // which is no fault of the epoch. With y = U'^-1 v and G = U'^-1 H_f (H_f
    // the four free columns of H) that is y.y - (G'y)' (G'G)^-1 (G'y). It
    // holds the disagreement of the epoch with the carried ambiguities and
    // ionosphere, which the residuals of a few satellites may not show.
    const ndarray<double>& v = m_kalmanFilter.m_innovation;
    const ndarray<double>& U = m_kalmanFilter.m_U;
    const ndarray<double>& H = *inputs.H;
    const int m = v.size();
    const int freeColumns[4] = { zd.posIndex[0], zd.posIndex[1], zd.posIndex[2], zd.clockIndex };
    bool columnsOk = U.size(0) == m && m > 0 && H.size(0) == m;
    for (int c : freeColumns)
        columnsOk = columnsOk && c >= 0 && c < H.size(1);
    if (columnsOk) {
        std::vector<double> y(m), G(static_cast<size_t>(m) * 4);
        double yy = 0, A[16] = {}, b[4] = {};
        int rows = 0;
        for (int r = 0; r < m; ++r) {
            double a = v[r];
            for (int k = 0; k < r; ++k)
                a -= U(k, r) * y[k];
            y[r] = a / U(r, r);
            yy += y[r] * y[r];
            for (int j = 0; j < 4; ++j) {
                double g = H(r, freeColumns[j]);
                for (int k = 0; k < r; ++k)
                    g -= U(k, r) * G[static_cast<size_t>(k) * 4 + j];
                G[static_cast<size_t>(r) * 4 + j] = g / U(r, r);
            }
            for (int j = 0; j < 4; ++j) {
                b[j] += G[static_cast<size_t>(r) * 4 + j] * y[r];
                for (int l = 0; l < 4; ++l)
                    A[j * 4 + l] += G[static_cast<size_t>(r) * 4 + j] * G[static_cast<size_t>(r) * 4 + l];
            }
            if (m_Rscreened[r] < 1e11) ++rows;
        }
        double c[4] = {};
        la::mldivide(A, 4, 4, b, c, 1, 'l');
        double t = yy;
        for (int j = 0; j < 4; ++j)
            t -= b[j] * c[j];
        if (!std::isfinite(t)) t = yy;
        m_results.innovationTest = rows > 4 ? t / (rows - 4) : 0;
        if (!(m_results.innovationTest <= INNOVATION_LIMIT)) m_results.consistent = false;
        if (m_results.consistent && rows > 4) {
            const double it = m_results.innovationTest;
            m_innovationMean = m_innovationMean < 0 ? it : m_innovationMean + (it - m_innovationMean) / NOISE_EPOCHS;
        }
    }
    if (!m_results.consistent) {
        // The epoch disagrees with the state: it updates nothing, the state
        // carries over as predicted. A state that keeps disagreeing is wrong
        // itself: the estimation restarts.
        std::cout << "PositionEstimator::screenResiduals: epoch inconsistent (normalised innovation "
                  << m_results.innovationTest << " per row, " << left << " satellite(s) left out); not used"
                  << std::endl;
        m_Rscreened.fill(1e12);
        inputs.R = &m_Rscreened;
        m_kalmanFilter.process(&inputs);
        m_results.outliers = left;
        m_results.restart = ++m_inconsistentEpochs >= INCONSISTENT_EPOCHS;
        if (m_results.restart) m_inconsistentEpochs = 0;
        return;
    }
    m_inconsistentEpochs = 0;
    m_results.satellites = n - left;
    bool seen[MAXGPS] = {};
    for (int i = 0; i < n; ++i)
        if (prnOf(i) && !out[i]) seen[prnOf(i) - 1] = true;
    for (int p = 1; p <= MAXGPS; ++p)
        if (seen[p - 1]) m_outlierEpochs[p - 1] = 0;
    m_results.outliers = left;
    if (left == 0) return;
    std::cout << "PositionEstimator::screenResiduals: left out PRN";
    bool restarted = false;
    for (int i = 0; i < n; ++i) {
        const int p = prnOf(i);
        if (!out[i] || !p) continue;
        std::cout << ' ' << p;
        if (++m_outlierEpochs[p - 1] >= OUTLIER_EPOCHS) {
            // Out for too long: its own states start again from least squares.
            restartSatelliteStates(p, m_Xref, m_PPref);
            m_outlierEpochs[p - 1] = 0;
            restarted = true;
            std::cout << " (states restarted)";
        }
    }
    std::cout << std::endl;
    if (restarted) m_kalmanFilter.process(&inputs);
}

void PositionEstimator::restartSatelliteStates(int p, ndarray<double>& Xref, ndarray<double>& PPref) const
{
    const ndarray<int>& d = m_resultZD->stateVectorDescription;
    const ndarray<double>& x = m_resultNEQ->x;
    const ndarray<double>& Q = m_resultNEQ->Q;
    const int n = d.size(0);
    std::vector<int> rows;
    for (int r = 0; r < n; ++r)
        if (d(r, 3) == p) rows.push_back(r);
    for (int r : rows) {
        Xref[r] = x[r];
        for (int t = 0; t < n; ++t)
            PPref(r, t) = PPref(t, r) = 0;
    }
    for (int r : rows)
        for (int t : rows)
            PPref(r, t) = 4.0 * Q(r, t);
}

void PositionEstimator::update()
{
    if (!m_resultZD) return; // no epoch yet
    m_prevStateVectorDescription.reset(m_resultZD->stateVectorDescription);
    m_prevPivotPRN = m_results.pivotPRN;
    m_prevValid = m_results.initialised;
    if (m_options.mode != 0) {
        m_prevX.reset(m_kalmanFilter.m_x);
        m_prevPP.reset(m_kalmanFilter.m_P);
    } else {
        m_prevX.reset(m_kalmanFilter.m_xPredicted);
        m_prevPP.reset(m_kalmanFilter.m_PPredicted);
    }
}

} // namespace v2
} // namespace pnt
