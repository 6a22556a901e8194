// Legacy Kalman filter: one epoch (measurement update and prediction) of the
// zero-difference model of 12 satellites, 29 states and 48 rows.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "solution_rev1/kalman.h"
#include "solution_rev1/zerodiff.h"

namespace {

constexpr int NSAT = 12;

// A zero-difference model of 12 satellites above the mask with random model
// terms, and a prior covariance from its normal equations.
struct Epoch {
    // The constructor runs the real chain once: synthetic observations go through the
    // zero-differencer, and its results through the normal equations, whose Q becomes the prior
    // covariance. The matrices therefore have the sizes and structure the filter expects.
    pnt::_gps_blob gps = pnt::makeGpsBlob();
    pnt::_ssr_blob ssr = pnt::makeSsrBlob();
    pnt::v1::PNTSPPSolver::results_t spp;
    pnt::v1::ZeroDifferencer zd;
    pnt::v1::NEQSolver neq;
    ndarray<double> x, P;

    Epoch()
    {
        std::mt19937 rng(12);
        std::uniform_real_distribution<double> u(-1, 1), pos(0, 1);
        gps.week = 1316;
        gps.tow = 518400;
        gps.nsv = NSAT;
        for (int k = 0; k < NSAT; ++k) {
            // PRNs are the odd numbers 1 to 23, so the per-satellite arrays are filled at the even
            // indices 0 to 22.
            const int prn = 2 * k + 1, q = prn - 1;
            gps.prn[k] = prn;
            spp.elevation[q] = 20 + 65 * pos(rng);
            // The third component is at least 0.2 before scaling, so the vector is never zero and
            // its length can be divided by. It is drawn independently of the elevation above, so
            // the two do not describe one geometry.
            double v[3] = { u(rng), u(rng), 0.2 + pos(rng) };
            const double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
            for (int j = 0; j < 3; ++j) {
                spp.los[q][j] = v[j] / len;
                spp.orbitProjection[q][j] = u(rng);
            }
            spp.range[q] = 2.2e7 + 1e6 * u(rng);
            spp.relativisticDelay[q] = spp.satClock[q] = spp.slantHydrostaticDelay[q]
                = spp.antennaCorrection[q] = 0;
            gps.C1[q] = spp.range[q] + 3 * u(rng);
            gps.P2[q] = gps.C1[q] + 2 * u(rng);
            gps.L1[q] = spp.range[q] + 10 * u(rng);
            gps.L2[q] = spp.range[q] + 10 * u(rng);
            ssr.radial[q] = ssr.along[q] = ssr.cross[q] = ssr.clock[q] = 0;
            ssr.phaseBiasL1[q] = ssr.phaseBiasL2[q] = ssr.stec[q] = 0;
        }
        zd.process(&gps, &ssr, &spp);
        neq.process(&zd.m_results);
        // The columns of H are the states, so x and P are sized from the model rather than from a
        // constant.
        const int n = zd.m_results.H.m_n;
        x.reset(n, 1);
        P.reset(neq.Q);
        // Adding the identity raises each eigenvalue of the prior by one, which keeps it well away
        // from singular.
        for (int i = 0; i < n; ++i)
            P(i, i) += 1.0;
    }
};

void BM_LegacyFilterEpoch(benchmark::State& state)
{
    Epoch e;
    pnt::v1::KalmanFilter kf;
    pnt::v1::KalmanFilter::_system_params tau, sigma;
    for (int g = 0; g < pnt::v1::KalmanFilter::GROUPS; ++g) {
        tau[g] = INFINITY;
        sigma[g] = 0.01;
    }
    // Must follow the loop, which would otherwise overwrite group 6 with its general values.
    tau[6] = 0; // receiver clock: white noise
    sigma[6] = 100;
    kf.configure(tau, sigma);
    const auto& r = e.zd.m_results;
    // The inputs are pointers into e, which has to outlive them. The loop does not feed the
    // prediction back into e.x or e.P, so each iteration is handed the same prior instead of
    // continuing from the last epoch.
    pnt::v1::KalmanFilter::inputs_t in;
    in.dt = 1;
    in.H = &r.H;
    in.R = &r.R;
    in.x = &e.x;
    in.P = &e.P;
    in.z = &r.z;
    in.stateVectorDescription = &r.stateVectorDescription;
    for (auto _ : state) {
        kf.process(&in);
        benchmark::DoNotOptimize(kf.m_PPredicted.m_array);
    }
    state.counters["states"] = r.H.m_n;
    state.counters["rows"] = r.H.m_m;
}

} // namespace

BENCHMARK(BM_LegacyFilterEpoch)->Name("legacy filter epoch");
