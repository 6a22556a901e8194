/*
 * Turns correction values given per reference station into one value at a user's latitude and
 * longitude. Station positions are reduced to latitude and longitude, and a list of station
 * numbers picks a subset of them. Each interpolation then clears the value slots, refreshes the
 * selection, fills slot j with the value of the j-th selected station, and hands over to a shared
 * last step that checks the match count before fitting and evaluating a surface. Selection,
 * coordinates and values are parallel arrays held in members, so their order must stay the same.
 */
#include "engine/referenceStationInterpolator.h"

#include <cmath>
#include <cstring>
#include <iostream>

#include "gnss/frames.h"
#include "quorra/assert.h"

namespace pnt {
namespace v2 {

// ECEF positions of the built-in reference stations, m.
const double ReferenceStationBasedInteroplator::builtinStations[BUILTIN_STATIONS * 3] = {
    -3020237.414, 4136468.349, 3788431.815, // 1
    -3076512.264, 4115564.187, 3766161.908, // 2
    -3029437.552, 4174489.602, 3739474.501, // 3
    -3064945.7, 4170122.172, 3715473.774, // 4
    -3020140.363, 4079806.873, 3849130.463, // 5
    -2992034.49, 4106494.014, 3842923.153, // 6
    -2876284.316, 4149428.135, 3884508.311, // 7
    -3029725.766, 4009393.456, 3914601.394, // 8
    -3083540.986, 4047892.091, 3832798.607, // 9
    -2949480.43, 4106693.71, 3875137.167, // 10
    -3287391.93508, 3978484.33695, 3735218.94647, // 11
    -3302891.122, 4014957.559, 3682573.655, // 12
    -3246323.851, 4019477.211, 3727470.464, // 13
};

ReferenceStationBasedInteroplator::ReferenceStationBasedInteroplator()
{
    setRSPosition(builtinStations, BUILTIN_STATIONS);
}

// Emptying the selection also forces the next update to look the coordinates up again; otherwise
// an unchanged id list would pass as current and keep the old stations' places.
void ReferenceStationBasedInteroplator::setRSPosition(const double* xyz, int n)
{
    m_stationLat.clear();
    m_stationLon.clear();
    for (int i = 0; i < n; ++i) {
        double lla[3];
        xyz2lla(xyz + 3 * i, lla);
        m_stationLat.push_back(lla[0]);
        m_stationLon.push_back(lla[1]);
    }
    // The old selection may name stations that no longer exist.
    m_selection.clear();
    m_selectedLat.clear();
    m_selectedLon.clear();
}

int ReferenceStationBasedInteroplator::update(const unsigned char* ids, int len)
{
    if (len < 0) len = 0;
    // The comparison is with the filtered selection: with 13 stations, {3, 99, 5} is stored as {3,
    // 5}, so the same list is rebuilt on every call, with the same outcome. The len == 0 test
    // keeps memcmp away from a null pointer.
    if (static_cast<size_t>(len) == m_selection.size()
        && (len == 0 || std::memcmp(ids, m_selection.data(), static_cast<size_t>(len)) == 0))
        return static_cast<int>(m_selection.size());
    m_selection.clear();
    m_selectedLat.clear();
    m_selectedLon.clear();
    const int stations = static_cast<int>(m_stationLat.size());
    for (int k = 0; k < len; ++k) {
        const int id = ids[k];
        if (id < 1 || id > stations) continue;
        // One collected value per selected station: the selection is bounded
        // by the value slots.
        if (m_selection.size() >= static_cast<size_t>(TARVO_MAXGRID)) break;
        m_selection.push_back(ids[k]);
        m_selectedLat.push_back(m_stationLat[id - 1]);
        m_selectedLon.push_back(m_stationLon[id - 1]);
    }
    return static_cast<int>(m_selection.size());
}

int ReferenceStationBasedInteroplator::start(const unsigned char* ids, int len)
{
    // NaN marks a slot not yet filled, so a value left from the previous call cannot enter the
    // fit.
    nanfill(m_values, TARVO_MAXGRID);
    const int ngrids = update(ids, len);
    // clang-format off
    QASSERT(ngrids != 0);
    // clang-format on
    return ngrids;
}

double ReferenceStationBasedInteroplator::finish(int n, int matched, const char* what, double lat, double lon)
{
    // With three stations selected and one value missing, matched is 2 and the result is NaN.
    if (matched != n) {
        std::cerr << "ReferenceStationBasedInteroplator::interpolate: " << what << " rslist ngrids=" << n
                  << ", matched grids=" << matched << std::endl;
        return GNSS_NAN;
    }
    if (n == 1) return m_values[0];
    // Equal counts do not prove every slot was filled: for selection {1, 2}, two entries for
    // station 1 and none for 2 also give 2, but slot 1 is still NaN.
    for (int j = 0; j < n; ++j)
        if (std::isnan(m_values[j])) return GNSS_NAN;
    m_surface.update(m_selectedLat.data(), m_selectedLon.data(), m_values, n);
    return m_surface.bilinear(lat, lon);
}

double ReferenceStationBasedInteroplator::interpolate(
    const tarvo_ssr_t& ssr, double lat, double lon, const unsigned char* ids, int len)
{
    const int ngrids = start(ids, len);
    int matched = 0;
    // Clamped so that the loop stays within 0..TARVO_MAXGRID whatever count the record carries.
    const int entries = ssr.ngrid < 0 ? 0 : (ssr.ngrid > TARVO_MAXGRID ? TARVO_MAXGRID : ssr.ngrid);
    for (int k = 0; k < entries; ++k) {
        const int id = ssr.grid[k].grid_id;
        if (id < 1 || id > TARVO_MAXGRID) {
            std::cerr << "ReferenceStationBasedInteroplator::interpolate: invalid STEC idx=" << k
                      << ", id=" << id << std::endl;
            continue;
        }
        if (ssr.grid[k].stec == 0) continue; // missing
        for (int j = 0; j < ngrids; ++j) {
            // The search goes on after a hit, so a station selected twice fills both slots and
            // counts twice, in step with ngrids.
            if (m_selection[j] != id) continue;
            m_values[j] = ssr.grid[k].stec;
            ++matched;
        }
    }
    return finish(ngrids, matched, "IONO", lat, lon);
}

double ReferenceStationBasedInteroplator::interpolate(
    const _tarvo_data& data, double lat, double lon, const unsigned char* ids, int len)
{
    const int ngrids = start(ids, len);
    int matched = 0;
    // Here the id is the position in the array plus one, so each station is met once and no id
    // check is needed.
    for (int id = 1; id <= TARVO_MAXGRID; ++id) {
        const double zwd = data.trop[id - 1].zwd;
        if (zwd == 0) continue; // missing
        for (int j = 0; j < ngrids; ++j) {
            if (m_selection[j] != id) continue;
            m_values[j] = zwd;
            ++matched;
        }
    }
    return finish(ngrids, matched, "ZWD", lat, lon);
}

} // namespace v2
} // namespace pnt
