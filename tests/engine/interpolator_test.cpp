// Correction-grid interpolation: the quadratic surface against numpy (least
// squares on the normalised design from six samples on, the bordered system
// through five or fewer), inverse-distance weighting, and the grid rules
// (four corners, nearest node at the edges, grid lists, two-node segments).
#include "engine/interpolator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "numpyfit.h"
#include "solution_rev4/pnt.h"
#include "support/numpy.h"

using kerlon::test::numpyFit;
using kerlon::test::pyList;
using kerlon::test::runNumpy;
using pnt::v2::GridBasedInterpolator;
using pnt::v2::Interpolator2D;

namespace {

// 32 distinct, non-zero grid values: grid id k + 1 has 1 + 0.1 k (+ a curve).
std::vector<double> gridValues()
{
    // The sine term changes by less than 0.02 from one id to the next while the ramp adds 0.1, so
    // the values stay strictly increasing from 1. No two grids can be confused, and none holds 0,
    // which the interpolator treats as an unusable value.
    std::vector<double> v(32);
    for (int k = 0; k < 32; ++k)
        v[k] = 1 + 0.1 * k + 0.01 * std::sin(3.0 * k);
    return v;
}

// Grid ids count from 1 and table slots from 0. The id is not range-checked here, so callers must
// pass 1 to 32.
const pnt::v2::GridNode& node(int id)
{
    return pnt::v2::tarvo_grids[id - 1];
}

// The fit of the given grid ids' values, evaluated at (lat, lon).
double surfaceOver(const std::vector<int>& ids, const std::vector<double>& v, double lat, double lon)
{
    // Latitude is the first coordinate and longitude the second. The ids select both the node
    // positions and their entries in v, so a test states only which grids should have taken part.
    std::vector<double> x, y, z;
    for (int id : ids) {
        x.push_back(node(id).lat);
        y.push_back(node(id).lon);
        z.push_back(v[id - 1]);
    }
    // A new interpolator for each call keeps the expected value independent of any surface fitted
    // earlier.
    Interpolator2D s;
    return s.bilinear(x.data(), y.data(), z.data(), static_cast<int>(ids.size()), lat, lon);
}

} // namespace

// Numpy and Interpolator2D get the same random samples and evaluation points, then coefficients,
// surface values and residuals are compared in turn. The counts 5 and 6 sit on either side of the
// switch between the two kinds of fit, so both must stay in the list.
TEST(Interpolator2D, FitsMatchNumpyOnRandomSamples)
{
    // The fixed seed makes the samples repeat from run to run, so a failing n and rep can be
    // reproduced.
    std::mt19937 rng(20);
    std::uniform_real_distribution<double> lat(33.0, 39.0), lon(124.0, 132.0), val(-2.0, 5.0);
    for (int n : { 3, 4, 5, 6, 7, 9, 16, 32 }) {
        for (int rep = 0; rep < 3; ++rep) {
            SCOPED_TRACE("n=" + std::to_string(n) + " rep=" + std::to_string(rep));
            std::vector<double> x(n), y(n), z(n), xi(5), yi(5);
            for (int k = 0; k < n; ++k) {
                x[k] = lat(rng);
                y[k] = lon(rng);
                z[k] = val(rng);
            }
            for (int k = 0; k < 5; ++k) {
                xi[k] = lat(rng);
                yi[k] = lon(rng);
            }
            const std::vector<double> ref = runNumpy(numpyFit(x, y, z, xi, yi));
            // The surface has six coefficients, and the bordered system adds one multiplier per
            // sample. The reference holds these unknowns first and the five evaluated points after
            // them: n = 4 gives nc = 10 and 15 numbers, n = 7 gives nc = 6 and 11 numbers.
            const int nc = n >= 6 ? 6 : n + 6;
            ASSERT_EQ(ref.size(), static_cast<size_t>(nc + 5));

            Interpolator2D s;
            s.update(x.data(), y.data(), z.data(), n);
            // The checks on sizes are ASSERTs because the loops below index up to these lengths.
            ASSERT_EQ(s.m_coefficients.size(), nc);
            for (int i = 0; i < nc; ++i)
                EXPECT_NEAR(s.m_coefficients[i], ref[i], 1e-8 * (1 + std::fabs(ref[i])))
                    << "coefficient " << i;
            if (n >= 6) {
                EXPECT_EQ(s.m_multipliers.size(), 0);
            } else {
                // The multipliers are the tail of the solution vector, after the six surface
                // coefficients, so they must equal those entries bit for bit.
                ASSERT_EQ(s.m_multipliers.size(), n);
                for (int i = 0; i < n; ++i)
                    EXPECT_EQ(s.m_multipliers[i], s.m_coefficients[6 + i]);
            }
            std::vector<double> out(5);
            // This form takes no samples: it evaluates the surface that update() left in s.
            s.bilinear(xi.data(), yi.data(), 5, out.data());
            for (int k = 0; k < 5; ++k)
                EXPECT_NEAR(out[k], ref[nc + k], 1e-8 * (1 + std::fabs(ref[nc + k])));

            // Residuals are sample minus surface; through <= 5 samples they vanish.
            ASSERT_EQ(s.m_residuals.size(), n);
            for (int k = 0; k < n; ++k) {
                // The sign matters here: the residual is positive where the sample lies above the
                // surface.
                EXPECT_NEAR(s.m_residuals[k], z[k] - s.bilinear(x[k], y[k]), 1e-9);
                if (n <= 5) {
                    EXPECT_NEAR(s.bilinear(x[k], y[k]), z[k], 1e-9);
                    EXPECT_NEAR(s.m_residuals[k], 0, 1e-9);
                }
            }
        }
    }
}

