/*
 * Reads reference stations from a text file and picks the ones closest to a point. load fills
 * m_stations line by line, dropping lines it cannot parse. nearest ranks that list without
 * changing it, so load has to come first; until then the result is empty.
 */
#include "gnss/stations.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <numeric>

bool ReferenceStationList::load(const std::string& path)
{
    std::ifstream in(path);
    if (!in.is_open()) {
        std::cerr << "Can not find list data file : " << path << std::endl;
        return false;
    }
    m_stations.clear();
    std::string line;
    while (std::getline(in, line)) {
        size_t i = 0;
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])))
            ++i;
        const std::string text = line.substr(i);
        if (!text.empty() && text[0] == '#') continue;
        if (text.size() <= 16) continue;

        // The name runs up to the next comma or to the first byte of the UTF-8
        // right single quotation mark (E2 80 99). A longer name than the record
        // holds is read in full, reported, and the line skipped.
        char name[256];
        station s;
        int consumed = 0;
        // %n stores the offset where the name ended and is not counted in the result, so 2 means
        // id and name were both read; an empty name fails here.
        if (std::sscanf(text.c_str(), "%d,%255[^,\xE2\x80\x99]%n", &s.id, name, &consumed) != 2) continue;
        if (std::char_traits<char>::length(name) > size_t(MAX_NAME)) {
            std::cerr << "ReferenceStationList::load:: station " << s.id << ": name longer than " << MAX_NAME
                      << " characters, line skipped" << std::endl;
            continue;
        }
        const int n = std::sscanf(text.c_str() + consumed, ",%lf,%lf,%lf,%*f,%*f,%lf,%lf,%lf,%d", &s.x, &s.y,
            &s.z, &s.values[0], &s.values[1], &s.values[2], &s.tag);
        // The %*f fields are skipped and not counted: three coordinates, three values and the tag
        // make 7.
        if (n != 7) continue;
        s.name = name;
        m_stations.push_back(s);
    }
    return true;
}

std::vector<station> ReferenceStationList::nearest(const double* p) const
{
    std::vector<double> d2(m_stations.size());
    for (size_t i = 0; i < m_stations.size(); ++i) {
        const double dx = m_stations[i].x - p[0], dy = m_stations[i].y - p[1], dz = m_stations[i].z - p[2];
        // Squared distances sort in the same order as distances, without the square root.
        d2[i] = dx * dx + dy * dy + dz * dz;
    }
    std::vector<size_t> order(m_stations.size());
    std::iota(order.begin(), order.end(), 0);
    // Indices are sorted instead of stations: squares 9, 4, 9 give the order 1, 0, 2.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return d2[a] < d2[b]; });
    std::vector<station> out;
    for (size_t k = 0; k < order.size() && k < size_t(NEAREST); ++k)
        out.push_back(m_stations[order[k]]);
    return out;
}

std::vector<station> ReferenceStationList::nearest(const vec3_t<double>& position) const
{
    const double p[3] = { position.x, position.y, position.z };
    return nearest(p);
}
