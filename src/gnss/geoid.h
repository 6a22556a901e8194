// Geoid undulation N (height of the geoid above the WGS-84 ellipsoid, metres)
// from gridded geoid models.
//
// geo::Geoid evaluates a grid stored in the PGM geoid format of GeographicLib
// (a text header followed by big-endian unsigned 16-bit raster values, row 0 at
// latitude +90, column 0 at longitude 0, columns eastward over [0, 360)), by
// bilinear or cubic interpolation. Values are read from the open file on demand
// (with a memo of the last cell) or from an in-memory cache of an area.
//
// geo::EGM96 holds the 15-arcminute EGM96 grid (721 x 1440 signed 16-bit
// centimetre values) wholly in memory and interpolates bilinearly.
//
// Latitudes and longitudes are in degrees. A geo::Geoid must be evaluated from
// one thread at a time (the memo and the file position are shared state).
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace geo {

// Linear interpolation a + (b - a)·t.
double lerp(double a, double b, double t);
// Bilinear interpolation lerp(lerp(a, d, tx), lerp(b, c, tx), ty).
double blerp(double a, double b, double c, double d, double tx, double ty);

class GeoidModel {
public:
    virtual ~GeoidModel() = default;
    // The model can be evaluated.
    virtual bool good() const = 0;
    // N in metres at latitude and longitude in degrees.
    virtual double geoid(double lat, double lon) = 0;
    // Ellipsoidal height h = H + N.
    virtual double orthometricToEllipsoidHeight(double lat, double lon, double H) = 0;
    // Orthometric height H = h - N.
    virtual double elliposidToOrthometricHeight(double lat, double lon, double h) = 0;
};

class Geoid : public GeoidModel {
public:
    // Bounds of the area to cache, degrees: south, west, north, east.
    struct Area {
        double lat0, lon0, lat1, lon1;
    };

    // Divisors and coefficient matrices (12 stencil values x 10 polynomial
    // terms, row-major) of the cubic fit: interior rows, the row next to the
    // north pole and the row next to the south pole.
    static const int C0;
    static const int C0N;
    static const int C0S;
    static const int C3[12][10];
    static const int C3N[12][10];
    static const int C3S[12][10];

    // Loads folder/model.pgm. An unsupported model name or a file that fails a
    // check of loading leaves the object unusable (reason on standard error).
    Geoid(const std::string& model, const std::string& folder, bool cubic, bool cache, const Area& area);
    ~Geoid() override;
    Geoid(const Geoid&) = delete;
    Geoid& operator=(const Geoid&) = delete;

    bool good() const override;
    // NaN when not good(), for |lat| > 90, for a NaN coordinate and when a grid
    // value cannot be read (the reason is written to standard error).
    double geoid(double lat, double lon) override;
    double orthometricToEllipsoidHeight(double lat, double lon, double H) override;
    double elliposidToOrthometricHeight(double lat, double lon, double h) override;

private:
    bool load(const std::string& path, bool cache, const Area& area);
    void cache(double south, double west, double north, double east);
    void releaseCache();
    // Node indices in 64 bits: with the dimensions of a large grid, sums such as
    // a column plus the width leave the range of int.
    double getValue(int64_t ix, int64_t iy);
    static double normalize(double lon);
    void filepos(int64_t ix, int64_t iy);

    std::ifstream m_file;
    int m_width = 0;
    int m_height = 0;
    unsigned long long m_datastart = 0;
    unsigned long long m_swidth = 0;
    std::string m_description = "NONE";
    std::string m_datetime = "UNKNOWN";
    bool m_cubic = true;
    double m_offset = 0;
    double m_scale = 0;
    double m_maxerror = -1;
    double m_rmserror = -1;
    double m_lonres = 0;
    double m_latres = 0;
    // memo of the last evaluated cell
    int m_ix = 0;
    int m_iy = 0;
    double m_v00 = 0, m_v01 = 0, m_v10 = 0, m_v11 = 0;
    double m_t[10] = {};
    // area cache
    int64_t m_xsize = 0;
    int64_t m_ysize = 0;
    int64_t m_xoffset = 0;
    int64_t m_yoffset = 0;
    uint16_t* m_data = nullptr;
    bool m_cache = false;
    bool m_loaded = false;
};

class EGM96 : public GeoidModel {
public:
    static constexpr int ROWS = 721;
    static constexpr int COLS = 1440;

    EGM96() = default;
    ~EGM96() override;
    EGM96(const EGM96&) = delete;
    EGM96& operator=(const EGM96&) = delete;

    // Reads 721 x 1440 big-endian signed 16-bit centimetre values, rows from
    // latitude 90 southward, columns from longitude 0 eastward. True when the
    // file could be opened (a short file keeps what was read and says so).
    bool load(const std::string& path);
    // N in metres, bilinear on the 0.25 degree grid; the grid must be loaded.
    double msl(double lat, double lon) const;

    bool good() const override { return m_data != nullptr; }
    double geoid(double lat, double lon) override { return msl(lat, lon); }
    double orthometricToEllipsoidHeight(double lat, double lon, double H) override;
    double elliposidToOrthometricHeight(double lat, double lon, double h) override;

    // The angle a (radians) reduced into [b - pi, b + pi).
    static double normalize(double a, double b);

private:
    int16_t* m_data = nullptr;
};

} // namespace geo
