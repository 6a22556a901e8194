/*
 * Records a run's results in two ways: as text lines written straight to four streams, and as an
 * in-memory history that save turns into MAT files. openLogs comes first, since it sets the
 * folder, the flags, the conversion settings and the final stamp; the write calls do nothing on a
 * stream that is not open. Text goes through writeLine, which takes back a half-written line.
 * push_back and pushEphemeris fill the history whatever the flags say, but save needs the MAT
 * flag. The position log alone can change file when the UTC day changes.
 */
#include "common/resultlog.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <utility>

#include "quorra/utils.h"
#include "recording/common/matresults.h"
#include "recording/common/records.h"

namespace {

const char* const PREFIXES[] = { "gpsData_", "ssrData_", "pos_", "ephem_" };
constexpr const char* OPEN_FAILED = "Logging: can't open the result log files";

std::time_t systemClock()
{
    return std::time(nullptr);
}

// Day of the month in UTC, 1 to 31, while stampAt uses local time: at UTC+2 a split at 00:00 UTC
// opens a file stamped 02-00.
int utcDay(std::time_t t)
{
    std::tm tm {};
    gmtime_r(&t, &tm);
    return tm.tm_mday;
}

} // namespace

ResultLog::ResultLog()
    : ResultLog(systemClock)
{
}

ResultLog::ResultLog(Clock clock)
    : m_clock(std::move(clock))
{
    m_timestamp = stampNow();
    m_day = utcDay(m_clock());
}

ResultLog::~ResultLog()
{
    for (int log = GPS_LOG; log < LOGS; ++log)
        if (stream(static_cast<Log>(log)).is_open()) stream(static_cast<Log>(log)).close();
}

std::string ResultLog::stampNow() const
{
    return stampAt(m_clock());
}

// Resolution is one minute, as in 2024-05-01-13-07, so two runs or splits can get the same text;
// openLogs and splitDay add _2, _3 and so on to tell them apart.
std::string ResultLog::stampAt(std::time_t t) const
{
    std::tm tm {};
    localtime_r(&t, &tm);
    char text[64];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%d-%H-%M", &tm);
    return std::string(text, n);
}

std::string ResultLog::joined(const std::string& name) const
{
    return filesystem::join(m_path, name);
}

std::ofstream& ResultLog::stream(Log log)
{
    switch (log) {
    case GPS_LOG:
        return m_gpsFile;
    case SSR_LOG:
        return m_ssrFile;
    case POS_LOG:
        return m_posFile;
    default:
        return m_ephFile;
    }
}

// A stamp is taken when a file of the log folder carries it before its
// extension ("pos_2024-05-01-13-07.txt" takes "2024-05-01-13-07", not
// "2024-05-01-13-07_2").
bool ResultLog::stampTaken(const std::string& stamp) const
{
    std::error_code ec;
    const std::string folder = m_path.empty() ? "." : m_path;
    const std::string key = stamp + ".";
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().find(key) != std::string::npos) return true;
    return false;
}

// Truncates whatever has the name, so callers pick a free stamp first. The first failure's text
// stays in m_openError until reportOpenFailure prints it, so several failed files give one
// message.
bool ResultLog::openText(Log log, const std::string& stamp)
{
    std::ofstream& os = stream(log);
    if (os.is_open()) os.close();
    m_fileNames[log] = joined(PREFIXES[log] + stamp + ".txt");
    errno = 0;
    os.open(m_fileNames[log], std::ios::out | std::ios::trunc);
    if (os.is_open()) {
        os.clear();
    } else {
        os.setstate(std::ios::failbit);
        if (m_openError.empty()) m_openError = std::strerror(errno ? errno : EIO);
    }
    m_writeReported[log] = false;
    return os.is_open();
}

void ResultLog::reportOpenFailure()
{
    std::cerr << OPEN_FAILED << " in " << (m_path.empty() ? std::string(".") : m_path) << ": " << m_openError
              << std::endl;
    m_openError.clear();
}

