// Integer ambiguity resolution: options, decorrelation, ratio-test threshold,
// integer least-squares searches, rounding, bootstrapping, partial fixing and
// the resolution run.
#include "quorra/lambda/lambda.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iostream>
#include <limits>
#include <numeric>
#include <utility>
#include <vector>

#include "quorra/assert.h"
#include "quorra/la/detail.h"
#include "quorra/la/la.h"

// A programming-error check whose printed text is a message rather than the expression.
#define LAMBDA_CHECK(cond, text)                                                                             \
    ((cond) ? static_cast<void>(0) : ::quorra::assertFailed(text, __FILE__, __LINE__))

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Smallest conditional variance (cycles^2) that the searches accept: squared
// distances of up to about 1e50 cycles stay finite above it.
const double kMinConditionalVariance = 1e-200;

// Nearest integer, halves away from zero: std::round, computed inline.
// Adding the largest double below one half, with the sign of x, carries a
// fraction of one half or more (and only such a fraction) past the next
// integer in magnitude, so truncating the sum rounds halves away from zero
// without a branch; the sign is restored for results of zero.
inline double nint(double x)
{
    if (!(std::fabs(x) < 4503599627370496.0)) return x; // 2^52: integral, infinite or NaN
    const double r = static_cast<double>(static_cast<long long>(x + std::copysign(0.49999999999999994, x)));
    return std::copysign(r, x);
}

inline double sign(double x)
{
    return x > 0 ? 1.0 : (x < 0 ? -1.0 : 0.0);
}

// Sign of the first step of the zig-zag enumeration: +1 when left is 0.
inline int firstStep(double left)
{
    return left < 0 ? -1 : 1;
}

inline int isign(int x)
{
    return x > 0 ? 1 : (x < 0 ? -1 : 0);
}

bool allFinite(const ndarray<double>& a)
{
    for (int i = 0; i < a.m_size; ++i)
        if (!std::isfinite(a.m_array[i])) return false;
    return true;
}

void reject(int& fixedCount, const char* text)
{
    fixedCount = 0;
    std::cerr << text << std::endl;
}

// Orders the candidate columns by ascending squared norm (stable); ncands = 2 swaps only
// on a strictly smaller second norm.
void sortCandidates(ndarray<double>& candidates, ndarray<double>& squaredNorms, int ncands)
{
    const int n = candidates.size(0);
    if (ncands == 2) {
        if (squaredNorms[1] < squaredNorms[0]) {
            std::swap(squaredNorms[0], squaredNorms[1]);
            for (int i = 0; i < n; ++i)
                std::swap(candidates(i, 0), candidates(i, 1));
        }
        return;
    }
    if (ncands < 3) return;
    std::vector<int> order(ncands);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(
        order.begin(), order.end(), [&](int a, int b) { return squaredNorms[a] < squaredNorms[b]; });
    std::vector<double> norms(ncands);
    std::vector<double> cols(static_cast<size_t>(n) * ncands);
    for (int j = 0; j < ncands; ++j) {
        norms[j] = squaredNorms[j];
        for (int i = 0; i < n; ++i)
            cols[static_cast<size_t>(i) * ncands + j] = candidates(i, j);
    }
    for (int j = 0; j < ncands; ++j) {
        squaredNorms[j] = norms[order[j]];
        for (int i = 0; i < n; ++i)
            candidates(i, j) = cols[static_cast<size_t>(i) * ncands + order[j]];
    }
}

// Lower Cholesky factor of A - tau I (symmetric n x n) in W, with tau = 1e-8 times
// the largest diagonal element; false when a pivot is not positive (or not a
// number) or the diagonal holds nothing positive.
bool shiftedCholesky(const double* A, int n, double* W)
{
    double largest = 0;
    for (int i = 0; i < n; ++i)
        largest = std::fmax(largest, A[static_cast<size_t>(i) * n + i]);
    if (!(largest > 0) || !std::isfinite(largest)) return false;
    const double tau = 1e-8 * largest;
    for (int j = 0; j < n; ++j) {
        double* Wj = W + static_cast<size_t>(j) * n;
        const double* Aj = A + static_cast<size_t>(j) * n;
        double s = Aj[j] - tau;
        for (int k = 0; k < j; ++k)
            s -= Wj[k] * Wj[k];
        if (!(s > 0)) return false;
        const double pivot = std::sqrt(s);
        Wj[j] = pivot;
        for (int i = j + 1; i < n; ++i) {
            double* Wi = W + static_cast<size_t>(i) * n;
            double t = A[static_cast<size_t>(i) * n + j];
            for (int k = 0; k < j; ++k)
                t -= Wi[k] * Wj[k];
            Wi[j] = t / pivot;
        }
    }
    return true;
}

} // namespace