TEST(Interpolator2D, ArrayFormsAndDegenerateSamples)
{
    // The corners of a one-degree cell. The values are not planar, since 1 + 4.5 differs from 2 +
    // 3, so the surface needs more than a constant and two slopes to pass through them.
    const double xv[4] = { 34, 34, 35, 35 }, yv[4] = { 125, 126, 125, 126 }, zv[4] = { 1, 2, 3, 4.5 };
    auto x = ndarray<double>(4, xv), y = ndarray<double>(4, yv), z = ndarray<double>(4, zv);
    Interpolator2D s;
    const double at = s.bilinear(x, y, z, 34.25, 125.75);
    // A second object, so that the pointer form cannot pass by reusing the surface already fitted
    // in s.
    Interpolator2D t;
    EXPECT_DOUBLE_EQ(at, t.bilinear(xv, yv, zv, 4, 34.25, 125.75));
    const double piv[2] = { 34.25, 34.9 }, pjv[2] = { 125.75, 125.1 };
    auto xi = ndarray<double>(2, piv), yi = ndarray<double>(2, pjv);
    // Several points come back as one row, 1 x 2, whereas the array form of idw returns a column.
    ndarray<double> many = s.bilinear(x, y, z, xi, yi);
    ASSERT_EQ(many.size(0), 1);
    ASSERT_EQ(many.size(1), 2);
    EXPECT_DOUBLE_EQ(many[0], at);
    // t still holds the four-sample surface from the call above, so the second point needs no new
    // fit.
    EXPECT_DOUBLE_EQ(many[1], t.bilinear(34.9, 125.1));

    // Equal values: the value scale is 1 / eps and the surface is flat.
    const double flat[3] = { 2.5, 2.5, 2.5 };
    // Only the first three of the four positions are used. They form a right angle, so the surface
    // is determined and only the value range is degenerate.
    EXPECT_NEAR(s.bilinear(xv, yv, flat, 3, 34.5, 125.5), 2.5, 1e-12);
    // The expected scale is 1 / 2.2204e-16, an epsilon rounded to five digits. DBL_EPSILON itself
    // would give 4503599627370496 and fail this comparison.
    EXPECT_DOUBLE_EQ(s.m_zscale, 4503693028283192.0);

    // Collinear samples leave the surface undetermined: reported, NaN.
    const double cx[3] = { 34, 35, 36 }, cy[3] = { 125, 126, 127 };
    testing::internal::CaptureStderr();
    s.update(cx, cy, zv, 3);
    const std::string err = testing::internal::GetCapturedStderr();
    // The message is searched for rather than compared whole, so other text on the stream does not
    // fail the test.
    EXPECT_NE(err.find("Interpolator2D::update:: ERROR: H matrix singular to machine precision\n"),
        std::string::npos);
    // The failed update leaves the object usable but without a surface: evaluating it gives NaN
    // instead of the previous fit.
    EXPECT_TRUE(std::isnan(s.bilinear(34.5, 125.5)));
}

