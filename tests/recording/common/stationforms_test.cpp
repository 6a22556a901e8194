// Correction conversion through the built-in reference stations: the station
// set each mode selects, the area rule, the line writers and MAT savers of
// that conversion, and their argument checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/blobconvert.h"
#include "engine/referenceStationInterpolator.h"
#include "gnss/orbit.h"
#include "quorra/utils.h"
#include "recording/common/matoracles.h"
#include "recording/common/matresults.h"
#include "recording/common/recordfixtures.h"
#include "recording/common/records.h"
#include "support/tempdir.h"

using namespace kerlon::test;

namespace {

// Station coordinates (degrees) of the built-in list, as the interpolator knows them.
const pnt::v2::ReferenceStationBasedInteroplator& stations()
{
    // Built on the first call and shared by both samplers below. Its coordinate arrays start at 0
    // while station ids start at 1, hence the id - 1 in every lookup.
    static pnt::v2::ReferenceStationBasedInteroplator rs;
    return rs;
}

// Fields linear in latitude and longitude, sampled at station (= grid id) s.
double stecField(double lat, double lon) { return 4.0 + 0.75 * (lat - 36) - 0.5 * (lon - 127); }
// At 37.0, 126.9 this gives 0.12 + 0.01 - 0.0004 = 0.1296, and stecField gives 4.0 + 0.75 + 0.05 =
// 4.8. These are the values the ten-station checks expect there.
double zwdField(double lat, double lon) { return 0.12 + 0.01 * (lat - 36) + 0.004 * (lon - 127); }
double stecAt(int id)
{
    // An id above BUILTIN_STATIONS has no entry in the coordinate arrays, so it gets a constant
    // instead of an index past the list. The constant does not follow the linear field.
    return id <= pnt::v2::ReferenceStationBasedInteroplator::BUILTIN_STATIONS
        ? stecField(stations().m_stationLat[id - 1], stations().m_stationLon[id - 1])
        : 9.0;
}
double zwdAt(int id)
{
    return id <= pnt::v2::ReferenceStationBasedInteroplator::BUILTIN_STATIONS
        ? zwdField(stations().m_stationLat[id - 1], stations().m_stationLon[id - 1])
        : 0.5;
}

std::unique_ptr<_tarvo_data> epoch()
{
    // One satellite, PRN 5 with IODE 17, which lands at index 4 of the solver arrays. The 0.05 of
    // bias entry 0 is expected as the L1 phase bias, the -0.07 of entry 11 as L2.
    return correctionEpoch(
        345600, { { 5, 17, 1.5, -0.25, 0.125, 2.75, { { 0, 0.1, 0.05 }, { 11, 0.2, -0.07 } }, stecAt } }, zwdAt);
}

} // namespace

// Checks the selected ids first and the converted values second, so a wrong station set shows up
// apart from a wrong interpolation.
TEST(ReferenceStationConverter, ModesSelectTheirStations)
{
    const auto data = epoch();
    struct Case {
        char mode;
        double lat, lon;
        std::vector<unsigned char> ids; // stations the mode must select
    };
    const std::vector<unsigned char> first10 = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 };
    const std::vector<unsigned char> last3 = { 11, 12, 13 };
    const Case cases[] = {
        { 'd', 36.5, 127.0, { 1 } },
        { 'D', 36.5, 127.0, { 1 } },
        { 'g', 35.5, 129.5, { 12 } },
        { 'f', 37.0, 126.9, { 1, 2, 5, 6 } },
        { 'S', 37.0, 126.9, first10 },
        { 'u', 35.5, 129.5, last3 },
        { 'a', 37.0, 126.9, first10 }, // inside the first area
        { 'A', 38.0, 127.3, first10 }, // its closed corner
        { 'a', 35.5, 129.5, last3 }, // inside the second area
        { 'A', 36.0, 130.0, last3 }, // its closed corner
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("mode ") + c.mode + " at " + std::to_string(c.lat) + ", " + std::to_string(c.lon));
        EXPECT_EQ(pnt::v2::referenceStationSelection(c.mode, c.lat, c.lon), c.ids);

        // A new blob for each case, so no value from the previous mode can satisfy a check.
        pnt::_ssr_blob b = pnt::makeSsrBlob();
        // The plain 0 as last argument names the station form of convert; a std::vector<int> in
        // that place names the grid form.
        const double zwd = convert(*data, c.lat, c.lon, b, c.mode, 0);
        EXPECT_EQ(zwd, b.zwd);
        double stec, wet;
        // The expected value depends on how many stations were selected. A single station hands
        // over its own value whatever the position: mode 'g' at 35.5, 129.5 must return the sample
        // of station 12.
        if (c.ids.size() == 1) {
            stec = stecAt(c.ids[0]);
            wet = zwdAt(c.ids[0]);
        } else if (c.ids.size() >= 4) {
            // A linear field is reproduced exactly by the fitted surface.
            stec = stecField(c.lat, c.lon);
            wet = zwdField(c.lat, c.lon);
        } else {
            // With three stations the reference is a direct call of the interpolator with the same
            // ids. This branch therefore proves that convert passes the right stations and
            // position on, not that the interpolated number itself is right.
            pnt::v2::ReferenceStationBasedInteroplator rs;
            stec = rs.interpolate(data->ssr.items[0], c.lat, c.lon, c.ids.data(), 3);
            wet = rs.interpolate(*data, c.lat, c.lon, c.ids.data(), 3);
        }
        EXPECT_NEAR(b.stec[4], stec, 1e-9);
        EXPECT_NEAR(b.zwd, wet, 1e-9);
        // The other corrections follow the solver's conversion rules.
        EXPECT_EQ(b.radial[4], 1.5);
        EXPECT_EQ(b.clock[4], 2.75);
        // Biases come in metres and are stored in cycles. Exact equality holds because the
        // expected value goes through the same conversion function.
        EXPECT_EQ(b.phaseBiasL1[4], meter2cycleL1(0.05));
        EXPECT_EQ(b.phaseBiasL2[4], meter2cycleL2(-0.07));
        EXPECT_EQ(b.iode[4], 17);
        EXPECT_EQ(b.epoch, 345600);
    }
}

