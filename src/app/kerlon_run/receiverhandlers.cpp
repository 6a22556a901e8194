#include "app/kerlon_run/handlers.h"

#include "app/kerlon_run/globals.h"
#include "app/kerlon_run/resultlogging.h"
#include "app/kerlon_run/telemetry.h"
#include "drivers/novatel/novatel.h"
#include "drivers/novatel/novatelascii.h"
#include "drivers/ublox/ublox.h"
#include "engine/pppRTKSolver.h"
#include "gnss/frames.h"
#include "gnss/orbit.h"
#include "quorra/ndarray.h"
#include "quorra/utils.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <sstream>

namespace {

using pnt::v2::PPPRTKSolver;

// Requests of the NovAtel receivers.
const char* const kEphemerisEvery5s = "log gpsephemb ontime 5\r\n";
const char* const kEphemerisOnChange = "log gpsephemb onchanged\r\n";

// Logs whose arrival completes a NovAtel epoch: RANGE, SATXYZ2, ephemeris, IONUTC.
constexpr int kNovatelRequiredLogs
    = NOVATEL_LOG_RANGE | NOVATEL_LOG_SATXYZ2 | NOVATEL_LOG_EPHEMERIS | NOVATEL_LOG_IONUTC;

// Bits of logging.m_flags.
constexpr int kTextLogs = 1;
constexpr int kMatHistory = 2;

constexpr unsigned kNoCorrectionEpoch = 0xFFFFFFFFu;

bool usable(double v)
{
    return v == v && v != 0.0;
}

// Size of one solver queue, read under the solver's lock.
template <typename Queue> size_t queueSize(PPPRTKSolver& solver, const Queue& queue)
{
    std::lock_guard<std::recursive_mutex> lock(solver.m_mutex);
    return queue.size();
}

// Solution steps while due() says the solver has a receiver epoch it solves
// without waiting, at most as many as are queued.
template <typename Due> void solveWhile(PPPRTKSolver& solver, std::shared_ptr<MQTTClient>& mqtt, Due due)
{
    const bool async = solver.m_solutionMode != 0;
    for (size_t n = queueSize(solver, solver.m_gpsQueue); n > 0 && due(); --n)
        // (An asynchronous call takes its epoch whether it gives a position
        // or not; a synchronous one that gives none waits.)
        if (!solve(solver, mqtt) && !async) return;
}

// More solution steps after a receiver epoch's (PPPRTKSolver::epochDue):
// with synchronous solving the epochs queued during a wait for corrections
// that did not come get their positions as soon as the wait ends; with
// asynchronous solving the epochs the receiver's line held and then took get
// theirs one by one. None is left behind.
void solveAgainWhenDue(PPPRTKSolver& solver, std::shared_ptr<MQTTClient>& mqtt)
{
    solveWhile(solver, mqtt, [&solver] { return solver.epochDue(); });
}

// Stores an ephemeris and logs it when it is new.
void ephemerisStep(PPPRTKSolver& solver, const _gnss_ephemeris* eph)
{
    if (!eph || !solver.addEphemeris(eph)) return;
    std::lock_guard<std::recursive_mutex> lock(solveLock());
    if (logging.m_flags & kTextLogs) logging.writeEphemeris(*eph);
    if (logging.m_flags & kMatHistory) logging.pushEphemeris(*eph);
}

size_t storedEphemerides(PPPRTKSolver& solver)
{
    std::lock_guard<std::recursive_mutex> lock(solver.m_mutex);
    size_t n = 0;
    for (const auto& list : solver.m_ephemerisDB.data)
        n += list.size();
    return n;
}

// The handler of both NovAtel drivers: an epoch is taken when its observation
// (RANGE) and satellite-position (SATXYZ2) logs carry the same time of week.
template <typename Driver>
ReceiverHandler novatelHandler(Driver& receiver, PPPRTKSolver& solver, std::shared_ptr<MQTTClient>& mqtt)
{
    // firstFixed: the request to log ephemerides on change was sent (once per run).
    return [&receiver, &solver, &mqtt, firstFixed = false](gnss_msg_t kind, void* data, void*) mutable {
        if (!data) return;
        if (kind == GNSS_MSG_EPH) {
            ephemerisStep(solver, static_cast<const _gnss_ephemeris*>(data));
            return;
        }
        if (kind != GNSS_MSG_SVPOS && kind != GNSS_MSG_OBS) return;
        _gps_data& epoch = *static_cast<_gps_data*>(data);
        if (kind == GNSS_MSG_SVPOS && epoch.obs.tow < 0)
            std::cout << "RANGE log not received: obs time: " << epoch.obs.tow << ", sv time:" << epoch.svnav.tow
                      << std::endl;
        if (!(epoch.obs.tow == epoch.svnav.tow)) return; // also when either is NaN
        bool fixed = false;
        {
            // Queued and solved at once: a correction thread solves only
            // what this epoch's own steps left waiting.
            std::lock_guard<std::recursive_mutex> lock(solveLock());
            // The satellite report of an epoch the receiver's line took as it
            // came: none of a time it dropped or held.
            if (solver.addObservationData(&epoch)) sendSatellite(mqtt, &epoch, solver);
            solve(solver, mqtt);
            solveAgainWhenDue(solver, mqtt);
            fixed = solveState().pppRTK;
        }
        if (!firstFixed && fixed) {
            receiver.configure(kEphemerisOnChange);
            firstFixed = true;
        }
    };
}

// The log commands of start-up.
template <typename Driver> bool sendNovatelConfiguration(Driver& receiver)
{
    const bool logs = receiver.configure();
    return receiver.configure(kEphemerisEvery5s) && logs;
}

template <typename Driver>
void configureNovatel(Driver& receiver, PPPRTKSolver& solver, std::shared_ptr<MQTTClient>& mqtt)
{
    receiver.m_requiredLogs = kNovatelRequiredLogs;
    sendNovatelConfiguration(receiver);
    receiver.m_handler = novatelHandler(receiver, solver, mqtt);
}

// UTC day of the month of t.
int utcDay(std::time_t t)
{
    std::tm tm {};
    gmtime_r(&t, &tm);
    return tm.tm_mday;
}

// "output_" + local time "%Y-%m-%d-%H-%M" (+ "_2", "_3"... when a file of that
// name exists) + ".txt" in the log folder.
std::string dailyOutputLogPath(std::time_t now)
{
    std::tm tm {};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H-%M", &tm);
    std::string path = filesystem::join(logging.m_path, std::string("output_") + stamp + ".txt");
    for (int k = 2; filesystem::exist(path); ++k)
        path = filesystem::join(logging.m_path, std::string("output_") + stamp + "_" + std::to_string(k) + ".txt");
    return path;
}

// The output log is reopened under a new name at the first solve step of each
// UTC day; the run starts on the result log's day.
void splitOutputLogByDay(PPPRTKSolver& solver, SolveState& state, std::time_t now)
{
    if (state.lastDay <= 0) state.lastDay = logging.m_day;
    const int day = utcDay(now);
    if (day == state.lastDay) return;
    state.lastDay = day;
    auto* file = dynamic_cast<FileStream*>(solver.m_outputLog);
    if (!file) return;
    file->close();
    file->open(dailyOutputLogPath(now), std::ios::out | std::ios::trunc);
    if (!file->good()) {
        solver.m_outputLog = nullptr;
        std::cerr << text::red("ERROR: ") << "output file open failed" << std::endl;
    }
}

// The reference of the correction log and of the MAT history: the solution's
// approximate position until one is known.
void setLoggingReference(const PPPRTKSolver& solver)
{
    if (usable(logging.m_lat) && usable(logging.m_lon) && usable(logging.m_height)) return;
    const double* a = solver.m_approxPosition;
    if (!(usable(a[0]) || usable(a[1]) || usable(a[2])) || !(a[0] == a[0] && a[1] == a[1] && a[2] == a[2]))
        return;
    double lla[3];
    xyz2lla(a, lla);
    logging.m_lat = lla[0];
    logging.m_lon = lla[1];
    logging.m_height = lla[2];
}

void logSolution(PPPRTKSolver& solver, int code)
{
    const unsigned epoch = static_cast<unsigned>(solver.m_epoch);
    if (code >= pnt::v2::SOL_PPPRTK_FLOAT) {
        const unsigned ssrEpoch = static_cast<unsigned>(solver.m_ssrEpoch);
        if (logging.m_flags & (kTextLogs | kMatHistory)) setLoggingReference(solver);
        if (logging.m_flags & kMatHistory)
            logging.push_back(epoch, ssrEpoch, static_cast<unsigned>(code), solver.m_position, solver.m_lastGps,
                solver.m_lastSsr, static_cast<unsigned>(storedEphemerides(solver)));
        if (logging.m_flags & kTextLogs) {
            logging.writeGPSData(solver.m_lastGps);
            logging.writeSSRData(solver.m_lastSsr, solver.m_ssrInterpolationMode, solver.m_gridList);
            logging.write(solver.m_position, epoch, ssrEpoch, code);
        }
    } else if (logging.m_flags & kTextLogs) {
        logging.writeGPSData(solver.m_lastGps);
        logging.write(solver.m_position, epoch, kNoCorrectionEpoch, code);
    }
}

double secondsSince1970()
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// "<label> : 1 x n =", then the values in fixed notation with 6 decimals.
void fixedVector(std::ostream& out, const double* v, int n, const char* label)
{
    out << label << " : 1 x " << n << " =\n\t";
    for (int i = 0; i < n; ++i) out << (i > 0 ? ", " : "") << v[i];
    out << "\n";
}

void printSolution(PPPRTKSolver& solver, double now)
{
    const int code = solver.m_solutionType;
    const _gps_data& rcv = solver.m_lastGps;
    const bool fromReceiver = code == pnt::v2::SOL_SPP && rcv.posValid
        && (usable(rcv.pos[0]) || usable(rcv.pos[1]) || usable(rcv.pos[2]));
    // Built apart and written at once: the console's format state is shared
    // with the main thread.
    std::ostringstream text;
    text << std::fixed << std::setprecision(6);
    text << "[" << now << "] solution method: " << color::cyan << pnt::v2::solutionName(code) << color::def
         << (fromReceiver ? "(from Rcv)" : "") << ", epoch: " << static_cast<unsigned>(solver.m_epoch) << "\n";
    fixedVector(text, solver.m_position, 3, "   pos");
    if (code == pnt::v2::SOL_PPPRTK_FIXED_PAR || code == pnt::v2::SOL_PPPRTK_FIXED_FAR) {
        const auto* results = solver.m_estimatorResults;
        if (results && results->xfix.size() >= 3) {
            const double increment[3] = { results->xfix[0], results->xfix[1], results->xfix[2] };
            fixedVector(text, increment, 3, "   xfix");
        }
        text << "   case  : " << (results ? results->transitionCase : -1) << "\n";
    }
    std::cout << text.str() << std::flush;
}

} // namespace