TEST(Interpolator2D, InverseDistanceWeighting)
{
    // The evaluation point (1, 0) below coincides with the second sample. Its distance is zero and
    // 1 / d would be infinite, so the sample's value has to be returned directly, hence the exact
    // comparison.
    const double x[3] = { 0, 1, 0 }, y[3] = { 0, 0, 2 }, z[3] = { 1, 4, 7 };
    // At a sample: its value exactly.
    EXPECT_EQ(Interpolator2D::idw(x, y, z, 3, 1, 0, 2), 4.0);
    // Distances 1, sqrt(2), 1 from (0, 1), weighted by power.
    const double d[3] = { 1, std::sqrt(2.0), 1 };
    for (double power : { 1.0, 2.0, 0.5 }) {
        double num = 0, den = 0;
        for (int k = 0; k < 3; ++k) {
            const double w = 1 / std::pow(d[k], power);
            num += w * z[k];
            den += w;
        }
        EXPECT_NEAR(Interpolator2D::idw(x, y, z, 3, 0, 1, power), num / den, 1e-14) << power;
    }
    // With no samples there is nothing to weight, and the result is NaN rather than 0, which would
    // look like a value.
    EXPECT_TRUE(std::isnan(Interpolator2D::idw(x, y, z, 0, 0, 1, 1)));

    auto xa = ndarray<double>(3, x), ya = ndarray<double>(3, y), za = ndarray<double>(3, z);
    const double piv[2] = { 0, 0.5 }, pjv[2] = { 1, 0.5 };
    auto xi = ndarray<double>(2, piv), yi = ndarray<double>(2, pjv);
    // One row per evaluation point: the result is 2 x 1, unlike the 1 x 2 row of the array form of
    // bilinear.
    ndarray<double> col = Interpolator2D::idw(xa, ya, za, xi, yi, 1);
    ASSERT_EQ(col.size(0), 2);
    ASSERT_EQ(col.size(1), 1);
    EXPECT_DOUBLE_EQ(col[0], Interpolator2D::idw(xa, ya, za, 0, 1, 1));
    EXPECT_DOUBLE_EQ(col[1], Interpolator2D::idw(x, y, z, 3, 0.5, 0.5, 1));
}

TEST(GridBasedInterpolator, GridTableAndMap)
{
    // Every lattice entry names the node at its place (38, 125 is node 29 at 124.7).
    for (int j = 0; j < 5; ++j)
        for (int i = 0; i < 6; ++i) {
            // i counts whole degrees of longitude from 125 and j whole degrees of latitude from
            // 34. The result is a zero-based table slot, one less than the grid id, or a negative
            // number where the lattice has no node.
            const int slot = GridBasedInterpolator::coord2grid(i, j);
            if (slot < 0) continue;
            EXPECT_EQ(pnt::v2::tarvo_grids[slot].id, slot + 1);
            EXPECT_EQ(pnt::v2::tarvo_grids[slot].lat, 34.0 + j);
            if (slot != 28) {
                EXPECT_EQ(pnt::v2::tarvo_grids[slot].lon, 125.0 + i);
            }
        }
    // The places at 34 N 130 E and 36 N 125 E have no node. The second is why the cell around
    // (36.5, 125.5) has only three corners in the tests below.
    EXPECT_EQ(GridBasedInterpolator::coord2grid(5, 0), -1);
    EXPECT_EQ(GridBasedInterpolator::coord2grid(0, 2), -1);
    EXPECT_EQ(GridBasedInterpolator::coord2grid(0, 4), 28);
    // Nodes 30 and 32 lie outside the 34 to 38 by 125 to 130 degree lattice, so coord2grid cannot
    // lead to them; the automatic rules reach them through the border lists.
    EXPECT_EQ(node(30).lat, 33.1);
    EXPECT_EQ(node(32).lon, 131.9);
}

