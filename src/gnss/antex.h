// Reader of ANTEX 1.4 antenna calibration files: phase-centre offsets and
// variations of satellite and receiver antennas for the first two frequencies.
#pragma once

#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

// One antenna calibration, copied by value.
struct apcv_t {
    // Phase-centre offset per frequency (0: frequency 1, 1: frequency 2), metres.
    // Satellites: (north, east, up) as in the file, i.e. the satellite body x, y, z.
    // Receiver antennas as returned by ANTEXReader::find: (up, north, east).
    double pco[2][3];
    // Phase-centre variations per frequency, metres: row k for azimuth 5*k degrees
    // (0..360), column j for zenith angle 5*j degrees (0..90).
    double pcv[2][73][19];
    double validFrom; // start of validity, MJD; 0 when the file gives none
    double validUntil; // end of validity, MJD; NaN for an open end
    char name[24]; // antenna key, NUL-terminated ("GPS01", "GLO03", "TRM59800.80SCIS")
};

namespace rinex {

class ANTEXReader {
public:
    ANTEXReader() = default;
    ANTEXReader(const ANTEXReader&) = delete;
    ANTEXReader& operator=(const ANTEXReader&) = delete;
    ~ANTEXReader();

    // Stores the path and opens the file; prints "ANTEX file not found : <path>"
    // on standard output and returns false when it cannot be opened.
    bool open(const std::string& path);
    // Reads every antenna block of the opened file into the list (appending).
    // Does nothing when the file is not open. Malformed blocks are reported on
    // standard error and left out; never throws for bad file content.
    void load();
    // Number of antenna records read.
    size_t size() const { return m_list.size(); }

    // Calibration of the antenna called name (type and radome, blanks allowed,
    // radome NONE meaning none) valid at mjd. Falls back to the type without its
    // radome. extra takes no part in the search. On failure out is all zero.
    bool find(const std::string& name, double mjd, const std::string& extra, apcv_t& out) const;
    // Calibrations of GPS PRN first..last valid at mjd, in PRN order; satellites
    // without a record are left out. last outside 1..32 means 32, first <= 0 means 1.
    std::vector<apcv_t> resolveGPS(double mjd, int first, int last) const;

private:
    void parseHeader();
    void readMType();
    // Values of one row (after its first token), in metres, into row[0..18];
    // returns the number of values read, -1 when a token is not a number.
    int readLine(const std::string& line, double* row) const;

    std::string m_path;
    std::ifstream m_stream;
    std::vector<apcv_t> m_list;
    size_t m_lineNo = 0; // lines read so far, for messages
};

} // namespace rinex
