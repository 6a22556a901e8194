/*
 * Computes the geoid height N at a latitude and longitude from a gridded model, and uses it to
 * turn orthometric heights into ellipsoidal ones and back. One evaluator parses and checks a
 * raster file on construction, then maps a position to a grid cell, fetches the nodes around it
 * through getValue and interpolates. Its nodes come from an area held in memory or, without one,
 * from the open stream; in the second case the values of the last cell are kept for reuse, so an
 * evaluation changes the object. The other evaluator must have its whole grid loaded before it is
 * asked for a height. Coordinates out of range yield the NaN of missing().
 */
#include "gnss/geoid.h"

#include "quorra/assert.h"
#include "quorra/utils.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <new>
#include <sstream>
#include <vector>

namespace geo {

namespace {

// The program's "missing value": a NaN with the bit pattern 0x7ff4000000000000.
double missing()
{
    const uint64_t bits = 0x7ff4000000000000ULL;
    double d;
    // Copying the bytes keeps the exact bit pattern without reading an integer through a double
    // pointer, which the aliasing rules forbid.
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// The constructor compares names exactly, case included, and the accepted name becomes the stem of
// the .pgm file.
const char* const SUPPORTED[] = { "egm96-15", "egm96-5", "egm2008-5", "egm2008-2_5", "egm2008-1" };

} // namespace

double lerp(double a, double b, double t)
{
    // t is not limited to [0, 1]; a value outside extrapolates along the same line.
    return a + (b - a) * t;
}

double blerp(double a, double b, double c, double d, double tx, double ty)
{
    // The corners run round the cell: a at (0, 0), b at (0, 1), c at (1, 1) and d at (1, 0) in
    // (tx, ty). Passing them row by row would swap two corners.
    return lerp(lerp(a, d, tx), lerp(b, c, tx), ty);
}

// Cubic fit of GeographicLib's geoid evaluator: 12-point stencil
//        x: -1  0  1  2
//   y = -1:     0  1
//   y =  0:  2  3  4  5
//   y =  1:  6  7  8  9
//   y =  2:    10 11
// to the 10 terms 1, x, y, x^2, xy, y^2, x^3, x^2y, xy^2, y^3.
const int Geoid::C0 = 240;
// Each divisor equals the sum of the first column of its matrix, here 62 + 124 + 124 + 62 = 372.
const int Geoid::C0N = 372;
const int Geoid::C0S = 372;

// Rows follow the stencil numbering and columns the terms. The first column sums to 240 and the
// others to 0, so twelve equal nodes give back that same value with no slope; an edit to a
// coefficient has to keep these sums.
const int Geoid::C3[12][10] = {
    { 9, -18, -88, 0, 96, 90, 0, 0, -60, -20 },
    { -9, 18, 8, 0, -96, 30, 0, 0, 60, -20 },
    { 9, -88, -18, 90, 96, 0, -20, -60, 0, 0 },
    { 186, -42, -42, -150, -96, -150, 60, 60, 60, 60 },
    { 54, 162, -78, 30, -24, -90, -60, 60, -60, 60 },
    { -9, -32, 18, 30, 24, 0, 20, -60, 0, 0 },
    { -9, 8, 18, 30, -96, 0, -20, 60, 0, 0 },
    { 54, -78, 162, -90, -24, 30, 60, -60, 60, -60 },
    { -54, 78, 78, 90, 144, 90, -60, -60, -60, -60 },
    { 9, -8, -18, -30, -24, 0, 20, 60, 0, 0 },
    { -9, 18, -32, 0, 24, 30, 0, 0, -60, 20 },
    { 9, -18, -8, 0, -24, -30, 0, 0, 60, 20 },
};

// Next to the north pole: no pure x terms, so that N does not depend on the
// longitude at the pole.
const int Geoid::C3N[12][10] = {
    { 0, 0, -131, 0, 138, 144, 0, 0, -102, -31 },
    { 0, 0, 7, 0, -138, 42, 0, 0, 102, -31 },
    { 62, 0, -31, 0, 0, -62, 0, 0, 0, 31 },
    { 124, 0, -62, 0, 0, -124, 0, 0, 0, 62 },
    { 124, 0, -62, 0, 0, -124, 0, 0, 0, 62 },
    { 62, 0, -31, 0, 0, -62, 0, 0, 0, 31 },
    { 0, 0, 45, 0, -183, -9, 0, 93, 18, 0 },
    { 0, 0, 216, 0, 33, 87, 0, -93, 12, -93 },
    { 0, 0, 156, 0, 153, 99, 0, -93, -12, -93 },
    { 0, 0, -45, 0, -3, 9, 0, 93, -18, 0 },
    { 0, 0, -55, 0, 48, 42, 0, 0, -84, 31 },
    { 0, 0, -7, 0, -48, -42, 0, 0, 84, 31 },
};

// Next to the south pole: the north-pole fit with y -> 1 - y.
const int Geoid::C3S[12][10] = {
    { 18, -36, -122, 0, 120, 135, 0, 0, -84, -31 },
    { -18, 36, -2, 0, -120, 51, 0, 0, 84, -31 },
    { 36, -165, -27, 93, 147, -9, 0, -93, 18, 0 },
    { 210, 45, -111, -93, -57, -192, 0, 93, 12, 93 },
    { 162, 141, -75, -93, -129, -180, 0, 93, -12, 93 },
    { -36, -21, 27, 93, 39, 9, 0, -93, -18, 0 },
    { 0, 0, 62, 0, 0, 31, 0, 0, 0, -31 },
    { 0, 0, 124, 0, 0, 62, 0, 0, 0, -62 },
    { 0, 0, 124, 0, 0, 62, 0, 0, 0, -62 },
    { 0, 0, 62, 0, 0, 31, 0, 0, 0, -31 },
    { -18, 36, -64, 0, 66, 51, 0, 0, -102, 31 },
    { 18, -36, 2, 0, -66, -51, 0, 0, 102, 31 },
};

// m_loaded becomes true only when load succeeds, so after an early return good() is false and
// geoid answers with missing().
Geoid::Geoid(const std::string& model, const std::string& folder, bool cubic, bool cache, const Area& area)
    : m_cubic(cubic)
{
    const bool known
        = std::any_of(std::begin(SUPPORTED), std::end(SUPPORTED), [&](const char* s) { return model == s; });
    if (!known) {
        std::cerr << "Geoid:: not supported model: " << model << std::endl;
        return;
    }
    m_loaded = load(filesystem::join(folder, model) + ".pgm", cache, area);
}

Geoid::~Geoid()
{
    releaseCache();
}

bool Geoid::good() const
{
    // With a cache the file is closed and its state no longer matters. Without one, a failed read
    // leaves the stream in a failed state, and the model then counts as unusable.
    return m_loaded && (m_cache || (!m_file.fail() && !m_file.bad()));
}

void Geoid::releaseCache()
{
    // delete[] does nothing on a null pointer, so this may run with no cache present and more than
    // once. Zeroing the sizes along with the pointer keeps them from describing freed memory.
    delete[] m_data;
    m_data = nullptr;
    m_cache = false;
    m_xsize = m_ysize = m_xoffset = m_yoffset = 0;
}

bool Geoid::load(const std::string& path, bool cache, const Area& area)
{
    if (path.empty()) return false;
    m_file.open(path, std::ios::in | std::ios::binary);
    if (!m_file.is_open()) {
        std::cerr << "Geoid::load: File open failded : " << path << std::endl;
        releaseCache();
        return false;
    }
    std::string s;
    // The first line must be exactly "P5"; even a trailing carriage return makes the comparison
    // fail.
    if (!std::getline(m_file, s) || s != "P5") {
        std::cerr << "Geoid::load: File not in PGM format : " << path << std::endl;
        return false;
    }
    const char* error = nullptr;
    // The largest double and 0 stand for "not set". The checks after the header turn either one
    // into an error, so a file must supply both Offset and Scale.
    m_offset = std::numeric_limits<double>::max();
    m_scale = 0;
    m_maxerror = m_rmserror = -1;
    m_description = "NONE";
    m_datetime = "UNKNOWN";
    while (!error && std::getline(m_file, s)) {
        if (s.empty()) continue;
        if (s[0] == '#') {
            std::istringstream is(s);
            std::string commentid, key;
            // The "#" has to be a word of its own: "# Scale 0.5" is read, while "#Scale 0.5" is
            // skipped.
            if (!(is >> commentid >> key) || commentid != "#") continue;
            if (key == "Description" || key == "DateTime") {
                // tellg gives -1 when the key ends the line, as there is no text after it; the
                // default text then stays.
                const std::streamoff at = is.tellg();
                if (at < 0) continue;
                const std::string::size_type p = s.find_first_not_of(" \t", static_cast<size_t>(at));
                if (p != std::string::npos) (key == "Description" ? m_description : m_datetime) = s.substr(p);
            } else if (key == "Offset") {
                if (!(is >> m_offset)) error = "Error reading offset";
            } else if (key == "Scale") {
                if (!(is >> m_scale)) error = "Error reading scale";
            } else if (key == (m_cubic ? "MaxCubicError" : "MaxBilinearError")) {
                is >> m_maxerror; // optional: an unreadable value is not an error
            } else if (key == (m_cubic ? "RMSCubicError" : "RMSBilinearError")) {
                is >> m_rmserror;
            }
        } else {
            // The first line that is neither empty nor a comment must hold width and height. It
            // ends the header loop, so keys placed after it are not read.
            std::istringstream is(s);
            if (!(is >> m_width >> m_height)) error = "Error reading raster size";
            break;
        }
    }
    if (!error) {
        unsigned maxval = 0;
        if (!(m_file >> maxval))
            error = "Error reading raster maxval";
        else if (maxval != 65535u)
            error = "Incorrect value of maxval";
        else
            m_datastart = static_cast<unsigned long long>(m_file.tellg()) + 1ULL; // one whitespace byte
    }
    if (!error) {
        // Later arithmetic relies on these checks. The width must be even because crossing a pole
        // moves a node by width / 2 columns, and the height odd so that the equator falls on row
        // (height - 1) / 2, for example row 360 of 721.
        if (m_offset == std::numeric_limits<double>::max())
            error = "Offset not set";
        else if (m_scale == 0)
            error = "Scale not set";
        else if (m_scale < 0)
            error = "Scale must be positive";
        else if (m_width < 2 || m_height < 2)
            error = "Raster size too small ";
        else if (m_width & 1)
            error = "Raster width is odd";
        else if (!(m_height & 1))
            error = "Raster height is even ";
    }
    if (!error) {
        m_swidth = static_cast<unsigned long long>(m_width);
        // The length must match exactly, two bytes a node after the header. A truncated file, or
        // one with extra bytes at the end, is refused here rather than at some later read.
        m_file.seekg(0, std::ios::end);
        const std::streamoff length = m_file.tellg();
        if (!m_file.good() || length < 0
            || m_datastart + 2ULL * m_swidth * static_cast<unsigned long long>(m_height)
                != static_cast<unsigned long long>(length))
            error = "File has the wrong length";
    }
    if (error) {
        std::cerr << "Geoid::load: " << error << " : " << path << std::endl;
        return false;
    }
    // Nodes per degree. Columns wrap round, so the width covers 360 degrees, whereas both poles
    // have a row, so height - 1 steps cover 180: 1440 x 721 gives 4 in both directions.
    m_lonres = m_width / 360.0;
    m_latres = (m_height - 1) / 180.0;
    // No cell has these indices, so the first evaluation cannot match the memo and has to read its
    // nodes.
    m_ix = m_width;
    m_iy = m_height;
    m_cache = false;
    // From here on a failed seek or read throws, which is why filepos and the reads have no checks
    // of their own. It comes after the header parsing, which tests the stream state itself.
    m_file.exceptions(std::ifstream::eofbit | std::ifstream::failbit | std::ifstream::badbit);
    if (cache) {
        // cache turns these bounds into integers, so they must be finite. Only the latitudes need
        // an order, since an east bound below the west one means an area across the 180 degree
        // meridian.
        if (!std::isfinite(area.lat0) || !std::isfinite(area.lon0) || !std::isfinite(area.lat1)
            || !std::isfinite(area.lon1) || area.lat0 > area.lat1) {
            std::cerr << "Geoid::load: invalid cache area : " << path << std::endl;
            return false;
        }
        // Filling the cache reports its failures here: the caller gets an
        // unusable model, never an exception.
        try {
            // The this-> is required: the bool parameter named cache hides the method.
            this->cache(area.lat0, area.lon0, area.lat1, area.lon1);
        } catch (const char* e) {
            std::cerr << "Geoid::load: " << e << " : " << path << std::endl;
            return false;
        } catch (const std::string& e) {
            std::cerr << "Geoid::load: " << e << " : " << path << std::endl;
            return false;
        }
        // Exceptions go off before the close so that a failure while closing cannot throw out of
        // load. All later values come from memory.
        m_file.exceptions(std::ifstream::goodbit);
        m_file.close();
    }
    return true;
}

double Geoid::normalize(double lon)
{
    // remainder lies in [-180, 180] and may pick either sign at the edge, so the sign is taken
    // from the input: 540 leaves -180 and is returned as +180.
    double y = std::remainder(lon, 360.0);
    if (std::fabs(y) == 180) return std::copysign(180.0, lon);
    if (y == 0) return std::copysign(0.0, lon);
    return y;
}

void Geoid::filepos(int64_t ix, int64_t iy)
{
    // The offset is computed in unsigned 64 bits, so both indices must already lie inside the
    // raster; getValue and cache fold them first.
    m_file.seekg(static_cast<std::streamoff>(m_datastart
        + 2ULL * (static_cast<unsigned long long>(iy) * m_swidth + static_cast<unsigned long long>(ix))));
}

// Returns the raw value of a node that may lie slightly outside the raster, as the cubic stencil
// asks for. Columns wrap by at most one width and rows are reflected at the poles; the caller
// applies scale and offset.
double Geoid::getValue(int64_t ix, int64_t iy)
{
    const int64_t width = m_width, height = m_height;
    if (ix < 0)
        ix += width;
    else if (ix >= width)
        ix -= width;
    // The cache is searched before the pole reflection because it stores the rows beyond a pole
    // under their own indices, -1 and height.
    if (m_cache && iy >= m_yoffset && iy < m_yoffset + m_ysize) {
        if (ix >= m_xoffset && ix < m_xoffset + m_xsize)
            return m_data[(iy - m_yoffset) * m_xsize + (ix - m_xoffset)];
        // A cached area that crosses longitude 0 has columns numbered past the width. With width
        // 1440, offset 1430 and size 20, column 5 is found as 1445, at position 15.
        if (ix + width >= m_xoffset && ix + width < m_xoffset + m_xsize)
            return m_data[(iy - m_yoffset) * m_xsize + (ix + width - m_xoffset)];
    }
    if (iy < 0 || iy >= height) {
        // Going over a pole continues down the opposite meridian: row -1 is row 1, and row height
        // is row height - 2, each half a turn away in longitude.
        iy = iy < 0 ? -iy : 2 * (height - 1) - iy;
        ix += ix < width / 2 ? width / 2 : -width / 2;
    }
    if (!m_file.is_open()) throw std::string("Error reading ") + ": " + "node outside the cached area";
    try {
        filepos(ix, iy);
        unsigned char b[2];
        m_file.read(reinterpret_cast<char*>(b), 2);
        return static_cast<double>(b[0] * 256u + b[1]);
    } catch (const std::exception& e) {
        // Stream exceptions are rethrown as a string, the one type that geoid catches.
        throw std::string("Error reading ") + ": " + e.what();
    }
}

void Geoid::cache(double south, double west, double north, double east)
{
    // Indices in 64 bits (as the file positions): the dimensions of a large
    // grid put sums of columns and widths outside the range of int.
    const int64_t width = m_width, height = m_height;
    west = normalize(west);
    east = normalize(east);
    // Makes the interval run eastward: 170 to -170 becomes 170 to 190. Equal bounds, such as 0 and
    // 360 after normalizing, become the full circle.
    if (west >= east) east += 360;
    int64_t iw = static_cast<int64_t>(std::floor(west * m_lonres));
    int64_t ie = static_cast<int64_t>(std::floor(east * m_lonres));
    // Rows limited to [0, height - 2] before they become integers, so that any
    // latitude given stays in range.
    auto row = [&](double lat) {
        // Rows are counted from the north pole: with 721 rows, latitude 45 gives -180 + 360 = 180.
        // The upper limit height - 2 leaves a row below for the cell.
        const double r = std::floor(-lat * m_latres) + static_cast<double>((height - 1) / 2);
        return static_cast<int64_t>(std::max(0.0, std::min(static_cast<double>(height - 2), r)));
    };
    int64_t in = row(north);
    int64_t is = row(south);
    is += 1;
    ie += 1;
    // The cubic stencil reaches one node further on each side than the bilinear cell. At a pole
    // this makes the first row -1 or the last row height.
    if (m_cubic) {
        in -= 1;
        is += 1;
        iw -= 1;
        ie += 1;
    }
    int64_t xoffset, xsize;
    // An area this wide is stored as the whole circle from column 0, so that no column is held
    // twice. In the other branch xsize stays below width, and a row wraps at most once.
    if (ie - iw >= width - 1) {
        xoffset = 0;
        xsize = width;
    } else {
        const int64_t shift = iw < 0 ? width : iw >= width ? -width : 0;
        iw += shift;
        ie += shift;
        xoffset = iw;
        xsize = ie - iw + 1;
    }
    // The old cache goes first, since this call also clears the sizes and offsets set below.
    releaseCache();
    const int64_t ysize = is - in + 1;
    m_data = new (std::nothrow) uint16_t[static_cast<size_t>(xsize) * static_cast<size_t>(ysize)];
    if (!m_data) throw "insufficient memeory for cacahing";
    m_xoffset = xoffset;
    m_xsize = xsize;
    m_yoffset = in;
    m_ysize = ysize;
    try {
        std::vector<unsigned char> buf(2 * static_cast<size_t>(xsize));
        for (int64_t iy = in; iy <= is; ++iy) {
            int64_t iy1 = iy, iw1 = xoffset;
            if (iy < 0 || iy >= height) {
                // Rows beyond a pole are filled with the reflected row turned by half the width,
                // the same mapping that getValue uses for the file.
                iy1 = iy < 0 ? -iy : 2 * (height - 1) - iy;
                iw1 += width / 2;
                if (iw1 >= width) iw1 -= width;
            }
            // Reads up to the right edge of the raster, then the rest from column 0 of the same
            // row.
            const int64_t xs1 = std::min(width - iw1, xsize);
            filepos(iw1, iy1);
            m_file.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(2 * xs1));
            if (xs1 < xsize) {
                filepos(0, iy1);
                m_file.read(reinterpret_cast<char*>(buf.data() + 2 * xs1),
                    static_cast<std::streamsize>(2 * (xsize - xs1)));
            }
            uint16_t* rowData = m_data + static_cast<size_t>(iy - in) * static_cast<size_t>(xsize);
            for (int64_t ix = 0; ix < xsize; ++ix)
                rowData[ix] = static_cast<uint16_t>(buf[2 * ix] * 256u + buf[2 * ix + 1]);
        }
    } catch (const std::exception& e) {
        // Frees the partly filled block before the error is passed on as a string, which load
        // catches.
        releaseCache();
        throw std::string("Error filling cache ") + e.what();
    }
    // Set only after the last row is in, so getValue cannot take values from an unfinished block.
    m_cache = true;
}

double Geoid::geoid(double lat, double lon)
{
    // The negated comparison also rejects a NaN latitude, for which every ordinary comparison is
    // false.
    if (!good() || !(std::fabs(lat) <= 90) || !std::isfinite(lon)) return missing();
    lon = normalize(lon);
    double fx = lon * m_lonres, fy = -lat * m_latres;
    int ix = static_cast<int>(std::floor(fx));
    // The limit matters at latitude -90: with 721 rows fy is 360, but the cell must start one row
    // earlier, at 359. The fraction then becomes 1, which is the southern edge of the last cell.
    int iy = std::min((m_height - 1) / 2 - 1, static_cast<int>(std::floor(fy)));
    fx -= ix;
    fy -= iy;
    iy += (m_height - 1) / 2;
    // Western longitudes give negative columns: at 4 nodes per degree, -10 gives -40, which
    // becomes 1400, the column of 350 degrees.
    ix += ix < 0 ? m_width : ix >= m_width ? -m_width : 0;
    // The memo serves file reads only. With a cache the indices are not recorded and the nodes are
    // fetched at each call.
    const bool memo = !m_cache && ix == m_ix && iy == m_iy;
    try {
        if (!m_cubic) {
            if (!memo) {
                // All four values are read into locals first, so a read that throws does not leave
                // the members half updated.
                const double v00 = getValue(ix, iy), v01 = getValue(ix + 1, iy);
                const double v10 = getValue(ix, iy + 1), v11 = getValue(ix + 1, iy + 1);
                m_v00 = v00;
                m_v01 = v01;
                m_v10 = v10;
                m_v11 = v11;
                if (!m_cache) {
                    m_ix = ix;
                    m_iy = iy;
                }
            }
            const double a = (1 - fx) * m_v00 + fx * m_v01;
            const double b = (1 - fx) * m_v10 + fx * m_v11;
            return m_offset + m_scale * ((1 - fy) * a + fy * b);
        }
        if (!memo) {
            // The order must match the stencil numbering of the matrices: one row of two nodes,
            // two rows of four, one row of two.
            const double v[12] = { getValue(ix, iy - 1), getValue(ix + 1, iy - 1), getValue(ix - 1, iy),
                getValue(ix, iy), getValue(ix + 1, iy), getValue(ix + 2, iy), getValue(ix - 1, iy + 1),
                getValue(ix, iy + 1), getValue(ix + 1, iy + 1), getValue(ix + 2, iy + 1),
                getValue(ix, iy + 2), getValue(ix + 1, iy + 2) };
            // Row 0 is the cell with the pole at y = 0 and row height - 2 the one with it at y =
            // 1. The matrix and its divisor have to be chosen by the same test.
            const int(*m)[10] = iy == 0 ? C3N : iy == m_height - 2 ? C3S : C3;
            const double c0 = iy == 0 ? C0N : iy == m_height - 2 ? C0S : C0;
            for (int i = 0; i < 10; ++i) {
                double t = 0;
                for (int j = 0; j < 12; ++j)
                    t += m[j][i] * v[j];
                // Each polynomial coefficient is the product of one matrix column with the twelve
                // nodes. It depends on the cell alone, so another point in the same cell needs
                // only the evaluation below.
                m_t[i] = t / c0;
            }
            if (!m_cache) {
                m_ix = ix;
                m_iy = iy;
            }
        }
        const double* t = m_t;
        // The polynomial in nested form. Indices follow the order of the terms: t[3] and t[6]
        // belong to x^2 and x^3, t[5] and t[9] to y^2 and y^3, and t[4], t[7] and t[8] to the
        // mixed ones.
        const double h = t[0] + fx * (t[1] + fx * (t[3] + fx * t[6]))
            + fy * (t[2] + fx * (t[4] + fx * t[7]) + fy * (t[5] + fx * t[8] + fy * t[9]));
        return m_offset + m_scale * h;
    } catch (const std::string& e) {
        // A failed read leaves no memo behind and yields no value.
        m_ix = m_width;
        m_iy = m_height;
        std::cerr << "Geoid::geoid: " << e << std::endl;
        return missing();
    }
}

double Geoid::orthometricToEllipsoidHeight(double lat, double lon, double H)
{
    const double n = geoid(lat, lon);
    // n == n is false only for NaN, so a failed lookup is returned as missing() and not as a
    // height.
    return n == n ? H + n : missing();
}

double Geoid::elliposidToOrthometricHeight(double lat, double lon, double h)
{
    const double n = geoid(lat, lon);
    return n == n ? h - n : missing();
}

// ---------------------------------------------------------------------------

EGM96::~EGM96()
{
    delete[] m_data;
}

bool EGM96::load(const std::string& path)
{
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in.is_open()) {
        std::cout << "EGM96::load: File open failded : " << path << std::endl;
        // A failed open also drops a grid loaded earlier, so good() turns false.
        delete[] m_data;
        m_data = nullptr;
        return false;
    }
    const size_t n = static_cast<size_t>(ROWS) * COLS;
    delete[] m_data;
    // The trailing () sets the values to zero, so nodes that a short file does not supply read as
    // 0.
    m_data = new (std::nothrow) int16_t[n]();
    if (!m_data) {
        std::cerr << "EGM96::load: insufficient memeory for cacahing : " << path << std::endl;
        return false;
    }
    std::vector<unsigned char> buf(2 * n);
    in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
    // Counts whole values only; a single odd byte at the end is dropped.
    const size_t count = static_cast<size_t>(in.gcount()) / 2;
    for (size_t k = 0; k < count; ++k)
        m_data[k] = static_cast<int16_t>(static_cast<uint16_t>(buf[2 * k] << 8 | buf[2 * k + 1]));
    if (count < n) std::cerr << "EGM96::load: not enough data - " << count << std::endl;
    return true;
}

