/*
 * Turns decoded GNSS epochs into the fixed per-satellite arrays of the pnt engine. Satellite
 * values sit at index PRN - 1, with NaN marking a missing one. Observations go through one
 * function; corrections go through a shared template that copies orbit, clock and biases and asks
 * two callables for the slant ionosphere and the zenith wet delay. The two public correction
 * functions differ only in those callables: one interpolates over grids, the other over reference
 * stations. Each keeps a static interpolator that all its calls share.
 */
#include "engine/blobconvert.h"

#include <cmath>
#include <iostream>

#include "engine/interpolator.h"
#include "engine/referenceStationInterpolator.h"
#include "gnss/orbit.h"
#include "quorra/assert.h"

namespace pnt {
namespace v2 {

namespace {

bool gpsPrn(int prn)
{
    return prn >= 1 && prn <= MAXGPS;
}

// Phase rounding in cycles to the thousandth of a cycle.
double roundPhase(double L, int mode)
{
    if (mode == 1) return std::round(1000 * L) / 1000;
    // Mode 2 rounds an exact half down, where mode 1 rounds it away from zero. For 1.2346, f is
    // 1.234 and the remainder 0.0006 exceeds 0.0005, giving 1.235. Any other mode leaves the phase
    // unrounded.
    if (mode == 2) {
        const double f = std::floor(1000 * L) / 1000;
        return L - f > 0.0005 ? f + 0.001 : f;
    }
    return L;
}

int clampCount(int n, int max)
{
    return n < 0 ? 0 : (n > max ? max : n);
}

} // namespace

// Digits give grids 1 to 9 and letters of either case 10 to 32, so 'c' is 12 and 'w' is 32. 0
// means that the mode names no grid.
int correctionModeGrid(char mode)
{
    if (mode >= '1' && mode <= '9') return mode - '0';
    if (mode >= 'a' && mode <= 'w') return mode - 'a' + 10;
    if (mode >= 'A' && mode <= 'W') return mode - 'A' + 10;
    return 0;
}

void convertObservationEpoch(const _gps_data& in, _gps_blob& out, bool toMetres, int roundingMode)
{
    // The duplicate test below reads C1, so the slots must be NaN before the loop starts.
    nanfill(out.C1, MAXSAT);
    nanfill(out.P2, MAXSAT);
    nanfill(out.L1, MAXSAT);
    nanfill(out.L2, MAXSAT);
    for (int i = 0; i < MAXSAT; ++i)
        out.prn[i] = 0;
    int nsv = 0;
    const int count = clampCount(in.obs.count, MAXOBS);
    for (int k = 0; k < count; ++k) {
        const gnss_obs_t& o = in.obs.data[k];
        const int prn = o.prn;
        if (!gpsPrn(prn)) continue;
        const double c1 = o.sig[0].P, l1 = o.sig[0].L, p2 = o.sig[1].P, l2 = o.sig[1].L;
        // A satellite is kept only with code and phase on both frequencies.
        if (!isvalid(c1) || !isvalid(l1) || !isvalid(p2) || !isvalid(l2)) continue;
        if (c1 < 1000 || p2 < 1000) continue;
        const int s = prn - 1;
        // The first complete entry wins; an incomplete one stored nothing and so does not block a
        // later one.
        if (isvalid(out.C1[s])) continue; // a second entry of the same satellite
        // prn is packed in input order while the other arrays are sparse: PRN 5 then 3 fills
        // prn[0] and prn[1], but C1[4] and C1[2].
        out.prn[nsv++] = prn;
        out.C1[s] = c1;
        out.P2[s] = p2;
        // The sign is flipped before rounding, and rounding precedes the conversion to metres
        // because its step is a fraction of a cycle.
        out.L1[s] = roundPhase(-l1, roundingMode);
        out.L2[s] = roundPhase(-l2, roundingMode);
        if (toMetres) {
            out.L1[s] = cycle2meterL1(out.L1[s]);
            out.L2[s] = cycle2meterL2(out.L2[s]);
        }
    }
    out.week = in.week;
    out.tow = in.tow;
    out.nsv = nsv;
}

namespace {

// Steps shared by the correction conversions: every slot missing, then per
// satellite record its orbit, clock, phase biases and IODE, its slant
// ionosphere from stec(record) (NaN drops the corrections and keeps the
// IODE), and finally the zenith wet delay from zwd().
template <typename Stec, typename Zwd> double convertCorrections(const _tarvo_data& in, _ssr_blob& out, Stec stec, Zwd zwd)
{
    clearBlob(out);
    out.epoch = static_cast<int>(in.epoch);

    const int count = clampCount(in.ssr.count, TARVO_MAXSAT);
    for (int k = 0; k < count; ++k) {
        const tarvo_ssr_t& e = in.ssr.items[k];
        if (!gpsPrn(e.prn)) {
            std::cerr << "PPPRTKSolver::convert :: not valid PRN " << e.prn << std::endl;
            continue;
        }
        const int s = e.prn - 1;
        out.iode[s] = e.iode;
        out.radial[s] = e.radial;
        out.along[s] = e.along;
        out.cross[s] = e.cross;
        out.clock[s] = e.c0;
        const int nsig = clampCount(e.nsig, TARVO_MAXSIG);
        for (int j = 0; j < nsig; ++j) {
            // Biases arrive in metres and are stored in cycles. Signals other than 0 and 11 are
            // ignored, and a bias that is not sent stays as clearBlob left it.
            if (e.sig[j].signal_id == 0) out.phaseBiasL1[s] = meter2cycleL1(e.sig[j].phase_bias);
            if (e.sig[j].signal_id == 11) out.phaseBiasL2[s] = meter2cycleL2(e.sig[j].phase_bias);
        }
        out.stec[s] = stec(e);
        if (!isvalid(out.stec[s])) {
            out.radial[s] = out.along[s] = out.cross[s] = out.clock[s] = GNSS_NAN;
            out.phaseBiasL1[s] = out.phaseBiasL2[s] = GNSS_NAN;
        }
    }
    out.zwd = zwd();
    return out.zwd;
}

} // namespace

double convertCorrectionEpoch(const _tarvo_data& in, double lat, double lon, _ssr_blob& out, char mode,
    const std::vector<int>& gridList)
{
    static GridBasedInterpolator interpolator; // method 0, all values 0 until the first load

    const int grid = correctionModeGrid(mode);
    // 'Z' lies beyond the grid letters, so grid is 0 here. With an empty list the mode falls back
    // to interpolation by position alone.
    const bool useList = (mode == 'Z' || mode == 'z') && !gridList.empty();
    const int* ids = gridList.data();
    const int nids = static_cast<int>(gridList.size());

    return convertCorrections(
        in, out,
        [&](const tarvo_ssr_t& e) {
            if (grid > 0) return interpolator.interpolate(e, grid);
            if (useList) return interpolator.interpolate(e, lat, lon, ids, nids);
            return interpolator.interpolate(e, lat, lon);
        },
        [&]() {
            if (grid > 0) return interpolator.interpolate(in, grid);
            if (useList) return interpolator.interpolate(in, lat, lon, ids, nids);
            return interpolator.interpolate(in, lat, lon);
        });
}

std::vector<unsigned char> referenceStationSelection(char mode, double lat, double lon)
{
    static const unsigned char first10[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    static const unsigned char last3[] = {11, 12, 13};
    switch (mode) {
    case 'D':
    case 'd':
        return {1};
    case 'F':
    case 'f':
        return {1, 2, 5, 6};
    case 'G':
    case 'g':
        return {12};
    case 'S':
    case 's':
        return {std::begin(first10), std::end(first10)};
    case 'U':
    case 'u':
        return {std::begin(last3), std::end(last3)};
    case 'A':
    case 'a':
        // The boxes exclude their lower edges and include their upper ones, so latitude 36 can
        // only match the second. Position 37, 127 selects stations 1 to 10; 35.5, 129.5 selects 11
        // to 13; a position outside both selects none.
        if (lat > 36 && lat <= 38 && lon > 125 && lon <= 127.3) return {std::begin(first10), std::end(first10)};
        if (lat > 35 && lat <= 36 && lon > 129 && lon <= 130) return {std::begin(last3), std::end(last3)};
        return {};
    default:
        QASSERT(false && "PPPRTKBase::convert:: unknow IONO/TROP interpolation mode");
        return {};
    }
}

double convertCorrectionEpochStations(const _tarvo_data& in, double lat, double lon, _ssr_blob& out, char mode)
{
    static ReferenceStationBasedInteroplator interpolator; // the built-in stations

    const std::vector<unsigned char> ids = referenceStationSelection(mode, lat, lon);
    // With no station selected both callables give NaN, so each satellite keeps only its IODE and
    // the returned delay is NaN.
    const int n = static_cast<int>(ids.size());
    return convertCorrections(
        in, out,
        [&](const tarvo_ssr_t& e) { return n > 0 ? interpolator.interpolate(e, lat, lon, ids.data(), n) : GNSS_NAN; },
        [&]() { return n > 0 ? interpolator.interpolate(in, lat, lon, ids.data(), n) : GNSS_NAN; });
}

} // namespace v2
} // namespace pnt
