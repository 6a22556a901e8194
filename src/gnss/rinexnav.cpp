#include "gnss/rinexnav.h"

#include "gnss/gpstime.h"
#include "quorra/assert.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>

namespace rinex {
namespace {

constexpr int MAX_HEADER_LINES = 1000; // a header longer than this is not a navigation file
constexpr int SCREEN_MAX_PER_SAT = 32; // records screened per satellite

// A D19.12 field starting at index col (0-based); the 'D' exponent read as 'e'.
// Missing or blank fields read as 0.
double field(const std::string& line, size_t col, size_t width = 19)
{
    if (col >= line.size()) return 0;
    std::string f = line.substr(col, width);
    for (char& c : f)
        if (c == 'D' || c == 'd') c = 'e';
    return std::strtod(f.c_str(), nullptr);
}

// Blank-separated numbers of a text, 'D' exponents read as 'e'.
std::vector<double> numbers(const std::string& text)
{
    std::string t = text;
    for (char& c : t)
        if (c == 'D' || c == 'd') c = 'e';
    std::istringstream in(t);
    std::vector<double> out;
    double v;
    while (in >> v)
        out.push_back(v);
    return out;
}

std::string firstToken(const std::string& line)
{
    std::istringstream in(line);
    std::string tok;
    in >> tok;
    return tok;
}

bool blank(const std::string& line)
{
    return std::all_of(line.begin(), line.end(), [](unsigned char c) { return std::isspace(c); });
}

// The integer at the start of a text, as the standard string-to-int conversion
// reads it ("0.31D+02" gives 0); false when the text begins with no number or
// the number lies outside [-limit, limit].
bool leadingInt(const std::string& s, int& out, long limit = 1000000)
{
    const char* begin = s.c_str();
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE || v < -limit || v > limit) return false;
    out = int(v);
    return true;
}

// An integer header field: 0, as for a blank field, when it holds no number or
// one outside the range of int.
int headerInt(const std::string& s)
{
    int v = 0;
    return leadingInt(s, v, INT_MAX) ? v : 0;
}

// The whole part of a field value as an integer record field. A value that is
// not finite or lies outside the range of int is the field's missing value, 0
// (as a blank field reads).
bool wholePart(double v, int& out)
{
    if (!(v > -2147483649.0 && v < 2147483648.0)) {
        out = 0;
        return false;
    }
    out = int(v);
    return true;
}

// GPS time of the epoch written on a record's first line after the satellite
// (year, month, day, hour, minute, second; version 2 writes a two-digit year,
// 80 to 99 meaning 19xx). False when the epoch is missing or outside the
// calendar.
bool recordEpoch(const std::string& first, size_t epochEnd, bool fourDigitYear, gtime& t)
{
    std::istringstream in(first.substr(0, epochEnd));
    std::string sat;
    double ep[6];
    if (!(in >> sat)) return false;
    for (double& v : ep)
        if (!(in >> v)) return false;
    std::string rest;
    if (in >> rest) return false; // more than an epoch before the first clock field
    for (int i = 0; i < 5; ++i)
        if (ep[i] != std::floor(ep[i])) return false;
    if (!fourDigitYear) {
        if (!(ep[0] >= 0 && ep[0] <= 99)) return false;
        ep[0] += ep[0] < 80 ? 2000 : 1900;
    }
    if (!(ep[0] >= 1980 && ep[0] <= 2099) || !(ep[1] >= 1 && ep[1] <= 12) || !(ep[2] >= 1 && ep[2] <= 31)
        || !(ep[3] >= 0 && ep[3] <= 23) || !(ep[4] >= 0 && ep[4] <= 59) || !(ep[5] >= 0 && ep[5] < 61))
        return false;
    t = epoch2time(ep);
    return true;
}

} // namespace

bool NAVReader::open(const std::string& path)
{
    m_path = path;
    m_in.close();
    m_in.clear();
    m_in.open(path);
    if (!m_in.is_open()) {
        std::cout << "RINEX file not found : " << path << std::endl;
        return false;
    }
    return true;
}