Lambda::Lambda()
    : LambdaOptions { 1, 2, 0.995, kNaN, false, false }
    , LambdaResults {}
{
    successRate = kNaN;
    fixedCount = 0;
    ratioThreshold = kNaN;
}

void Lambda::init()
{
    defaultConfigure();
}

void Lambda::defaultConfigure()
{
    switch (method) {
    case 3:
    case 4:
        ncands = 1;
        MU = 1.0;
        break;
    case 5:
        ncands = 2;
        P0 = 0.995;
        MU = 1.0;
        break;
    case 6:
        ncands = 2;
        P0 = 0.001;
        MU = kNaN;
        muAuto = true;
        break;
    default:
        ncands = 2;
        MU = 1.0;
        break;
    }
    reuse = false;
}

void Lambda::checkOptions()
{
    LAMBDA_CHECK(method >= 1 && method <= 6, "unknown method");
    if (method == 6)
        LAMBDA_CHECK(P0 == 0.01 || P0 == 0.001, "Fixed failure rate must be either 0.01 or 0.001.");
    if (method == 5) LAMBDA_CHECK(!(P0 > 1), "User-defined success rate P0 cannot be larger than 1");
    LAMBDA_CHECK(ncands >= 1, "Number of candidates must be at least 1");
    if (std::isnan(MU)) {
        muAuto = true;
    } else {
        muAuto = false;
        if (method == 6) LAMBDA_CHECK(!(MU > 1), "MU must be between 0 and 1");
    }
}

void Lambda::configure(options_t& options)
{
    static_cast<options_t&>(*this) = options;
    checkOptions();
}

void Lambda::parseOne(const std::string& key, double value)
{
    if (key.empty()) return;
    std::string k = key;
    for (char& c : k)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (k == "P0") {
        P0 = value;
    } else if (k == "MU") {
        MU = value;
    } else if (k == "NCANDS") {
        ncands = static_cast<int>(value);
    } else if (k == "REUSE") {
        reuse = (value != 0);
    }
}

