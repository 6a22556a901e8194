/*
 * Turns a satellite bias table into a list in memory and answers queries on it. open prepares the
 * stream, load passes the column line and appends a record for each readable GPS or GLONASS line,
 * and the queries scan that list in file order. They see an empty list until load has run. Opening
 * another file does not empty the list, so a second load adds to it.
 */
#include "gnss/dcb.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace {

// The number at the start of text (leading white space skipped); false when
// there is none or it is out of range.
bool leadingDouble(const char* text, double& v)
{
    char* stop = nullptr;
    errno = 0;
    v = std::strtod(text, &stop);
    return stop != text && errno != ERANGE;
}

// Base 10 makes a PRN written as 08 give 8. Where long is wider than int, the INT_MIN and INT_MAX
// tests keep the cast from changing the value.
bool leadingInt(const char* text, int& v)
{
    char* stop = nullptr;
    errno = 0;
    const long l = std::strtol(text, &stop, 10);
    if (stop == text || errno == ERANGE || l < INT_MIN || l > INT_MAX) return false;
    v = static_cast<int>(l);
    return true;
}

bool selected(const rinex::DCBReader::dcb_t& d, gnss_system_t system)
{
    return system == SYS_ALL || d.system == system;
}

} // namespace

namespace rinex {

DCBReader::~DCBReader()
{
    if (m_stream.is_open()) m_stream.close();
}

bool DCBReader::open(const std::string& path)
{
    m_path = path;
    if (m_stream.is_open()) m_stream.close();
    // An earlier read can leave the end-of-file or fail bit set, and load returns at once on a
    // stream that is not good.
    m_stream.clear();
    m_stream.open(path, std::ios::in);
    if (!m_stream.is_open()) {
        std::cout << "RINEX DCB file not found : " << path << std::endl;
        return false;
    }
    return true;
}

void DCBReader::load()
{
    if (!m_stream.good()) return;
    std::string line;
    size_t lineNo = 0;
    bool header = true;
    while (header && std::getline(m_stream, line)) {
        ++lineNo;
        header = line.find("***") == std::string::npos;
    }
    if (header) {
        std::cerr << "DCBReader::load:: no column line (***) in " << m_path << std::endl;
        return;
    }

    // Columns counted from 1: system letter 1, PRN from 2, name 7-22, value from 27, RMS from 39.
    while (std::getline(m_stream, line)) {
        ++lineNo;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;
        // In a line such as G01 the third character is a PRN digit. Another character there ends
        // the table, so reading stops rather than skipping the line.
        if (line.size() >= 3 && !std::isdigit(static_cast<unsigned char>(line[2]))) break;
        // Column 39 is index 38, so a line of 39 characters is the shortest with text at both
        // number offsets.
        if (line.size() < 39) {
            std::cerr << "DCBReader::load:: line " << lineNo << " too short, skipped" << std::endl;
            continue;
        }
        dcb_t d {};
        if (!leadingInt(line.c_str() + 1, d.prn) || !leadingDouble(line.c_str() + 26, d.value)
            || !leadingDouble(line.c_str() + 38, d.rms)) {
            std::cerr << "DCBReader::load:: line " << lineNo << " not readable, skipped" << std::endl;
            continue;
        }
        std::snprintf(d.name, sizeof d.name, "%s", line.substr(6, 16).c_str());
        if (line[0] == 'G')
            d.system = SYS_GPS;
        else if (line[0] == 'R')
            d.system = SYS_GLO;
        else
            continue; // other systems are not kept
        m_list.push_back(d);
    }
}

size_t DCBReader::size(gnss_system_t system) const
{
    size_t n = 0;
    for (const auto& d : m_list)
        if (selected(d, system)) ++n;
    return n;
}

size_t DCBReader::dcb2array(double* out, gnss_system_t system) const
{
    if (system != SYS_GPS && system != SYS_GLO && system != SYS_ALL) return 0;
    size_t rows = 0;
    for (const auto& d : m_list) {
        if (!selected(d, system)) continue;
        // R05 becomes 105 while G05 stays 5, which tells them apart under SYS_ALL.
        out[3 * rows + 0] = d.system == SYS_GPS ? d.prn : static_cast<double>(d.prn) + 100;
        out[3 * rows + 1] = d.value;
        out[3 * rows + 2] = d.rms;
        ++rows;
    }
    return rows;
}

bool DCBReader::find(gnss_system_t system, int prn, dcb_t& out) const
{
    // Records hold SYS_GPS or SYS_GLO, so SYS_ALL matches none here. Without a match, out is left
    // as it was.
    for (const auto& d : m_list)
        if (d.system == system && d.prn == prn) {
            out = d;
            return true;
        }
    return false;
}

} // namespace rinex
