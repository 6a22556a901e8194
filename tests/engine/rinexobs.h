// A small RINEX 2.10 GPS observation reader for the engine tests: the header's
// approximate position and observation types, and every epoch's C1, P2, L1,
// L2 per PRN in solver form (pnt::_gps_blob). Epochs with an event flag other
// than 0 or 1 are skipped with their special records.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "solution_rev4/pnt.h"

namespace kerlon::test {

// Reads a RINEX 2 observation file into memory in one forward pass. The header loop fills
// position, antenna and type list, and that list's length and order then decide how many lines
// each satellite takes and which column holds which observable. Values pass through the
// fixed-column helper, which turns blanks into NaN, and each epoch is appended in file order. The
// ok flag tells only that the file could be opened: it is also true when no epoch was found.
struct RinexObsFile {
    double approxPos[3] = { 0, 0, 0 }; // APPROX POSITION XYZ, m
    std::string antenna; // ANT # / TYPE, type field trimmed
    std::vector<std::string> types; // # / TYPES OF OBSERV
    std::vector<pnt::_gps_blob> epochs;
    bool ok = false;
};

namespace detail {
// Strips spaces only, so tabs and carriage returns stay. An all-blank string returns early because
// substr would throw on npos.
inline std::string trim(const std::string& s)
{
    const auto b = s.find_first_not_of(' ');
    if (b == std::string::npos) return "";
    const auto e = s.find_last_not_of(' ');
    return s.substr(b, e - b + 1);
}

// A line that ends before the column, or a blank column, gives NaN, so a missing value differs
// from a real zero. The length test also keeps substr from throwing.
inline double field(const std::string& line, size_t pos, size_t len)
{
    if (line.size() <= pos) return GNSS_NAN;
    const std::string f = trim(line.substr(pos, len));
    if (f.empty()) return GNSS_NAN;
    return std::strtod(f.c_str(), nullptr);
}

// GPS week and second of week of a calendar date (two-digit year 80..179).
inline void gpsTime(int y, int mo, int d, int h, int mi, double s, double* week, double* tow)
{
    // The order matters: 21 becomes 2021 and misses the second test, while 99 skips the first and
    // becomes 1999.
    if (y < 80) y += 2000;
    if (y < 200) y += 1900;
    // Days since 1980-01-06 by the civil-from-days inverse.
    auto days = [](int yy, int mm, int dd) {
        // Counts years from March so that the leap day comes last: January 2021 is month 10 of
        // 2020.
        yy -= mm <= 2;
        const int era = (yy >= 0 ? yy : yy - 399) / 400;
        const int yoe = yy - era * 400;
        const int doy = (153 * (mm + (mm > 2 ? -3 : 9)) + 2) / 5 + dd - 1;
        const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
        return era * 146097 + doe - 719468;
    };
    // The epoch offset cancels in the difference. For 2021-04-28, dd is 15088: week 2155, day 3,
    // so tow starts at 259200 s.
    const long dd = days(y, mo, d) - days(1980, 1, 6);
    *week = static_cast<double>(dd / 7);
    *tow = (dd % 7) * 86400.0 + h * 3600.0 + mi * 60.0 + s;
}
} // namespace detail

inline RinexObsFile readRinexObs(const std::string& path)
{
    RinexObsFile out;
    std::ifstream in(path);
    if (!in) return out;
    std::string line;
    while (std::getline(in, line)) {
        const std::string label = line.size() > 60 ? detail::trim(line.substr(60)) : "";
        if (label == "APPROX POSITION XYZ") {
            for (int i = 0; i < 3; ++i)
                out.approxPos[i] = detail::field(line, 14 * i, 14);
        } else if (label == "ANT # / TYPE") {
            out.antenna = detail::trim(line.substr(20, 20));
        } else if (label == "# / TYPES OF OBSERV") {
            // Nine six-column names per line; continuation lines carry the same label and append
            // to the list.
            for (int i = 0; i < 9; ++i) {
                const std::string t = detail::trim(line.substr(6 + 6 * i, 6));
                if (!t.empty()) out.types.push_back(t);
            }
        } else if (label == "END OF HEADER") {
            break;
        }
    }
    const int ntypes = static_cast<int>(out.types.size());
    // Five values per line, rounded up: 7 types take 2 lines.
    const int linesPerSat = (ntypes + 4) / 5;
    while (std::getline(in, line)) {
        if (line.size() < 32) continue;
        const int flag = std::atoi(line.substr(26, 3).c_str());
        const int nsat = std::atoi(line.substr(29, 3).c_str());
        std::vector<std::string> sats;
        // A copy, because the time is still parsed from line after continuation lines have been
        // read.
        std::string satLine = line;
        for (int i = 0; i < nsat; ++i) {
            if (i > 0 && i % 12 == 0) std::getline(in, satLine);
            sats.push_back(satLine.substr(32 + 3 * (i % 12), 3));
        }
        if (flag > 1) {
            for (int i = 0; i < nsat; ++i)
                std::getline(in, line);
            continue;
        }
        pnt::_gps_blob b = pnt::makeGpsBlob();
        detail::gpsTime(std::atoi(line.substr(1, 2).c_str()), std::atoi(line.substr(4, 2).c_str()),
            std::atoi(line.substr(7, 2).c_str()), std::atoi(line.substr(10, 2).c_str()),
            std::atoi(line.substr(13, 2).c_str()), std::strtod(line.substr(15, 11).c_str(), nullptr), &b.week,
            &b.tow);
        for (const std::string& sat : sats) {
            std::string values;
            for (int l = 0; l < linesPerSat; ++l) {
                std::getline(in, line);
                // Padding to exactly 80 columns keeps the offsets below valid when trailing blanks
                // were cut from the file.
                line.resize(80, ' ');
                values += line;
            }
            // Skipped only after its lines are consumed, so the next satellite starts at the right
            // record. A blank system letter means GPS.
            if (sat[0] != 'G' && sat[0] != ' ') continue;
            const int prn = std::atoi(sat.substr(1).c_str());
            if (prn < 1 || prn > MAXSAT) continue;
            for (int t = 0; t < ntypes; ++t) {
                // Type 6 starts at 80 + 16 = 96; the two flag columns after each 14-column value
                // are ignored.
                double v = detail::field(values, 80 * (t / 5) + 16 * (t % 5), 14);
                if (v == 0.0) v = GNSS_NAN; // RINEX 2 writes a missing value as 0
                const std::string& name = out.types[t];
                if (name == "C1") b.C1[prn - 1] = v;
                if (name == "P2") b.P2[prn - 1] = v;
                if (name == "P1") b.P1[prn - 1] = v;
                if (name == "L1") b.L1[prn - 1] = v;
                if (name == "L2") b.L2[prn - 1] = v;
            }
            b.prn[b.nsv++] = prn;
        }
        out.epochs.push_back(b);
    }
    out.ok = true;
    return out;
}

} // namespace kerlon::test
