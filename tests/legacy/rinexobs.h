// Minimal RINEX 2 observation reader for the legacy engine tests: GPS
// satellites only, every observation type of the header, per epoch the GPS
// second of week and one value per PRN index (NaN where absent).
#pragma once

#include <cmath>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "gnss/timescales.h"

namespace kerlon::test {

// One epoch record. A PRN listed in prns can still have NaN for a type whose field was blank, so
// test the value itself before using it.
struct RinexEpoch {
    int week = 0;
    double tow = 0;
    std::vector<int> prns; // GPS PRNs in file order
    std::map<std::string, std::vector<double>> obs; // type -> 32 values indexed PRN - 1
};

struct RinexObs {
    double approx[3] = { 0, 0, 0 };
    // Header order matters: the k-th type names the k-th field of every satellite's data.
    std::vector<std::string> types;
    std::vector<RinexEpoch> epochs;
};

// Returns NaN both for a blank field and for a line that ends before col, so lines with trailing
// blanks cut off still read correctly. Other non-numeric text makes std::stod throw.
inline double rinexField(const std::string& line, size_t col, size_t width)
{
    if (line.size() <= col) return NAN;
    const std::string f = line.substr(col, width);
    if (f.find_first_not_of(' ') == std::string::npos) return NAN;
    return std::stod(f);
}

// Reads header and epochs in one forward pass over a single stream. A file that can't be opened
// yields an empty result, not an error.
inline RinexObs readRinexObs(const std::string& path)
{
    RinexObs out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const std::string label = line.size() > 60 ? line.substr(60) : "";
        if (label.rfind("APPROX POSITION XYZ", 0) == 0) {
            for (int i = 0; i < 3; ++i)
                out.approx[i] = rinexField(line, 14 * i, 14);
        } else if (label.rfind("# / TYPES OF OBSERV", 0) == 0) {
            // Starts at column 6 to skip the type count, then takes nine 6-column slots.
            // Continuation lines carry the same label, so their types are appended in order.
            for (size_t c = 6; c + 6 <= 60; c += 6) {
                const std::string t = line.substr(c, 6);
                const size_t b = t.find_first_not_of(' ');
                if (b != std::string::npos) out.types.push_back(t.substr(b));
            }
        } else if (label.rfind("END OF HEADER", 0) == 0) {
            break;
        }
    }
    const size_t ntypes = out.types.size();
    while (std::getline(in, line)) {
        if (line.size() < 32) continue;
        const int flag = std::stoi(line.substr(28, 1));
        const int nsat = std::stoi(line.substr(29, 3));
        std::vector<std::string> ids;
        std::string idLine = line;
        for (int i = 0; i < nsat; ++i) {
            // Twelve satellites fit on a line: i = 12 fetches the next line and starts again at
            // column 32.
            if (i > 0 && i % 12 == 0) std::getline(in, idLine);
            ids.push_back(idLine.substr(32 + 3 * (i % 12), 3));
        }
        if (flag > 1) { // event records: skip their header lines
            for (int i = 0; i < nsat; ++i)
                std::getline(in, line);
            continue;
        }
        RinexEpoch e;
        int yy = std::stoi(line.substr(1, 2));
        // Two-digit years pivot at 80: 79 gives 2079, 80 gives 1980.
        const unsigned year = yy < 80 ? 2000 + yy : 1900 + yy;
        const double sec = std::stod(line.substr(15, 11));
        const unsigned whole = static_cast<unsigned>(std::floor(sec));
        calendardate2gpst(year, std::stoi(line.substr(4, 2)), std::stoi(line.substr(7, 2)),
            std::stoi(line.substr(10, 2)), std::stoi(line.substr(13, 2)), whole, &e.week, &e.tow);
        // The conversion gets whole seconds only, so rounding removes floating-point noise before
        // the fraction is added back.
        e.tow = std::round(e.tow) + (sec - whole);
        for (const auto& t : out.types)
            e.obs[t] = std::vector<double>(32, NAN);
        for (int i = 0; i < nsat; ++i) {
            std::vector<double> values;
            std::string data;
            for (size_t k = 0; k < ntypes; ++k) {
                // Five 16-column fields per line, of which the first 14 hold the value; k = 5
                // reads a new line.
                if (k % 5 == 0) std::getline(in, data);
                values.push_back(rinexField(data, 16 * (k % 5), 14));
            }
            const char sys = ids[i][0] == ' ' ? 'G' : ids[i][0];
            const int prn = std::stoi(ids[i].substr(1));
            // Skipped only after its data lines are consumed, otherwise the next satellite would
            // read the wrong lines.
            if (sys != 'G' || prn < 1 || prn > 32) continue;
            e.prns.push_back(prn);
            for (size_t k = 0; k < ntypes; ++k)
                e.obs[out.types[k]][prn - 1] = values[k];
        }
        out.epochs.push_back(std::move(e));
    }
    return out;
}

} // namespace kerlon::test
