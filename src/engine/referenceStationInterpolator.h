// Interpolation of corrections given per reference station to a user's
// latitude and longitude.
//
// ReferenceStationBasedInteroplator knows a list of reference stations (by
// default 13 built-in stations, numbered 1 to 13). A caller selects a subset
// by station number; the correction value of station s is the TARVO value of
// grid id s. The selected values are fitted with the quadratic surface of
// Interpolator2D and evaluated at the user's place.
//
// Values are paired with the selected stations by station number, whatever
// the order of a satellite's grid entries or of the selection. A value of
// exactly 0 counts as missing (the station is then unmatched); a NaN value
// takes part and makes the result NaN. A mismatch between the selection and
// the values found prints one line and gives NaN.
//
// Latitudes and longitudes in degrees. Not re-entrant (the fitted surface and
// the collected values are members): use from one thread.
#pragma once

#include <vector>

#include "engine/interpolator.h"
#include "gnssdef.h"

namespace pnt {
namespace v2 {

class ReferenceStationBasedInteroplator {
public:
    // Number and ECEF positions (m) of the built-in stations, station s in
    // rows 3 (s - 1) .. 3 (s - 1) + 2.
    static constexpr int BUILTIN_STATIONS = 13;
    static const double builtinStations[BUILTIN_STATIONS * 3];

    // Loads the built-in stations; the selection is empty.
    ReferenceStationBasedInteroplator();
    ReferenceStationBasedInteroplator(const ReferenceStationBasedInteroplator&) = delete;
    ReferenceStationBasedInteroplator& operator=(const ReferenceStationBasedInteroplator&) = delete;

    // Replaces the station list by n ECEF positions (x, y, z each, m), keeping
    // their latitudes and longitudes; the selection is emptied.
    void setRSPosition(const double* xyz, int n);

    // Selects the listed station numbers and returns how many are selected.
    // A list equal to the current one changes nothing; otherwise ids outside
    // 1..number of stations are skipped and the others kept in order.
    int update(const unsigned char* ids, int len);

    // One satellite's slant ionosphere (m on L1) at (lat, lon) over the
    // selected stations ids[0..len): grid entry id s gives station s's value.
    // An empty selection is a failed assertion.
    double interpolate(const tarvo_ssr_t& ssr, double lat, double lon, const unsigned char* ids, int len);
    // The zenith wet delay (m) at (lat, lon) from the record's grid values.
    double interpolate(const _tarvo_data& data, double lat, double lon, const unsigned char* ids, int len);

    std::vector<double> m_stationLat, m_stationLon; // every known station, index = number - 1, degrees
    std::vector<unsigned char> m_selection; // selected station numbers, in the order given
    std::vector<double> m_selectedLat, m_selectedLon; // coordinates of the selection, degrees
    double m_values[TARVO_MAXGRID] = {}; // values collected for one interpolation, selection order
    Interpolator2D m_surface; // the last fitted surface

private:
    // Empties the collected values and selects ids; returns the selection
    // size (an empty selection is a failed assertion).
    int start(const unsigned char* ids, int len);
    // Steps shared by both forms once the values are collected.
    double finish(int n, int matched, const char* what, double lat, double lon);
};

} // namespace v2
} // namespace pnt