TEST(GridBasedInterpolator, AutomaticRules)
{
    const std::vector<double> v = gridValues();
    struct Case {
        const char* name;
        double lat, lon;
        double expected; // NaN: the result is NaN
        const char* out; // expected standard output ("" none)
        const char* err; // expected standard error ("" none)
    };
    const double nan = std::nan("");
    // Inside the lattice the enclosing cell is interpolated; outside it one node's value is taken
    // from the list for that side. A point too far from its nodes still gets a value along with
    // the warning. Leaving the coverage gives NaN, silently in some directions and with a message
    // on standard error in others, so each row fixes both streams as well as the number.
    const std::vector<Case> cases = {
        { "missing south-west lattice node: grids 12, 17, 18", 36.5, 125.5,
            surfaceOver({ 12, 17, 18 }, v, 36.5, 125.5), "", "" },
        { "exactly on grid 8", 35.0, 127.0, v[7], "", "" },
        { "four corners", 35.3, 127.6, surfaceOver({ 8, 9, 13, 14 }, v, 35.3, 127.6), "", "" },
        { "cell with the stand-in node 29", 37.5, 125.2, surfaceOver({ 17, 18, 29, 23 }, v, 37.5, 125.2), "",
            "" },
        { "south list: grid 4", 33.5, 128.0, v[3], "", "" },
        { "south list: grid 30", 33.0, 126.2, v[29], "", "" },
        { "north list: grid 28", 38.4, 128.8, v[27], "", "" },
        { "east list: grid 32", 36.0, 131.95, v[31], "", "" },
        { "east list: grid 11", 34.5, 130.2, v[10], "", "" },
        { "west list: grid 17", 36.1, 124.9, v[16], "", "" },
        { "latitude 39 east: the east list", 39.0, 130.5, v[26], "", "" },
        { "far from every north node", 38.9, 124.0, v[27],
            "GridBasedInterpolator::nearest::WARNING: too FAR from the nearest grid square\n", "" },
        { "west of the area: NaN without a message", 36.0, 123.5, nan, "", "" },
        { "south of the area", 32.9, 127.0, nan, "", "" },
        { "NaN latitude", nan, 127.0, nan, "", "" },
        { "east border", 36.0, 132.0, nan, "",
            "GridBasedInterpolator::interpolate:: Not in the coverage (36, 132)\n" },
        { "latitude 39 west", 39.0, 126.5, nan, "",
            "GridBasedInterpolator::interpolate:: Not in the coverage (39, 126.5)\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto g = std::make_unique<GridBasedInterpolator>();
        // Googletest allows one active capture per stream, so both must be collected before the
        // next case starts them again.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const double r = g->interpolate(c.lat, c.lon, v.data());
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        // NaN compares unequal to everything, itself included, so EXPECT_NEAR could not express
        // these cases.
        if (std::isnan(c.expected))
            EXPECT_TRUE(std::isnan(r)) << r;
        else
            EXPECT_NEAR(r, c.expected, 1e-9);
        // Both streams are compared whole: an extra message fails the case just as a missing one
        // does.
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(err, c.err);
    }
}

TEST(GridBasedInterpolator, ThreeCornerSurfaceReproducesItsNodes)
{
    const std::vector<double> v = gridValues();
    auto g = std::make_unique<GridBasedInterpolator>();
    // The returned value is not needed here; the call is made for the surface it leaves in
    // m_surface.
    g->interpolate(36.5, 125.5, v.data());
    // Three residuals show that the absent corner at (36, 125) was left out of the fit and not
    // filled with a substitute.
    ASSERT_EQ(g->m_surface.m_residuals.size(), 3);
    for (int id : { 12, 17, 18 })
        EXPECT_NEAR(g->m_surface.bilinear(node(id).lat, node(id).lon), v[id - 1], 1e-9) << id;
}

TEST(GridBasedInterpolator, ZeroAndNaNCorners)
{
    const double nan = std::nan("");
    struct Case {
        const char* name;
        std::vector<std::pair<int, double>> set; // grid id, value
        // 0 selects the fitted surface, and 1 selects inverse-distance weighting.
        int method;
        double lat, lon;
        std::vector<int> used; // the grids expected to take part; empty: NaN
        const char* out;
    };
    // Zero marks a corner as unusable and removes it, while NaN is kept and spreads to the result.
    // The remaining count picks the rule: three or four corners give a surface or weighted mean,
    // two a line, one its own value, none NaN with a warning. The cell at (36.5, 125.25) already
    // lacks its south-west corner, so zeroing grid 12 leaves only 17 and 18.
    const std::vector<Case> cases = {
        { "zero corner skipped", { { 8, 0.0 } }, 0, 35.5, 127.5, { 9, 13, 14 }, "" },
        { "two corners: along the latitude line", { { 12, 0.0 } }, 0, 36.5, 125.25, { 17, 18 }, "" },
        { "one corner: its value", { { 8, 0.0 }, { 9, 0.0 }, { 13, 0.0 } }, 0, 35.5, 127.5, { 14 }, "" },
        { "no corner", { { 8, 0.0 }, { 9, 0.0 }, { 13, 0.0 }, { 14, 0.0 } }, 0, 35.5, 127.5, {},
            "GridBasedInterpolator::interpolate::WARNING: There are no valid grids\n" },
        { "NaN corner takes part", { { 9, nan } }, 0, 35.5, 127.5, {}, "" },
        { "NaN corner with inverse distance", { { 9, nan } }, 1, 35.5, 127.5, {}, "" },
        { "inverse distance", {}, 1, 35.3, 127.6, { 8, 9, 13, 14 }, "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> v = gridValues();
        for (const auto& s : c.set)
            v[s.first - 1] = s.second;
        auto g = std::make_unique<GridBasedInterpolator>();
        g->m_method = c.method;
        testing::internal::CaptureStdout();
        const double r = g->interpolate(c.lat, c.lon, v.data());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        if (c.used.empty()) {
            EXPECT_TRUE(std::isnan(r)) << r;
            continue;
        }
        double expected;
        if (c.used.size() == 1) {
            expected = v[c.used[0] - 1];
        } else if (c.used.size() == 2) {
            // Grids 17 and 18 share latitude 37, so only longitude counts: at 125.25 the result
            // lies a quarter of the way from the value of 17 to that of 18. This formula holds
            // only for pairs on one latitude line.
            const double a = v[c.used[0] - 1], b = v[c.used[1] - 1];
            expected
                = a + (b - a) * (c.lon - node(c.used[0]).lon) / (node(c.used[1]).lon - node(c.used[0]).lon);
        } else if (c.method != 0) {
            // The method applies from three corners up, and the interpolator weights with power 1.
            std::vector<double> x, y, z;
            for (int id : c.used) {
                x.push_back(node(id).lat);
                y.push_back(node(id).lon);
                z.push_back(v[id - 1]);
            }
            expected = Interpolator2D::idw(
                x.data(), y.data(), z.data(), static_cast<int>(x.size()), c.lat, c.lon, 1);
        } else {
            expected = surfaceOver(c.used, v, c.lat, c.lon);
        }
        EXPECT_NEAR(r, expected, 1e-12);
    }
}

TEST(GridBasedInterpolator, ListRuleAndNearest)
{
    std::vector<double> v = gridValues();
    auto g = std::make_unique<GridBasedInterpolator>();
    // Ten usable ids: the first eight are used (least squares over eight).
    const int ten[10] = { 1, 2, 3, 6, 7, 8, 12, 13, 18, 19 };
    const double r = g->interpolate(35.4, 126.4, v.data(), ten, 10);
    EXPECT_NEAR(r, surfaceOver({ 1, 2, 3, 6, 7, 8, 12, 13 }, v, 35.4, 126.4), 1e-12);
    // The fits over eight and ten nodes must differ measurably, or the match above would not prove
    // that the list was cut after eight.
    EXPECT_GT(std::fabs(r - surfaceOver({ 1, 2, 3, 6, 7, 8, 12, 13, 18, 19 }, v, 35.4, 126.4)), 1e-9);
    EXPECT_EQ(g->m_surface.m_residuals.size(), 8);

    // Ids outside 1..32 and zero values are skipped silently; the next ones count.
    v[1] = 0;
    // Grid 2 has just been set to zero, so 0, 40, 2 and -3 all drop out and grids 7 and 8 remain.
    // They lie at longitudes 126 and 127 on latitude 35, which makes the value at 126.5 their
    // mean.
    const int odd[6] = { 0, 40, 2, -3, 7, 8 };
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const double two = g->interpolate(35.0, 126.5, v.data(), odd, 6);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_NEAR(two, (v[6] + v[7]) / 2, 1e-12);
    // One zero-valued grid and one id out of range leave nothing to use.
    const int none[2] = { 2, 99 };
    testing::internal::CaptureStdout();
    EXPECT_TRUE(std::isnan(g->interpolate(35.0, 126.5, v.data(), none, 2)));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
        "GridBasedInterpolator::interpolate::WARNING: There are no valid grids\n");

    // Nearest: the first of equal distances; zero values skipped.
    const int tie[2] = { 7, 8 };
    EXPECT_EQ(g->nearest(35.0, 126.5, v.data(), tie, 2), v[6]);
    const int tie2[2] = { 8, 7 };
    EXPECT_EQ(g->nearest(35.0, 126.5, v.data(), tie2, 2), v[7]);
    const int zero[1] = { 2 };
    testing::internal::CaptureStdout();
    EXPECT_TRUE(std::isnan(g->nearest(35.0, 126.5, v.data(), zero, 1)));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
        "GridBasedInterpolator::nearest::WARNING: There are no valid grids\n");
}

