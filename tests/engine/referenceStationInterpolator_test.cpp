// Reference-station interpolation: the built-in stations against GeographicLib's
// CartConvert, the selection rule, pairing of values with stations by number,
// the one-station and mismatch cases, and the fitted surface against numpy.
#include "engine/referenceStationInterpolator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "numpyfit.h"
#include "support/numpy.h"
#include "support/tempdir.h"

using kerlon::test::numpyFit;
using kerlon::test::runNumpy;
using pnt::v2::ReferenceStationBasedInteroplator;

namespace {

using Rsi = ReferenceStationBasedInteroplator;

// A satellite record whose grid entries carry value(id) for the given ids, in
// the order given.
template <class F> tarvo_ssr_t satellite(const std::vector<int>& ids, F value)
{
    // The empty braces zero the whole record, so the entries past ngrid hold 0.
    tarvo_ssr_t s {};
    s.prn = 5;
    s.sat = 4;
    s.ngrid = static_cast<int>(ids.size());
    for (size_t k = 0; k < ids.size(); ++k) {
        // Entry k belongs to the station named by its grid_id and not to station k + 1. The tests
        // depend on this to present the same values in different orders.
        s.grid[k].grid_id = ids[k];
        s.grid[k].stec = value(ids[k]);
    }
    return s;
}

// A correction epoch whose grid k holds the wet delay value(k) (0 = none).
template <class F> std::unique_ptr<_tarvo_data> epochWithWet(F value)
{
    auto d = std::make_unique<_tarvo_data>();
    d->reset();
    for (int id = 1; id <= TARVO_MAXTROP; ++id) {
        // The same zhd in each grid, and no expected value below includes it, so a result that
        // mixed it in would be off by 2.3.
        d->trop[id - 1].zhd = 2.3;
        // Grid numbers start at 1 and the array at 0, so grid 12 is trop[11].
        d->trop[id - 1].zwd = value(id);
    }
    return d;
}

// A field linear in latitude and longitude.
double linear(double lat, double lon)
{
    // At latitude 37, longitude 128 this is 3.5 + 0.25 - 0.75 = 3.0. Among the built-in stations
    // the lowest value is about 1.54, at station 12, so none is the 0 that counts as missing.
    return 3.5 + 0.25 * (lat - 36) - 0.75 * (lon - 127);
}

} // namespace