// ---------------------------------------------------------------------------
// Decorrelation: Qahat = L^T diag(D) L, reduced by integer Gauss transformations
// and ordered by neighbour swaps; Z = (iZt^T)^-1, Qzhat = Z^T Qahat Z, zhat = Z^T ahat.
// ---------------------------------------------------------------------------
void Lambda::decorrelation(const ndarray<double>& ahat, const ndarray<double>& Qahat)
{
    (void)ahat.data(0, 0); // untransposed and non-empty
    (void)Qahat.data(0, 0);
    const int n = Qahat.m_m;
    const size_t nn = static_cast<size_t>(n) * n;

    m_L.reset(n, n, false);
    m_D.reset(1, n, false);
    m_iZt.reset(n, n, false);
    m_Z.reset(n, n, false);
    double* L = m_L.m_array;
    double* D = m_D.m_array;
    // iZt and Z = (iZt^T)^-1 are built transposed, so that their column
    // operations run along contiguous rows. Every step on iZt is an integer
    // unimodular one whose inverse is applied to Z, so Z comes out as exact
    // integers.
    if (m_work.size() < 4 * nn) m_work.resize(4 * nn);
    double* W = m_work.data();
    double* iZtT = W + nn;
    double* ZT = W + 2 * nn;
    // The reduction works on L by columns: C[c * n + r] = L(r, c), so that the
    // Gauss transformations, the column scans and the swaps of two columns run
    // along contiguous memory.
    double* C = W + 3 * nn;
    for (size_t k = 0; k < nn; ++k)
        iZtT[k] = ZT[k] = 0.0;
    for (int i = 0; i < n; ++i)
        iZtT[i * n + i] = ZT[i * n + i] = 1.0;
    // Rows k of iZt^T and Z^T are found through iZtRow[k] and ZRow[k], so that a
    // swap of two rows exchanges two pointers instead of the elements.
    m_rows.resize(2 * static_cast<size_t>(n));
    double** iZtRow = m_rows.data();
    double** ZRow = iZtRow + n;
    for (int k = 0; k < n; ++k) {
        iZtRow[k] = iZtT + static_cast<size_t>(k) * n;
        ZRow[k] = ZT + static_cast<size_t>(k) * n;
    }

    la::detail::ldlWork(Qahat.m_array, n, L, D, W);
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c)
            C[static_cast<size_t>(c) * n + r] = L[static_cast<size_t>(r) * n + c];

    // dirty[c]: the first row of column c of L that may hold an element of one
    // half or more in magnitude; the rows above it are known to round to zero,
    // so the reduction of the column need not look at them. A reduction leaves
    // every element of its column below one half (exact halves excepted, which
    // round away and stay dirty); a swap at i disturbs rows i and i + 1 of the
    // columns before i and the columns i and i + 1 themselves.
    m_dirty.resize(n);
    int* dirty = m_dirty.data();
    for (int c = 0; c < n; ++c)
        dirty[c] = c + 1;

    // The pairs are taken from the last one down. After a swap at i the order is
    // checked again from the last pair, with no reduction above i; the pairs beyond
    // i + 1 are then tested on elements of D and L that the swap did not touch, and
    // they were found in order before, so the scan resumes at i + 1.
    int i1 = n - 2;
    int i = n - 2;
    while (i >= 0) {
        double* Ci = C + static_cast<size_t>(i) * n;
        if (i <= i1) {
            int half = n;
            for (int j = dirty[i]; j < n; ++j) {
                // |L(j, i)| below one half rounds to zero: nothing to do.
                if (std::fabs(Ci[j]) < 0.5) continue;
                const double mu = nint(Ci[j]);
                if (mu != 0) {
                    // Gauss transformation: only column i of L (rows j..n-1) changes,
                    // column j of iZt and column i of Z.
                    const double* Cj = C + static_cast<size_t>(j) * n;
                    for (int r = j; r < n; ++r)
                        Ci[r] -= mu * Cj[r];
                    double* iZtj = iZtRow[j];
                    const double* iZti = iZtRow[i];
                    double* Zi = ZRow[i];
                    const double* Zj = ZRow[j];
                    for (int r = 0; r < n; ++r) {
                        iZtj[r] += mu * iZti[r];
                        Zi[r] -= mu * Zj[r];
                    }
                }
                // Later transformations of this column change only the rows below j.
                if (!(std::fabs(Ci[j]) < 0.5) && half == n) half = j;
            }
            dirty[i] = half;
        }
        double* Ci1 = Ci + n;
        const double lii = Ci[i + 1];
        const double delta = D[i] + lii * lii * D[i + 1];
        if (delta < D[i + 1]) {
            const double lambda = D[i + 1] * lii / delta;
            const double eta = D[i] / delta;
            D[i] = D[i + 1] * eta;
            D[i + 1] = delta;
            for (int c = 0; c < i; ++c) {
                double* Cc = C + static_cast<size_t>(c) * n;
                const double a = Cc[i];
                const double b = Cc[i + 1];
                Cc[i] = b - lii * a;
                Cc[i + 1] = eta * a + lambda * b;
            }
            Ci[i + 1] = lambda;
            std::swap_ranges(Ci + i + 2, Ci + n, Ci1 + i + 2);
            for (int c = 0; c < i; ++c)
                dirty[c] = std::min(dirty[c], i);
            dirty[i + 1] = std::max(dirty[i], i + 2); // column i's rows from i + 2 moved there
            dirty[i] = i + 1;
            std::swap(iZtRow[i], iZtRow[i + 1]);
            std::swap(ZRow[i], ZRow[i + 1]);
            i1 = i;
            i = std::min(i + 1, n - 2);
        } else {
            --i;
        }
    }
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c)
            L[static_cast<size_t>(r) * n + c] = C[static_cast<size_t>(c) * n + r];
    double* iZt = m_iZt.m_array;
    double* Z = m_Z.m_array;
    bool finiteZ = true;
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) {
            iZt[r * n + c] = iZtRow[c][r];
            Z[r * n + c] = ZRow[c][r];
            finiteZ = finiteZ && std::isfinite(Z[r * n + c]);
        }
    if (!finiteZ) {
        // Factors of a covariance that is not positive definite: nothing to transform.
        for (size_t k = 0; k < nn; ++k)
            Z[k] = kNaN;
    }

    // Qzhat = Z^T Qahat Z as W = Z^T Qahat, then W Z; each element is the sum over
    // k ascending, as the plain triple loop forms it, with the rows updated whole.
    const double* Q = Qahat.m_array;
    for (size_t k = 0; k < nn; ++k)
        W[k] = 0.0;
    for (int k = 0; k < n; ++k)
        for (int r = 0; r < n; ++r) {
            const double z = Z[k * n + r];
            if (z == 0) continue; // adds +-0 to every sum: no change
            double* Wr = W + static_cast<size_t>(r) * n;
            const double* Qk = Q + static_cast<size_t>(k) * n;
            for (int c = 0; c < n; ++c)
                Wr[c] += z * Qk[c];
        }
    m_Qzhat.reset(n, n, false);
    double* Qz = m_Qzhat.m_array;
    for (int r = 0; r < n; ++r)
        for (int k = 0; k < n; ++k) {
            const double w = W[r * n + k];
            double* Xr = Qz + static_cast<size_t>(r) * n;
            const double* Zk = Z + static_cast<size_t>(k) * n;
            for (int c = 0; c < n; ++c)
                Xr[c] += w * Zk[c];
        }
    m_zhat.reset(n, 1, false);
    matmultn(Z, n, n, ahat.m_array, n, 1, m_zhat.m_array);
}