void ResultLog::openLogs(
    const std::string& folder, bool textLogs, bool matLogs, char ssrMode, std::vector<int> gridList)
{
    m_path = folder;
    // Bit 0 stands for text and bit 1 for MAT output, so both together give 3; splitDay and save
    // test these bits.
    m_flags = (textLogs ? 1 : 0) + 2 * (matLogs ? 1 : 0);
    m_ssrMode = ssrMode;
    m_gridList = std::move(gridList);
    if (!textLogs && !matLogs) return;

    if (!m_path.empty()) {
        std::error_code ec;
        if (!std::filesystem::is_directory(m_path, ec)) {
            std::filesystem::create_directories(m_path, ec);
            if (!std::filesystem::is_directory(m_path))
                std::cerr << "Logging: can't create the log folder " << m_path
                          << (ec ? ": " + ec.message() : std::string()) << std::endl;
        }
    }

    // A restart within the same minute must not truncate the earlier run's files.
    if (stampTaken(m_timestamp)) {
        const std::string base = m_timestamp;
        for (int k = 2;; ++k) {
            m_timestamp = base + "_" + std::to_string(k);
            if (!stampTaken(m_timestamp)) break;
        }
    }

    if (!textLogs) return;
    bool all = true;
    m_openError.clear();
    // openText stands left of && so that a file that fails to open does not keep the later ones
    // from being tried.
    for (int log = GPS_LOG; log < LOGS; ++log)
        all = openText(static_cast<Log>(log), m_timestamp) && all;
    if (!all) reportOpenFailure();
}

// Runs writer on the log's stream and, if it fails, cuts a regular file back to its length before
// the line: a line begun at byte 1200 that stops at 1240 leaves 1200 bytes.
template <typename Writer> void ResultLog::writeLine(Log log, Writer writer)
{
    std::ofstream& os = stream(log);
    if (!os.is_open()) return; // its opening was reported
    os.clear(); // a failed write (full disk) does not stop later lines
    const std::streamoff start = os.tellp();
    errno = 0;
    writer(os);
    if (!os.fail()) return;
    const int error = errno ? errno : EIO;
    // The part of the line the disk took is taken back, so that the file ends
    // with a whole line; the next line starts there.
    os.close();
    const std::string& name = m_fileNames[log];
    std::error_code ec;
    bool whole = false;
    // Something other than a regular file can't be cut back; its stream stays closed and later
    // lines for it are dropped at the is_open test.
    if (start >= 0 && std::filesystem::is_regular_file(name, ec)) {
        std::filesystem::resize_file(name, static_cast<std::uintmax_t>(start), ec);
        whole = !ec;
        // Opening with out alone would empty the file; in keeps its content and ate puts the next
        // line at the end.
        os.open(name, std::ios::in | std::ios::out | std::ios::ate);
    }
    if (m_writeReported[log]) return;
    m_writeReported[log] = true;
    std::cerr << "Logging: writing " << name << " failed: " << std::strerror(error)
              << (whole ? "" : "; its last line may be cut") << std::endl;
}

void ResultLog::writeGPSData(const _gps_data& data)
{
    writeLine(GPS_LOG, [&](std::ofstream& os) { writeGPSDataToFile(os, data, true); });
}

// Uses the mode and list given here, unlike push_back, which uses those from openLogs. The list
// can be moved inside the lambda because writeLine runs the writer at most once.
void ResultLog::writeSSRData(const _tarvo_data& data, char ssrMode, std::vector<int> gridList)
{
    writeLine(SSR_LOG, [&](std::ofstream& os) {
        writeSSRDataToFile(os, data, m_lat, m_lon, ssrMode, std::move(gridList), true);
    });
}

void ResultLog::write(const double* xyz, unsigned epoch, unsigned ssrEpoch, int quality)
{
    // The split comes before the line so that the first position of a new day lands in the new
    // file.
    if (!m_dayFromCaller) splitDay(m_clock());
    writeLine(POS_LOG, [&](std::ofstream& os) { writePositionToFile(os, xyz, epoch, ssrEpoch, quality); });
}

// After the first call write no longer consults the clock, so the caller has to announce a new day
// before writing its positions.
void ResultLog::startDay(std::time_t now)
{
    m_dayFromCaller = true;
    splitDay(now);
}

