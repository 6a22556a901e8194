// Reader of RINEX navigation files, version 2 (GPS) and version 3 (the GPS
// records of a mixed file), into broadcast ephemeris records.
#pragma once

#include "gnssdef.h"

#include <fstream>
#include <string>
#include <vector>

namespace rinex {

class NAVReader {
public:
    // Stores the path and opens the file; prints "RINEX file not found : <path>"
    // on standard output and returns false when it cannot.
    bool open(const std::string& path);

    // Reads the header and every GPS record; with screen, drops doubtful records
    // at the end. Nothing happens on an unopened file. toc and gtoc are the
    // epoch of a record's first line, gtoe its week and toe, ttr the
    // transmission time of its last line (s of week); gttr and fit stay 0.
    // A record without a valid clock epoch is reported and dropped; an integer
    // field holding no whole number in the range of int is reported and read
    // as 0, like a blank field.
    void load(bool screen);

    void parseHeader();
    void loadNavigationData(bool screen); // version 2 records
    void loadNavigationData3(bool screen); // version 3 records

    // Drops records that follow another record of the same satellite by less
    // than 240 s when that one's toe is not a whole hour; returns how many.
    int screen();

    // A store (32 lists, maxAge 259200 s) of the records whose toe is at most
    // until (s of week), or of every record with toe >= 0 when until is 0.
    // The first argument takes no part.
    _gnss_ephemeris_db ephem2db(double first, double until) const;

    // Writes one row of ncols (25 or 26) doubles per record, in list order, in
    // the ephemeris-table column layout of the orbit functions; returns the rows.
    int ephem2array(double* out, int ncols) const;

    const std::vector<_gnss_ephemeris>& ephemerides() const { return m_eph; }
    bool supported() const { return m_supported; }

    // Header values.
    float m_version = 0;
    int m_type = 1; // 1 = navigation
    double m_alpha[4] = { 0, 0, 0, 0 };
    double m_beta[4] = { 0, 0, 0, 0 };
    double m_A0 = 0, m_A1 = 0; // UTC parameters, s and s/s
    int m_T = 0, m_W = 0; // UTC reference time (s of week) and week
    int m_leap = 0; // leap seconds

private:
    enum class RecordRead { Kept, Dropped, CutShort };
    // Reads the seven continuation lines of a record whose first line is given.
    // Dropped: the record is unusable (reported) and reading goes on; CutShort:
    // the file ended inside the record.
    RecordRead readRecord(const std::string& first, int prn, int column0, _gnss_ephemeris& eph);
    bool nextLine(std::string& line);

    std::string m_path;
    std::ifstream m_in;
    std::vector<_gnss_ephemeris> m_eph;
    bool m_supported = true;
    long m_line = 0; // lines read, for messages
};

} // namespace rinex