TEST(ReferenceStationConverter, OutsideBothAreasNothingIsUsable)
{
    const auto data = epoch();
    // Two of the points lie just past a corner that the previous test accepts: 127.31 against
    // longitude 127.3, and 38.01 against latitude 38.0. Only the first element spells out
    // std::pair; the others take their type from it.
    for (auto [lat, lon] : { std::pair{ 36.0, 126.0 }, { 37.0, 127.31 }, { 35.5, 128.9 }, { 38.01, 126.0 } }) {
        SCOPED_TRACE(std::to_string(lat) + ", " + std::to_string(lon));
        EXPECT_TRUE(pnt::v2::referenceStationSelection('a', lat, lon).empty());
        pnt::_ssr_blob b = pnt::makeSsrBlob();
        // An empty selection must not stop the conversion: it returns NaN and marks the
        // satellite's corrections as NaN too.
        EXPECT_TRUE(std::isnan(convert(*data, lat, lon, b, 'a', 0)));
        for (double v : { b.radial[4], b.along[4], b.cross[4], b.clock[4], b.phaseBiasL1[4], b.phaseBiasL2[4],
                 b.stec[4], b.zwd })
            EXPECT_TRUE(std::isnan(v));
        EXPECT_EQ(b.iode[4], 17); // the IODE stays, as for any satellite without ionosphere
    }
}

// The bad record is a copy of a good one, so only its PRN can cause the rejection. 33 is the first
// number after the GPS range 1 to 32.
TEST(ReferenceStationConverter, InvalidPrnSkippedWithTheConverterLine)
{
    auto data = epoch();
    tarvo_ssr_t& extra = data->ssr.next();
    extra = data->ssr.items[0];
    extra.prn = 33;
    pnt::_ssr_blob b = pnt::makeSsrBlob();
    testing::internal::CaptureStderr();
    convert(*data, 36.5, 127.0, b, 'd', 0);
    // Comparing the whole captured text also proves that the line appears once and that PRN 5
    // causes no message.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "PPPRTKSolver::convert :: not valid PRN 33\n");
    EXPECT_EQ(b.stec[4], stecAt(1));
}

TEST(ReferenceStationConverter, LineWriters)
{
    TempDir dir("stationforms");
    const auto data = epoch();
    const std::string path = dir.file("ssr.txt");
    {
        // The inner scope closes the stream, so all three lines are on disk before the file is
        // read back.
        std::ofstream os(path);
        writeSSRDataToFile(os, *data, 36.5, 127.0, 'd', 0, true);
        // The form without a position prints 0 as troposphere, yet the satellite values must equal
        // those of the line before.
        writeSSRDataToFile(os, *data, 'd', 0, true);
        writeSSRDataToFile(os, *data, 37.0, 126.9, 'S', 0, true);
    }
    const auto text = lines(readFile(path));
    ASSERT_EQ(text.size(), 3u);
    // Field 0 is the epoch, 1 the troposphere, 2 the PRN and 3 to 10 the eight values, with STEC
    // in field 9.
    const auto withPosition = fields(text[0]), atOrigin = fields(text[1]), tenStations = fields(text[2]);
    // epoch, troposphere, then the one satellite's PRN and its eight values.
    ASSERT_EQ(withPosition.size(), 11u);
    ASSERT_EQ(atOrigin.size(), 11u);
    EXPECT_NEAR(std::stod(withPosition[1]), zwdAt(1), 1e-9);
    EXPECT_EQ(std::stod(atOrigin[1]), 0.0);
    EXPECT_EQ(withPosition[2], "5");
    // Starts at 2 because the troposphere in field 1 differs between the two forms.
    for (size_t k = 2; k < withPosition.size(); ++k)
        EXPECT_EQ(withPosition[k], atOrigin[k]) << "field " << k;
    EXPECT_NEAR(std::stod(withPosition[9]), stecAt(1), 1e-8);
    EXPECT_NEAR(std::stod(tenStations[1]), zwdField(37.0, 126.9), 1e-8);
    EXPECT_NEAR(std::stod(tenStations[9]), stecField(37.0, 126.9), 1e-8);
}

