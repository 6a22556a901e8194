// The recorder of one run: text logs written while the program runs and the
// history of PPP-RTK solutions written as MAT-files at exit.
//
// Files: prefix + run stamp + extension in the log folder, prefixes "gpsData_"
// (observation epochs), "ssrData_" (correction epochs at the reference
// position), "pos_" (positions) and "ephem_" (accepted ephemerides);
// extension ".txt" for the text logs, ".mat" for the MAT-files. The run stamp
// is the local time of construction, "%Y-%m-%d-%H-%M"; when a file of the log
// folder already carries it (a restart within the same minute), openLogs
// takes the first free stamp among stamp + "_2", "_3", ... so that nothing of
// the earlier run is overwritten. With day splitting, the position log is
// reopened under the local time of the first line after each change of the
// UTC day; the other logs keep the run stamp.
//
// The MAT history keeps, per recorded solution, its epoch, correction epoch,
// solution code, ECEF position, ephemeris count, and the observation and
// correction epochs converted to solver form at once (about 3.6 KB per epoch,
// 13 MB per hour at one epoch per second), with the reference latitude and
// longitude, interpolation mode and grid list in force; save writes them
// byte for byte as converting at exit would.
//
// Failures never stop the run: a log folder that cannot be created, text logs
// that cannot be opened (also at a daily reopen) and a failed write (a full
// disk) are reported once per file on standard error, with the file's name and
// the reason, and the lines are skipped. A text line the disk took only in part
// is cut off again, so that a text log ends with a whole line. A MAT-file is
// written under a temporary name and takes its name only when complete.
//
// Threads: no lock. One thread at a time: the main thread before the readers
// start (construction, openLogs, reference coordinates) and after they stopped
// (save, destruction), the receiver thread in between.
#pragma once

#include <cstdint>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "gnssdef.h"
#include "quorra/ndarray.h"
#include "solution_rev4/pnt.h"

class ResultLog {
public:
    // Current time, seconds since 1970 (UTC); injectable for tests.
    using Clock = std::function<std::time_t()>;

    // Stamps the run from the clock (local time) and keeps the UTC day of the
    // month. Opens nothing.
    ResultLog();
    explicit ResultLog(Clock clock);
    ~ResultLog();
    ResultLog(const ResultLog&) = delete;
    ResultLog& operator=(const ResultLog&) = delete;

    // Sets the folder and the flags (textLogs + 2 x matLogs) and the conversion
    // of the MAT history (ssrMode, gridList: as the solver converts); creates
    // the folder with its parents when missing (one line on standard error
    // when it cannot), chooses a free run stamp, then with textLogs opens the
    // four text logs, truncating ("Logging: can't open the result log files
    // in <folder>: <reason>" on standard error when any fails).
    void openLogs(const std::string& folder, bool textLogs, bool matLogs, char ssrMode = '0',
        std::vector<int> gridList = {});

    // One line to the observation log (usable satellites only).
    void writeGPSData(const _gps_data& data);
    // One line to the correction log, converted at (m_lat, m_lon).
    void writeSSRData(const _tarvo_data& data, char ssrMode, std::vector<int> gridList);
    // Day split (when on), then one line to the position log; ssrEpoch -1 for
    // a solution without corrections.
    void write(const double* xyz, unsigned epoch, unsigned ssrEpoch, int quality);
    // Day split (when on) at time now, for a caller that splits other files of
    // the same epoch at the same moment (the output log): from the first call on
    // the caller decides the day and write() no longer looks at the clock.
    void startDay(std::time_t now);
    // One line to the ephemeris log.
    void writeEphemeris(const _gnss_ephemeris& eph);

    // Records one solution (xyz null: 0, 0, 0); converts the two epochs now.
    void push_back(unsigned epoch, unsigned ssrEpoch, unsigned quality, const double* xyz,
        const _gps_data& gps, const _tarvo_data& ssr, unsigned ephSize);
    void pushEphemeris(const _gnss_ephemeris& eph);

    // With MAT logging on: "# of points = N" on standard output, then the
    // four MAT-files. ssrMode and gridList must select the conversion given to
    // openLogs (the history was converted with it); inMeters: observation
    // phases in metres, else in cycles.
    void save(char ssrMode, const std::vector<int>& gridList, bool inMeters);

    // Recorded solutions and the bytes the history holds.
    size_t size() const { return m_epochs.size(); }
    size_t historyBytes() const;

    std::string
        m_timestamp; // run stamp, local time "%Y-%m-%d-%H-%M" (plus "_2"... after a same-minute restart)
    std::string m_path; // log folder
    int m_flags = 0; // bit 0 text logs, bit 1 MAT logs
    bool m_splitDayByDay = false; // reopen the position log at each new UTC day
    int m_day = 0; // UTC day of the month at construction
    std::ofstream m_gpsFile;
    std::ofstream m_ssrFile;
    std::ofstream m_posFile;
    std::ofstream m_ephFile;
    std::vector<uint32_t> m_epochs; // GPS second of week of each solution
    std::vector<uint32_t> m_ssrEpochs; // correction epoch of each solution
    std::vector<uint32_t> m_qualities; // solution code of each solution
    std::vector<ndarray<double>> m_positions; // 1 x 3 ECEF position (m) of each solution
    std::vector<pnt::_ssr_blob> m_ssrRows; // correction epoch of each solution in solver form
    std::vector<pnt::_gps_blob>
        m_gpsRows; // observation epoch of each solution in solver form, phases in cycles
    std::vector<uint32_t> m_ephSizes; // ephemerides the solver held at each solution
    std::vector<_gnss_ephemeris> m_ephemerides; // every accepted ephemeris, in arrival order
    double m_lat = 0; // reference latitude, degrees
    double m_lon = 0; // reference longitude, degrees
    double m_height = 0; // reference ellipsoidal height, m

private:
    enum Log { GPS_LOG, SSR_LOG, POS_LOG, EPH_LOG, LOGS };
    std::string stampNow() const;
    std::string stampAt(std::time_t t) const;
    // Opens the position log of a new UTC day when the day of now is not the
    // day of the last position line.
    void splitDay(std::time_t now);
    std::string joined(const std::string& name) const;
    bool stampTaken(const std::string& stamp) const;
    // Writes a line through writer unless the stream is closed; after a failed
    // write cuts the file back to the line's start and reopens it there;
    // reports the first failed write of the file.
    template <typename Writer> void writeLine(Log log, Writer writer);
    std::ofstream& stream(Log log);
    // Opens the text log under stamp; false on failure, whose reason is kept
    // in m_openError when none is kept yet.
    bool openText(Log log, const std::string& stamp);
    // "Logging: can't open the result log files in <folder>: <reason>" on
    // standard error.
    void reportOpenFailure();

    Clock m_clock;
    int m_lastDay = -1; // UTC day of the month of the last position line; -1 before the first
    bool m_dayFromCaller = false; // startDay() decides the day split
    std::string m_fileNames[LOGS]; // paths of the text logs
    char m_ssrMode = '0'; // conversion of the MAT history
    std::vector<int> m_gridList;
    bool m_writeReported[LOGS] = {}; // the text log's first failed write was reported
    std::string m_openError; // the system's reason of the first text log that did not open
};