// ---------------------------------------------------------------------------
// Ratio-test threshold for a fixed failure rate, interpolated between the rows of
// the ILS failure-rate grid.
// ---------------------------------------------------------------------------
double Lambda::ratioinv(double failFixed, double failIls, int n)
{
    const int k = static_cast<int>(nint(failFixed * 1000));
    const float* T = nullptr;
    int cols = 0;
    if (k == 1) {
        T = table1;
        cols = 64;
    } else if (k == 10) {
        T = table10;
        cols = 41;
    } else {
        LAMBDA_CHECK(false, "Incorrect value for Pf");
    }
    LAMBDA_CHECK(n >= 1, "n must be larger than 0.");
    if (n >= cols) n = cols - 1;

    const float f = static_cast<float>(failIls);
    int row = -1;
    for (int i = 0; i < 30; ++i) {
        if (T[i * cols] <= f && f < T[(i + 1) * cols]) {
            row = i;
            break;
        }
    }
    // A failure rate that rounds to the last grid value (1) is on the last row,
    // whose thresholds are 0: no fix passes a ratio test that weak.
    if (f == T[30 * cols]) return 0.0;
    if (failIls == static_cast<double>(T[30 * cols])) row = 29;
    if (row < 0) return kNaN;
    const float F0 = T[row * cols];
    const float F1 = T[(row + 1) * cols];
    const float dF = F1 - F0;
    const double t = (failIls - F0) / dF;
    return (1 - t) * T[row * cols + n] + t * T[(row + 1) * cols + n];
}

// ---------------------------------------------------------------------------
// Integer least squares by search and shrink.
// ---------------------------------------------------------------------------
void Lambda::ssearch(
    const ndarray<double>& zhat, const ndarray<double>& L, const ndarray<double>& D, int ncands)
{
    LAMBDA_CHECK(zhat.size(1) == 1 && zhat.size(0) == D.length(),
        "Float ambiguity vector must be a column vector with same dimension as D");
    const int n = zhat.size(0);
    candidates.reset(n, ncands, false);
    squaredNorms.reset(1, ncands, false);
    (void)L.data(n - 1, n - 1); // L holds n x n elements, untransposed
    const double* Lm = L.m_array;
    const double* Dm = D.m_array;
    const double* z = zhat.m_array;
    double* cand = candidates.m_array;
    double* norms = squaredNorms.m_array;

    m_dist.assign(n, 0.0);
    m_acond.assign(n, 0.0);
    m_zcond.assign(n, 0.0);
    m_S.assign(static_cast<size_t>(n) * n, 0.0);
    m_step.assign(n, 0);
    double* dist = m_dist.data();
    double* acond = m_acond.data();
    double* zcond = m_zcond.data();
    double* S = m_S.data();
    int* step = m_step.data();
    // Unbounded until ncands candidates are stored, whatever the scale of the norms.
    double Chi2 = std::numeric_limits<double>::infinity();
    int k = n - 1;
    int count = 0;
    int imax = ncands - 1;

    acond[n - 1] = z[n - 1];
    zcond[n - 1] = nint(acond[n - 1]);
    double left = acond[n - 1] - zcond[n - 1];
    step[n - 1] = firstStep(left);

    for (;;) {
        const double newdist = dist[k] + left * left / Dm[k];
        if (newdist < Chi2) {
            if (k != 0) {
                --k;
                dist[k] = newdist;
                double* Sk = S + static_cast<size_t>(k) * n;
                const double* Sk1 = Sk + n;
                const double* Lk1 = Lm + static_cast<size_t>(k + 1) * n;
                const double dz = zcond[k + 1] - acond[k + 1];
                for (int j = 0; j <= k; ++j)
                    Sk[j] = Sk1[j] + dz * Lk1[j];
                acond[k] = z[k] + Sk[k];
                zcond[k] = nint(acond[k]);
                left = acond[k] - zcond[k];
                step[k] = firstStep(left);
            } else {
                const int col = count < ncands - 1 ? count : imax;
                for (int i = 0; i < n; ++i)
                    cand[i * ncands + col] = zcond[i];
                norms[col] = newdist;
                if (count < ncands - 1) {
                    ++count;
                } else {
                    imax = 0;
                    for (int j = 1; j < ncands; ++j)
                        if (norms[j] > norms[imax]) imax = j;
                    Chi2 = norms[imax];
                }
                zcond[0] += step[0];
                left = acond[0] - zcond[0];
                step[0] = -step[0] - isign(step[0]);
            }
        } else {
            if (k == n - 1) break;
            ++k;
            zcond[k] += step[k];
            left = acond[k] - zcond[k];
            step[k] = -step[k] - isign(step[k]);
        }
    }
    sortCandidates(candidates, squaredNorms, ncands);
}

