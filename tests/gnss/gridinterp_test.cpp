#include "gnss/gridinterp.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// A field that bilinear and triangular interpolation reproduce exactly on a
// regular cell: v = a + b lat + c lon.
double field(double lat, double lon)
{
    return 3.0 + 2.0 * lat - 0.5 * lon;
}

struct Grid {
    double v[32];
    Grid()
    {
        for (int i = 0; i < 32; ++i)
            v[i] = field(tarvo::tarvo_grids[i].lat, tarvo::tarvo_grids[i].lon);
    }
};

TEST(GridInterp, NodesInsideTheCoreReturnTheirValueInEveryMode)
{
    Grid g;
    for (const auto& node : tarvo::tarvo_grids) {
        if (!(node.lat >= 34 && node.lat < 38 && node.lon >= 125 && node.lon < 130)) continue;
        for (char mode : { 'n', 't', 'b' }) {
            SCOPED_TRACE(testing::Message() << "node " << node.id << " mode " << mode);
            EXPECT_DOUBLE_EQ(interpSSR(node.lat, node.lon, g.v, mode), g.v[node.id - 1]);
        }
    }
}

TEST(GridInterp, RegularCellsReproduceALinearField)
{
    Grid g;
    struct Case {
        double lat, lon;
    };
    const Case cases[]
        = { { 34.3, 125.7 }, { 35.5, 127.5 }, { 36.9, 128.1 }, { 37.2, 129.9 }, { 35.01, 126.99 } };
    for (const auto& c : cases) {
        for (char mode : { 't', 'b' }) {
            SCOPED_TRACE(testing::Message() << c.lat << "," << c.lon << " " << mode);
            EXPECT_NEAR(interpSSR(c.lat, c.lon, g.v, mode), field(c.lat, c.lon), 1e-12);
        }
    }
    // Nearest picks the closest lattice node.
    EXPECT_EQ(interpSSR(35.4, 127.6, g.v, 'n'), g.v[8 - 1 + 1]); // (35, 128) is node 9
}

TEST(GridInterp, SpecialCells)
{
    double v[32];
    for (int i = 0; i < 32; ++i)
        v[i] = 10.0 * (i + 1) + 0.25 * i * i;

    // Cell 4 below the diagonal: (1 - t) v[4] + t v[10], t = (0.9 + 0.2) / 2.
    const double t = (0.9 + 0.2) / 2;
    EXPECT_NEAR(interpSSR(34.2, 129.9, v, 'b'), (1 - t) * v[4] + t * v[10], 1e-9);
    EXPECT_NEAR(interpSSR(34.2, 129.9, v, 't'), (1 - t) * v[4] + t * v[10], 1e-9);
    // Nearest to the missing (34, 130): closer to node 5 (34, 129) than to node 11 (35, 130).
    EXPECT_EQ(interpSSR(34.1, 129.6, v, 'n'), v[4]);
    EXPECT_EQ(interpSSR(34.45, 129.9, v, 'n'), v[10]);

    // Cell 18: UL replaced by the value at 125 deg between node 29 and node 23.
    const double w = (0.29999999999999716 * v[22] + v[28]) / 1.2999999999999972;
    EXPECT_NEAR(interpSSR(37.5, 125.0, v, 'b'), 0.5 * v[16] + 0.5 * w, 1e-9);
    EXPECT_NEAR(interpSSR(37.9, 125.1, v, 'n'), w, 1e-12);

    // Cell 12 (LL missing): on the upper triangle, and at the corners that exist.
    EXPECT_NEAR(interpSSR(36.999999, 125.0, v, 'b'), v[16], 1e-4);
    EXPECT_NEAR(interpSSR(36.0, 125.999999, v, 't'), v[11], 1e-4);
    EXPECT_EQ(interpSSR(36.2, 125.3, v, 'n'), v[11]); // nearer (36, 126) than (37, 125)? a=0.2, c=0.3
    EXPECT_EQ(interpSSR(36.45, 125.1, v, 'n'), v[16]); // nearer (37, 125)

    // Cell 6 (UL missing): bilinear on the lower triangle.
    const double b = 0.6, gg = 0.2;
    EXPECT_NEAR(interpSSR(35.2, 125.6, v, 'b'), (b - gg) * v[6] + (1 - b) * v[5] + gg * v[11], 1e-9);
}

TEST(GridInterp, OutsideTheBoxIsZeroAndOutsideTheCoreIsReported)
{
    Grid g;
    const double outside[][2] = { { 32.9, 127 }, { 39.1, 127 }, { 36, 123.9 }, { 36, 132.1 } };
    for (const auto& p : outside)
        EXPECT_EQ(interpSSR(p[0], p[1], g.v, 'b'), 0);

    const double margin[][2] = { { 33.5, 127 }, { 38.5, 127 }, { 36, 124.5 }, { 36, 131 }, { 38.0, 126 } };
    for (const auto& p : margin) {
        SCOPED_TRACE(testing::Message() << p[0] << "," << p[1]);
        testing::internal::CaptureStderr();
        EXPECT_TRUE(std::isnan(interpSSR(p[0], p[1], g.v, 'b')));
        EXPECT_NE(testing::internal::GetCapturedStderr().find("outside the grid core"), std::string::npos);
    }
    testing::internal::CaptureStderr();
    EXPECT_TRUE(std::isnan(interpgrid(NAN, 127, g.v, 'n')));
    testing::internal::GetCapturedStderr();
}

TEST(GridInterp, InverseBilinearOnAQuadrilateral)
{
    // A skewed quadrilateral, corners along the edges.
    const double x[] = { 0, 4, 5, 1 }, y[] = { 0, 0.5, 3, 2.5 };
    struct Case {
        double s, t;
    };
    const Case cases[] = { { 0, 0 }, { 1, 1 }, { 0.25, 0.75 }, { 0.5, 0.5 }, { 0.9, 0.1 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.s << "," << c.t);
        const double px = (x[0] * (1 - c.t) + x[3] * c.t) * (1 - c.s) + (x[1] * (1 - c.t) + x[2] * c.t) * c.s;
        const double py = (y[0] * (1 - c.t) + y[3] * c.t) * (1 - c.s) + (y[1] * (1 - c.t) + y[2] * c.t) * c.s;
        double st[2];
        invbilinear(x[0], x[1], x[2], x[3], y[0], y[1], y[2], y[3], px, py, st, 'c');
        EXPECT_NEAR(st[0], c.s, 1e-9);
        EXPECT_NEAR(st[1], c.t, 1e-9);
        // Row order with corners 2 and 3 swapped gives the same coordinates.
        invbilinear(x[0], x[1], x[3], x[2], y[0], y[1], y[3], y[2], px, py, st, 'z');
        EXPECT_NEAR(st[0], c.s, 1e-9);
        const double z[] = { 1, 2, 4, 8 };
        EXPECT_NEAR(bilinearinterp(x, y, z, px, py),
            (z[0] * (1 - c.t) + z[3] * c.t) * (1 - c.s) + (z[1] * (1 - c.t) + z[2] * c.t) * c.s, 1e-9);
    }
    // A unit square (alpha = 0): the linear branch.
    double st[2];
    invbilinear(0, 1, 1, 0, 0, 0, 1, 1, 0.3, 0.6, st, 'c');
    EXPECT_NEAR(st[0], 0.3, 1e-12);
    EXPECT_NEAR(st[1], 0.6, 1e-12);
}

} // namespace
