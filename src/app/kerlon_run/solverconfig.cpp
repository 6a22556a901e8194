#include "app/kerlon_run/solverconfig.h"

#include "app/kerlon_run/options.h"
#include "app/kerlon_run/resultlogging.h"
#include "engine/convertGPSTime.h"
#include "engine/pppRTKSolver.h"
#include "gnss/frames.h"
#include "gnss/timescales.h"
#include "io/proc.h"
#include "quorra/ndarray.h"
#include "quorra/utils.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>

namespace {

using pnt::v2::KalmanFilter;
using pnt::v2::PositionEstimator;
using pnt::v2::PPPRTKSolver;

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Troposphere models of the single-point solver.
constexpr int kTropoUNB3M = 1;
constexpr int kTropoGPT3_5deg = 2;

// Weight option of the key form when zd.weight_option is absent; the zero-difference
// model uses it for an option outside 0 to 3 as well.
constexpr int kKeyWeightOption = 2;

// Process-noise groups 6 to 13 (receiver clock, receiver DCB, receiver phase
// bias, ionosphere, ambiguity, position x, y, z): key suffix and the
// command-line sigma. Every command-line tau is infinite (no decay).
struct FilterGroup {
    int group;
    const char* suffix;
    double sigma;
};
const FilterGroup kGroups[] = {
    { 6, "rcvclk", 0.6 },
    { 7, "rcvdcb", 0.01 },
    { 8, "rcvphasebias", 0.0 },
    { 10, "ambiguity", 0.0 },
    { 11, "rcvposx", 1.0 },
    { 12, "rcvposy", 1.0 },
    { 13, "rcvposz", 1.0 },
    { 9, "iono", 1.0 },
};

// Filter options of the command line: groups 0 to 5 zero, 6 to 13 the table.
PositionEstimator::options_t commandLineFilterOptions()
{
    PositionEstimator::options_t o {};
    for (int g = 0; g < KalmanFilter::GROUPS; ++g)
        o.tau[g] = o.sigma[g] = 0.0;
    for (const FilterGroup& f : kGroups) {
        o.tau[f.group] = kInfinity;
        o.sigma[f.group] = f.sigma;
    }
    o.mode = 0;
    return o;
}

// ---------------------------------------------------------------------------
// Conversions of key values: a value that does not convert ends the program
// (exit code 1) with one line naming the key, never its value.
// ---------------------------------------------------------------------------

[[noreturn]] void badKey(const std::string& key)
{
    std::cout << std::flush;
    std::cerr << "kerlon: configuration key " << key << " does not hold a valid value" << std::endl;
    std::exit(1);
}

// The whole text must be the number (surrounding blanks allowed); end is
// where the conversion stopped.
bool wholeText(const std::string& text, const char* end)
{
    if (end == text.c_str()) return false; // nothing converted: empty or blank
    for (; *end; ++end)
        if (!std::isspace(static_cast<unsigned char>(*end))) return false;
    return true;
}

// text as a whole is an integer within lo..hi.
bool integerText(const std::string& text, long long lo, long long hi, long long& v)
{
    errno = 0;
    char* end = nullptr;
    v = std::strtoll(text.c_str(), &end, 10);
    return errno != ERANGE && wholeText(text, end) && v >= lo && v <= hi;
}

// text as a whole is a real number other than NaN; "inf" and "infinity" are
// numbers (a correlation time without decay).
bool realText(const std::string& text, double& v)
{
    errno = 0;
    char* end = nullptr;
    v = std::strtod(text.c_str(), &end);
    return errno != ERANGE && wholeText(text, end) && !std::isnan(v);
}

// A key written more than once: only its first value is used, but a later one
// that would be refused alone is refused as well.
template <typename Valid> void checkLaterValues(const PPPRTKCFGReader& reader, const std::string& key, Valid valid)
{
    for (const CFGValue& later : reader.laterValues(key))
        if (!valid(later.m_text)) badKey(key);
}

long long integerOf(const PPPRTKCFGReader& reader, const std::string& key, long long lo, long long hi)
{
    checkLaterValues(reader, key, [lo, hi](const std::string& text) {
        long long w = 0;
        return integerText(text, lo, hi, w);
    });
    long long v = 0;
    if (!integerText(reader.value(key).m_text, lo, hi, v)) badKey(key);
    return v;
}

int intKey(const PPPRTKCFGReader& reader, const std::string& key, int absent)
{
    if (!reader.key(key)) return absent;
    return static_cast<int>(integerOf(
        reader, key, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// A count of seconds or attempts: not negative.
int64_t unsignedKey(const PPPRTKCFGReader& reader, const std::string& key, int64_t absent)
{
    if (!reader.key(key)) return absent;
    return integerOf(reader, key, 0, std::numeric_limits<int64_t>::max());
}

double realKey(const PPPRTKCFGReader& reader, const std::string& key, double absent)
{
    if (!reader.key(key)) return absent;
    checkLaterValues(reader, key, [](const std::string& text) {
        double w = 0.0;
        return realText(text, w);
    });
    double v = 0.0;
    if (!realText(reader.value(key).m_text, v)) badKey(key);
    return v;
}

// A value not taken as written: its line.
void notTaken(const PPPRTKCFGReader& reader, const std::string& key, const std::string& why, const std::string& used)
{
    printValueNotice(valueNotice(configurationKeyName(key), reader.value(key).m_text, why, used));
}

bool boolKey(const PPPRTKCFGReader& reader, const std::string& key, bool absent)
{
    if (!reader.key(key)) return absent;
    std::string notice;
    const bool value = booleanValue(reader.value(key), configurationKeyName(key), notice);
    if (!notice.empty()) printValueNotice(notice);
    return value;
}

std::string textKey(const PPPRTKCFGReader& reader, const std::string& key)
{
    return reader.key(key) ? reader.value(key).m_text : std::string();
}

// The items of a list key ("[1, 2, 3]" or "1 2 3"); every item must convert
// (convert(item, value) true).
template <typename T, typename Convert>
std::vector<T> listOf(const std::string& text, const std::string& key, Convert convert)
{
    const CFGValue items = CFGValue::fromArrayString(text);
    std::vector<T> out;
    for (const std::string& item : CFGValue::split(items.m_text, ' ')) {
        if (item.empty()) continue;
        T v {};
        if (!convert(item, v)) badKey(key);
        out.push_back(v);
    }
    return out;
}

template <typename T, typename Convert>
std::vector<T> listKey(const PPPRTKCFGReader& reader, const std::string& key, Convert convert)
{
    for (const CFGValue& later : reader.laterValues(key))
        listOf<T>(later.m_text, key, convert);
    return listOf<T>(reader.value(key).m_text, key, convert);
}

// ---------------------------------------------------------------------------
// Steps shared by both forms
// ---------------------------------------------------------------------------

std::string programFolder()
{
    return filesystem::dirname(proc::process::apppath());
}

// GPS week 0, second 0 with the given TAI - UTC (s) and UT1 - UTC offset (s).
void setInitialTime(PPPRTKSolver& solver, int leapSeconds, double timeOffset)
{
    solver.m_sppSolver.setTimeRecord(pnt::v2::ConvertGPSTime::at(0, 0.0, 0, leapSeconds, timeOffset));
}

void setSPPSolver(PPPRTKSolver& solver, const std::string& gpt3Folder, int tropoModel)
{
    solver.m_sppSolver.m_cfgPath = gpt3Folder;
    solver.m_sppSolver.m_tropoModel = tropoModel;
    solver.m_sppSolver.init();
}

// Zero-difference model: the fixed values and the two configurable ones.
void setZeroDifferencer(PPPRTKSolver& solver, double ionoConstraint, int weightOption)
{
    pnt::v2::ZeroDifferencer& zd = solver.m_zeroDifferencer;
    zd.m_elevationMask = 15.0; // deg
    zd.m_sigmaCode = 0.3; // m
    zd.m_sigmaPhase = 0.003; // m
    zd.m_ionoConstraintSigma = ionoConstraint;
    zd.m_weightOption = weightOption;
    zd.m_pivotElevation = 25.0; // deg
    zd.m_pivotMinCount = 1;
}

// Pairing settings that neither form lets the user change.
void setFixedPairing(PPPRTKSolver& solver)
{
    solver.m_phaseRoundingMode = 0;
    solver.m_syncTolerance = 5; // s a correction epoch may lag before the queue is dropped
    solver.m_queueKeep = 10; // observation epochs kept in synchronous solving
    solver.m_verbose = true;
}

void loadDCB(PPPRTKSolver& solver, const std::string& path)
{
    if (solver.configure(filesystem::path(path))) std::cout << "DCB file loaded" << std::endl;
}

// The antenna tables of today (UTC, whole day).
void loadANTEX(PPPRTKSolver& solver, const std::string& path, const std::string& antennaName)
{
    const double mjd = std::floor(jd2mjd(juliandate()));
    if (solver.configure(filesystem::path(path), mjd, antennaName))
        std::cout << "ANTEX file loaded" << std::endl;
}

void setReferencePosition(PPPRTKSolver& solver, const std::vector<double>& xyz)
{
    for (int i = 0; i < 3; ++i)
        solver.m_referencePosition[i] = xyz[i];
    double lla[3];
    xyz2lla(solver.m_referencePosition, lla);
    logging.m_lat = lla[0];
    logging.m_lon = lla[1];
    logging.m_height = lla[2];
    printv(solver.m_referencePosition, 3, "RS POS", 'g');
}

} // namespace

const char* const kDefaultANTEX = "igs14.atx";
const char* const kBundledANTEX = "igs05.atx";
const char* const kDefaultDCB = "P1C1_RINEX.DCB";
const char* const kBundledDCB = "P1C12011.DCB";

std::string referenceFile(
    const std::string& folder, const std::string& name, const std::string& bundled, const char* what)
{
    const std::string wanted = filesystem::join(folder, name);
    if (filesystem::exist(wanted)) return wanted;
    const std::string other = filesystem::join(folder, bundled);
    if (!filesystem::exist(other)) return wanted;
    std::cout << what << ": " << wanted << " not found, using the bundled " << other << std::endl;
    return other;
}

void configurePPPRTK(PPPRTKSolver& solver, const std::vector<double>& referencePosition,
    const std::string& antennaName, const std::string& rootPath, int solutionMode, char interpolationMode,
    int leapSeconds, double timeOffset, const std::string& atxFile, const std::string& dcbFile,
    bool dynamicPositioning, const std::vector<int>& gridList, bool useKGD2002)
{
    std::string root = rootPath;
    if (root.empty()) {
        root = programFolder();
        std::cout << "EXE ROOT PATH : " << root << std::endl;
    }
    const std::string cfgs = filesystem::join(root, "cfgs/");

    setInitialTime(solver, leapSeconds, timeOffset);
    const PositionEstimator::options_t filter = commandLineFilterOptions();

    setFixedPairing(solver);
    solver.m_ssrInterpolationMode = interpolationMode;
    solver.m_solutionMode = solutionMode;
    solver.m_matchIODE = true;
    solver.m_dynamicPositioning = dynamicPositioning;
    solver.m_syncAcceptableSSRDelay = 4;
    solver.m_asyncAcceptableSSROffset = 20; // s
    solver.m_useKGD2002 = useKGD2002;

    setSPPSolver(solver, cfgs, kTropoUNB3M);
    setZeroDifferencer(solver, 0.02, 1);
    solver.m_positionEstimator.configure(filter);

    if (!gridList.empty()) solver.m_gridList = gridList;

    loadDCB(solver, dcbFile.empty() ? referenceFile(cfgs, kDefaultDCB, kBundledDCB, "DCB") : dcbFile);
    loadANTEX(solver, atxFile.empty() ? referenceFile(cfgs, kDefaultANTEX, kBundledANTEX, "ANTEX") : atxFile,
        antennaName);

    if (referencePosition.size() == 3) setReferencePosition(solver, referencePosition);
}

void configurePPPRTK(PPPRTKSolver& solver, PPPRTKCFGReader& reader, int leapSeconds, double timeOffset)
{
    // Troposphere model and the folder of the reference files.
    std::string cfgs = filesystem::path(textKey(reader, "spp.cfgpath"));
    int tropoModel = kTropoGPT3_5deg;
    if (reader.key("spp.tropopt")) {
        const std::string name = reader.value("spp.tropopt").toUpper();
        if (name == "STD_ATOMS")
            tropoModel = 0;
        else if (name == "UNB3M")
            tropoModel = kTropoUNB3M;
        else if (name == "GPT3_5DEG")
            tropoModel = kTropoGPT3_5deg;
        else if (name == "GPT3_1DEG")
            tropoModel = 3;
        else
            notTaken(reader, "spp.tropopt", "is an unknown Tropo Model (STD_ATOMS, UNB3M, GPT3_5DEG, GPT3_1DEG)",
                "GPT3_5DEG used");
    }
    if (cfgs.empty()) {
        cfgs = filesystem::join(programFolder(), "cfgs/");
        std::cout << "CFGS PATH : " << cfgs << std::endl;
    }
    setSPPSolver(solver, cfgs, tropoModel);
    setInitialTime(solver, leapSeconds, timeOffset);

    int weightOption = intKey(reader, "zd.weight_option", kKeyWeightOption);
    if (weightOption < 0 || weightOption > 3) {
        notTaken(reader, "zd.weight_option", "is not a weight option (0 to 3)", std::to_string(kKeyWeightOption) + " used");
        weightOption = kKeyWeightOption;
    }
    const double ionoConstraint = realKey(reader, "zd.c_l", 0.02);
    // A filter key that is absent keeps the command-line value: a zero
    // correlation time and noise would reset every state to 0 each epoch.
    PositionEstimator::options_t filter = commandLineFilterOptions();
    for (const FilterGroup& f : kGroups)
        filter.sigma[f.group]
            = realKey(reader, std::string("pe.system_sigma.") + f.suffix, filter.sigma[f.group]);
    for (const FilterGroup& f : kGroups)
        filter.tau[f.group] = realKey(reader, std::string("pe.system_tau.") + f.suffix, filter.tau[f.group]);
    filter.mode = intKey(reader, "pe.kalmanfilter.mode", 0);
    if (filter.mode != 0 && filter.mode != 1)
        notTaken(reader, "pe.kalmanfilter.mode", "is not a filter mode (0 or 1)",
            "mode 1 without its hand-over of a fixed epoch's state used");

    char interpolationMode = '0';
    if (reader.key("sol.ssr_interpolation_mode")) {
        const std::string& text = reader.value("sol.ssr_interpolation_mode").m_text;
        interpolationMode = text.empty() ? '\0' : text[0];
    }
    const int solutionMode = intKey(reader, "sol.solution_mode", 0);
    if (solutionMode != 0 && solutionMode != 1)
        notTaken(reader, "sol.solution_mode", "is not a solution mode (0 sync., 1 async.)", "asynchronous solving used");
    const bool matchIODE = boolKey(reader, "sol.match_iode", true);
    const bool dynamicPositioning = boolKey(reader, "sol.dynamic_positioning", false);
    const bool useKGD2002 = boolKey(reader, "sol.use_kgd2002", false);
    const int64_t syncDelay = unsignedKey(reader, "sol.sync_acceptable_ssr_delay", 4);
    const int64_t asyncOffset = unsignedKey(reader, "sol.async_acceptable_ssr_offset", 20);

    setFixedPairing(solver);
    solver.m_ssrInterpolationMode = interpolationMode;
    solver.m_solutionMode = solutionMode;
    solver.m_matchIODE = matchIODE;
    solver.m_dynamicPositioning = dynamicPositioning;
    solver.m_syncAcceptableSSRDelay = syncDelay;
    solver.m_asyncAcceptableSSROffset = asyncOffset;
    solver.m_useKGD2002 = useKGD2002;
    setZeroDifferencer(solver, ionoConstraint, weightOption);
    solver.m_positionEstimator.configure(filter);

    if ((interpolationMode == 'Z' || interpolationMode == 'z') && reader.key("sol.ssr_grid_list")) {
        solver.m_gridList = listKey<int>(reader, "sol.ssr_grid_list", [](const std::string& item, int& v) {
            long long w = 0;
            if (!integerText(item, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), w))
                return false;
            v = static_cast<int>(w);
            return true;
        });
    }

    const std::string dcb = textKey(reader, "sol.dcbfile");
    loadDCB(solver, dcb.empty() ? referenceFile(cfgs, kDefaultDCB, kBundledDCB, "DCB") : dcb);
    const std::string atx = textKey(reader, "sol.atxfile");
    loadANTEX(solver, atx.empty() ? referenceFile(cfgs, kDefaultANTEX, kBundledANTEX, "ANTEX") : atx,
        textKey(reader, "sol.antname"));

    if (reader.key("sol.reference_position")) {
        const std::vector<double> xyz = listKey<double>(reader, "sol.reference_position",
            [](const std::string& item, double& v) { return realText(item, v) && std::isfinite(v); });
        if (xyz.size() == 3)
            setReferencePosition(solver, xyz);
        else
            std::cerr << "kerlon: configuration key sol.reference_position needs three ECEF coordinates; "
                         "no reference position set"
                      << std::endl;
    }
}
