// Protection levels from the integrity budget and the pivot-differenced geometry.
#include "engine/protectionLevel.h"

#include <cmath>
#include <iostream>

#include "gnss/frames.h"
#include "quorra/la/inv.h"
#include "quorra/ndarray.h"
#include "quorra/utils.h"

namespace pnt {
namespace v2 {

namespace {

constexpr double HALF_PI = 1.5707963267948966;
constexpr int MIN_SATELLITES = 4; // the pivot and three differenced rows

// Sends the matrix printers (which write to standard output) to standard
// error while it lives, so that the whole dump stays on one stream.
class StdoutToStderr {
public:
    StdoutToStderr()
        : m_saved(std::cout.rdbuf())
    {
        std::cout.flush();
        std::cout.rdbuf(std::cerr.rdbuf());
    }
    ~StdoutToStderr() { std::cout.rdbuf(m_saved); }
    StdoutToStderr(const StdoutToStderr&) = delete;
    StdoutToStderr& operator=(const StdoutToStderr&) = delete;

private:
    std::streambuf* m_saved;
};

// The intermediate values of one computation, NaN until computed.
struct Workspace {
    int rows = 0; // differenced rows of G
    double G[MAXGPS * 3]; // differenced lines of sight, rows x 3
    double w[MAXGPS]; // weights 2 / sigma
    double beta[MAXGPS]; // bias bounds
    double E[9]; // ECEF -> east, north, up
    double Q[9]; // (G' diag(w) G)^-1
    double Qenu[9]; // E Q E'
    double r = GNSS_NAN; // |sum of the least-squares image of the biases|

    Workspace()
    {
        nanfill(G, MAXGPS * 3);
        nanfill(w, MAXGPS);
        nanfill(beta, MAXGPS);
        nanfill(E, 9);
        nanfill(Q, 9);
        nanfill(Qenu, 9);
    }
};

void reportInvalid(double hpl, double vpl, const Workspace& ws)
{
    std::cerr << "ProtectionLevel::process:: " << text::red("Invalid") << " HPL= " << hpl << ", VPL=" << vpl
              << std::endl;
    std::cerr << "---------------dump-----------------" << std::endl;
    {
        StdoutToStderr toStderr;
        printm(ws.G, static_cast<size_t>(ws.rows), 3, "G");
        printm(ws.w, 1, static_cast<size_t>(ws.rows), "2/sigma");
        printm(ws.beta, 1, static_cast<size_t>(ws.rows), "bias");
        printm(ws.E, 3, 3, "R");
        printm(ws.Q, 3, 3, "Q_PL");
        printm(ws.Qenu, 3, 3, "Qbaseline_PL_enu");
        printm(&ws.r, 1, 1, "biasENU");
    }
    std::cerr << "---------------end------------------" << std::endl;
}

} // namespace

void ProtectionLevel::rotatem(double* M, double angle, int axis, char unit)
{
    ::rotatem(M, angle, axis, unit);
}

std::array<double, 2> ProtectionLevel::process(const double* sigma, const double* bias, const double* llh,
    int n, const int* prn, const double* lineOfSight, const double* elevation)
{
    Workspace ws;
    std::array<double, 2> level { GNSS_NAN, GNSS_NAN };

    // 1. ECEF -> local east, north, up
    double R1[9], R3[9];
    rotatem(R1, HALF_PI - llh[0], 0, 'r');
    rotatem(R3, HALF_PI + llh[1], 2, 'r');
    matmulnn(R1, 3, 3, R3, 3, 3, ws.E);

    // 2. pivot: the first of the highest satellites
    if (n > MAXGPS) n = MAXGPS;
    int pivot = -1, valid = 0;
    double best = -90.0; // degrees
    for (int i = 0; i < n; ++i) {
        const int p = prn[i];
        if (p < 1 || p > MAXGPS) continue;
        ++valid;
        if (elevation[p - 1] > best) {
            best = elevation[p - 1];
            pivot = i;
        }
    }

    bool ok = pivot >= 0 && valid >= MIN_SATELLITES;
    if (ok) {
        // 3. geometry differenced against the pivot
        const double* up = lineOfSight + 3 * (prn[pivot] - 1);
        for (int i = 0; i < n; ++i) {
            const int p = prn[i];
            if (i == pivot || p < 1 || p > MAXGPS) continue;
            const double* u = lineOfSight + 3 * (p - 1);
            for (int k = 0; k < 3; ++k)
                ws.G[3 * ws.rows + k] = u[k] - up[k];
            ws.w[ws.rows] = 2.0 / sigma[p - 1]; // 5. weights
            ws.beta[ws.rows] = bias[p - 1];
            ++ws.rows;
        }
        // 4. bias term: r = |sum of (G'G)^-1 G' beta|
        double N[9], Ninv[9], Gtb[3], b[3];
        matquad(ws.G, ws.rows, 3, N);
        ok = la::inv(N, 3, Ninv, 'd');
        if (ok) {
            matmultn(ws.G, ws.rows, 3, ws.beta, ws.rows, 1, Gtb);
            matmulmv(Ninv, 3, 3, Gtb, b);
            ws.r = std::fabs(b[0] + b[1] + b[2]);
            // 6. weighted covariance and its local form
            double Nw[9];
            matquadd(ws.G, ws.rows, 3, ws.w, Nw);
            ok = la::inv(Nw, 3, ws.Q, 'd');
        }
        if (ok) {
            matquadnt(ws.E, 3, 3, ws.Q, ws.Qenu);
            // 7. levels
            const double qee = ws.Qenu[0], qen = ws.Qenu[1], qnn = ws.Qenu[4], quu = ws.Qenu[8];
            const double half = (qee - qnn) / 2.0;
            level[0] = MULTIPLIER * std::sqrt((qee + qnn) / 2.0 + std::sqrt(half * half + qen * qen)) + ws.r;
            level[1] = MULTIPLIER * std::sqrt(quu) + ws.r;
            // 8. cap (NaN stays NaN)
            for (double& l : level)
                if (l > CAP) l = CAP;
        }
    }

    // 9. check
    if (!(level[0] >= 0.0) || !(level[1] >= 0.0)) reportInvalid(level[0], level[1], ws);
    return level;
}

std::array<double, 2> ProtectionLevel::process(
    const double* sigma, const double* bias, const PNTSPPSolver::results_t* results)
{
    if (!results) {
        const double none[3] = { 0.0, 0.0, 0.0 };
        return process(sigma, bias, none, 0, nullptr, nullptr, nullptr);
    }
    return process(sigma, bias, results->llh, results->nsv, results->prn, &results->lineOfSight[0][0],
        results->elevation);
}

} // namespace v2
} // namespace pnt