TEST(ReferenceStationConverter, MatSaversMatchTheConvertedRows)
{
    TempDir dir("stationforms");
    std::vector<_tarvo_data> records = { *epoch(), *epoch() };
    // A different epoch keeps the two converted rows from being identical.
    records[1].epoch = 345605;
    const std::vector<uint32_t> epochs = { 1, 2 };
    for (char mode : { 'd', 'S' }) {
        SCOPED_TRACE(std::string("mode ") + mode);
        std::vector<pnt::_ssr_blob> rows;
        for (const auto& r : records) {
            rows.push_back(pnt::makeSsrBlob());
            // Converts in place into the row just added, giving the saver below the same rows that
            // saveSSRDataToMAT has to produce by itself.
            pnt::v2::convertCorrectionEpochStations(r, 37.0, 126.9, rows.back(), mode);
        }
        saveSSRDataToMAT(dir.file("stations.mat"), records, epochs, 37.0, 126.9, mode, 0);
        saveSSRRowsToMAT(dir.file("rows.mat"), rows, epochs);
        // Leaves the header text out of the comparison, so only the content after it has to agree
        // byte for byte. EXPECT_TRUE on == keeps binary data out of a failure message.
        EXPECT_TRUE(afterHeaderText(readFile(dir.file("stations.mat")))
            == afterHeaderText(readFile(dir.file("rows.mat"))));
    }
    // The origin form is the position form at (0, 0).
    saveSSRDataToMAT(dir.file("origin.mat"), records, epochs, 'd', 0);
    std::vector<pnt::_ssr_blob> rows;
    for (const auto& r : records) {
        rows.push_back(pnt::makeSsrBlob());
        pnt::v2::convertCorrectionEpochStations(r, 0, 0, rows.back(), 'd');
    }
    saveSSRRowsToMAT(dir.file("rows.mat"), rows, epochs);
    EXPECT_TRUE(
        afterHeaderText(readFile(dir.file("origin.mat"))) == afterHeaderText(readFile(dir.file("rows.mat"))));
}

TEST(ReferenceStationConverter, BracedEmptyListStillNamesTheGridForms)
{
    // '0' is no reference-station mode: a braced empty list must reach the
    // grid converter (whole-grid interpolation), not the station forms.
    const auto data = epoch();
    // In overload resolution an empty brace pair fits an int better than a std::vector<int>, so a
    // plain int parameter in the station forms would capture the first call below.
    pnt::_ssr_blob viaBraces = pnt::makeSsrBlob(), viaList = pnt::makeSsrBlob();
    convert(*data, 36.5, 127.0, viaBraces, '0', {});
    convert(*data, 36.5, 127.0, viaList, '0', std::vector<int>());
    // memcmp compares bit patterns, so NaN entries count as equal, which == would never allow.
    EXPECT_EQ(std::memcmp(viaBraces.stec, viaList.stec, sizeof viaList.stec), 0);
    EXPECT_EQ(std::memcmp(viaBraces.radial, viaList.radial, sizeof viaList.radial), 0);
    EXPECT_EQ(std::memcmp(&viaBraces.zwd, &viaList.zwd, sizeof viaList.zwd), 0);
    // Without this, two results that are both NaN would pass the comparisons above.
    EXPECT_FALSE(std::isnan(viaBraces.stec[4]));
}

// EXPECT_DEATH runs its statement in a child process, so the test continues after each abort.
// Files the child created would still be on disk, which is what the last two checks look for.
TEST(ReferenceStationConverterDeathTest, ArgumentChecksStopBeforeAnyFile)
{
    TempDir dir("stationforms");
    const auto data = epoch();
    const std::vector<_tarvo_data> records = { *data };
    const std::vector<uint32_t> epochs = { 1 };
    pnt::_ssr_blob b = pnt::makeSsrBlob();
    EXPECT_DEATH(convert(*data, 36.5, 127.0, b, 'x', 0), "unknow IONO/TROP interpolation mode");
    std::ofstream os(dir.file("line.txt"));
    // The position forms reject a zero coordinate: latitude is tried here, longitude in the MAT
    // saver below.
    EXPECT_DEATH(writeSSRDataToFile(os, *data, 0.0, 127.0, 'd', 0, true), "Assertion failed: false");
    // The forms without a position accept only mode 'd', so 'S' here and 'f' below must stop.
    EXPECT_DEATH(writeSSRDataToFile(os, *data, 'S', 0, true), "ssrMode=='d'");
    EXPECT_DEATH(saveSSRDataToMAT(dir.file("a.mat"), records, epochs, 36.5, 0.0, 'd', 0), "Assertion failed: false");
    EXPECT_DEATH(saveSSRDataToMAT(dir.file("b.mat"), records, epochs, 'f', 0), "ssrMode=='d'");
    EXPECT_FALSE(filesystem::exist(dir.file("a.mat")));
    EXPECT_FALSE(filesystem::exist(dir.file("b.mat")));
}