SolveState& solveState()
{
    static SolveState state;
    return state;
}

std::recursive_mutex& solveLock()
{
    static std::recursive_mutex lock;
    return lock;
}

void solveWhenDue(PPPRTKSolver& solver, std::shared_ptr<MQTTClient>& mqtt)
{
    // Nothing due takes no lock: a receiver epoch queued after this look is
    // solved by its own handler's steps, with the correction epochs queued.
    if (!solver.correctionDue()) return;
    std::lock_guard<std::recursive_mutex> lock(solveLock());
    solveWhile(solver, mqtt, [&solver] { return solver.correctionDue(); });
}

void configureGPSReceiver(NovatelAscii& receiver, PPPRTKSolver& solver, std::shared_ptr<MQTTClient>& mqtt)
{
    configureNovatel(receiver, solver, mqtt);
}

void configureGPSReceiver(Novatel& receiver, PPPRTKSolver& solver, std::shared_ptr<MQTTClient>& mqtt)
{
    configureNovatel(receiver, solver, mqtt);
}

void configureGPSReceiver(UBlox& receiver, PPPRTKSolver& solver, std::shared_ptr<MQTTClient>& mqtt)
{
    receiver.configure();
    receiver.setHandler(
        [&solver, &mqtt](gnss_msg_t kind, void* data, void*) {
            if (!data) return;
            if (kind == GNSS_MSG_EPH) {
                ephemerisStep(solver, static_cast<const _gnss_ephemeris*>(data));
                return;
            }
            if (kind != GNSS_MSG_OBS) return;
            _gps_data& epoch = *static_cast<_gps_data*>(data);
            // Queued and solved at once: a correction thread solves only
            // what this epoch's own steps left waiting.
            std::lock_guard<std::recursive_mutex> lock(solveLock());
            const bool taken = solver.addObservationData(&epoch);
            solve(solver, mqtt);
            solveAgainWhenDue(solver, mqtt);
            // Satellite positions from the stored ephemerides, into the
            // driver's record after it was queued, for the satellite report
            // alone: nothing to compute without a telemetry client, no
            // report of an epoch the receiver's line dropped or held.
            if (!mqtt || !taken) return;
            int satellites = 0;
            {
                std::lock_guard<std::recursive_mutex> lock(solver.m_mutex);
                satellites = svpcmeph(epoch, solver.m_ephemerisDB);
            }
            if (satellites > 0) sendSatellite(mqtt, &epoch, solver);
        },
        nullptr);
}

