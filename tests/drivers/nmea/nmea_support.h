// Helpers shared by the NMEA parser and builder tests: real sentences taken out of
// a u-blox log, an independent checksum, shell commands for the oracles.
#pragma once

#include "support/command.h"
#include "support/tempdir.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace nmeatest {

const std::string DATA = std::string(KERLON_SOURCE_DIR) + "/tests/data";
// Flattens gpsd's JSON reports to one line each: "TPV <time> <lat> <lon> <altMSL>
// <geoidSep> <altHAE>", "SAT ...".
const std::string GPSD_FLATTEN = std::string(KERLON_SOURCE_DIR) + "/tests/drivers/nmea/gpsd_flatten.py";

// The numbers of a line of whitespace-separated fields after the first `skip`
// fields ("nan" reads as NaN, which operator>> does not accept).
inline std::vector<double> numbers(const std::string& line, size_t skip)
{
    std::vector<double> out;
    size_t i = 0, field = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ')
            ++i;
        const size_t start = i;
        while (i < line.size() && line[i] != ' ')
            ++i;
        if (i > start && field++ >= skip)
            out.push_back(std::strtod(line.substr(start, i - start).c_str(), nullptr));
    }
    return out;
}

inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// A TPV report of gpsd, as flattened.
struct Tpv {
    std::string time;
    double lat = 0, lon = 0, altMSL = 0, geoidSep = 0, altHAE = 0;
};

// The TPV report of a flattened line; false for other reports and a TPV
// report without its five numbers.
inline bool parseTpv(const std::string& line, Tpv& t)
{
    std::istringstream in(line);
    std::string tag;
    in >> tag >> t.time;
    const std::vector<double> v = numbers(line, 2);
    if (tag != "TPV" || v.size() != 5) return false;
    t.lat = v[0];
    t.lon = v[1];
    t.altMSL = v[2];
    t.geoidSep = v[3];
    t.altHAE = v[4];
    return true;
}

// gpsd's gpsdecode on an NMEA file: its reports, flattened.
inline std::string gpsdecodeFlat(const std::string& path)
{
    return kerlon::test::commandOutput("gpsdecode < '" + path + "' | python3 '" + GPSD_FLATTEN + "'");
}

// XOR of the characters between the start character and '*', as two upper-case
// hexadecimal digits (written here independently of the code under test).
inline std::string xorHex(const std::string& body)
{
    unsigned x = 0;
    for (unsigned char c : body)
        x ^= c;
    char buf[3];
    std::snprintf(buf, sizeof(buf), "%02X", x & 0xff);
    return buf;
}

// "$" body "*" checksum CR LF.
inline std::string sentence(const std::string& body)
{
    return "$" + body + "*" + xorHex(body) + "\r\n";
}

// The NMEA sentences a u-blox receiver interleaved with its UBX messages: every
// "$" + five letters + "," ... "*hh" CR LF run of printable characters whose
// checksum holds, in file order.
inline std::vector<std::string> extractSentences(const std::string& bytes)
{
    std::vector<std::string> out;
    for (size_t i = bytes.find('$'); i != std::string::npos; i = bytes.find('$', i + 1)) {
        size_t j = i + 1;
        while (j < bytes.size() && bytes[j] >= ' ' && bytes[j] <= '~' && bytes[j] != '*')
            ++j;
        if (j + 4 >= bytes.size() || bytes[j] != '*' || bytes[j + 3] != '\r' || bytes[j + 4] != '\n')
            continue;
        const std::string body = bytes.substr(i + 1, j - i - 1);
        if (body.size() < 6 || body[5] != ',') continue;
        if (xorHex(body) != bytes.substr(j + 1, 2)) continue;
        out.push_back(bytes.substr(i, j + 5 - i));
    }
    return out;
}

} // namespace nmeatest
