// Run options of kerlon: built-in defaults, the command line, the configuration
// file and the final checks, in that order of strength (a key present in the file
// beats an option, an option beats the built-in value).
//
// Everything here runs once, on the main thread, before any device is touched and
// before any other thread exists. A usage error ends the process with exit code 1.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

class CFGReader;
class CFGValue;

// What the program was asked to do. Filled by readRunOptions (or its steps
// parseCommandLine, applyConfiguration and finalChecks) and read by start-up, the
// solver configuration, the MQTT set-up and the event loop.
//
// Texts left empty mean "none given"; where a default applies later (NTRIP set-up,
// the device openers) the comment says so.
struct RunOptions {
    std::string program; // argv[0], as shown in the usage text

    std::string configFile; // -f: configuration file; empty: none
    std::string givenOptions; // the letters given on the command line, each once, in order

    // NTRIP caster. Empty texts and a port of 0 take their defaults at NTRIP set-up
    // (see ntripSettings in deployment.h); none of these is ever printed except the
    // address, port and mountpoint.
    std::string ntripMountpoint; // -m, ntrip.mountpoint; empty: "TARVO-RTCM32"
    std::string ntripServer; // -N, ntrip.server: caster address only; empty: the caster setting
    int ntripPort = 2101; // -N, ntrip.port (1 to 65535); 0 (-N without a port): 2101
    bool ntripPortGiven = false; // -N named a port, or ntrip.port did
    std::string ntripUser; // -A, ntrip.username; empty: the credential setting
    std::string ntripPassword; // -A (after the first ':'), ntrip.password; empty: the credential setting; never printed

    // Receiver.
    std::string receiverPort; // -d, rcv.port: device text; empty: the opener's serial default
    bool ublox = false; // -u, rcv.device "ublox": u-blox receiver, else NovAtel
    bool novatelAscii = false; // -a, rcv.mode not "BIN": NovAtel ASCII logs, else binary logs

    // Other devices (device texts).
    std::string rmodePort = "ttyMAX2"; // -j, rmode.port: R-Mode serial port
    std::string outputPort = "ttyMAX0"; // -O, output.port
    int outputFormat = 0; // -F, output.format: 0 to 5 after the final checks (outputFlags)
    std::string mbcPort; // -M, mbc.port; empty: the opener's serial default "ttymxc2"
    std::string displayServer; // -X: accepted and ignored (disp.port is read and ignored too)

    // MQTT.
    std::string mqttBroker; // -b, mqtt.broker; empty becomes "127.0.0.1" in the final checks
    int mqttPort = 1883; // -p, mqtt.port
    std::string mqttClientName; // -n, mqtt.clientname; empty: the client makes its own id

    int runtimeMinutes = 0; // -t, prog.runtime: run-time limit in minutes; 0 (or less): none

    // Solver (the options reach the solver only when the file holds no key).
    int solutionMode = 1; // -s: 0 synchronous, other values asynchronous
    // -i or -w, sol.ssr_interpolation_mode: '0' automatic, '1'..'9' and 'a'..'w' one
    // grid point (ids 1 to 32), 'z' the grid list; lower-cased by the final checks.
    char ssrInterpolationMode = '0';
    std::vector<int> ssrGridList; // -g, sol.ssr_grid_list: grid ids for mode 'z'
    std::string atxFile; // -y: ANTEX file; empty: the solver configuration's default
    std::string dcbFile; // -c: DCB file; empty: the solver configuration's default
    // -S, sol.ssr_mode: 'h' hybrid (NTRIP and MBC), 'p' TARVO (NTRIP) only, 'm' MBC only;
    // lower-cased by the final checks.
    char ssrMode = 'h';
    std::vector<double> referencePosition; // -P: ECEF (m), 3 values, or empty for none
    std::string antennaName = "NOV850   NONE"; // -R: receiver antenna name
    bool dynamicPositioning = true; // -U clears it
    bool useKGD2002 = false; // -K: KGD2002 datum, else ITRF2014
    std::string solutionName = "TAVO"; // sol.name: at most 4 characters reach the SSRPOS sentence

    // Logging.
    std::string logPath; // -k, log.path: log folder; built-in: the program's folder + "data/"
    bool redirectConsole = false; // -l, log.redirectio
    bool outputLog = false; // -o, log.outputfile
    bool rawFiles = false; // -r, log.rawfile
    bool textLogs = false; // -x, log.txtfile
    bool matFiles = false; // -z, log.matfile
    bool splitDayByDay = false; // -L, log.split_day_by_day

    // The line about each run option whose value was not taken as written (see
    // valueNotice), by run option: a key that replaces an option replaces its line
    // too. readRunOptions prints them.
    std::vector<std::pair<std::string, std::string>> valueNotices;
};

// The getopt option string: letters followed by ':' take an argument.
extern const char* const kOptionString;