double EGM96::normalize(double a, double b)
{
    const double twopi = 2 * M_PI;
    // Subtracts the whole turns: for a = 1.5 pi and b = 0 the floor of 1.25 is 1, which leaves
    // -0.5 pi.
    return a - twopi * std::floor((a - b + M_PI) / twopi);
}

double EGM96::msl(double lat, double lon) const
{
    QASSERT(m_data);
    if (!(lat >= -90 && lat <= 90)) {
        std::cerr << "EGM96::msl: invalid latitude " << lat << std::endl;
        return missing();
    }
    if (!std::isfinite(lon)) {
        std::cerr << "EGM96::msl: invalid longitude " << lon << std::endl;
        return missing();
    }
    const double y = (90 - lat) / 0.25;
    const int g = static_cast<int>(y);
    // Latitude -90 gives row 720, which has no row below it, so the cell starts at 719 and fy
    // becomes 1.
    const int r0 = g >= ROWS - 1 ? ROWS - 2 : g;
    const int r1 = r0 + 1;
    lon = std::fmod(lon, 360.0);
    if (lon < 0) lon += 360;
    // Adding 360 to a tiny negative longitude can round to exactly 360, which belongs to column 0.
    if (lon >= 360) lon -= 360;
    const double x = lon / 0.25;
    const int c0 = std::min(static_cast<int>(x), COLS - 1);
    // The last column has column 0 as its eastern neighbour: longitude 359.9 gives x = 1439.6 and
    // blends columns 1439 and 0.
    const int c1 = (c0 + 1) % COLS;
    const double fx = x - c0, fy = y - r0;
    const int16_t* up = m_data + static_cast<size_t>(r0) * COLS;
    const int16_t* down = m_data + static_cast<size_t>(r1) * COLS;
    const double a = lerp(up[c0], up[c1], fx);
    const double b = lerp(down[c0], down[c1], fx);
    return lerp(a, b, fy) / 100.0;
}

double EGM96::orthometricToEllipsoidHeight(double lat, double lon, double H)
{
    // No test is needed here, because a NaN from msl stays NaN through the sum.
    return H + msl(lat, lon);
}

double EGM96::elliposidToOrthometricHeight(double lat, double lon, double h)
{
    return h - msl(lat, lon);
}

} // namespace geo
