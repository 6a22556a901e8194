/*
 * Writes small comma-separated station files and checks how ReferenceStationList reads them and
 * which stations it returns as nearest to a position. Each test builds its text with line(), saves
 * it through the fixture and loads it from the returned path. A load that fails must leave the
 * stations already held.
 */
#include "gnss/stations.h"

#include <gtest/gtest.h>

#include "support/tempdir.h"

#include <cstdlib>
#include <fstream>

namespace {

class Stations : public ::testing::Test {
protected:
    // All bodies go to the same file name, so load one before writing the next.
    std::string write(const std::string& body) { return tmp.write("stations.csv", body); }
    kerlon::test::TempDir tmp { "kerlon_sta" }; // removed with its content after each test
    // Initialised from tmp, so it must stay declared after it: members are built in declaration
    // order.
    const std::string dir = tmp.path();
};

// Eleven fields in the order of the title row; the last is id modulo 3, so station 3 has tag 0.
// std::to_string writes six decimals.
std::string line(int id, const std::string& name, double x, double y, double z)
{
    return std::to_string(id) + "," + name + "," + std::to_string(x) + "," + std::to_string(y) + ","
        + std::to_string(z) + ",0.5,0.6,1.5,2.5,3.5," + std::to_string(id % 3) + "\n";
}

TEST_F(Stations, LoadsStationLinesAndSkipsTheRest)
{
    std::string body = "no,name,x,y,z,lat,lon,a,b,c,tag\n"; // column titles: no number first
    for (int i = 1; i <= 13; ++i)
        body += line(i, "STA" + std::to_string(i), 1000.0 * i, 0, 0);
    body += "# 1,STA1,1,2,3,4,5,6,7,8,9\n"; // comment, although it parses
    body += "7,,1,2,3,4,5,6,7,8,9\n"; // empty name: dropped
    body += "   \n\n1,A,1,2,3\n"; // short lines
    body += "   " + line(14, "INDENTED", 0, 0, 1); // leading blanks are skipped
    body += "15,BAD,1,2,x,4,5,6,7,8,9\n"; // does not parse
    body += "16,Name\xE2\x80\x99s,1,2,3,4,5,6,7,8,9\n"; // name stops at the quotation mark: dropped
    ReferenceStationList list;
    ASSERT_TRUE(list.load(write(body)));
    // Thirteen generated lines plus the indented one; the other lines are dropped without failing
    // the load.
    ASSERT_EQ(list.stations().size(), 14u);
    const station& s = list.stations()[2];
    EXPECT_EQ(s.id, 3);
    EXPECT_EQ(s.name, "STA3");
    EXPECT_DOUBLE_EQ(s.x, 3000);
    EXPECT_DOUBLE_EQ(s.values[0], 1.5);
    EXPECT_DOUBLE_EQ(s.values[2], 3.5);
    EXPECT_EQ(s.tag, 0);
    EXPECT_EQ(list.stations()[13].name, "INDENTED");
}

TEST_F(Stations, LongNamesAreReportedAndSkipped)
{
    const std::string longName(300, 'N');
    ReferenceStationList list;
    testing::internal::CaptureStderr();
    // One name over the limit and one exactly at it: 47 characters are still accepted.
    ASSERT_TRUE(list.load(write(line(1, longName, 0, 0, 0) + line(2, std::string(47, 'M'), 1, 1, 1))));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("name longer than 47"), std::string::npos);
    ASSERT_EQ(list.stations().size(), 1u);
    EXPECT_EQ(list.stations()[0].name, std::string(47, 'M'));
}

TEST_F(Stations, NearestFiveInDistanceThenFileOrder)
{
    std::string body;
    // Distances from the origin: 5, 3, 3 (tie, file order), 1, 9, 7, 2.
    const double xs[] = { 5, 3, -3, 1, 9, 7, 2 };
    for (int i = 0; i < 7; ++i)
        body += line(i + 1, "S" + std::to_string(i + 1), xs[i], 0, 0);
    ReferenceStationList list;
    ASSERT_TRUE(list.load(write(body)));
    const double origin[3] = { 0, 0, 0 };
    const auto n = list.nearest(origin);
    ASSERT_EQ(n.size(), 5u);
    // Distances 1, 2, 3, 3, 5; stations 6 and 5, at 7 and 9, fall out.
    const int want[] = { 4, 7, 2, 3, 1 };
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(n[k].id, want[k]);

    const auto same = list.nearest(vec3_t<double> { 9, 0, 0 });
    EXPECT_EQ(same[0].id, 5); // a position equal to a station's comes first

    // A list shorter than five gives what it has.
    ReferenceStationList shortList;
    ASSERT_TRUE(shortList.load(write(line(1, "ONLY", 0, 0, 0) + line(2, "TWO", 5, 0, 0))));
    EXPECT_EQ(shortList.nearest(origin).size(), 2u);
}

TEST_F(Stations, MissingFileKeepsTheList)
{
    ReferenceStationList list;
    // Gives the failing load below a station that it could lose.
    ASSERT_TRUE(list.load(write(line(1, "KEEP", 0, 0, 0))));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(list.load(dir + "/missing.csv"));
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(), "Can not find list data file : " + dir + "/missing.csv\n");
    EXPECT_EQ(list.stations().size(), 1u);
}

} // namespace