// ---------------------------------------------------------------------------
// Integer least squares by enumeration inside the ellipsoid of chistart.
// ---------------------------------------------------------------------------
void Lambda::lsearch(
    const ndarray<double>& zhat, const ndarray<double>& L, const ndarray<double>& D, int ncands)
{
    const double Chi2 = chistart(L, D, zhat, ncands, 1.0);
    const int n = zhat.length();

    std::vector<double> Lcopy(L.m_array, L.m_array + static_cast<size_t>(n) * n);
    std::vector<double> Linv(static_cast<size_t>(n) * n);
    la::inv(Lcopy.data(), n, Linv.data(), 'd');
    auto linv = [&](int r, int c) { return Linv[static_cast<size_t>(r) * n + c]; };

    std::vector<double> Dinv(n), dq(n), right(n + 1), left(n + 1), lef(n), distl(n), endd(n);
    for (int i = 0; i < n; ++i)
        Dinv[i] = 1.0 / D[i];
    for (int i = 0; i < n - 1; ++i)
        dq[i] = Dinv[i + 1] / Dinv[i];
    dq[n - 1] = 1.0 / Dinv[n - 1];
    right[n] = Chi2;

    candidates.reset(n, ncands, false);
    squaredNorms.reset(1, ncands, false);
    int found = 0;

    // Collection of the integers of level 0.
    auto collect = [&]() {
        double t = Chi2 - (right[0] - left[0]) * Dinv[0];
        endd[0] += 1;
        while (distl[0] <= endd[0]) {
            if (found < ncands) {
                for (int r = 0; r < n; ++r)
                    candidates(r, found) = distl[r] + zhat[r];
                squaredNorms[found] = t;
                ++found;
            } else {
                int m = 0;
                for (int j = 1; j < ncands; ++j)
                    if (squaredNorms[j] > squaredNorms[m]) m = j;
                if (t < squaredNorms[m]) {
                    for (int r = 0; r < n; ++r)
                        candidates(r, m) = distl[r] + zhat[r];
                    squaredNorms[m] = t;
                }
            }
            t += (2 * (distl[0] + lef[0]) + 1) * Dinv[0];
            distl[0] += 1;
        }
    };
    // Next integer of the lowest level above i that has one; false when none is left.
    auto backtrack = [&](int& i) {
        for (int v = i + 1; v < n; ++v) {
            if (distl[v] < endd[v]) {
                distl[v] += 1;
                left[v] = (distl[v] + lef[v]) * (distl[v] + lef[v]);
                i = v;
                return true;
            }
        }
        return false;
    };

    int i = n;
    int iold = n;
    for (;;) {
        --i;
        if (i < iold) {
            lef[i] = 0;
            for (int j = i + 1; j < n; ++j)
                lef[i] += linv(j, i) * distl[j];
        } else {
            lef[i] += linv(i + 1, i);
        }
        iold = i;
        right[i] = (right[i + 1] - left[i + 1]) * dq[i];
        const double reach = std::sqrt(right[i]);
        distl[i] = std::ceil(zhat[i] - reach - lef[i]) - zhat[i];
        if (distl[i] > reach - lef[i]) {
            if (i == n - 1) {
                if (n == 1) collect();
                break;
            }
            if (!backtrack(i)) break;
            continue;
        }
        endd[i] = reach - lef[i] - 1;
        left[i] = (distl[i] + lef[i]) * (distl[i] + lef[i]);
        if (i == 0) {
            collect();
            if (!backtrack(i)) break;
        }
    }

    sortCandidates(candidates, squaredNorms, ncands);
    for (int r = 0; r < candidates.m_size; ++r)
        candidates[r] = nint(candidates[r]);
    // The start radius can miss a candidate by rounding (at extreme scales of the
    // covariance): reported, and process refuses the incomplete result.
    m_searchShort = found < ncands;
    if (m_searchShort) std::cerr << "Lambda::lsearch:: Not enough candidates were found!!" << std::endl;
}

