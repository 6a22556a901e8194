/*
 * Reads the GPS L1 and L2 calibration of one antenna type from an ANTEX file and evaluates it for
 * a direction. load() scans the file line by line, keeping track of the antenna block and the
 * frequency it is in, and stores offsets and variations in metres. variation() then interpolates
 * in the stored grid, and offsetEcef() turns the offset into ECEF at a given place.
 */
#include "support/simulator/antenna.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kerlon::test::sim {

namespace {

// Single spaces between words and none at the ends, so the padding of fixed-width fields does not
// matter in comparisons.
std::string squeeze(const std::string& s)
{
    std::istringstream in(s);
    std::string out, w;
    while (in >> w)
        out += (out.empty() ? "" : " ") + w;
    return out;
}

double interp(const std::vector<double>& row, double x)
{
    if (row.empty()) return 0.0;
    if (row.size() == 1) return row[0];
    x = std::clamp(x, 0.0, static_cast<double>(row.size() - 1));
    // Stopping at the last but one entry keeps row[i + 1] inside the row. For {0, 1, 3}, x = 1.5
    // gives 2, and x = 2 gives i = 1, f = 1 and so 3.
    const size_t i = std::min(static_cast<size_t>(x), row.size() - 2);
    const double f = x - static_cast<double>(i);
    return (1 - f) * row[i] + f * row[i + 1];
}

} // namespace

double Antenna::variation(int f, double zenith, double azimuth) const
{
    const auto& rows = pcv[f];
    if (rows.empty()) return 0.0;
    // Zenith angle in grid steps: 47.5 degrees at a step of 5 is 9.5. Angles beyond zen2 take the
    // value at zen2.
    const double z = std::clamp(zenith, 0.0, zen2) / dzen;
    if (dazi <= 0 || rows.size() < 2) return interp(rows[0], z);
    double az = std::fmod(azimuth, 360.0);
    // fmod keeps the sign, so -30 has to be brought to 330 before it can index a row.
    if (az < 0) az += 360.0;
    const double a = az / dazi;
    // Rows are found by position, so they must be stored in azimuth order from 0. With steps of 5
    // up to 360, an azimuth of 357.5 lies halfway between rows 71 and 72.
    const size_t i = std::min(static_cast<size_t>(a), rows.size() - 2);
    const double w = a - static_cast<double>(i);
    return (1 - w) * interp(rows[i], z) + w * interp(rows[i + 1], z);
}

Vec3 Antenna::offsetEcef(int f, double lat, double lon) const
{
    Vec3 e, n, u;
    enuAxes(lat, lon, e, n, u);
    // pco is in the file's order, north, east, up, while enuAxes gives east first.
    return pco[f][0] * n + pco[f][1] * e + pco[f][2] * u;
}

Antenna Antenna::load(const std::string& antexPath, const std::string& name)
{
    std::ifstream in(antexPath);
    if (!in) throw std::runtime_error("cannot read ANTEX file " + antexPath);
    const std::string want = squeeze(name);
    Antenna a;
    bool inside = false, found = false;
    int freq = -1;
    bool have[2] = { false, false };
    for (std::string line; std::getline(in, line);) {
        // Header-style lines carry a label from column 61; variation rows are
        // numbers all along.
        const bool labelled = line.size() > 60 && std::isalpha(static_cast<unsigned char>(line[60]));
        const std::string label = labelled ? squeeze(line.substr(60)) : "";
        if (label == "START OF ANTENNA") {
            inside = false;
            continue;
        }
        if (label == "TYPE / SERIAL NO") {
            // Only the 20 characters of the type are compared; a serial number after them plays no
            // part.
            inside = squeeze(line.substr(0, 20)) == want;
            if (inside) a = Antenna {}, a.name = line.substr(0, 20), found = true;
            continue;
        }
        if (!inside) continue;
        std::istringstream f(labelled ? line.substr(0, 60) : line);
        // Ends at the first matching block, so a later one of the same type cannot overwrite it.
        if (label == "END OF ANTENNA") break;
        if (label == "DAZI") {
            f >> a.dazi;
        } else if (label == "ZEN1 / ZEN2 / DZEN") {
            double z1;
            f >> z1 >> a.zen2 >> a.dzen;
        } else if (label == "START OF FREQUENCY") {
            std::string id;
            f >> id;
            // Other frequencies get -1, which makes their offsets and rows pass unread.
            freq = id == "G01" ? 0 : id == "G02" ? 1 : -1;
        } else if (label == "END OF FREQUENCY") {
            freq = -1;
        } else if (label == "NORTH / EAST / UP" && freq >= 0) {
            double v[3];
            f >> v[0] >> v[1] >> v[2];
            a.pco[freq] = { v[0] / 1e3, v[1] / 1e3, v[2] / 1e3 };
            have[freq] = true;
        } else if (freq >= 0 && label.empty()) {
            // A variation row: "NOAZI v..." or "<azimuth> v...".
            std::istringstream row(line);
            std::string head;
            row >> head;
            std::vector<double> vals;
            for (double v; row >> v;)
                vals.push_back(v / 1e3);
            if (head == "NOAZI") {
                // The row without azimuth serves only when there is no azimuth grid; otherwise it
                // would shift the rows by one. DAZI must therefore be read before the rows.
                if (a.dazi <= 0) a.pcv[freq].assign(1, vals);
            } else if (a.dazi > 0) {
                a.pcv[freq].push_back(vals);
            }
        }
    }
    // Both offsets are required. Variation rows are not: without them variation() gives 0.
    if (!found || !have[0] || !have[1])
        throw std::runtime_error("no GPS L1/L2 calibration of '" + name + "' in " + antexPath);
    return a;
}

} // namespace kerlon::test::sim
