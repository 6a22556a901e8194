/*
 * Reads antenna calibration blocks from a text file into a list and looks them up by antenna name
 * and date. A file is opened first, then loaded: load skips the header, and readMType walks the
 * remaining lines as a state machine that appends each accepted block to m_list. find and
 * resolveGPS search only that list. Receiver names from the file and from callers go through the
 * same cleaning, so that they compare equal.
 */
#include "gnss/antex.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>

namespace {

// Modified Julian date of a calendar date and time of day (proleptic Gregorian).
double cal2mjd(int year, int month, int day, int hour, int minute, double second)
{
    // January and February count as months 13 and 14 of the previous year, which puts the leap day
    // last. 2000-01-01 gives y = 1999, m = 13 and 729635 - 679004 + 4 - 19 + 499 + 428 + 1 =
    // 51544.
    double y = year;
    double m = month;
    if (month <= 2) {
        y -= 1;
        m += 12;
    }
    return 365.0 * y - 679004.0 + std::floor(y / 400.0) - std::floor(y / 100.0) + std::floor(y / 4.0)
        + std::floor(30.6001 * (m + 1)) + day + hour / 24.0 + minute / 1440.0 + second / 86400.0;
}

bool isSpace(char c)
{
    // std::isspace is undefined for negative values, which a plain char can hold.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// The characters of [first, last) without their white space.
std::string removespace(const char* first, const char* last)
{
    std::string out;
    for (const char* p = first; p != last; ++p)
        if (!isSpace(*p)) out.push_back(*p);
    return out;
}

// Removes every white-space character of text in place.
void removespace(std::string& text)
{
    std::string out;
    for (char c : text)
        if (!isSpace(c)) out.push_back(c);
    text.swap(out);
}

// An antenna name as keyed in the list: the first "NONE" (no radome) turned into
// a blank, then all white space removed.
std::string cleanName(std::string name)
{
    // Turns "TRM59800.80     SCIS" into "TRM59800.80SCIS" and "TRM59800.80     NONE" into
    // "TRM59800.80".
    const auto pos = name.find("NONE");
    if (pos != std::string::npos) name.replace(pos, 4, " ");
    removespace(name);
    return name;
}

bool has(const std::string& text, const char* what)
{
    return text.find(what) != std::string::npos;
}

// Antenna key of a "TYPE / SERIAL NO" line (columns counted from 1): satellites
// "GPS" or "GLO" and columns 22-40 (the PRN), other antennas columns 1-20
// (type and radome) without white space and without a radome NONE.
std::string antennaKey(const std::string& line)
{
    const char* text = line.c_str();
    const size_t n = line.size();
    const size_t svEnd = n < 40 ? n : 40;
    if (n > 20 && line[20] == 'G' && has(line, "BLOCK")) return "GPS" + removespace(text + 21, text + svEnd);
    if (n > 20 && line[20] == 'R' && has(line, "GLONASS"))
        return "GLO" + removespace(text + 21, text + svEnd);
    return cleanName(line.substr(0, 20));
}

bool matches(const apcv_t& rec, const std::string& key, double mjd)
{
    // Both ends are inclusive. An open end needs the NaN test, since comparisons with NaN are
    // false.
    return mjd >= rec.validFrom && (std::isnan(rec.validUntil) || mjd <= rec.validUntil) && key == rec.name;
}

} // namespace

namespace rinex {

ANTEXReader::~ANTEXReader()
{
    if (m_stream.is_open()) m_stream.close();
}

bool ANTEXReader::open(const std::string& path)
{
    m_path = path;
    if (m_stream.is_open()) m_stream.close();
    // Clears flags left by an earlier file. m_list is kept, so several files loaded in turn add
    // up.
    m_stream.clear();
    m_stream.open(path, std::ios::in);
    if (!m_stream.is_open()) {
        std::cout << "ANTEX file not found : " << path << std::endl;
        return false;
    }
    m_lineNo = 0;
    return true;
}

void ANTEXReader::load()
{
    // A failed open sets the fail bit, which ends load here.
    if (!m_stream.good()) return;
    parseHeader();
    readMType();
}

void ANTEXReader::parseHeader()
{
    std::string line;
    while (std::getline(m_stream, line)) {
        ++m_lineNo;
        if (has(line, "END OF HEADER")) return;
    }
    std::cerr << "ANTEXReader::parseHeader:: no END OF HEADER in " << m_path << std::endl;
}

int ANTEXReader::readLine(const std::string& line, double* row) const
{
    int count = 0;
    bool first = true;
    size_t pos = 0;
    while (pos < line.size() && count < 19) {
        // At the last token find returns npos, which min turns into the line end; repeated blanks
        // give empty tokens that are passed over.
        const size_t end = std::min(line.find(' ', pos), line.size());
        if (end > pos) {
            if (first) {
                first = false; // the "NOAZI" word or the azimuth
            } else {
                const std::string token = line.substr(pos, end - pos);
                char* stop = nullptr;
                errno = 0;
                const double v = std::strtod(token.c_str(), &stop);
                if (stop == token.c_str() || errno == ERANGE) return -1;
                row[count++] = v * 0.001;
            }
        }
        pos = end + 1;
    }
    // A short row repeats its last value: with 15 values, columns 15 to 18 copy column 14. The
    // count test avoids row[-1].
    for (int i = count; count > 0 && i < 19; ++i)
        row[i] = row[count - 1];
    return count;
}

void ANTEXReader::readMType()
{
    std::unique_ptr<apcv_t> rec; // the block being read
    bool skip = false; // the block is malformed and is left out
    bool inFrequency = false; // between START and END OF FREQUENCY
    int freq = 0; // current frequency number, 0 for none

    // Ignores the rest of the current block until the next START OF ANTENNA clears skip. It reads
    // rec->name, so a block must be open.
    auto fail = [&](const std::string& what) {
        std::cerr << "ANTEXReader::readMType:: line " << m_lineNo << ": " << what << ", antenna '"
                  << rec->name << "' skipped" << std::endl;
        skip = true;
    };
    auto close = [&]() {
        if (rec && !skip) m_list.push_back(*rec);
        rec.reset();
    };

    std::string line;
    while (std::getline(m_stream, line)) {
        ++m_lineNo;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // An empty line ends reading; later blocks are not loaded.
        if (line.empty()) break;
        const std::string label = line.size() > 60 ? line.substr(60) : std::string();

        if (has(label, "START OF ANTENNA")) {
            close();
            // Value initialisation zeroes the record, so data the block lacks reads as 0.
            // validUntil must be NaN instead, because 0 would end the validity at MJD 0.
            rec.reset(new apcv_t());
            rec->validUntil = std::numeric_limits<double>::quiet_NaN();
            skip = false;
            inFrequency = false;
            freq = 0;
            continue;
        }
        if (!rec || skip) continue;
        if (has(label, "COMMENT")) continue;

        if (has(label, "TYPE / SERIAL NO")) {
            const std::string key = antennaKey(line);
            std::snprintf(rec->name, sizeof rec->name, "%s", key.c_str());
        } else if (has(label, "VALID FROM") || has(label, "VALID UNTIL")) {
            int y, mo, d, h, mi;
            double s;
            if (std::sscanf(line.c_str(), "%d %d %d %d %d %lf", &y, &mo, &d, &h, &mi, &s) != 6) {
                fail("validity date not readable");
                continue;
            }
            (has(label, "VALID FROM") ? rec->validFrom : rec->validUntil) = cal2mjd(y, mo, d, h, mi, s);
        } else if (has(label, "START OF FREQUENCY")) {
            inFrequency = true;
            const char* p = line.c_str();
            while (*p && isSpace(*p))
                ++p;
            int n = 0;
            // Keys with GLO take R sections, others G sections. "G02" gives 2; another system's
            // section leaves freq at the 0 set by END OF FREQUENCY, so its rows are ignored.
            if (std::sscanf(p, has(rec->name, "GLO") ? "R%d" : "G%d", &n) == 1) freq = n;
        } else if (has(label, "END OF FREQUENCY")) {
            inFrequency = false;
            freq = 0;
        } else if (freq == 1 || freq == 2) {
            const int f = freq - 1;
            if (has(label, "NORTH / EAST / UP")) {
                double n, e, u;
                if (std::sscanf(line.c_str(), "%lf %lf %lf", &n, &e, &u) != 3) {
                    fail("phase-centre offset not readable");
                    continue;
                }
                rec->pco[f][0] = n * 0.001;
                rec->pco[f][1] = e * 0.001;
                rec->pco[f][2] = u * 0.001;
            } else if (has(line, "NOAZI")) {
                if (readLine(line, rec->pcv[f][0]) <= 0) {
                    fail("row without values or with a value that is not a number");
                    continue;
                }
                // Fills the grid with the azimuth-independent row; azimuth rows that follow
                // overwrite their own entries. This row must therefore come first in the section,
                // or it would erase them.
                for (int k = 1; k < 73; ++k)
                    std::memcpy(rec->pcv[f][k], rec->pcv[f][0], sizeof rec->pcv[f][0]);
            } else {
                char* stop = nullptr;
                errno = 0;
                const double azimuth = std::strtod(line.c_str(), &stop);
                if (stop == line.c_str() || errno == ERANGE) {
                    fail("row does not begin with an azimuth");
                    continue;
                }
                // Rounds to the nearest 5-degree row: 355 gives 71, 7 gives floor(1.9) = 1. The
                // negated test below also rejects NaN, whose cast to int would be undefined.
                const double k = std::floor(azimuth / 5 + 0.5);
                if (!(k >= 0 && k <= 72)) continue; // outside the 0..360 degree grid
                if (readLine(line, rec->pcv[f][static_cast<int>(k)]) <= 0) {
                    fail("row without values or with a value that is not a number");
                    continue;
                }
            }
        }
    }
    // The grid may be half filled here, so the block is dropped. fail must run before close, which
    // tests skip.
    if (rec && !skip && inFrequency) fail("file ends inside a frequency block");
    close();
}

bool ANTEXReader::find(const std::string& name, double mjd, const std::string& /*extra*/, apcv_t& out) const
{
    const std::string key = cleanName(name);
    // Success fills only pco and pcv; name and validity dates in out stay zero.
    std::memset(&out, 0, sizeof out);

    bool fallback = false;
    const apcv_t* hit = nullptr;
    for (const auto& rec : m_list)
        if (matches(rec, key, mjd)) {
            hit = &rec;
            break;
        }
    if (!hit) {
        // Takes the last four characters as the radome: "TRM59800.80SCIS" is retried as
        // "TRM59800.80". In both searches the first loaded match wins.
        const std::string type = key.size() < 4 ? key : key.substr(0, key.size() - 4);
        fallback = true;
        for (const auto& rec : m_list)
            if (matches(rec, type, mjd)) {
                hit = &rec;
                break;
            }
    }
    if (!hit) return false;

    // Satellite keys look like "GPS01" and keep the file's order. Others change from north, east,
    // up to up, north, east: 1, 2, 90 mm become 0.090, 0.001, 0.002 m.
    const bool satellite = !fallback && key.size() == 5 && (has(key, "GPS") || has(key, "GLO"));
    for (int f = 0; f < 2; ++f) {
        if (satellite) {
            for (int i = 0; i < 3; ++i)
                out.pco[f][i] = hit->pco[f][i];
        } else {
            out.pco[f][0] = hit->pco[f][2];
            out.pco[f][1] = hit->pco[f][0];
            out.pco[f][2] = hit->pco[f][1];
        }
    }
    std::memcpy(out.pcv, hit->pcv, sizeof out.pcv);
    return true;
}

std::vector<apcv_t> ANTEXReader::resolveGPS(double mjd, int first, int last) const
{
    // A first above last gives an empty list. Missing satellites leave no gap, so a list position
    // is not PRN - 1.
    if (last < 1 || last > 32) last = 32;
    if (first <= 0) first = 1;
    std::vector<apcv_t> list;
    std::unique_ptr<apcv_t> rec(new apcv_t());
    for (int prn = first; prn <= last; ++prn) {
        char key[8];
        std::snprintf(key, sizeof key, "GPS%02u", static_cast<unsigned>(prn));
        if (find(key, mjd, "", *rec)) list.push_back(*rec);
    }
    return list;
}

} // namespace rinex