void ResultLog::splitDay(std::time_t now)
{
    if (m_lastDay < 0) m_lastDay = m_day;
    if (m_splitDayByDay && (m_flags & 1)) { // never a text file while text logging is off
        const int day = utcDay(now);
        if (day != m_lastDay) {
            std::string stamp = stampAt(now);
            // Never truncate an existing file (a split within the run's first minute).
            if (filesystem::exist(joined(PREFIXES[POS_LOG] + stamp + ".txt"))) {
                const std::string base = stamp;
                for (int k = 2; filesystem::exist(joined(PREFIXES[POS_LOG] + stamp + ".txt")); ++k)
                    stamp = base + "_" + std::to_string(k);
            }
            m_openError.clear();
            if (!openText(POS_LOG, stamp)) reportOpenFailure();
            // Set even when the open failed, so that the attempt and its message are not repeated
            // for each position that day.
            m_lastDay = day;
        }
    }
}

void ResultLog::writeEphemeris(const _gnss_ephemeris& eph)
{
    writeLine(EPH_LOG, [&](std::ofstream& os) { writeEphemeridsDataToFile(os, eph); });
}

// Adds one entry to each per-epoch vector, so equal indices belong to the same call; ephemerides
// are kept apart by pushEphemeris. A null xyz is stored as 0, 0, 0.
void ResultLog::push_back(unsigned epoch, unsigned ssrEpoch, unsigned quality, const double* xyz,
    const _gps_data& gps, const _tarvo_data& ssr, unsigned ephSize)
{
    static const double zeros[3] = { 0, 0, 0 };
    m_epochs.push_back(epoch);
    m_ssrEpochs.push_back(ssrEpoch);
    m_qualities.push_back(quality);
    m_positions.emplace_back(1, 3, xyz ? xyz : zeros);
    m_gpsRows.push_back(pnt::makeGpsBlob());
    convert(gps, m_gpsRows.back(), false, 0);
    m_ssrRows.push_back(pnt::makeSsrBlob());
    convert(ssr, m_lat, m_lon, m_ssrRows.back(), m_ssrMode, m_gridList);
    m_ephSizes.push_back(ephSize);
}

void ResultLog::pushEphemeris(const _gnss_ephemeris& eph)
{
    m_ephemerides.push_back(eph);
}

size_t ResultLog::historyBytes() const
{
    return m_epochs.capacity() * sizeof(uint32_t) + m_ssrEpochs.capacity() * sizeof(uint32_t)
        + m_qualities.capacity() * sizeof(uint32_t) + m_ephSizes.capacity() * sizeof(uint32_t)
        + m_positions.capacity() * sizeof(ndarray<double>) + m_positions.size() * 3 * sizeof(double)
        + m_gpsRows.capacity() * sizeof(pnt::_gps_blob) + m_ssrRows.capacity() * sizeof(pnt::_ssr_blob)
        + m_ephemerides.capacity() * sizeof(_gnss_ephemeris);
}

void ResultLog::save(char ssrMode, const std::vector<int>& gridList, bool inMeters)
{
    // The history was converted with the mode and list handed to openLogs.
    (void)ssrMode;
    (void)gridList;
    if (!(m_flags & 2)) return;
    std::cout << "# of points = " << m_ssrRows.size() << std::endl;
    const auto name = [&](const char* prefix) { return joined(prefix + m_timestamp + ".mat"); };

    // A history filled by push_back has both vectors and takes the first branch; an empty one
    // takes the last. The stamp stays the run's own, even if the position text log was split.
    const std::string pos = name("pos_");
    if (!m_ephSizes.empty() && !m_ssrEpochs.empty())
        savePosition2ToMAT(pos, m_positions, m_epochs, m_ssrEpochs, m_ephSizes, m_qualities);
    else if (!m_ephSizes.empty())
        savePosition2ToMAT(pos, m_positions, m_epochs, m_ephSizes, m_qualities);
    else if (!m_ssrEpochs.empty())
        savePositionToMAT(pos, m_positions, m_epochs, m_ssrEpochs, m_qualities);
    else
        savePositionToMAT(pos, m_positions, m_epochs, m_qualities);

    saveGPSRowsToMAT(name("gpsData_"), m_gpsRows, inMeters, "gps data size 0");
    saveSSRRowsToMAT(name("ssrData_"), m_ssrRows, m_ssrEpochs.empty() ? m_epochs : m_ssrEpochs);
    saveEphemeridsDataToMAT(name("ephem_"), m_ephemerides);
}