bool NAVReader::nextLine(std::string& line)
{
    if (!std::getline(m_in, line)) return false;
    ++m_line;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

void NAVReader::load(bool screenRecords)
{
    if (!m_in.good()) return;
    m_version = 0;
    m_type = 1;
    std::fill(std::begin(m_alpha), std::end(m_alpha), 0.0);
    std::fill(std::begin(m_beta), std::end(m_beta), 0.0);
    m_A0 = m_A1 = 0;
    m_T = m_W = m_leap = 0;
    m_supported = true;
    m_eph.clear();
    m_line = 0;

    parseHeader();
    if (!m_supported) {
        std::cout << "NAVReader::load:: " << m_path
                  << ": not a navigation file, others are currently not supported" << std::endl;
        return;
    }
    if (m_type == 1) {
        if (m_version < 3)
            loadNavigationData(screenRecords);
        else
            loadNavigationData3(screenRecords);
    }
}

void NAVReader::parseHeader()
{
    std::string line;
    for (int n = 0; n < MAX_HEADER_LINES && nextLine(line); ++n) {
        const std::string label = line.size() > 60 ? line.substr(60) : line;
        if (line.find("END OF HEADER") != std::string::npos) return;
        if (label.find("TYPE") != std::string::npos) {
            m_version = std::strtof(line.c_str(), nullptr);
            // Column 21 holds the file type; 'N' is GPS navigation data.
            const bool nav = line.find("NAVIGATION") != std::string::npos
                || line.find("NAV DATA") != std::string::npos || (line.size() > 20 && line[20] == 'N');
            if (nav)
                m_type = 1;
            else
                m_supported = false;
        } else if (label.find("DATE") != std::string::npos || label.find("COMMENT") != std::string::npos) {
            continue;
        } else if (label.find("ION ALPHA") != std::string::npos) {
            const auto v = numbers(line.substr(0, std::min<size_t>(60, line.size())));
            for (size_t i = 0; i < 4 && i < v.size(); ++i)
                m_alpha[i] = v[i];
        } else if (label.find("ION BETA") != std::string::npos) {
            const auto v = numbers(line.substr(0, std::min<size_t>(60, line.size())));
            for (size_t i = 0; i < 4 && i < v.size(); ++i)
                m_beta[i] = v[i];
        } else if (label.find("DELTA-UTC") != std::string::npos) {
            // 3X, 2D19.12, 2I9
            m_A0 = field(line, 3);
            m_A1 = field(line, 22);
            m_T = line.size() > 41 ? headerInt(line.substr(41, 9)) : 0;
            m_W = line.size() > 50 ? headerInt(line.substr(50, 9)) : 0;
        } else if (label.find("LEAP SECONDS") != std::string::npos) {
            m_leap = headerInt(line);
        }
    }
    std::cout << "NAVReader::parseHeader:: no END OF HEADER in " << m_path << std::endl;
    m_supported = false;
}

NAVReader::RecordRead NAVReader::readRecord(
    const std::string& first, int prn, int column0, _gnss_ephemeris& eph)
{
    std::memset(&eph, 0, sizeof eph);
    const size_t c0 = column0, c1 = column0 + 19, c2 = column0 + 38, c3 = column0 + 57;
    const long firstLine = m_line;
    std::string l[8];
    l[0] = first;
    for (int i = 1; i < 8; ++i) {
        if (!nextLine(l[i])) {
            std::cout << "NAVReader::load:: " << m_path << ": record of PRN " << prn
                      << " cut short at the end of the file, dropped" << std::endl;
            return RecordRead::CutShort;
        }
    }
    // The clock polynomial refers to the epoch of the first line; without it
    // the clock cannot be evaluated.
    if (!recordEpoch(l[0], c1, column0 == 4, eph.gtoc)) {
        std::cout << "NAVReader::load:: " << m_path << ": line " << firstLine << ": record of PRN " << prn
                  << " has no valid clock epoch, dropped" << std::endl;
        return RecordRead::Dropped;
    }
    // Integer fields take the whole part of the value; one that has none is
    // read as a blank field.
    auto integer = [&](int row, size_t col, const char* name) {
        int v;
        if (!wholePart(field(l[row], col), v))
            std::cout << "NAVReader::load:: " << m_path << ": line " << firstLine + row << ": " << name
                      << " of PRN " << prn << " is not a whole number in range, read as 0" << std::endl;
        return v;
    };
    eph.af0 = field(l[0], c1);
    eph.af1 = field(l[0], c2);
    eph.af2 = field(l[0], c3);
    eph.IODE = integer(1, c0, "IODE");
    eph.crs = field(l[1], c1);
    eph.deltan = field(l[1], c2);
    eph.M0 = field(l[1], c3);
    eph.cuc = field(l[2], c0);
    eph.e = field(l[2], c1);
    eph.cus = field(l[2], c2);
    const double sqrtA = field(l[2], c3);
    eph.A = sqrtA * sqrtA;
    eph.toe = field(l[3], c0);
    eph.cic = field(l[3], c1);
    eph.OMEGA0 = field(l[3], c2);
    eph.cis = field(l[3], c3);
    eph.i0 = field(l[4], c0);
    eph.crc = field(l[4], c1);
    eph.omega = field(l[4], c2);
    eph.OMEGAdot = field(l[4], c3);
    eph.idot = field(l[5], c0);
    eph.code = integer(5, c1, "L2 codes");
    eph.week = integer(5, c2, "week");
    eph.flag = integer(5, c3, "L2 P data flag");
    eph.ura = field(l[6], c0);
    eph.svh = integer(6, c1, "health");
    eph.tgd = field(l[6], c2);
    eph.IODC = integer(6, c3, "IODC");
    eph.ttr = field(l[7], c0); // transmission time of the message, s of week
    if (eph.week < 1024) eph.week += 2048;
    eph.toc = time2gpstime(eph.gtoc, nullptr);
    eph.gtoe = gpstime2time(eph.week, eph.toe);
    eph.sva = ura2index(eph.ura);
    eph.PRN = prn;
    eph.sat = prn - 1;
    return RecordRead::Kept;
}

void NAVReader::loadNavigationData(bool screenRecords)
{
    std::string line;
    while (nextLine(line)) {
        if (blank(line)) continue;
        int prn;
        if (!leadingInt(firstToken(line), prn)) {
            std::cout << "NAVReader::loadNavigationData:: " << m_path << ": line " << m_line
                      << " does not begin with a satellite number, skipped" << std::endl;
            continue;
        }
        if (prn < 1 || prn > 32) continue;
        _gnss_ephemeris eph;
        const RecordRead r = readRecord(line, prn, 3, eph);
        if (r == RecordRead::CutShort) break;
        if (r == RecordRead::Kept) m_eph.push_back(eph);
    }
    if (screenRecords) screen();
}

void NAVReader::loadNavigationData3(bool screenRecords)
{
    std::string line;
    while (nextLine(line)) {
        if (blank(line)) continue;
        const std::string tok = firstToken(line);
        if (tok.empty() || tok[0] != 'G') continue; // other systems and continuation lines
        // "G01" or, in files that write the epoch right after it, "G01 2021 ...".
        int prn;
        if (!leadingInt(tok.substr(1), prn) || prn < 1 || prn > 32) continue;
        _gnss_ephemeris eph;
        const RecordRead r = readRecord(line, prn, 4, eph);
        if (r == RecordRead::CutShort) break;
        if (r == RecordRead::Kept) m_eph.push_back(eph);
    }
    if (screenRecords) screen();
}

int NAVReader::screen()
{
    std::vector<bool> marked(m_eph.size(), false);
    int nmarked = 0;
    for (int sat = 0; sat < MAXSAT; ++sat) {
        std::vector<size_t> pos;
        for (size_t i = 0; i < m_eph.size(); ++i)
            if (m_eph[i].sat == sat) pos.push_back(i);
        if (pos.size() > size_t(SCREEN_MAX_PER_SAT))
            std::cout << "NAVReader::screen:: PRN " << sat + 1 << " has " << pos.size()
                      << " records; all are screened" << std::endl;
        for (size_t k = 0; k + 1 < pos.size(); ++k) {
            const double toe = m_eph[pos[k]].toe;
            if (toe - 3600.0 * std::floor(toe / 3600.0) == 0) continue;
            if (m_eph[pos[k + 1]].toe - toe < 240 && !marked[pos[k + 1]]) {
                marked[pos[k + 1]] = true;
                ++nmarked;
            }
        }
    }
    std::vector<_gnss_ephemeris> kept;
    kept.reserve(m_eph.size());
    for (size_t i = 0; i < m_eph.size(); ++i)
        if (!marked[i]) kept.push_back(m_eph[i]);
    m_eph.swap(kept);
    return nmarked;
}

_gnss_ephemeris_db NAVReader::ephem2db(double, double until) const
{
    _gnss_ephemeris_db db;
    db.count = MAXSAT;
    db.maxAge = GNSS_EPH_MAXAGE;
    for (const auto& e : m_eph) {
        const bool take = until == 0 ? e.toe >= 0 : until >= e.toe;
        if (take) db[e.PRN].push_back(e);
    }
    return db;
}

int NAVReader::ephem2array(double* out, int ncols) const
{
    QASSERT(ncols==25 || ncols==26);
    int row = 0;
    for (const auto& e : m_eph) {
        double* r = out + size_t(row) * ncols;
        r[0] = e.PRN;
        r[1] = e.M0;
        r[2] = e.deltan;
        r[3] = e.e;
        r[4] = std::sqrt(e.A);
        r[5] = e.OMEGA0;
        r[6] = e.i0;
        r[7] = e.omega;
        r[8] = e.OMEGAdot;
        r[9] = e.idot;
        r[10] = e.cuc;
        r[11] = e.cus;
        r[12] = e.crc;
        r[13] = e.crs;
        r[14] = e.cic;
        r[15] = e.cis;
        r[16] = e.toe;
        r[17] = e.IODE;
        r[18] = e.week;
        r[19] = e.toc;
        r[20] = e.af0;
        r[21] = e.af1;
        r[22] = e.af2;
        r[23] = e.tgd;
        r[24] = e.svh;
        if (ncols == 26) r[25] = e.ura;
        ++row;
    }
    return row;
}

} // namespace rinex