bool configureGPSReceiverAgain(GNSSReceiver& receiver)
{
    if (auto* novatel = dynamic_cast<Novatel*>(&receiver)) return sendNovatelConfiguration(*novatel);
    if (auto* ascii = dynamic_cast<NovatelAscii*>(&receiver)) return sendNovatelConfiguration(*ascii);
    return receiver.configure();
}

bool solve(PPPRTKSolver& solver, std::shared_ptr<MQTTClient>& mqtt)
{
    std::lock_guard<std::recursive_mutex> lock(solveLock());
    if (g_jamming) return false;
    SolveState& state = solveState();
    if (logging.m_splitDayByDay) {
        // Both daily logs split here, at one moment and before the solver writes
        // this epoch's sentences, so that they split at the same epoch.
        const std::time_t day = state.clock ? state.clock() : std::time(nullptr);
        splitOutputLogByDay(solver, state, day);
        logging.startDay(day);
    }

    const bool solved = solver.m_solutionMode == 0 ? solver.solveSync() : solver.solveAsync();
    const double now = secondsSince1970();
    if (!solved) {
        std::cout << format("[%.6f]  no solution", now) << std::endl;
        return false;
    }
    if (solver.m_solutionType > pnt::v2::SOL_CSPP) state.pppRTK = true;
    sendSolution(mqtt, solver);
    printSolution(solver, now);
    logSolution(solver, solver.m_solutionType);
    return true;
}

void setSatPos(_gps_data& epoch, pnt::v2::PNTSPPSolver& spp)
{
    gnss_svnav_list& list = epoch.svnav;
    for (auto& s : list.data)
        s.prn = s.sat = -1;
    list.count = 0;
    const int n = std::min(spp.m_results.nsv, static_cast<int>(MAXSVNAV));
    for (int k = 0; k < n; ++k) {
        gnss_svnav_t& s = list.next();
        s.prn = spp.m_results.prn[k];
        s.sat = s.prn - 1;
        s.x = spp.m_extra.satPosition[k][0];
        s.y = spp.m_extra.satPosition[k][1];
        s.z = spp.m_extra.satPosition[k][2];
    }
}
