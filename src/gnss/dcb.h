// Reader of P1-C1 differential code bias files of the kind published monthly by
// the CODE analysis centre: one line per satellite (GPS and GLONASS) in ns.
#pragma once

#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

// System identifier of a bias record; SYS_ALL selects every system.
enum gnss_system_t { SYS_GPS = 1, SYS_GLO = 4, SYS_ALL = 255 };

namespace rinex {

class DCBReader {
public:
    struct dcb_t {
        int prn; // satellite number of the line
        gnss_system_t system; // SYS_GPS ('G') or SYS_GLO ('R')
        char name[17]; // columns 7-22 (station name column, blank for satellites)
        double value; // bias, ns
        double rms; // root mean square of the bias, ns
    };

    DCBReader() = default;
    DCBReader(const DCBReader&) = delete;
    DCBReader& operator=(const DCBReader&) = delete;
    ~DCBReader();

    // Stores the path and opens the file; prints "RINEX DCB file not found : <path>"
    // on standard output and returns false when it cannot be opened.
    bool open(const std::string& path);
    // Reads the satellite lines of the opened file into the list (appending);
    // does nothing when the file is not open. Malformed lines are reported on
    // standard error and skipped; never throws for bad file content.
    void load();
    // Number of records of a system; SYS_ALL counts every record.
    size_t size(gnss_system_t system) const;
    // Rows {identifier, value, rms} of the selected records in file order into out
    // (size(system) rows of three); the identifier is the PRN for GPS records and
    // PRN + 100 for the others. Returns the number of rows written.
    size_t dcb2array(double* out, gnss_system_t system) const;
    // The record of satellite prn of a system (SYS_GPS or SYS_GLO), whatever its
    // row in the file; the first one when the file lists it twice.
    bool find(gnss_system_t system, int prn, dcb_t& out) const;

private:
    std::string m_path;
    std::ifstream m_stream;
    std::vector<dcb_t> m_list;
};

} // namespace rinex
