// List of reference stations read from a comma-separated file, with a look-up
// of the five stations nearest to a user.
#pragma once

#include "gnss/frames.h"

#include <string>
#include <vector>

struct station {
    int id = 0;
    std::string name; // at most 47 characters
    double x = 0, y = 0, z = 0; // ECEF position, m
    double values[3] = { 0, 0, 0 }; // columns 8 to 10
    int tag = 0; // column 11
};

class ReferenceStationList {
public:
    static constexpr int MAX_NAME = 47; // characters of a station name
    static constexpr int NEAREST = 5; // stations returned by nearest()

    // Replaces the list by the stations of the file. Lines: number, name, x, y,
    // z, two skipped columns, three values, tag. '#' lines and lines of 16
    // characters or fewer are skipped; lines that do not parse are dropped.
    // False, with "Can not find list data file : <path>" on standard error,
    // when the file cannot be opened (the list is then left as it was).
    bool load(const std::string& path);

    // Copies of the stations nearest to the ECEF position (m), nearest first,
    // equal distances in file order; at most five (fewer when the list is shorter).
    std::vector<station> nearest(const double* position) const;
    std::vector<station> nearest(const vec3_t<double>& position) const;

    const std::vector<station>& stations() const { return m_stations; }

private:
    std::vector<station> m_stations;
};
