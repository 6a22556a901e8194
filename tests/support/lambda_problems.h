// Ambiguity-resolution problems for the resolver's tests and benchmark, made
// from a seed with the generator's raw output only (no library distribution),
// so that the same seed gives the same problem on every build.
//
// Two kinds:
// - random: Qahat = L diag(D) L^T, L unit lower triangular with standard normal
//   entries, D uniform in (0, 1) cycles^2, ahat uniform in (-100, 100) cycles;
// - double differences: one epoch of dual-frequency double differences between
//   two receivers, s satellites above 10 degrees, phase sigma 3 mm, code sigma
//   0.3 m (undifferenced); Qahat is the ambiguity block of (A^T C^-1 A)^-1 for
//   the baseline (3) and the 2 (s - 1) ambiguities in cycles, and ahat the true
//   integers plus noise drawn from Qahat.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "quorra/la/la.h"
#include "quorra/ndarray.h"

namespace kerlon::test {

struct LambdaProblem {
    ndarray<double> ahat; // n x 1, cycles
    ndarray<double> Qahat; // n x n, cycles^2, exactly symmetric
};

class ProblemSource {
public:
    explicit ProblemSource(uint32_t seed)
        : m_rng(seed)
    {
    }

    // Uniform in (0, 1).
    double uniform() { return (static_cast<double>(m_rng()) + 0.5) / 4294967296.0; }
    // Standard normal (Box-Muller).
    double normal()
    {
        const double u = uniform(), v = uniform();
        return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * 3.141592653589793 * v);
    }

    LambdaProblem random(int n)
    {
        std::vector<double> L(static_cast<size_t>(n) * n, 0.0), D(n);
        for (int i = 0; i < n; ++i) {
            L[static_cast<size_t>(i) * n + i] = 1.0;
            for (int j = 0; j < i; ++j)
                L[static_cast<size_t>(i) * n + j] = normal();
            D[i] = uniform();
        }
        LambdaProblem p { ndarray<double>(n, 1), ndarray<double>(n, n) };
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j <= i; ++j) {
                double s = 0;
                for (int k = 0; k <= j; ++k)
                    s += L[static_cast<size_t>(i) * n + k] * D[k] * L[static_cast<size_t>(j) * n + k];
                p.Qahat(i, j) = p.Qahat(j, i) = s;
            }
            p.ahat[i] = -100.0 + 200.0 * uniform();
        }
        return p;
    }

    // n must be even and at least 6: n / 2 + 1 satellites (four or more, so that
    // the baseline is determined).
    LambdaProblem doubleDifferences(int n)
    {
        const int m = n / 2; // double differences per frequency
        const int s = m + 1;
        const double lambda[2] = { 299792458.0 / 1.57542e9, 299792458.0 / 1.2276e9 }; // m
        const double sigmaCode = 0.3, sigmaPhase = 0.003; // m, undifferenced
        // unit vectors from the receiver to the satellites
        std::vector<double> los(3 * s);
        for (int k = 0; k < s; ++k) {
            const double el = (10.0 + 80.0 * uniform()) * 3.141592653589793 / 180.0;
            const double az = 2.0 * 3.141592653589793 * uniform();
            los[3 * k] = std::cos(el) * std::sin(az);
            los[3 * k + 1] = std::cos(el) * std::cos(az);
            los[3 * k + 2] = std::sin(el);
        }
        // Normal matrix of [P1, P2, L1, L2] double differences against satellite 0:
        // each block has the covariance 2 sigma^2 (I + 1 1^T) (single differences
        // between receivers, then against satellite 0), whose inverse is
        // (I - 1 1^T / (m + 1)) / (2 sigma^2).
        const int u = 3 + n;
        std::vector<double> N(static_cast<size_t>(u) * u, 0.0);
        for (int block = 0; block < 4; ++block) {
            const bool phase = block >= 2;
            const int f = block % 2;
            const double sigma = phase ? sigmaPhase : sigmaCode;
            const double w = 1.0 / (2.0 * sigma * sigma);
            // rows of A for this block: m x u
            std::vector<double> A(static_cast<size_t>(m) * u, 0.0);
            for (int i = 0; i < m; ++i) {
                for (int c = 0; c < 3; ++c)
                    A[static_cast<size_t>(i) * u + c] = -(los[3 * (i + 1) + c] - los[c]);
                if (phase) A[static_cast<size_t>(i) * u + 3 + f * m + i] = lambda[f];
            }
            // N += A^T W A with W = w (I - 1 1^T / (m + 1))
            std::vector<double> colSum(u, 0.0);
            for (int i = 0; i < m; ++i)
                for (int c = 0; c < u; ++c)
                    colSum[c] += A[static_cast<size_t>(i) * u + c];
            for (int a = 0; a < u; ++a)
                for (int b = 0; b < u; ++b) {
                    double t = 0;
                    for (int i = 0; i < m; ++i)
                        t += A[static_cast<size_t>(i) * u + a] * A[static_cast<size_t>(i) * u + b];
                    N[static_cast<size_t>(a) * u + b] += w * (t - colSum[a] * colSum[b] / (m + 1));
                }
        }
        la::inv(N.data(), u, static_cast<double*>(nullptr), 'd');
        LambdaProblem p { ndarray<double>(n, 1), ndarray<double>(n, n) };
        for (int i = 0; i < n; ++i)
            for (int j = 0; j <= i; ++j) {
                const double q
                    = (N[static_cast<size_t>(3 + i) * u + 3 + j] + N[static_cast<size_t>(3 + j) * u + 3 + i])
                    / 2;
                p.Qahat(i, j) = p.Qahat(j, i) = q;
            }
        // ahat = integers + chol(Q) z
        std::vector<double> Lc(static_cast<size_t>(n) * n);
        la::chol(p.Qahat.m_array, n, Lc.data(), false);
        std::vector<double> z(n);
        for (double& v : z)
            v = normal();
        for (int i = 0; i < n; ++i) {
            double e = 0;
            for (int j = 0; j <= i; ++j)
                e += Lc[static_cast<size_t>(i) * n + j] * z[j];
            p.ahat[i] = std::round(-1e6 + 2e6 * uniform()) + e;
        }
        return p;
    }

private:
    std::mt19937 m_rng;
};

} // namespace kerlon::test