// ---------------------------------------------------------------------------
// Squared radius of an ellipsoid holding at least ncands integer vectors.
// ---------------------------------------------------------------------------
double Lambda::chistart(const ndarray<double>& L, const ndarray<double>& D, const ndarray<double>& zhat,
    int ncands, double factor)
{
    const int n = zhat.length();
    if (ncands > n + 1) {
        const double pi = 3.141592653589793;
        const double Vn = (2.0 / n) * std::pow(pi, n / 2.0) / gamma(n / 2.0);
        double prodD = 1.0;
        for (int i = 0; i < n; ++i)
            prodD *= D[i];
        return factor * std::pow(ncands / std::sqrt(prodD * Vn), 2.0 / n);
    }

    const size_t nn = static_cast<size_t>(n) * n;
    std::vector<double> Dinv(nn), W(nn), Qinv(nn);
    for (int i = 0; i < n; ++i)
        Dinv[static_cast<size_t>(i) * n + i] = 1.0 / D[i];
    la::mldivide(L.m_array, n, n, Dinv.data(), W.data(), n, 'l');
    la::mrdivide("ntt", L.m_array, n, n, W.data(), Qinv.data(), n, 'l');

    std::vector<double> Chi(n + 1), afloat(n), afixed(n), e(n);
    for (int k = n - 1; k >= -1; --k) {
        for (int i = 0; i < n; ++i)
            afloat[i] = afixed[i] = zhat[i];
        for (int i = n - 1; i >= 0; --i) {
            double dw = 0;
            for (int j = i; j < n; ++j)
                dw += L(j, i) * (afloat[j] - afixed[j]);
            afloat[i] -= dw;
            afixed[i] = nint(afloat[i]);
            if (i == k) afixed[i] += sign(afloat[i] - afixed[i]);
        }
        for (int i = 0; i < n; ++i)
            e[i] = zhat[i] - afixed[i];
        Chi[k + 1] = matmulvtmv(Qinv.data(), n, e.data());
    }
    std::sort(Chi.begin(), Chi.end());
    return Chi[ncands - 1] + 1e-6;
}

// ---------------------------------------------------------------------------
// Rounding and bootstrapping.
// ---------------------------------------------------------------------------
void Lambda::rounding(const ndarray<double>& zhat)
{
    const int rows = zhat.size(0);
    const int cols = zhat.size(1);
    candidates.reset(rows, cols, false);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            candidates(i, j) = nint(zhat(i, j));
}

void Lambda::bootstrap(const ndarray<double>& zhat, const ndarray<double>& L)
{
    const int n = zhat.length();
    candidates.reset(n, 1, false);
    std::vector<double> afcond(n), S(n);
    afcond[n - 1] = zhat[n - 1];
    candidates[n - 1] = nint(afcond[n - 1]);
    for (int i = n - 2; i >= 0; --i) {
        const double dz = candidates[i + 1] - afcond[i + 1];
        for (int j = 0; j <= i; ++j)
            S[j] += dz * L(i + 1, j);
        afcond[i] = zhat[i] + S[i];
        candidates[i] = nint(afcond[i]);
    }
}