// The version text of the usage text.
extern const char* const version_str;

// The 60 configuration keys that are valid, grouped by their prefix.
const std::vector<std::string>& validConfigurationKeys();

// The usage text for program (argv[0]): every option with the default the
// program really has.
std::string usageText(const char* program);
// -h: writes the usage text to standard output and ends the process with exit code 0.
[[noreturn]] void usage(char* program);

// Why a scan stopped: the letter getopt could not use, and whether it is a known
// letter whose value is missing (else an unknown letter).
struct ScanProblem {
    char letter = 0;
    bool missingArgument = false;
};

// Scans argv with glibc getopt and kOptionString (grouped letters, attached or
// separate arguments; words that are not options are skipped and do not end the
// scan; "--" ends it). Calls each(letter, argument or null) for every option in
// order and returns true; returns false at the first unknown letter or missing
// argument, after the calls for the options before it, and describes it in problem
// when given. getopt may reorder argv: the words that are not options then stand
// from optind on (parseCommandLine refuses them).
bool scanOptions(int argc, char** argv, const std::function<void(char, const char*)>& each,
    ScanProblem* problem = nullptr);

// Every refused option or value ends the process with exit code 1 and one line on
// standard error, "kerlon: <option or key>: <what it must be>; see kerlon -h", which
// never shows a credential. Numbers are whole decimal numbers ("-p 70x" and
// "mqtt.port = abc" are refused alike); ports lie in 1 to 65535, also inside device
// texts (-d, -N, -O, -M and their keys).

// Built-in defaults (log folder beside the program), then the options, then -N and
// -A. -h prints the usage text on standard output and ends with exit code 0; an
// unknown letter, a missing value, a value that is refused or a word that is
// neither an option nor an option's value ends with exit code 1.
// -A is split at its first ':' (the password may hold ':').
RunOptions parseCommandLine(int argc, char** argv);

// Loads options.configFile into reader (a file that cannot be read ends the process
// with exit code 1), warns about every key outside the valid list and lets every
// start-up key present replace its run option; a value that is refused ends the
// process naming the key, also when it stands on a later line of a key written
// twice (whose first value is the one used). Then prints one line on standard
// output for each option given on the command line that the file replaced
// ("kerlon: option -u is replaced by the configuration file: rcv.device (line 12)"),
// the solver options included when the file holds any key. Does nothing when no
// file was named.
void applyConfiguration(RunOptions& options, CFGReader& reader);

// A value the program does not take as written (a text or a number that it maps
// onto a choice, such as a receiver kind, a boolean, a mode or serial settings) is
// used as the mapping gives it, and said in one line on standard output:
//   kerlon: <option -X | configuration key K>: '<value>' <why>; <what is used>
// Control characters and bytes above 126 of the value are shown as \xNN. No
// password is ever passed here.
std::string valueNotice(const std::string& where, const std::string& value, const std::string& why,
    const std::string& used);
// Prints one such line (a line made by valueNotice) on standard output.
void printValueNotice(const std::string& line);
// A boolean value: true for "yes" or "true" in any case, false for anything else;
// notice receives the line about a value other than yes, no, true or false (empty
// when there is none).
bool booleanValue(const CFGValue& value, const std::string& where, std::string& notice);
// "configuration key <key>", as the lines name a key.
std::string configurationKeyName(const std::string& key);
// The caster of a text as -N takes it (a device text: "address:port", "address",
// "tcp:address:port", a bare port): its name and its port (0 when it names none).
// ok is false when the text names no caster; notTaken says what of the text is not
// used (a serial port's settings, a file prefix), empty when all of it is. A text
// whose address -N refuses as one that can never be looked up (a control
// character, an empty part between dots) names no caster either: unusable then
// says why, as the end of a line after the text ("holds an empty part between
// dots, ...", or "is refused: its address 'a..b' holds ..." for a longer text).
struct CasterText {
    bool ok = false;
    std::string address;
    int port = 0;
    std::string notTaken;
    std::string unusable;
};
CasterText readCasterText(const std::string& text);

// Empty broker -> "127.0.0.1"; the interpolation and SSR modes are lower-cased; a
// mode or output format that is out of range (only possible for run options set by
// other means) is refused.
void finalChecks(RunOptions& options);

// The whole sequence of start-up: parseCommandLine, applyConfiguration into reader
// (which start-up keeps for the solver configuration), finalChecks, then the lines
// of valueNotices.
RunOptions readRunOptions(int argc, char** argv, CFGReader& reader);

// Solver output flags of an output format 0 to 5: 1 GGA, 2 GGA of the single-point
// position, 4 TARVO sentence, 8 SSRPOS; 0 for a format outside 0 to 5.
int outputFlags(int outputFormat);

// The program's folder joined with "data/".
std::string defaultLogFolder();
