#include "app/kerlon_run/options.h"

#include "io/proc.h"
#include "io/streamdevicename.h"
#include "quorra/cfgreader.h"
#include "quorra/utils.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <iostream>
#include <stdexcept>
#include <unistd.h>

const char* const kOptionString = "hf:m:N:A:d:uj:b:p:n:t:s:i:w:g:y:c:ak:O:F:M:S:P:R:X:UKlorxzL";

const char* const version_str = "v2025.03.27";

namespace {

const char* const kLoopback = "127.0.0.1";

// Usage text after the "usage:" line, up to the -X line.
const char* const kUsageBody
    = "options:\n"
      "    -h  show this message\n"
      "    -f  specify the CFG file name\n"
      "    -m  specify the mountpoint (default: TARVO-RTCM32)\n"
      "    -N  specify the NTRIP Caster in 'ip:port' format(default: ZEFAN caster:2101)\n"
      "    -A  specify username:passwd for the NTRIP Caster(default: ZEFAN caster)\n"
      "    -d  specify the GPS serial port or TCP icom port\n"
      "                Serial port: ttyUSB4 - ttyUSB6 for Novatel and ttyACM0 for U-Blox\n"
      "                TCP port   : 3001 - 3007 for Novatel and 4001 for U-Blox(ONLY QEDA)\n"
      "    -u  use U-Blox receiver instead of Novatel\n"
      "    -j  specify the R-Mode port(default: ttyMAX2)\n"
      "    -b  specify the broker IP or sever name\n"
      "    -p  specify the broker port\n"
      "    -n  specify the client name\n"
      "    -t  specify the time in minutes (default: 0(infinite))\n"
      "    -s  specify solution option(0: sync., 1*: async.)\n"
      "    -i  specify interpolation mode for Iono/Trop \n"
      "              0*   : automatic grid selection, \n"
      "              1 ~ 9: single grid(1 ~ 9 grid id), \n"
      "              a ~ w: single grid(10 ~ 32 grid id),\n"
      "                    a:10, b:11, c:12, d:13, e:14, f:15, g:16, h:17, i:18, j:19 \n"
      "                    k:20, l:21, m:22, n:23, o:24, p:25, q:26, r:27, s:28, t:29\n"
      "                    u:30, v:31, w:32 \n"
      "              z    : grid list\n"
      "    -g  specify the grid list when '-i z' option is used \n"
      "               e.g) -i z -g \"[18,19,23,24]\" \n"
      "    -w  specify interpolation mode for Iono/Trop (depreciated)\n"
      "    -y  specify the ATX file name(default: ./cfgs/igs14.atx)\n"
      "    -c  specify the DCB file name(default: ./cfgs/P1C1_RINEX.DCB)\n"
      "    -a  enable NoVatel ASCII mode(default: Binary mode)\n"
      "    -k  specify the folder path for logging(default: ./data) \n"
      "    -O  specify output port(default: ttyMAX0) \n"
      "    -F  specify output format when the output port or output logging are avaialble \n"
      "                0*: normal NMEA GPGGA, 1: only GPGGA for SPP, 2: TARVO\n"
      "                3 : SSRPOS,  4: SPP GPGGA + TARVO,   5: SPP GPGGA + TARVO + SSRPOS \n"
      "    -M  specify the MBC device serial port or TCP IP:port(default: ttymxc2) \n"
      "                        IP:port for TCP connection(default port: 14007) \n"
      "    -S  specify the SSR mode(h*: hybrid, p: TARVO only, m: MBC only) \n"
      "    -P  specify the Reference Position(default: none \n"
      "               e.g) -P \"[-3027298.428, 4103289.187, 3818547.016]\" \n"
      "               e.g) -P [] for empty RS pos\n"
      "    -R  specify the rcv antenna name(default: \"NOV850   NONE\") \n"
      "               e.g) change : -R \"TRM59800.00     SCIS\" \n"
      "               e.g) not set: -R \"\" \n";

// Usage text after the -X line.
const char* const kUsageTail = "    -U  disable to update the reference postion(dynamic positioning) \n"
                               "    -K  use KGD2002\n"
                               "    -l  enable the redirection of STDOUT/STDERR to a file\n"
                               "    -o  enable to log Output(GPGGA/SSRPOS) to a file\n"
                               "    -r  enable to log raw GPS/RTCM to a file\n"
                               "    -x  enable to log results to TXT files\n"
                               "    -z  enable to log results to MAT files\n"
                               "    -L  enable to split POS and Output log files every days\n";

// A value that does not convert: one line naming where it came from (never the
// value itself, which may be a secret), then the usage exit code.
[[noreturn]] void badValue(const std::string& where)
{
    std::cerr << "kerlon: " << where << " does not hold a valid value" << std::endl;
    std::exit(1);
}

[[noreturn]] void badOption(char letter)
{
    badValue(std::string("option -") + letter);
}

[[noreturn]] void badKey(const std::string& key)
{
    badValue("configuration key " + key);
}

char lowerChar(char c)
{
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// First character of a text; 0 for an empty text.
char firstChar(const std::string& text)
{
    return text.empty() ? '\0' : text[0];
}

// The items of an array text ("[1, 2, 3]"); std::invalid_argument or
// std::out_of_range for an item that is not a number.
std::vector<int> intArray(const std::string& text)
{
    return CFGValue::fromArrayString(text).toIntArray();
}

std::vector<double> doubleArray(const std::string& text)
{
    return CFGValue::fromArrayString(text).toDoubleArray();
}

// -N: a device text whose name and port become the caster's.
void applyCasterText(RunOptions& o, const std::string& text)
{
    const StreamDeviceName dev(text.c_str());
    if (dev.m_file || dev.m_serial || dev.m_tcp || dev.m_udp) {
        o.ntripServer = dev.m_name;
        o.ntripPort = dev.m_port;
    } else {
        std::cerr << "NTRIP IP address and port parsing error: " << text << std::endl;
    }
}

// -A: "user:password". The text itself is never printed: it holds the password.
void applyCredentialText(RunOptions& o, const std::string& text)
{
    const std::vector<std::string> parts = split(text, ':');
    if (parts.size() != 2) std::cerr << "NTRIP ID:PW format error: " << parts.size() << std::endl;
    if (parts.size() >= 2) {
        o.ntripUser = parts[0];
        o.ntripPassword = parts[1];
    }
}

// Integer key through CFGValue::toInt; exits naming the key when it does not convert.
int intKey(const CFGReader& reader, const char* key)
{
    try {
        return reader.value(key).toInt();
    } catch (const std::exception&) {
        badKey(key);
    }
}

// A port key: an integer that fits a port number (0 to 65535).
int portKey(const CFGReader& reader, const char* key)
{
    const int port = intKey(reader, key);
    if (port < 0 || port > 65535) badKey(key);
    return port;
}

} // namespace

const std::vector<std::string>& validConfigurationKeys()
{
    static const std::vector<std::string> keys = {
        "mqtt.broker",
        "mqtt.port",
        "mqtt.clientname",
        "rcv.device",
        "rcv.port",
        "rcv.mode",
        "ntrip.server",
        "ntrip.port",
        "ntrip.mountpoint",
        "ntrip.username",
        "ntrip.password",
        "rmode.port",
        "mbc.port",
        "log.path",
        "log.ssrposfile",
        "log.rawfile",
        "log.txtfile",
        "log.matfile",
        "log.redirectio",
        "log.outputfile",
        "log.split_day_by_day",
        "prog.runtime",
        "output.port",
        "output.format",
        "disp.port",
        "spp.cfgpath",
        "spp.tropopt",
        "zd.weight_option",
        "zd.c_l",
        "pe.system_sigma.rcvclk",
        "pe.system_sigma.rcvdcb",
        "pe.system_sigma.rcvphasebias",
        "pe.system_sigma.ambiguity",
        "pe.system_sigma.rcvposx",
        "pe.system_sigma.rcvposy",
        "pe.system_sigma.rcvposz",
        "pe.system_sigma.iono",
        "pe.system_tau.rcvclk",
        "pe.system_tau.rcvdcb",
        "pe.system_tau.rcvphasebias",
        "pe.system_tau.ambiguity",
        "pe.system_tau.rcvposx",
        "pe.system_tau.rcvposy",
        "pe.system_tau.rcvposz",
        "pe.system_tau.iono",
        "pe.kalmanfilter.mode",
        "sol.name",
        "sol.ssr_interpolation_mode",
        "sol.solution_mode",
        "sol.match_iode",
        "sol.sync_acceptable_ssr_delay",
        "sol.async_acceptable_ssr_offset",
        "sol.ssr_mode",
        "sol.ssr_grid_list",
        "sol.dynamic_positioning",
        "sol.use_kgd2002",
        "sol.dcbfile",
        "sol.atxfile",
        "sol.antname",
        "sol.reference_position",
    };
    return keys;
}

std::string usageText(const char* program)
{
    char host[256] = { 0 };
    if (::gethostname(host, sizeof(host) - 1) != 0) host[0] = '\0';
    std::string text = "\nusage: ";
    text += program ? program : "";
    text += " [-h] [options]\n";
    text += kUsageBody;
    text += "    -X  specify the diplay server IP:port(default: ";
    text += host;
    text += ":54321) \n";
    text += kUsageTail;
    text += "\n";
    text += version_str;
    text += "\n";
    return text;
}

void usage(char* program)
{
    std::cout << std::flush;
    const std::string text = usageText(program);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    std::exit(1);
}

bool scanOptions(int argc, char** argv, const std::function<void(char, const char*)>& each)
{
    opterr = 0; // unknown letters and missing arguments are reported by the usage text alone
    optind = 0; // 0 makes glibc start a fresh scan
    int c;
    while ((c = ::getopt(argc, argv, kOptionString)) != -1) {
        if (c == '?' || c == ':') return false;
        each(static_cast<char>(c), optarg);
    }
    return true;
}

std::string defaultLogFolder()
{
    return filesystem::join(filesystem::dirname(proc::process::apppath()), "data/");
}

RunOptions parseCommandLine(int argc, char** argv)
{
    RunOptions o;
    o.program = argc > 0 && argv[0] ? argv[0] : "";
    o.logPath = defaultLogFolder();

    // -N and -A are read after the last option.
    bool casterGiven = false;
    bool credentialGiven = false;
    std::string casterText;
    std::string credentialText;

    const auto apply = [&](char letter, const char* arg) {
        const std::string a = arg ? arg : "";
        switch (letter) {
        case 'f':
            o.configFile = a;
            break;
        case 'm':
            o.ntripMountpoint = a;
            break;
        case 'N':
            casterGiven = true;
            casterText = a;
            break;
        case 'A':
            credentialGiven = true;
            credentialText = a;
            break;
        case 'd':
            o.receiverPort = a;
            break;
        case 'u':
            o.ublox = true;
            break;
        case 'j':
            o.rmodePort = a;
            break;
        case 'b':
            o.mqttBroker = a;
            break;
        case 'p':
            o.mqttPort = std::atoi(a.c_str());
            break;
        case 'n':
            o.mqttClientName = a;
            break;
        case 't':
            o.runtimeMinutes = std::atoi(a.c_str());
            break;
        case 's':
            o.solutionMode = std::atoi(a.c_str());
            break;
        case 'i':
        case 'w':
            o.ssrInterpolationMode = firstChar(a);
            break;
        case 'g':
            try {
                o.ssrGridList = intArray(a);
            } catch (const std::exception&) {
                badOption(letter);
            }
            break;
        case 'y':
            o.atxFile = a;
            break;
        case 'c':
            o.dcbFile = a;
            break;
        case 'a':
            o.novatelAscii = true;
            break;
        case 'k':
            o.logPath = a;
            break;
        case 'O':
            o.outputPort = a;
            break;
        case 'F':
            o.outputFormat = std::atoi(a.c_str());
            break;
        case 'M':
            o.mbcPort = a;
            break;
        case 'S':
            o.ssrMode = firstChar(a);
            break;
        case 'P': {
            std::vector<double> position;
            try {
                position = doubleArray(a);
            } catch (const std::exception&) {
                badOption(letter);
            }
            if (position.size() != 3 && !position.empty()) {
                std::cout << "wrong array format" << std::endl;
                usage(argv[0]);
            }
            o.referencePosition = position;
            break;
        }
        case 'R':
            o.antennaName = a;
            break;
        case 'X':
            o.displayServer = a;
            break;
        case 'U':
            o.dynamicPositioning = false;
            break;
        case 'K':
            o.useKGD2002 = true;
            break;
        case 'l':
            o.redirectConsole = true;
            break;
        case 'o':
            o.outputLog = true;
            break;
        case 'r':
            o.rawFiles = true;
            break;
        case 'x':
            o.textLogs = true;
            break;
        case 'z':
            o.matFiles = true;
            break;
        case 'L':
            o.splitDayByDay = true;
            break;
        default:
            usage(argv[0]); // -h
        }
    };
    if (!scanOptions(argc, argv, apply)) usage(argv[0]);

    if (casterGiven) applyCasterText(o, casterText);
    if (credentialGiven) applyCredentialText(o, credentialText);
    return o;
}

void applyConfiguration(RunOptions& o, CFGReader& reader)
{
    if (o.configFile.empty()) return;
    if (!reader.load(o.configFile, false, '=', '#')) {
        std::cout << "CFG file loading error" << std::endl;
        return;
    }
    reader.check(validConfigurationKeys());

    const auto text = [&](const char* key, std::string& target) {
        if (reader.key(key)) target = reader.value(key).m_text;
    };
    const auto boolean = [&](const char* key, bool& target) {
        if (reader.key(key)) target = reader.value(key).toBool();
    };

    text("mqtt.broker", o.mqttBroker);
    if (reader.key("mqtt.port")) o.mqttPort = portKey(reader, "mqtt.port");
    text("mqtt.clientname", o.mqttClientName);
    if (reader.key("prog.runtime")) o.runtimeMinutes = intKey(reader, "prog.runtime");
    if (reader.key("rcv.device")) o.ublox = reader.value("rcv.device").toLower() == "ublox";
    text("rcv.port", o.receiverPort);
    if (reader.key("rcv.mode")) o.novatelAscii = reader.value("rcv.mode").toUpper() != "BIN";
    text("mbc.port", o.mbcPort);
    text("rmode.port", o.rmodePort);
    text("output.port", o.outputPort);
    if (reader.key("output.format")) o.outputFormat = intKey(reader, "output.format");
    text("ntrip.mountpoint", o.ntripMountpoint);
    text("ntrip.server", o.ntripServer);
    if (reader.key("ntrip.port")) o.ntripPort = portKey(reader, "ntrip.port");
    text("ntrip.username", o.ntripUser);
    text("ntrip.password", o.ntripPassword);
    text("log.path", o.logPath);
    boolean("log.redirectio", o.redirectConsole);
    boolean("log.outputfile", o.outputLog);
    boolean("log.rawfile", o.rawFiles);
    boolean("log.txtfile", o.textLogs);
    boolean("log.matfile", o.matFiles);
    boolean("log.split_day_by_day", o.splitDayByDay);
    text("sol.name", o.solutionName);
    if (reader.key("sol.ssr_interpolation_mode"))
        o.ssrInterpolationMode = firstChar(reader.value("sol.ssr_interpolation_mode").m_text);
    if (reader.key("sol.ssr_grid_list")) {
        try {
            // A quoted "[1,2]" reads like the bracketed form the reader unpacks itself.
            o.ssrGridList = intArray(reader.value("sol.ssr_grid_list").m_text);
        } catch (const std::exception&) {
            badKey("sol.ssr_grid_list");
        }
    }
    if (reader.key("sol.ssr_mode")) o.ssrMode = firstChar(reader.value("sol.ssr_mode").m_text);
    // disp.port: read and ignored.
}

void finalChecks(RunOptions& o)
{
    if (o.mqttBroker.empty()) o.mqttBroker = kLoopback;

    std::vector<char> program(o.program.begin(), o.program.end());
    program.push_back('\0');

    const char i = lowerChar(o.ssrInterpolationMode);
    if (!((i >= '0' && i <= '9') || (i >= 'a' && i <= 'w') || i == 'z')) usage(program.data());
    o.ssrInterpolationMode = i;

    const char s = lowerChar(o.ssrMode);
    if (s != 'h' && s != 'p' && s != 'm') usage(program.data());
    o.ssrMode = s;

    if (static_cast<unsigned>(o.outputFormat) > 5u) usage(program.data());
}

RunOptions readRunOptions(int argc, char** argv, CFGReader& reader)
{
    RunOptions o = parseCommandLine(argc, argv);
    applyConfiguration(o, reader);
    finalChecks(o);
    return o;
}

int outputFlags(int outputFormat)
{
    static const int flags[6] = { 1, 2, 4, 8, 6, 14 };
    if (outputFormat < 0 || outputFormat > 5) return 0;
    return flags[outputFormat];
}