// ---------------------------------------------------------------------------
// Partial fixing: the largest trailing subset of the decorrelated ambiguities whose
// bootstrapped success rate exceeds P0 is fixed; the others are adjusted to it.
// ---------------------------------------------------------------------------
void Lambda::parsearch(const ndarray<double>& zhat, const ndarray<double>& Qzhat, const ndarray<double>& Z,
    const ndarray<double>& L, const ndarray<double>& D, double P0, int ncands)
{
    const int n = Qzhat.m_m;
    double Ps = bootstrappedSuccess(D, 0);
    int k = 0;
    bool fixSubset = false;
    if (n > 1 && P0 > Ps) {
        k = 1;
        for (;;) {
            Ps = bootstrappedSuccess(D, k);
            if (!(P0 > Ps) || k == n - 1) break;
            ++k;
        }
        fixSubset = Ps > P0;
    } else if (Ps > P0) {
        ssearch(zhat, L, D, ncands);
        transform.reset(Z);
        decorrelatedCovariance.reset(Qzhat);
        return;
    }

    if (!fixSubset) {
        candidates.reset(zhat);
        fixedCount = 0;
        return;
    }

    const int m = n - k;
    ndarray<double> zpar(m, 1), Lpar(m, m), Dpar(m, 1);
    for (int i = 0; i < m; ++i) {
        zpar[i] = zhat[k + i];
        Dpar[i] = D[k + i];
        for (int j = 0; j < m; ++j)
            Lpar(i, j) = L(k + i, k + j);
    }
    ssearch(zpar, Lpar, Dpar, ncands);
    fixedCount = m;
    successRate = Ps;

    decorrelatedCovariance.reset(m, m, false);
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j)
            decorrelatedCovariance(i, j) = Qzhat(k + i, k + j);
    transform.reset(n, m, false);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < m; ++j)
            transform(i, j) = Z(i, k + j);

    // QP = Qzhat(0..k-1, k..n-1) * Qzhat(k..n-1, k..n-1)^-1
    std::vector<double> Q12(static_cast<size_t>(k) * m), QP(static_cast<size_t>(k) * m);
    for (int i = 0; i < k; ++i)
        for (int j = 0; j < m; ++j)
            Q12[static_cast<size_t>(i) * m + j] = Qzhat(i, k + j);
    la::mrdivide("ntt", decorrelatedCovariance.m_array, m, m, Q12.data(), QP.data(), k, 'l');

    ndarray<double> fixed(n, ncands);
    std::vector<double> e(m), v(k);
    for (int c = 0; c < ncands; ++c) {
        for (int i = 0; i < m; ++i)
            e[i] = zhat[k + i] - candidates(i, c);
        matmulmv(QP.data(), k, m, e.data(), v.data());
        for (int i = 0; i < k; ++i)
            fixed(i, c) = zhat[i] - v[i];
        for (int i = 0; i < m; ++i)
            fixed(k + i, c) = candidates(i, c);
    }
    candidates = std::move(fixed);
}

// True when every eigenvalue of m_Qahat (n x n) is positive. m_Qahat is exactly
// symmetric here, so la::isposdef would take the symmetric eigen-solver: the same
// eigenvalues are found in the object's work arrays, without eigenvectors.
//
// Most covariances are clearly positive definite, and a Cholesky factorisation
// of Q - tau I with tau = 1e-8 max Q(i, i) shows it for a sixth of the work of
// the eigenvalues: when it succeeds, the smallest eigenvalue of Q is at least
// tau less the factorisation's rounding (below n^2 eps max Q(i, i)), far above
// the error of the computed eigenvalues (a modest multiple of n^2 eps |Q|, with
// |Q| <= n max Q(i, i)), so every computed eigenvalue would be positive too.
// Only when the factorisation fails are the eigenvalues needed to decide.
bool Lambda::positiveDefinite(int n)
{
    m_work.resize(static_cast<size_t>(n) * n + n);
    if (shiftedCholesky(m_Qahat.m_array, n, m_work.data())) return true;
    m_eig.resize(n);
    la::detail::symmetricEigenvalues(m_Qahat.m_array, n, m_eig.data(), m_work.data());
    int positive = 0;
    for (int i = 0; i < n; ++i)
        if (m_eig[i] > 0) ++positive;
    return positive == n;
}