TEST(ReferenceStationInterpolator, BuiltinStationsMatchCartConvert)
{
    const kerlon::test::TempDir dir("kerlon_rsi");
    const std::string in = dir.file("in.txt"), out = dir.file("out.txt");
    {
        FILE* f = std::fopen(in.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // One line of Cartesian x, y, z per station. The line order is the only link between the
        // converted output and the station numbers.
        for (int s = 0; s < Rsi::BUILTIN_STATIONS; ++s)
            std::fprintf(f, "%.5f %.5f %.5f\n", Rsi::builtinStations[3 * s], Rsi::builtinStations[3 * s + 1],
                Rsi::builtinStations[3 * s + 2]);
        std::fclose(f);
    }
    // With -r the tool goes from geocentric coordinates to latitude, longitude and height; -p 9
    // sets the output precision.
    const std::string cmd = "CartConvert -r -p 9 --input-file " + in + " --output-file " + out;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "CartConvert did not run";
    FILE* f = std::fopen(out.c_str(), "r");
    ASSERT_NE(f, nullptr);

    // The rounded coordinates of the station table, degrees.
    const double table[Rsi::BUILTIN_STATIONS][2] = { { 36.67, 126.14 }, { 36.42, 126.78 }, { 36.13, 125.97 },
        { 35.86, 126.32 }, { 37.36, 126.51 }, { 37.29, 126.08 }, { 37.76, 124.73 }, { 38.10, 127.08 },
        { 37.17, 127.30 }, { 37.65, 125.69 }, { 36.08, 129.57 }, { 35.49, 129.44 }, { 35.99, 128.93 } };
    Rsi rsi;
    ASSERT_EQ(rsi.m_stationLat.size(), static_cast<size_t>(Rsi::BUILTIN_STATIONS));
    ASSERT_EQ(rsi.m_stationLon.size(), static_cast<size_t>(Rsi::BUILTIN_STATIONS));
    for (int s = 0; s < Rsi::BUILTIN_STATIONS; ++s) {
        SCOPED_TRACE("station " + std::to_string(s + 1));
        double lat = 0, lon = 0, h = 0;
        // The height is read only to move on to the next station's line.
        ASSERT_EQ(std::fscanf(f, "%lf %lf %lf", &lat, &lon, &h), 3);
        EXPECT_NEAR(rsi.m_stationLat[s], lat, 0.01);
        EXPECT_NEAR(rsi.m_stationLon[s], lon, 0.01);
        // Half a unit of the table's second decimal plus a small margin: 36.67 accepts 36.6649 to
        // 36.6751.
        EXPECT_NEAR(rsi.m_stationLat[s], table[s][0], 0.0051);
        EXPECT_NEAR(rsi.m_stationLon[s], table[s][1], 0.0051);
    }
    std::fclose(f);
    // A new object knows its stations but has nothing selected until update or interpolate is
    // given a list.
    EXPECT_TRUE(rsi.m_selection.empty());
}

TEST(ReferenceStationInterpolator, SelectionKeepsKnownStationsInOrder)
{
    Rsi rsi;
    const unsigned char abc[] = { 3, 1, 2 };
    EXPECT_EQ(rsi.update(abc, 3), 3);
    EXPECT_EQ(rsi.m_selection, (std::vector<unsigned char> { 3, 1, 2 }));
    // The selected coordinates follow the caller's order: position 0 is station 3, at index 2 of
    // the station arrays, and position 2 is station 2, at index 1.
    EXPECT_EQ(rsi.m_selectedLat[0], rsi.m_stationLat[2]);
    EXPECT_EQ(rsi.m_selectedLon[2], rsi.m_stationLon[1]);

    // The same list again rebuilds nothing: a marker in the coordinates stays.
    rsi.m_selectedLat[0] = -99;
    EXPECT_EQ(rsi.update(abc, 3), 3);
    // A rebuild would have put station 3's latitude, about 36.13, back over the marker.
    EXPECT_EQ(rsi.m_selectedLat[0], -99);

    // Unknown numbers are skipped.
    const unsigned char mixed[] = { 0, 13, 14, 7, 255 };
    // Station numbers run from 1 to 13, so 0, 14 and 255 drop out and 13 and 7 keep their order.
    // The return value counts the stations kept, not the numbers passed.
    EXPECT_EQ(rsi.update(mixed, 5), 2);
    EXPECT_EQ(rsi.m_selection, (std::vector<unsigned char> { 13, 7 }));
    EXPECT_EQ(rsi.m_selectedLat[0], rsi.m_stationLat[12]);

    // A new station list leaves no selection of the old one.
    const double two[6] = { -3020237.414, 4136468.349, 3788431.815, -3076512.264, 4115564.187, 3766161.908 };
    // The second argument counts stations, three coordinates each, so the six numbers are two
    // stations.
    rsi.setRSPosition(two, 2);
    EXPECT_EQ(rsi.m_stationLat.size(), 2u);
    // Kept selected coordinates would belong to stations that are no longer in the list.
    EXPECT_TRUE(rsi.m_selection.empty());
    EXPECT_EQ(rsi.update(abc, 3), 2); // station 3 no longer exists
}

TEST(ReferenceStationInterpolatorDeathTest, EmptySelectionIsAnAssertion)
{
    Rsi rsi;
    const tarvo_ssr_t sat = satellite({ 1, 2, 3 }, [](int id) { return 1.0 + id; });
    // Two numbers are passed but neither is a station, so the selection is as empty as with the
    // count of 0 used below.
    const unsigned char none[] = { 0, 20 };
    // The pattern is the text of the asserted condition, so renaming the variable in the assertion
    // breaks this match.
    EXPECT_DEATH(rsi.interpolate(sat, 36.5, 126.5, none, 2), "ngrids != 0");
    auto data = epochWithWet([](int) { return 0.1; });
    EXPECT_DEATH(rsi.interpolate(*data, 36.5, 126.5, none, 0), "ngrids != 0");
}

// A field linear in latitude and longitude is reproduced exactly, however the
// grid entries and the selection are ordered.
TEST(ReferenceStationInterpolator, LinearFieldIsReproducedWhateverTheOrder)
{
    Rsi rsi;
    auto value = [&](int id) { return linear(rsi.m_stationLat[id - 1], rsi.m_stationLon[id - 1]); };
    // All stations in order, all of them shuffled, and a partial list that also has the unknown
    // number 20.
    const std::vector<std::vector<int>> entryOrders = { { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13 },
        { 13, 4, 9, 1, 11, 2, 7, 12, 3, 8, 5, 10, 6 }, { 20, 9, 5, 2, 1 } };
    // From three stations, the fewest that fix a plane, up to all 13.
    const std::vector<std::vector<unsigned char>> selections = { { 1, 2, 3 }, { 9, 5, 1, 2 },
        { 2, 5, 9, 1, 7, 13, 11 }, { 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1 } };
    // The last place lies south and east of each station (35.49 is the lowest latitude, 129.57 the
    // highest longitude), so the plane has to hold when extrapolated too.
    const double places[][2] = { { 36.5, 126.5 }, { 37.9, 124.9 }, { 35.3, 129.8 } };
    // The offset of 0.1 gives the wet-delay form a different answer from the satellite form. Grids
    // above 13 have no station coordinates and get 0, which means no value.
    auto data = epochWithWet([&](int id) { return id <= Rsi::BUILTIN_STATIONS ? 0.1 + value(id) : 0.0; });
    for (const auto& order : entryOrders) {
        // Station 20 has no coordinates to evaluate, so it gets 9.0, well off the field, whose
        // largest station value is about 5.6. If it took part, the results would move.
        const tarvo_ssr_t sat = satellite(order, [&](int id) { return id <= 13 ? value(id) : 9.0; });
        for (const auto& sel : selections) {
            bool covered = true;
            for (unsigned char s : sel) {
                bool found = false;
                for (int id : order)
                    found = found || id == s;
                covered = covered && found;
            }
            // A selected station without an entry gives NaN, which another test covers. The
            // partial list therefore runs only with the selection 9, 5, 1, 2.
            if (!covered) continue;
            SCOPED_TRACE(
                "entries " + std::to_string(order.size()) + ", selection " + std::to_string(sel.size()));
            for (const auto& p : places) {
                EXPECT_NEAR(rsi.interpolate(sat, p[0], p[1], sel.data(), static_cast<int>(sel.size())),
                    linear(p[0], p[1]), 1e-9);
                EXPECT_NEAR(rsi.interpolate(*data, p[0], p[1], sel.data(), static_cast<int>(sel.size())),
                    0.1 + linear(p[0], p[1]), 1e-9);
            }
        }
    }
}

TEST(ReferenceStationInterpolator, OneStationGivesItsValue)
{
    Rsi rsi;
    const tarvo_ssr_t sat = satellite({ 4, 8, 12 }, [](int id) { return 0.5 * id; });
    const unsigned char eight[] = { 8 };
    // 0.5 * 8 = 4.0, although the place is far from the stations. The comparison is exact because
    // the value is handed back without passing through a fit.
    EXPECT_EQ(rsi.interpolate(sat, 30.0, 140.0, eight, 1), 4.0);
    auto data = epochWithWet([](int id) { return 0.01 * id; });
    const unsigned char twelve[] = { 12 };
    EXPECT_EQ(rsi.interpolate(*data, 36.0, 127.0, twelve, 1), 0.12);
    // Unknown numbers beside it leave one station: still its value.
    const unsigned char padded[] = { 0, 12, 99 };
    // 0 and 99 are dropped first, so the one-station rule goes by the stations kept and not by the
    // count of 3 passed in.
    EXPECT_EQ(rsi.interpolate(*data, 36.0, 127.0, padded, 3), 0.12);
}

TEST(ReferenceStationInterpolator, MissingOrInvalidValuesGiveNan)
{
    Rsi rsi;
    const unsigned char sel[] = { 1, 2, 3 };
    struct Case {
        const char* name;
        std::vector<int> ids;
        std::vector<double> stec; // per entry
        const char* message; // expected on standard error ("" = none)
        bool nan;
    };
    // The selection is 1, 2, 3 throughout. Entries 1, 3, 5 match twice, and the doubled station 2
    // makes four matches; any count other than 3 gives NaN. The entry with id 40 is reported, but
    // the other three still match, so the result is a number. A NaN entry counts as present, hence
    // no message, and carries through the fit.
    const Case cases[] = {
        { "a selected station lacks an entry", { 1, 3, 5 }, { 1, 2, 3 },
            "ReferenceStationBasedInteroplator::interpolate: IONO rslist ngrids=3, matched grids=2\n", true },
        { "an entry of exactly 0 is missing", { 1, 2, 3 }, { 1, 0, 3 },
            "ReferenceStationBasedInteroplator::interpolate: IONO rslist ngrids=3, matched grids=2\n", true },
        { "an id outside 1..32 is reported and skipped", { 1, 40, 2, 3 }, { 1, 7, 2, 3 },
            "ReferenceStationBasedInteroplator::interpolate: invalid STEC idx=1, id=40\n", false },
        { "a duplicated entry is a mismatch", { 1, 2, 2, 3 }, { 1, 2, 2, 3 },
            "ReferenceStationBasedInteroplator::interpolate: IONO rslist ngrids=3, matched grids=4\n", true },
        { "a NaN value takes part", { 1, 2, 3 }, { 1, GNSS_NAN, 3 }, "", true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tarvo_ssr_t sat = satellite(c.ids, [](int) { return 0.0; });
        // Sets the values by position, since satellite() passes only the id and could not give two
        // entries of one station different values.
        for (size_t k = 0; k < c.ids.size(); ++k)
            sat.grid[k].stec = c.stec[k];
        testing::internal::CaptureStderr();
        const double v = rsi.interpolate(sat, 36.5, 126.5, sel, 3);
        // Compares all of the captured text, so an additional line fails the case as much as a
        // missing one.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(std::isnan(v), c.nan) << v;
    }

    // The wet-delay form: a selected grid without a value.
    auto data = epochWithWet([](int id) { return id == 2 ? 0.0 : 0.1; });
    testing::internal::CaptureStderr();
    EXPECT_TRUE(std::isnan(rsi.interpolate(*data, 36.5, 126.5, sel, 3)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "ReferenceStationBasedInteroplator::interpolate: ZWD rslist ngrids=3, matched grids=2\n");
    // trop[1] is grid 2, which held 0 until now. This is the wet-delay counterpart of the NaN
    // entry above.
    data->trop[1].zwd = GNSS_NAN;
    EXPECT_TRUE(std::isnan(rsi.interpolate(*data, 36.5, 126.5, sel, 3)));
}

// Curved fields over several selections agree with the numpy fit.
TEST(ReferenceStationInterpolator, FitsMatchNumpy)
{
    Rsi rsi;
    // The degrees go into sin and cos as if they were radians, which is harmless here: the field
    // only has to be curved. It stays above zero at the stations, so no value is taken for a
    // missing one.
    auto field = [&](int id) {
        const double lat = rsi.m_stationLat[id - 1], lon = rsi.m_stationLon[id - 1];
        return 2.0 + std::sin(lat) * std::cos(0.7 * lon) + 0.05 * (lat - 36) * (lon - 127);
    };
    std::vector<int> all;
    // Entries run from 13 down to 1 while most selections rise, so values paired by position
    // instead of by number would miss the reference.
    for (int id = 13; id >= 1; --id)
        all.push_back(id);
    const tarvo_ssr_t sat = satellite(all, field);
    auto data = epochWithWet([&](int id) { return id <= 13 ? field(id) : 0.0; });
    const std::vector<double> xi = { 36.5, 37.2, 35.8 }, yi = { 126.5, 127.9, 129.1 };
    // Sizes 4 and 5 lie below the change of fit at six stations, the others at or above it.
    const std::vector<std::vector<unsigned char>> selections = { { 1, 2, 3, 4 }, { 5, 6, 7, 8, 9 },
        { 11, 12, 13, 1, 2, 3 }, { 1, 3, 5, 7, 9, 11, 13 }, { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13 } };
    for (const auto& sel : selections) {
        SCOPED_TRACE("selection of " + std::to_string(sel.size()));
        std::vector<double> x, y, z;
        for (unsigned char s : sel) {
            x.push_back(rsi.m_stationLat[s - 1]);
            y.push_back(rsi.m_stationLon[s - 1]);
            // Built in the order of the selection, so the reference gets the same points in the
            // same sequence.
            z.push_back(field(s));
        }
        const std::vector<double> ref = runNumpy(numpyFit(x, y, z, xi, yi));
        // The reference output starts with nc numbers that are not compared, then has one value
        // per place. Four stations give 10 + 3 = 13 numbers, seven give 6 + 3 = 9.
        const size_t nc = sel.size() >= 6 ? 6 : sel.size() + 6;
        ASSERT_EQ(ref.size(), nc + xi.size()) << "numpy did not run";
        for (size_t k = 0; k < xi.size(); ++k) {
            const double want = ref[nc + k];
            const int n = static_cast<int>(sel.size());
            // Relative to the size of the value: 3e-8 where the reference is 2. Both forms carry
            // the same field, so they share one reference.
            EXPECT_NEAR(
                rsi.interpolate(sat, xi[k], yi[k], sel.data(), n), want, 1e-8 * (1 + std::fabs(want)));
            EXPECT_NEAR(
                rsi.interpolate(*data, xi[k], yi[k], sel.data(), n), want, 1e-8 * (1 + std::fabs(want)));
        }
    }
}