TEST(GridBasedInterpolator, TwoNodeSegment)
{
    // With these end values the result is 1 + 2 t, where t is the fraction of the way from the
    // first node to the second, so each expected value shows its t directly.
    const double a = 1, b = 3;
    struct Case {
        double lat0, lon0, lat1, lon1, lat, lon, expected;
    };
    // On a slanted segment t is the distance from the first node to the foot of the perpendicular,
    // divided by the segment length. For (33, 124) both are sqrt(2), so t = 1 and the result is 3;
    // a signed t of -1 would give -1. On segments along a latitude or longitude line the other
    // coordinate is ignored: 37.9 in the first row has no effect.
    const std::vector<Case> cases = {
        { 37, 125, 37, 126, 37.9, 125.25, 1.5 }, // equal latitudes: linear in longitude
        { 37, 126, 37, 125, 36.0, 125.25, 2.5 },
        { 35, 127, 36, 127, 35.75, 128.0, 2.5 }, // equal longitudes: linear in latitude
        { 34, 125, 35, 126, 34.5, 125.5, 2.0 }, // on the diagonal
        { 34, 125, 35, 126, 34.0, 126.0, 2.0 }, // foot of the perpendicular at the middle
        { 34, 125, 35, 126, 33.0, 124.0, 3.0 }, // beyond the first node: distance, not sign
        { 34, 125, 36, 126, 35.0, 125.5, 2.0 },
    };
    for (const auto& c : cases) {
        const double lats[2] = { c.lat0, c.lat1 }, lons[2] = { c.lon0, c.lon1 }, vals[2] = { a, b };
        EXPECT_NEAR(GridBasedInterpolator::interp2d(c.lat, c.lon, lats, lons, vals), c.expected, 1e-12)
            << c.lat << " " << c.lon;
    }
}