// ---------------------------------------------------------------------------
// One resolution run.
// ---------------------------------------------------------------------------
bool Lambda::process(const ndarray<double>& ahat, const ndarray<double>& Qahat)
{
    const int n = Qahat.m_m;
    fixedCount = n;

    if (n < 1 || ahat.m_size < 1) {
        // An epoch without ambiguities: nothing to fix.
        reject(fixedCount, "Lambda::process:: no ambiguities to resolve");
        return false;
    }

    m_Qahat.reset(Qahat);
    m_ahat.reset(ahat);

    // A non-finite float vector would make the searches loop without end.
    if (!allFinite(ahat) || (!reuse && !allFinite(Qahat))) {
        if (!reuse) m_decorrelated = false;
        reject(fixedCount, "Lambda::process:: float ambiguities or their covariance are not finite");
        return false;
    }

    if (!reuse) {
        m_decorrelated = false;
        for (int i = 0; i < n; ++i) {
            for (int j = i + 1; j < n; ++j) {
                if (std::fabs(Qahat(i, j) - Qahat(j, i)) >= 1e-8) {
                    reject(fixedCount, "Variance-covariance matrix is not symmetric!");
                    return false;
                }
            }
        }
        // Symmetric to the tolerance: from here on the symmetric part (Q + Q^T) / 2
        // stands for the covariance, so that rounding asymmetry cannot send the
        // eigen-solver down its randomly started non-symmetric path.
        for (int i = 0; i < n; ++i)
            for (int j = i + 1; j < n; ++j)
                m_Qahat(i, j) = m_Qahat(j, i) = (Qahat(i, j) + Qahat(j, i)) / 2;
        if (!positiveDefinite(n)) {
            reject(fixedCount, "Variance-covariance matrix is not positive definite!");
            return false;
        }
    } else if (!m_decorrelated || m_zhat.m_size != n || ahat.m_size != n) {
        // The previous run rejected its input (or had another dimension): nothing to reuse.
        reject(fixedCount, "Lambda::process:: no decorrelation of this dimension to reuse");
        return false;
    }

    // Integer and fractional parts of the float vector.
    m_incr.resize(n);
    double* incr = m_incr.data();
    for (int i = 0; i < n; ++i) {
        const double a = m_ahat[i];
        const double f = a - std::trunc(a);
        incr[i] = a - f;
        m_ahat[i] = f;
    }

    if (!reuse) {
        decorrelation(m_ahat, m_Qahat);
        bool sound
            = allFinite(m_Z) && allFinite(m_iZt) && allFinite(m_zhat) && allFinite(m_L) && allFinite(m_D);
        for (int i = 0; sound && i < n; ++i)
            sound = m_D[i] > 0;
        if (!sound) {
            reject(
                fixedCount, "Lambda::process:: decorrelated covariance is not finite and positive definite");
            return false;
        }
        // Squared distances are sums of (offset^2 / D_i); below this floor they
        // overflow and the searches could no longer tell candidates apart.
        for (int i = 0; i < n; ++i)
            if (!(m_D[i] >= kMinConditionalVariance)) {
                reject(fixedCount, "Lambda::process:: conditional variances too small to search");
                return false;
            }
        m_decorrelated = true;
    }

    double Ps = 1.0;
    if (method == 6) Ps = bootstrappedSuccess(m_D, 0);

    int k = ncands;
    switch (method) {
    case 1:
        ssearch(m_zhat, m_L, m_D, ncands);
        break;
    case 2:
        lsearch(m_zhat, m_L, m_D, ncands);
        if (m_searchShort) {
            // lsearch has written its line; the candidates are incomplete.
            fixedCount = 0;
            return false;
        }
        break;
    case 3:
        rounding(m_zhat);
        break;
    case 4:
        bootstrap(m_zhat, m_L);
        break;
    case 5:
        parsearch(m_zhat, m_Qzhat, m_Z, m_L, m_D, P0, ncands);
        if (fixedCount == 0) k = 1;
        break;
    case 6: {
        ssearch(m_zhat, m_L, m_D, ncands);
        double mu;
        if (!muAuto)
            mu = MU;
        else
            mu = (1 - Ps > P0) ? ratioinv(P0, 1 - Ps, n) : 1.0;
        const double ratio = squaredNorms[0] / squaredNorms[1];
        // Neither a ratio of 0/0 nor a threshold that is not a number passes.
        if (std::isnan(ratio) || std::isnan(mu) || ratio > mu) {
            candidates.reset(m_zhat);
            fixedCount = 0;
            k = 1;
        }
        ratioThreshold = mu;
        break;
    }
    default:
        LAMBDA_CHECK(false, "LAMBDA::unknown method");
    }

    // Back into the space of ahat: a = incr + iZt * z (candidates is n x k here).
    m_back.resize(static_cast<size_t>(n) * k);
    double* T = m_back.data();
    const double* iZt = m_iZt.m_array;
    double* cand = candidates.m_array;
    const int cols = candidates.m_n;
    (void)candidates(n - 1, k - 1); // n x k at least
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < k; ++j) {
            double s = 0;
            for (int p = 0; p < n; ++p)
                s += iZt[i * n + p] * cand[p * cols + j];
            T[static_cast<size_t>(i) * k + j] = s;
        }
    }
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < k; ++j)
            cand[i * cols + j] = incr[i] + T[static_cast<size_t>(i) * k + j];

    if (method != 5) {
        decorrelatedCovariance.reset(m_Qzhat);
        transform.reset(m_Z);
    }
    return true;
}
