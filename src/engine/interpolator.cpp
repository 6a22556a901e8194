/*
 * Estimates a value at a given place from scattered samples, and applies this to a fixed set of
 * grid nodes. A grid request loads the object's slots or takes the caller's array, then selects
 * nodes by position or by an id list. The edge rule copies one node; otherwise the usable nodes
 * are gathered and their number decides between a copy, a line, and a surface or distance weights.
 * A surface must be fitted before it is evaluated: means, scales and coefficients of the last fit
 * stay in the object until the next fit replaces them.
 */
#include "engine/interpolator.h"

#include <cmath>
#include <iostream>

#include "quorra/la/lstsq.h"
#include "solution_rev4/pnt.h"

namespace pnt {
namespace v2 {

namespace {

constexpr double EPS = 2.2204e-16; // spread below which a coordinate is not scaled
constexpr double INV_EPS = 4503693028283192.0; // 1 / EPS
constexpr int MAXNODES = 8; // nodes the list rule collects

// Mean and 1 / standard deviation (divisor n - 1) of n values; 1 / EPS for a
// spread below EPS or a single value.
void normalisation(const double* v, int n, double& mean, double& scale)
{
    double sum = 0;
    for (int i = 0; i < n; ++i)
        sum += v[i];
    mean = sum / n;
    // The divisor n - 1 would be 0 here. The single value equals its own mean, so even this huge
    // scale leaves a normalised 0.
    if (n < 2) {
        scale = INV_EPS;
        return;
    }
    double ss = 0;
    for (int i = 0; i < n; ++i)
        ss += (v[i] - mean) * (v[i] - mean);
    // Values 34, 34, 35, 35 have mean 34.5 and ss 1, so sd is sqrt(1 / 3) = 0.577, the scale is
    // 1.732 and the normalised values are -0.866 and 0.866.
    const double sd = std::sqrt(ss / (n - 1));
    scale = sd < EPS ? INV_EPS : 1.0 / sd;
}

// Design row (u^2, u v, v^2, u, v, 1) of the normalised place (u, v).
void designRow(double u, double v, double* row)
{
    row[0] = u * u;
    row[1] = u * v;
    row[2] = v * v;
    row[3] = u;
    row[4] = v;
    row[5] = 1;
}

// The terms must stay in the order of designRow, or the coefficients would multiply the wrong
// powers.
double surface(const double* c, double u, double v)
{
    return c[0] * u * u + c[1] * u * v + c[2] * v * v + c[3] * u + c[4] * v + c[5];
}

void reportSingular()
{
    std::cerr << "Interpolator2D::update:: ERROR: H matrix singular to machine precision" << std::endl;
}

} // namespace

// ---------------------------------------------------------------------------
// Interpolator2D
// ---------------------------------------------------------------------------

Interpolator2D::~Interpolator2D() = default;

// Samples are paired in storage order and only the sizes are checked, so the three arrays must
// share one layout.
void Interpolator2D::update(const ndarray<double>& x, const ndarray<double>& y, const ndarray<double>& z)
{
    // clang-format off
    QASSERT(x.size() == y.size() && x.size() == z.size());
    // clang-format on
    update(x.m_array, y.m_array, z.m_array, x.m_size);
}

void Interpolator2D::update(const double* x, const double* y, const double* z, int n)
{
    // Six NaN coefficients satisfy the size assertion in bilinear, so a later evaluation returns
    // NaN instead of stopping the program.
    if (n <= 0) { // nothing to fit: an unusable surface
        m_coefficients.reset(6, 1);
        nanfill(m_coefficients.m_array, 6);
        m_multipliers.reset(0, 0);
        m_residuals.reset(0, 1);
        m_xmean = m_ymean = m_zmean = GNSS_NAN;
        reportSingular();
        return;
    }
    normalisation(x, n, m_xmean, m_xscale);
    normalisation(y, n, m_ymean, m_yscale);
    normalisation(z, n, m_zmean, m_zscale);

    ndarray<double> design(n, 6); // one row per sample
    ndarray<double> data(n, 1); // normalised z
    for (int k = 0; k < n; ++k) {
        designRow((x[k] - m_xmean) * m_xscale, (y[k] - m_ymean) * m_yscale, design.data(k, 0));
        data[k] = (z[k] - m_zmean) * m_zscale;
    }

    if (n >= 6) {
        m_coefficients.reset(6, 1);
        // Six samples make the system square; more make it overdetermined. The design matrix and
        // data are read again for the residuals below, so the solve must leave both unchanged.
        la::mldivide(design.m_array, n, 6, data.m_array, m_coefficients.m_array, 1, n == 6 ? 'l' : 's');
        m_multipliers.reset(0, 0);
    } else {
        // Flattest surface through the samples: minimise c0^2 + c1^2 + c2^2
        // subject to design * c = data, with Lagrange multipliers.
        const int N = n + 6;
        // Optimality system with the six coefficients first and one multiplier per sample after
        // them; three samples give N = 9. Rows 0 to 5 balance the quadratic terms against the
        // multipliers, rows 6 onwards force the surface through the samples. Entries not assigned
        // here, in H and in rhs, have to start at zero.
        ndarray<double> H(N, N);
        ndarray<double> rhs(N, 1);
        for (int i = 0; i < 3; ++i)
            H(i, i) = 1;
        for (int k = 0; k < n; ++k) {
            for (int r = 0; r < 6; ++r) {
                H(r, 6 + k) = design(k, r);
                H(6 + k, r) = design(k, r);
            }
            rhs[6 + k] = data[k];
        }
        // Elements 0 to 5 are the surface, so evaluation works the same after either kind of fit;
        // the multipliers behind them are copied out below.
        m_coefficients.reset(N, 1);
        la::mldivide(H.m_array, N, N, rhs.m_array, m_coefficients.m_array, 1, 'l');
        m_multipliers.reset(n, 1);
        for (int k = 0; k < n; ++k)
            m_multipliers[k] = m_coefficients[6 + k];
    }
    // One NaN is enough for the message, and the break keeps it to a single line per fit.
    // Multipliers are inspected too when present.
    for (int i = 0; i < m_coefficients.m_size; ++i) {
        if (std::isnan(m_coefficients[i])) {
            reportSingular();
            break;
        }
    }

    m_residuals.reset(n, 1);
    for (int k = 0; k < n; ++k) {
        const double* row = design.data(k, 0);
        double fit = 0;
        for (int r = 0; r < 6; ++r)
            fit += row[r] * m_coefficients[r];
        // The difference is in normalised units; dividing by the z scale turns it back into data
        // units.
        m_residuals[k] = (data[k] - fit) / m_zscale;
    }
}

// Applies the means and scales of the last fit to the place, then undoes the z normalisation on
// the result. At the mean of the sample coordinates u and v are 0 and only c5 contributes.
double Interpolator2D::bilinear(double x, double y) const
{
    const double u = (x - m_xmean) * m_xscale;
    const double v = (y - m_ymean) * m_yscale;
    // clang-format off
    QASSERT(m_coefficients.m_array && m_coefficients.m_size >= 6);
    // clang-format on
    return surface(m_coefficients.m_array, u, v) / m_zscale + m_zmean;
}

void Interpolator2D::bilinear(const double* x, const double* y, int n, double* out) const
{
    for (int i = 0; i < n; ++i)
        out[i] = bilinear(x[i], y[i]);
}

ndarray<double> Interpolator2D::bilinear(const ndarray<double>& x, const ndarray<double>& y) const
{
    // clang-format off
    QASSERT(x.size() == y.size());
    // clang-format on
    ndarray<double> out(x.m_m, x.m_n);
    // Values are computed in storage order, so the result needs the same transposition flag as x
    // to be read in the same shape.
    out.m_transposed = x.m_transposed;
    bilinear(x.m_array, y.m_array, x.m_size, out.m_array);
    return out;
}

// Replaces the stored surface, so later calls that only evaluate use these samples.
double Interpolator2D::bilinear(
    const double* x, const double* y, const double* z, int n, double xi, double yi)
{
    update(x, y, z, n);
    return bilinear(xi, yi);
}

void Interpolator2D::bilinear(const double* x, const double* y, const double* z, int n, const double* xi,
    const double* yi, int m, double* out)
{
    update(x, y, z, n);
    bilinear(xi, yi, m, out);
}

double Interpolator2D::bilinear(
    const ndarray<double>& x, const ndarray<double>& y, const ndarray<double>& z, double xi, double yi)
{
    update(x, y, z);
    return bilinear(xi, yi);
}

ndarray<double> Interpolator2D::bilinear(const ndarray<double>& x, const ndarray<double>& y,
    const ndarray<double>& z, const ndarray<double>& xi, const ndarray<double>& yi)
{
    update(x, y, z);
    return bilinear(xi, yi);
}

double Interpolator2D::idw(
    const double* x, const double* y, const double* z, int n, double xi, double yi, double power)
{
    double num = 0, den = 0;
    for (int k = 0; k < n; ++k) {
        double d = std::sqrt((x[k] - xi) * (x[k] - xi) + (y[k] - yi) * (y[k] - yi));
        if (d <= EPS) return z[k];
        if (power != 1) d = std::pow(d, power);
        const double w = 1 / d;
        num += w * z[k];
        den += w;
    }
    return n > 0 ? num / den : GNSS_NAN;
}

void Interpolator2D::idw(const double* x, const double* y, const double* z, int n, const double* xi,
    const double* yi, int m, double* out, double power)
{
    for (int i = 0; i < m; ++i)
        out[i] = idw(x, y, z, n, xi[i], yi[i], power);
}

double Interpolator2D::idw(const ndarray<double>& x, const ndarray<double>& y, const ndarray<double>& z,
    double xi, double yi, double power)
{
    // clang-format off
    QASSERT(x.size() == y.size() && x.size() == z.size());
    // clang-format on
    return idw(x.m_array, y.m_array, z.m_array, x.m_size, xi, yi, power);
}

ndarray<double> Interpolator2D::idw(const ndarray<double>& x, const ndarray<double>& y,
    const ndarray<double>& z, const ndarray<double>& xi, const ndarray<double>& yi, double power)
{
    // Here m counts samples and n counts places, the reverse of the pointer form called below.
    const int m = x.m_size;
    const int n = xi.m_size;
    // clang-format off
    QASSERT(m == y.size() && m == z.size());
    QASSERT(n == yi.size());
    // clang-format on
    ndarray<double> out(n, 1);
    idw(x.m_array, y.m_array, z.m_array, m, xi.m_array, yi.m_array, n, out.m_array, power);
    return out;
}

// ---------------------------------------------------------------------------
// GridBasedInterpolator
// ---------------------------------------------------------------------------

const int GridBasedInterpolator::west[5] = { 1, 6, 12, 17, 29 };
// The lists overlap: 11 is also in south, and 27, 31 and 32 are also in north. The interpolate
// method passes the list lengths as literals, so both must change together.
const int GridBasedInterpolator::east[6] = { 11, 16, 22, 27, 31, 32 };
const int GridBasedInterpolator::north[5] = { 26, 27, 28, 31, 32 };
const int GridBasedInterpolator::south[7] = { 1, 2, 3, 4, 5, 11, 30 };

void GridBasedInterpolator::fill(const tarvo_ssr_t& ssr)
{
    nanfill(m_values, TARVO_MAXGRID);
    // Clamped so that a count outside the array's range cannot drive the loop past its end.
    const int n = ssr.ngrid < 0 ? 0 : (ssr.ngrid > TARVO_MAXGRID ? TARVO_MAXGRID : ssr.ngrid);
    for (int k = 0; k < n; ++k) {
        const int id = ssr.grid[k].grid_id;
        if (id < 1 || id > TARVO_MAXGRID) {
            std::cerr << "GridBasedInterpolator::fill: STEC invalid idx=" << k << ", id=" << id << std::endl;
            continue;
        }
        // If an id occurs twice, the later entry wins.
        m_values[id - 1] = ssr.grid[k].stec;
    }
}

// Each slot is assigned by position, so nothing of an earlier load remains and no separate
// clearing is needed.
void GridBasedInterpolator::fill(const _tarvo_data& data, bool wet)
{
    for (int k = 0; k < TARVO_MAXGRID; ++k)
        m_values[k] = wet ? data.trop[k].zwd : data.trop[k].zhd;
}

// Only the combined index is checked: an i equal to TARVO_GRID_COLS would land on the first column
// of the next row. The four-corner rule therefore drops such corners before calling.
int GridBasedInterpolator::coord2grid(int i, int j)
{
    const int k = i + TARVO_GRID_COLS * j;
    // clang-format off
    QASSERT(k>=0 && k<TARVO_GRID_ROWS*TARVO_GRID_COLS);
    // clang-format on
    return gridmap[k];
}

// Three corners of a cell give the plane through them. Four corners give ordinary bilinear
// interpolation, since the flattest fit sets both squared terms to zero; at the cell's centre that
// is the mean of the four values.
double GridBasedInterpolator::combine(
    double lat, double lon, const double* lats, const double* lons, const double* vals, int n)
{
    if (n == 0) {
        std::cout << "GridBasedInterpolator::interpolate::WARNING: There are no valid grids" << std::endl;
        return GNSS_NAN;
    }
    if (n == 1) return vals[0];
    if (n == 2) return interp2d(lat, lon, lats, lons, vals);
    if (m_method != 0) return Interpolator2D::idw(lats, lons, vals, n, lat, lon, 1.0);
    m_surface.update(lats, lons, vals, n);
    return m_surface.bilinear(lat, lon);
}

double GridBasedInterpolator::interpolateEquiSpaced4Grids(double lat, double lon, const double* values)
{
    // clang-format off
    QASSERT(lat>=34. && lat<=38. && lon>=125. && lon<=130.);
    // clang-format on
    const int i = static_cast<int>(std::floor(lon - 125));
    // Latitude 35.4 and longitude 127.8 give i = 2 and j = 1, so the corners span latitudes 35 to
    // 36 and longitudes 127 to 128.
    const int j = static_cast<int>(std::floor(lat - 34));
    const int igrid = i + TARVO_GRID_COLS * j;
    // clang-format off
    QASSERT(igrid<30);
    // clang-format on
    // South-west, south-east, north-west, north-east; a corner beyond the
    // lattice (on its east or north border) has no node.
    const int ci[4] = { i, i + 1, i, i + 1 };
    const int cj[4] = { j, j, j + 1, j + 1 };
    double lats[4], lons[4], vals[4];
    int n = 0;
    for (int c = 0; c < 4; ++c) {
        if (ci[c] >= TARVO_GRID_COLS || cj[c] >= TARVO_GRID_ROWS) continue;
        const int slot = coord2grid(ci[c], cj[c]);
        // The map may hold a negative entry, so the slot is tested before it is used as an index.
        if (slot < 0 || values[slot] == 0) continue;
        lats[n] = tarvo_grids[slot].lat;
        lons[n] = tarvo_grids[slot].lon;
        vals[n] = values[slot];
        ++n;
    }
    return combine(lat, lon, lats, lons, vals, n);
}

// Distances are squared degrees, with no shortening of longitude by latitude. The strict
// comparison lets the earlier of two equally near ids win.
double GridBasedInterpolator::nearest(
    double lat, double lon, const double* values, const int* ids, int count) const
{
    double best = 100000;
    int found = -1;
    for (int k = 0; k < count; ++k) {
        const int id = ids[k];
        if (id < 1 || id > TARVO_MAXGRID || values[id - 1] == 0) continue;
        const double dlat = lat - tarvo_grids[id - 1].lat;
        const double dlon = lon - tarvo_grids[id - 1].lon;
        const double d2 = dlat * dlat + dlon * dlon;
        if (d2 < best) {
            best = d2;
            found = id;
        }
    }
    if (found < 0) {
        std::cout << "GridBasedInterpolator::nearest::WARNING: There are no valid grids" << std::endl;
        return GNSS_NAN;
    }
    // A squared distance of 2 is about 1.41 degrees, the diagonal of one cell. Beyond it the value
    // is still returned, with only the warning added.
    if (best > 2)
        std::cout << "GridBasedInterpolator::nearest::WARNING: too FAR from the nearest grid square"
                  << std::endl;
    return values[found - 1];
}

// Has to accept the same places as the branches of interpolate, so a change to one needs the same
// change in the other.
bool GridBasedInterpolator::covers(double lat, double lon)
{
    // Written as a negated conjunction so that a NaN coordinate is rejected too.
    if (!(lat >= 33 && lat <= 39 && lon >= 124 && lon <= 132)) return false;
    const int ilat = static_cast<int>(std::floor(lat));
    const int ilon = static_cast<int>(std::floor(lon));
    return (ilat >= 34 && ilat <= 37 && ilon >= 125 && ilon <= 129) || ilat == 33 || ilat == 38 || ilon == 130
        || ilon == 131 || ilon == 124;
}

// Repeats the condition under which interpolate calls the four-corner rule. Latitude 38 and
// longitude 130 are already outside, because floor moves them into the edge bands.
bool GridBasedInterpolator::interpolatesBetweenNodes(double lat, double lon)
{
    if (!(lat >= 33 && lat <= 39 && lon >= 124 && lon <= 132)) return false;
    const int ilat = static_cast<int>(std::floor(lat));
    const int ilon = static_cast<int>(std::floor(lon));
    return ilat >= 34 && ilat <= 37 && ilon >= 125 && ilon <= 129;
}

double GridBasedInterpolator::interpolate(double lat, double lon, const double* values)
{
    if (!(lat >= 33 && lat <= 39 && lon >= 124 && lon <= 132)) return GNSS_NAN;
    const int ilat = static_cast<int>(std::floor(lat));
    const int ilon = static_cast<int>(std::floor(lon));
    if (ilat >= 34 && ilat <= 37 && ilon >= 125 && ilon <= 129)
        return interpolateEquiSpaced4Grids(lat, lon, values);
    // Latitude bands are tested before longitude bands, which settles the corners of the area:
    // (33.5, 131.2) uses the south list, not the east one.
    if (ilat == 33) return nearest(lat, lon, values, south, 7);
    if (ilat == 38) return nearest(lat, lon, values, north, 5);
    if (ilon == 130 || ilon == 131) return nearest(lat, lon, values, east, 6);
    if (ilon == 124) return nearest(lat, lon, values, west, 5);
    std::cerr << "GridBasedInterpolator::interpolate:: Not in the coverage (" << lat << ", " << lon << ")"
              << std::endl;
    return GNSS_NAN;
}

// The order of ids matters once more than MAXNODES nodes are usable, because collection stops when
// the arrays are full. Unusable ids take no place in them.
double GridBasedInterpolator::interpolate(
    double lat, double lon, const double* values, const int* ids, int count)
{
    static double lats[MAXNODES], lons[MAXNODES], vals[MAXNODES];
    int n = 0;
    for (int k = 0; k < count && n < MAXNODES; ++k) {
        const int id = ids[k];
        if (id < 1 || id > TARVO_MAXGRID || values[id - 1] == 0) continue;
        lats[n] = tarvo_grids[id - 1].lat;
        lons[n] = tarvo_grids[id - 1].lon;
        vals[n] = values[id - 1];
        ++n;
    }
    return combine(lat, lon, lats, lons, vals, n);
}

double GridBasedInterpolator::interp2d(
    double lat, double lon, const double* lats, const double* lons, const double* values)
{
    const double a = values[0], b = values[1];
    // Nodes sharing a latitude or a longitude are interpolated along the other coordinate alone,
    // and the user's offset across the line has no effect.
    if (lats[0] == lats[1]) return a + (b - a) * (lon - lons[0]) / (lons[1] - lons[0]);
    if (lons[0] == lons[1]) return a + (b - a) * (lat - lats[0]) / (lats[1] - lats[0]);
    // Foot of the perpendicular from the user onto the line through both nodes.
    const double dlat = lats[1] - lats[0], dlon = lons[1] - lons[0];
    // Fraction of the segment at which the foot lies. For nodes (34, 125) with 10 and (35, 126)
    // with 20, the place (34.2, 125.6) gives t = 0.8 / 2 = 0.4, the foot (34.4, 125.4) and the
    // result 14.
    const double t = ((lat - lats[0]) * dlat + (lon - lons[0]) * dlon) / (dlat * dlat + dlon * dlon);
    const double flat = lats[0] + t * dlat, flon = lons[0] + t * dlon;
    const double toFoot = std::hypot(flat - lats[0], flon - lons[0]);
    const double span = std::hypot(dlat, dlon);
    return a + (b - a) * toFoot / span;
}

// Overwrites m_values, so values loaded earlier for another satellite or for the troposphere are
// gone afterwards.
double GridBasedInterpolator::interpolate(const tarvo_ssr_t& ssr, double lat, double lon)
{
    fill(ssr);
    return interpolate(lat, lon, m_values);
}

double GridBasedInterpolator::interpolate(const _tarvo_data& data, double lat, double lon)
{
    fill(data, true);
    return interpolate(lat, lon, m_values);
}

double GridBasedInterpolator::interpolate(
    const tarvo_ssr_t& ssr, double lat, double lon, const int* ids, int count)
{
    fill(ssr);
    return interpolate(lat, lon, m_values, ids, count);
}

double GridBasedInterpolator::interpolate(
    const _tarvo_data& data, double lat, double lon, const int* ids, int count)
{
    fill(data, true);
    return interpolate(lat, lon, m_values, ids, count);
}

// Returns the slot as loaded: NaN when the record has no entry for this grid, and a stored 0 comes
// back as 0, not as missing.
double GridBasedInterpolator::interpolate(const tarvo_ssr_t& ssr, int grid_id)
{
    fill(ssr);
    // clang-format off
    QASSERT(grid_id>0 && grid_id<=TARVO_MAXGRID);
    // clang-format on
    return m_values[grid_id - 1];
}

double GridBasedInterpolator::interpolate(const _tarvo_data& data, int grid_id)
{
    fill(data, true);
    // clang-format off
    QASSERT(grid_id>0 && grid_id<=TARVO_MAXGRID);
    // clang-format on
    return m_values[grid_id - 1];
}

} // namespace v2
} // namespace pnt