TEST(GridBasedInterpolator, RecordForms)
{
    auto data = std::make_unique<_tarvo_data>();
    std::memset(data.get(), 0, sizeof(_tarvo_data));
    data->reset();
    const std::vector<double> v = gridValues();
    // The two delays differ widely, about 2.3 against 0.1 to 0.4, so the loaded values show which
    // of them a call used.
    for (int k = 0; k < 32; ++k) {
        data->trop[k].zhd = 2.3 + 0.001 * k;
        data->trop[k].zwd = v[k] / 10;
    }
    tarvo_ssr_t& s = data->ssr.next();
    s.prn = 5;
    s.ngrid = 4;
    // Ids 40 and 0 lie outside 1 to 32. Their entries are reported and dropped, while grid 8 keeps
    // 0.5 and grid 9 keeps 1.5, each stored at its id less one.
    const int ids[4] = { 8, 40, 9, 0 };
    for (int k = 0; k < 4; ++k) {
        s.grid[k].grid_id = ids[k];
        s.grid[k].stec = 0.5 * (k + 1);
    }

    auto g = std::make_unique<GridBasedInterpolator>();
    testing::internal::CaptureStderr();
    g->fill(s);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "GridBasedInterpolator::fill: STEC invalid idx=1, id=40\n"
        "GridBasedInterpolator::fill: STEC invalid idx=3, id=0\n");
    // Grids without an entry become NaN and not zero. A zero would be skipped as a corner; NaN
    // makes a cell that is only partly supplied yield NaN.
    for (int k = 0; k < 32; ++k) {
        if (k == 7)
            EXPECT_EQ(g->m_values[k], 0.5);
        else if (k == 8)
            EXPECT_EQ(g->m_values[k], 1.5);
        else
            EXPECT_TRUE(std::isnan(g->m_values[k])) << k;
    }
    // Whatever these calls print is discarded below, because the messages for the bad ids are
    // already checked above.
    testing::internal::CaptureStderr();
    // A single integer argument is a grid id, not a coordinate: the call returns that node's own
    // value without interpolating.
    EXPECT_EQ(g->interpolate(s, 9), 1.5);
    EXPECT_TRUE(std::isnan(g->interpolate(s, 10)));
    // The missing (NaN) grids 13 and 14 take part in the four-corner cell;
    // a list of grids 8 and 9 interpolates along their latitude line.
    EXPECT_TRUE(std::isnan(g->interpolate(s, 35.5, 127.5)));
    const int pair[2] = { 8, 9 };
    // A quarter of the way from grid 8 to grid 9: 0.5 + 0.25 * (1.5 - 0.5) = 0.75.
    EXPECT_NEAR(g->interpolate(s, 35.0, 127.25, pair, 2), 0.75, 1e-12);
    testing::internal::GetCapturedStderr();

    // false loads the hydrostatic delays, trop[k].zhd.
    g->fill(*data, false);
    EXPECT_EQ(g->m_values[31], 2.3 + 0.031);
    // The hydrostatic delays are loaded at this point, so getting a wet delay back shows that the
    // call refills m_values itself.
    EXPECT_EQ(g->interpolate(*data, 12), v[11] / 10);
    EXPECT_EQ(g->m_values[0], v[0] / 10); // the wet delays stay loaded
    EXPECT_NEAR(g->interpolate(*data, 35.0, 127.0), v[7] / 10, 1e-9);
    const int list[3] = { 12, 17, 18 };
    // The fit is linear in its values, so the surface over the wet delays is a tenth of the
    // surface over v.
    EXPECT_NEAR(
        g->interpolate(*data, 36.5, 125.5, list, 3), surfaceOver({ 12, 17, 18 }, v, 36.5, 125.5) / 10, 1e-9);
}

TEST(GridBasedInterpolatorDeathTest, GridIdAndCellAssertions)
{
    // In this style each death check runs in a freshly started process that repeats the test from
    // its beginning, so the setup below must not depend on state left by other tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto data = std::make_unique<_tarvo_data>();
    std::memset(data.get(), 0, sizeof(_tarvo_data));
    auto g = std::make_unique<GridBasedInterpolator>();
    EXPECT_DEATH(g->interpolate(*data, 0), "Assertion failed: grid_id>0 && grid_id<=TARVO_MAXGRID");
    EXPECT_DEATH(
        g->interpolate(data->ssr.items[0], 33), "Assertion failed: grid_id>0 && grid_id<=TARVO_MAXGRID");
    const std::vector<double> v = gridValues();
    // Latitude 33.9 is just below the lattice. interpolate() sends such points to the border
    // lists, so this precondition concerns direct callers of the four-corner method.
    EXPECT_DEATH(g->interpolateEquiSpaced4Grids(33.9, 126, v.data()),
        "Assertion failed: lat>=34. && lat<=38. && lon>=125. && lon<=130.");
}

TEST(GridBasedInterpolator, BorderOfTheLattice)
{
    // On the east and north borders of the lattice the missing neighbours
    // are absent corners, not the next row's nodes.
    const std::vector<double> v = gridValues();
    // Each point below lies on a border halfway between two nodes, so the two-corner rule must
    // give their mean. The first pair shares a longitude and is interpolated along latitude; the
    // second shares a latitude and is interpolated along longitude.
    auto g = std::make_unique<GridBasedInterpolator>();
    // lon 130 at lat 35.5: corners (35, 130) = grid 11 and (36, 130) = grid 16.
    EXPECT_NEAR(g->interpolateEquiSpaced4Grids(35.5, 130.0, v.data()), (v[10] + v[15]) / 2, 1e-12);
    // lat 38 at lon 127.5: corners (38, 127) = grid 24 and (38, 128) = grid 25.
    EXPECT_NEAR(g->interpolateEquiSpaced4Grids(38.0, 127.5, v.data()), (v[23] + v[24]) / 2, 1e-12);
}
