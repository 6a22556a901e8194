#include "app/kerlon_run/options.h"

#include "app/kerlon_run/devices.h"
#include "io/proc.h"
#include "io/serialsettings.h"
#include "io/streamdevicename.h"
#include "quorra/cfgreader.h"
#include "quorra/utils.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

const char* const kOptionString = "hf:m:N:A:d:uj:b:p:n:t:s:i:w:g:y:c:ak:O:F:M:S:P:R:X:UKlorxzL";

const char* const version_str = "v2025.03.27";

namespace {

const char* const kLoopback = "127.0.0.1";

// Usage text after the "usage:" line. Every default named here is the program's
// own: keep it in step with RunOptions, deployment.h and the device openers.
const char* const kUsageBody
    = "options:\n"
      "    -h  show this message and exit\n"
      "    -f  configuration file of 'key = value' lines; its keys override the options\n"
      "    -m  NTRIP mountpoint (default: TARVO-RTCM32)\n"
      "    -N  NTRIP caster as 'address:port' (default: the address in KERLON_NTRIP_CASTER,\n"
      "        else 127.0.0.1; port 2101)\n"
      "    -A  NTRIP credential 'user:password', split at the first ':'\n"
      "        (default: KERLON_NTRIP_USER and KERLON_NTRIP_PASSWORD, else anon:anon).\n"
      "        Other local users can read -A in the process list: prefer ntrip.password\n"
      "        in the -f file or KERLON_NTRIP_PASSWORD\n"
      "    -d  receiver device: a serial port, 'tcp:address:port' or a TCP port\n"
      "        (default: serial port ttyUSB4 for NovAtel, ttyACM0 for u-blox, 115200:8:n:1:off)\n"
      "                Serial port: ttyUSB4 - ttyUSB6 for NovAtel and ttyACM0 for u-blox\n"
      "                TCP port   : 3001 - 3007 for NovAtel and 4001 for u-blox; without an\n"
      "                             address: KERLON_RECEIVER_SERVER, else 127.0.0.1\n"
      "    -u  u-blox receiver instead of NovAtel\n"
      "    -j  R-Mode serial port (default: ttyMAX2)\n"
      "    -b  MQTT broker address (default: 127.0.0.1)\n"
      "    -p  MQTT broker port (default: 1883)\n"
      "    -n  MQTT client name (default: one made from the network adapter's address)\n"
      "    -t  run time in minutes (default: 0, no limit)\n"
      "    -s  solution mode (0: sync., 1*: async.)\n"
      "    -i  interpolation mode for Iono/Trop\n"
      "              0*   : automatic grid selection\n"
      "              1 ~ 9: single grid (1 ~ 9 grid id)\n"
      "              a ~ w: single grid (10 ~ 32 grid id),\n"
      "                    a:10, b:11, c:12, d:13, e:14, f:15, g:16, h:17, i:18, j:19\n"
      "                    k:20, l:21, m:22, n:23, o:24, p:25, q:26, r:27, s:28, t:29\n"
      "                    u:30, v:31, w:32\n"
      "              z    : grid list (-g)\n"
      "    -g  grid list (grid ids 1 to 32) for '-i z'\n"
      "               e.g) -i z -g \"[18,19,23,24]\"\n"
      "    -w  same as -i (deprecated)\n"
      "    -y  ANTEX file (default: cfgs/igs14.atx in the program's folder)\n"
      "    -c  DCB file (default: cfgs/P1C1_RINEX.DCB in the program's folder)\n"
      "    -a  NovAtel ASCII logs (default: binary logs)\n"
      "    -k  log folder (default: data/ in the program's folder)\n"
      "    -O  output port: a serial port, 'tcp:address:port' or 'udp:address:port'\n"
      "        (default: serial port ttyMAX0)\n"
      "    -F  output format for the output port and the output log\n"
      "                0*: NMEA GPGGA, 1: GPGGA of the SPP position, 2: TARVO\n"
      "                3 : SSRPOS,  4: SPP GPGGA + TARVO,   5: SPP GPGGA + TARVO + SSRPOS\n"
      "    -M  MBC device: a serial port, 'tcp:address:port' (connects to it) or\n"
      "        'udp:address:port' (listens there: 127.0.0.1, 0.0.0.0 or another address\n"
      "        of this machine) (default: serial port ttymxc2; port 14007 and address\n"
      "        127.0.0.1 when the text gives none)\n"
      "    -S  SSR mode (h*: hybrid, p: TARVO only, m: MBC only)\n"
      "    -P  reference position, ECEF metres (default: none)\n"
      "               e.g) -P \"[-3027298.428, 4103289.187, 3818547.016]\"\n"
      "               e.g) -P [] for none\n"
      "    -R  receiver antenna name (default: \"NOV850   NONE\")\n"
      "               e.g) change : -R \"TRM59800.00     SCIS\"\n"
      "               e.g) not set: -R \"\"\n"
      "    -X  display server address: accepted and ignored\n"
      "    -U  no dynamic positioning (default: dynamic)\n"
      "    -K  KGD2002 datum (default: ITRF2014)\n"
      "    -l  write standard output and error to log_<time>.txt in the log folder\n"
      "    -o  write the output sentences to output_<time>.txt in the log folder\n"
      "    -r  write the raw receiver, correction and R-Mode bytes to files in the log folder\n"
      "    -x  write the results to text files in the log folder\n"
      "    -z  write the results to MAT files in the log folder at the end of the run\n"
      "    -L  start new position and output log files every day\n"
      "A refused option or value ends the program with exit code 1.\n";

const char* const kSeeHelp = "; see kerlon -h";

// A refused option or value: one line on standard error naming the option or key
// (never a value that may be a secret), then exit code 1.
[[noreturn]] void refuse(const std::string& what)
{
    std::cout << std::flush;
    std::cerr << "kerlon: " << what << kSeeHelp << std::endl;
    std::exit(1);
}

std::string optionName(char letter)
{
    return std::string("option -") + letter;
}

std::string keyName(const char* key)
{
    return configurationKeyName(key);
}

// Run options whose value lines are kept in RunOptions::valueNotices.
const char* const kReceiverPort = "receiverPort";
const char* const kMbcPort = "mbcPort";
const char* const kOutputPort = "outputPort";
const char* const kRModePort = "rmodePort";
const char* const kCaster = "ntripServer";
const char* const kInterpolationMode = "ssrInterpolationMode";
const char* const kSsrMode = "ssrMode";
const char* const kSolutionMode = "solutionMode";

// The line about a run option's value replaces an earlier one (of the option a key
// replaced); an empty line removes it.
void setNotice(RunOptions& o, const char* runOption, const std::string& line)
{
    auto& notices = o.valueNotices;
    const auto it = std::find_if(notices.begin(), notices.end(),
        [&](const std::pair<std::string, std::string>& n) { return n.first == runOption; });
    if (it != notices.end()) notices.erase(it);
    if (!line.empty()) notices.emplace_back(runOption, line);
}

std::string joined(const std::vector<std::string>& parts, const char* separator)
{
    std::string text;
    for (const auto& p : parts)
        text += (text.empty() ? "" : separator) + p;
    return text;
}

// What a serial port is opened with, or why it cannot be.
std::string openedWith(const SerialSettings& s)
{
    if (s.settable()) return "serial port " + s.port + " at " + s.describe() + " used";
    return "the port cannot be opened with them (" + s.notSettable() + ")";
}

bool sameLine(const SerialSettings& a, const SerialSettings& b)
{
    return a.port == b.port && a.openedBaud() == b.openedBaud() && a.databits == b.databits
        && a.parity == b.parity && a.stopbits == b.stopbits && a.handshake == b.handshake;
}

// The serial settings of value, opened as the text opened (value, or value with
// the opener's own settings appended to it): the line when they are not taken as
// written.
std::string serialNotice(const std::string& where, const std::string& value, const std::string& opened,
    const char* appended)
{
    const SerialSettings written = readSerialSettings(value);
    const SerialSettings used = readSerialSettings(opened);
    std::vector<std::string> reasons = written.notTakenAsWritten();
    if (!sameLine(written, used))
        reasons.push_back(std::string("the settings ") + appended + " are appended to them");
    if (reasons.empty()) return std::string();
    return valueNotice(where, value, "has serial settings that are not taken as written (" + joined(reasons, "; ") + ")",
        openedWith(used));
}

// -d, rcv.port: the receiver is read over TCP, also when the text names UDP.
std::string receiverNotice(const std::string& text, const std::string& where)
{
    if (text.empty()) return std::string();
    const StreamDeviceName dev(text.c_str(), false);
    if (dev.m_udp && !dev.m_tcp) return valueNotice(where, text, "names UDP, which the receiver is not read over", "TCP used");
    if (!dev.m_tcp && !dev.m_udp && dev.m_serialWithSettings) return serialNotice(where, text, text, "");
    return std::string();
}

// -M, mbc.port, -O, output.port: a text that is neither TCP nor UDP is opened as a
// serial port, also a file text.
std::string serialDeviceNotice(const std::string& text, const std::string& where, const char* device)
{
    if (text.empty()) return std::string();
    const StreamDeviceName dev(text.c_str(), false);
    if (dev.m_tcp || dev.m_udp) return std::string();
    if (dev.m_file)
        return valueNotice(where, text, std::string("names a file, which the ") + device + " cannot be",
            openedWith(readSerialSettings(dev.m_name + kDefaultSerialSettings)));
    if (dev.m_serialWithSettings) return serialNotice(where, text, text, "");
    return std::string();
}

// -j, rmode.port: a port name, to which the R-Mode settings are appended.
std::string rmodeNotice(const std::string& text, const std::string& where)
{
    if (text.find(':') == std::string::npos) return std::string();
    return serialNotice(where, text, text + kRModeSerialSettings, kRModeSerialSettings);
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

bool onlySpaceFrom(const char* p)
{
    while (*p && std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    return *p == '\0';
}

// A whole decimal integer that fits int; blanks around it are allowed.
bool wholeInt(const std::string& text, int& value)
{
    const char* p = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(p, &end, 10);
    if (end == p || errno == ERANGE || v < INT_MIN || v > INT_MAX || !onlySpaceFrom(end)) return false;
    value = static_cast<int>(v);
    return true;
}

// A whole finite decimal number.
bool wholeDouble(const std::string& text, double& value)
{
    const char* p = text.c_str();
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(p, &end);
    if (end == p || errno == ERANGE || !std::isfinite(v) || !onlySpaceFrom(end)) return false;
    value = v;
    return true;
}

// An integer in lo..hi, else refused naming where with what it must be.
int number(const std::string& text, int lo, int hi, const std::string& where, const char* what)
{
    int v = 0;
    if (!wholeInt(text, v) || v < lo || v > hi) refuse(where + ": " + what);
    return v;
}

const char* const kNotAPort = "not a port number (1 to 65535)";
const char* const kNotMinutes = "not a number of minutes (0: no limit)";
const char* const kNotAFormat = "not an output format (0 to 5)";

int portNumber(const std::string& text, const std::string& where)
{
    return number(text, 1, 65535, where, kNotAPort);
}

// The blank-separated items of an array text ("[1, 2, 3]", brackets optional).
std::vector<std::string> arrayItems(const std::string& text)
{
    std::istringstream in(CFGValue::fromArrayString(text).m_text);
    std::vector<std::string> items;
    std::string item;
    while (in >> item)
        items.push_back(item);
    return items;
}

// Grid ids 1 to 32 of an array text.
std::vector<int> gridList(const std::string& text, const std::string& where)
{
    std::vector<int> ids;
    for (const auto& item : arrayItems(text)) {
        int id = 0;
        if (!wholeInt(item, id) || id < 1 || id > 32) refuse(where + ": grid ids are whole numbers 1 to 32");
        ids.push_back(id);
    }
    return ids;
}

// A reference position: 3 numbers, or none at all.
std::vector<double> referencePosition(const std::string& text, const std::string& where)
{
    std::vector<double> xyz;
    for (const auto& item : arrayItems(text)) {
        double v = 0;
        if (!wholeDouble(item, v)) refuse(where + ": not an array of numbers");
        xyz.push_back(v);
    }
    if (!xyz.empty() && xyz.size() != 3) refuse(where + ": the reference position needs 3 numbers, or []");
    return xyz;
}

bool interpolationModeValid(char mode)
{
    const char i = lowerChar(mode);
    return (i >= '0' && i <= '9') || (i >= 'a' && i <= 'w') || i == 'z';
}

bool ssrModeValid(char mode)
{
    const char s = lowerChar(mode);
    return s == 'h' || s == 'p' || s == 'm';
}

// A mode is the first character of its text: the line about a longer text.
std::string firstCharacterNotice(const std::string& text, const std::string& where, const std::string& used)
{
    if (text.size() <= 1) return std::string();
    return valueNotice(where, text, "is read by its first character", used + " used");
}

// -i, -w, sol.ssr_interpolation_mode; notice receives the line about the text.
char interpolationMode(const std::string& text, const std::string& where, std::string& notice)
{
    const char mode = firstChar(text);
    if (!interpolationModeValid(mode)) refuse(where + ": not an interpolation mode (0-9, a-w or z)");
    const char m = lowerChar(mode);
    std::string name;
    if (m == '0')
        name = "0 (automatic grid selection)";
    else if (m == 'z')
        name = "z (grid list)";
    else
        name = std::string(1, m) + " (single grid " + std::to_string(m <= '9' ? m - '0' : m - 'a' + 10) + ")";
    notice = firstCharacterNotice(text, where, name);
    return mode;
}

// -S, sol.ssr_mode; notice receives the line about the text.
char ssrMode(const std::string& text, const std::string& where, std::string& notice)
{
    const char mode = firstChar(text);
    if (!ssrModeValid(mode)) refuse(where + ": not an SSR mode (h, p or m)");
    const char m = lowerChar(mode);
    const char* name = m == 'h' ? "h (hybrid)" : m == 'p' ? "p (TARVO only)" : "m (MBC only)";
    notice = firstCharacterNotice(text, where, name);
    return mode;
}

// -s: 0 synchronous, any other number asynchronous.
std::string solutionModeNotice(int mode, const std::string& text, const std::string& where)
{
    if (mode == 0 || mode == 1) return std::string();
    return valueNotice(where, text, "is not a solution mode (0 sync., 1 async.)", "asynchronous solving used");
}

int outputFormat(const std::string& text, const std::string& where)
{
    return number(text, 0, 5, where, kNotAFormat);
}

// What a device's network text (TCP or UDP) may leave out.
enum class NetworkText {
    PortOptional, // the port: the device has a default one (the caster)
    PortRequired, // not the port: the receiver and the output port have no default one
    KeywordAlone, // the port, and the host with it as "tcp:" or "udp:" alone (the MBC device)
};

// What a refused network text lacks, as the end of its line: hostAndPort is the
// text after its keyword, if any; otherwise: what any other text lacks.
const char* lacking(const std::string& hostAndPort, const char* otherwise = "holds no port number in 1 to 65535")
{
    // "[::1]:23001", "::1": an IPv6 address, which no device is reached at.
    if (hostAndPort.find('[') != std::string::npos || hostAndPort.find("::") != std::string::npos)
        return "holds no IPv4 address or host name";
    if (hostAndPort == ":") return "holds neither an address nor a port number";
    if (!hostAndPort.empty() && hostAndPort[0] == ':') return "holds no address before its port"; // ":23001"
    return otherwise;
}

const char* lacking(const StreamDeviceName& dev)
{
    return lacking(dev.m_fullName);
}

// Why host (the address or host name of a text) can never be looked up, as the
// end of a refusal; empty when it may be. No address or host name holds a
// blank or a control character, a host name is at most 253 characters long
// and each of its parts between dots 1 to 63 ("a..b" and ".lan" are none), and
// a text of digits and dots is an address only as four numbers 0 to 255.
std::string unusableHost(const std::string& host)
{
    const auto u = [](char c) { return static_cast<unsigned char>(c); };
    if (!host.empty() && std::all_of(host.begin(), host.end(), [&](char c) { return c == ' '; }))
        return "is blank, not an address or host name";
    if (std::any_of(host.begin(), host.end(), [&](char c) { return std::iscntrl(u(c)) != 0; }))
        return "holds a control character, which no address or host name does";
    if (host.find(' ') != std::string::npos) return "holds a blank, which no address or host name does";
    // A final dot ends a full name and counts in neither bound.
    const std::string name = !host.empty() && host.back() == '.' ? host.substr(0, host.size() - 1) : host;
    if (name.size() > 253) return "is longer than 253 characters, which no host name is";
    for (size_t begin = 0; begin <= name.size();) {
        const size_t dot = std::min(name.find('.', begin), name.size());
        if (dot - begin > 63)
            return "holds a part longer than 63 characters between dots, which no host name does";
        if (dot == begin && !host.empty()) return "holds an empty part between dots, which no host name does";
        begin = dot + 1;
    }
    const bool dottedNumber = host.find('.') != std::string::npos
        && std::all_of(host.begin(), host.end(), [&](char c) { return c == '.' || std::isdigit(u(c)); });
    in_addr address {};
    if (dottedNumber && ::inet_pton(AF_INET, host.c_str(), &address) != 1)
        return "is no IPv4 address (four numbers 0 to 255 joined by dots)";
    return std::string();
}

// Refuses text (of where) when its address or host name, host, can never be
// looked up; the text is shown quoted, a control character in it as \xNN.
void refuseUnusableHost(const std::string& text, const std::string& host, const std::string& where)
{
    const std::string reason = unusableHost(host);
    if (reason.empty()) return;
    const std::string quoted = "'" + text::printable(text) + "'";
    if (host == text) refuse(where + ": " + quoted + " " + reason);
    refuse(where + ": " + quoted + ": its address '" + text::printable(host) + "' " + reason);
}

// -b, mqtt.broker, ntrip.server: an address alone (a dotted IPv4 address or a
// host name), whose port is another option or key (portWhere). No such address
// holds a ':': a text with one (an IPv6 address, ":2101", "caster.lan:2101",
// "caster.lan:") would only fail its look-up at every attempt, as would one
// that unusableHost refuses. The refusal says what the text lacks, as a device
// text's does, or where its port goes. An empty text means "none given".
const std::string& addressText(const std::string& text, const std::string& where, const char* portWhere)
{
    const auto colon = text.find(':');
    if (colon == std::string::npos) {
        refuseUnusableHost(text, text, where);
        return text;
    }
    const std::string after = text.substr(colon + 1);
    const bool hostAndPort = colon > 0 && text.find('[') == std::string::npos && !after.empty()
        && std::all_of(after.begin(), after.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    if (hostAndPort) refuse(where + ": " + text + " holds a port number; the port goes in " + portWhere);
    // "caster.lan:": a ':' with no port after it.
    if (colon > 0 && after.empty() && text.find('[') == std::string::npos)
        refuse(where + ": " + text + " ends in a ':' with no port after it; the port goes in " + portWhere);
    // Beyond the device texts' cases ("tcp:caster.lan"): no address either.
    refuse(where + ": " + text + " " + lacking(text, "holds no IPv4 address or host name"));
}

// The address or host name of a network device text (TCP or UDP), when it
// names one: the field before its first ':', after the keyword. A field that
// reads as a number is the port of a text without an address ("tcp:2101",
// "3005").
std::string deviceHost(const StreamDeviceName& dev)
{
    if (!dev.m_tcp && !dev.m_udp) return std::string();
    const std::string field = dev.m_fullName.substr(0, dev.m_fullName.find(':'));
    const size_t first = field.find_first_not_of(' ');
    if (first == std::string::npos) return field; // empty, or blank
    std::string core = field.substr(first, field.find_last_not_of(' ') + 1 - first);
    if (core[0] == '+' || core[0] == '-') core.erase(0, 1);
    const bool number = !core.empty()
        && std::all_of(core.begin(), core.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
    return number ? std::string() : field;
}

// A device text whose port, when it names one, must lie in 1 to 65535 (a larger
// number would wrap into another port), after a usable address when it names
// one. A device without a default port (kind) needs its network text (TCP or
// UDP) to name one: a text without it would only fail after the retries, as
// would one whose address unusableHost refuses. The refusal says what the text
// lacks. An empty text means "none given".
const std::string& deviceText(
    const std::string& text, const std::string& where, NetworkText kind = NetworkText::PortOptional)
{
    if (text.empty()) return text;
    if (kind == NetworkText::KeywordAlone && keywordAlone(text)) return text;
    const StreamDeviceName dev(text.c_str(), false);
    refuseUnusableHost(text, deviceHost(dev), where);
    const bool portMissing = kind == NetworkText::PortRequired && (dev.m_tcp || dev.m_udp) && dev.m_port == 0;
    if (dev.m_portError || portMissing) refuse(where + ": " + text + " " + lacking(dev));
    return text;
}

// -d, rcv.port: a receiver is read from a serial port or a TCP connection; a file
// text would be opened as a serial port and fail after the retries.
const std::string& receiverDeviceText(const std::string& text, const std::string& where)
{
    deviceText(text, where, NetworkText::PortRequired);
    if (!text.empty() && StreamDeviceName(text.c_str(), false).m_file)
        refuse(where + ": " + text + " is a file; the receiver is a serial port or a TCP 'address:port'");
    return text;
}

// -N: a device text whose name and port become the caster's.
void applyCasterText(RunOptions& o, const std::string& text)
{
    const std::string where = optionName('N');
    deviceText(text, where);
    const CasterText caster = readCasterText(text);
    if (!caster.ok) refuse(where + ": not a caster 'address:port'");
    o.ntripServer = caster.address;
    o.ntripPort = caster.port;
    o.ntripPortGiven = caster.port != 0;
    setNotice(o, kCaster,
        caster.notTaken.empty() ? std::string()
                                : valueNotice(where, text, caster.notTaken, "caster address '" + caster.address + "' used"));
}

// -A: "user:password", split at the first ':' so that the password may hold any
// character. The text itself is never printed: it holds the password.
void applyCredentialText(RunOptions& o, const std::string& text)
{
    const auto colon = text.find(':');
    if (colon == std::string::npos) refuse(optionName('A') + ": not 'user:password' (the text is not shown)");
    if (colon == 0 || colon + 1 == text.size())
        refuse(optionName('A') + ": empty user name or password (the text is not shown)");
    o.ntripUser = text.substr(0, colon);
    o.ntripPassword = text.substr(colon + 1);
}

// Why path cannot be read as a file (the system's reason), empty when it can.
std::string unreadable(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int error = fd < 0 ? errno : 0;
    if (fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) error = EISDIR;
        ::close(fd);
    }
    return error != 0 ? std::strerror(error) : std::string();
}

std::string cannotRead(const std::string& where, const std::string& path, const std::string& reason)
{
    return where + ": cannot read " + path + " (" + reason + ")";
}

// The configuration file must be a readable file: a typo in its name ends the run
// rather than running on built-in values.
void requireReadableFile(const std::string& path)
{
    const std::string reason = unreadable(path);
    if (!reason.empty()) refuse(cannotRead(optionName('f'), path, reason));
}

// Reference files named by the user (where, path; an empty path names none): a
// file that cannot be read ends the run, one line for each such file, rather than
// running without antenna calibration or code biases.
void requireReadableReferenceFiles(const std::vector<std::pair<std::string, std::string>>& files)
{
    std::vector<std::string> lines;
    for (const auto& f : files) {
        const std::string reason = f.second.empty() ? std::string() : unreadable(f.second);
        if (!reason.empty()) lines.push_back(cannotRead(f.first, f.second, reason));
    }
    if (lines.empty()) return;
    std::cout << std::flush;
    for (size_t i = 0; i + 1 < lines.size(); ++i)
        std::cerr << "kerlon: " << lines[i] << kSeeHelp << '\n';
    refuse(lines.back());
}

// The configuration keys that replace each command-line option. The solver
// options (flagged) reach the solver only while the file holds no key at all.
struct Replacement {
    char letter;
    std::vector<const char*> keys;
    bool solver;
};

const std::vector<Replacement>& replacements()
{
    static const std::vector<Replacement> table = {
        { 'm', { "ntrip.mountpoint" }, false },
        { 'N', { "ntrip.server", "ntrip.port" }, false },
        { 'A', { "ntrip.username", "ntrip.password" }, false },
        { 'd', { "rcv.port" }, false },
        { 'u', { "rcv.device" }, false },
        { 'j', { "rmode.port" }, false },
        { 'b', { "mqtt.broker" }, false },
        { 'p', { "mqtt.port" }, false },
        { 'n', { "mqtt.clientname" }, false },
        { 't', { "prog.runtime" }, false },
        { 'a', { "rcv.mode" }, false },
        { 'k', { "log.path" }, false },
        { 'O', { "output.port" }, false },
        { 'F', { "output.format" }, false },
        { 'M', { "mbc.port" }, false },
        { 'S', { "sol.ssr_mode" }, false },
        { 'l', { "log.redirectio" }, false },
        { 'o', { "log.outputfile" }, false },
        { 'r', { "log.rawfile" }, false },
        { 'x', { "log.txtfile" }, false },
        { 'z', { "log.matfile" }, false },
        { 'L', { "log.split_day_by_day" }, false },
        { 'i', { "sol.ssr_interpolation_mode" }, true },
        { 'w', { "sol.ssr_interpolation_mode" }, true },
        { 'g', { "sol.ssr_grid_list" }, true },
        { 's', { "sol.solution_mode" }, true },
        { 'y', { "sol.atxfile" }, true },
        { 'c', { "sol.dcbfile" }, true },
        { 'P', { "sol.reference_position" }, true },
        { 'R', { "sol.antname" }, true },
        { 'U', { "sol.dynamic_positioning" }, true },
        { 'K', { "sol.use_kgd2002" }, true },
    };
    return table;
}

// One line per option given on the command line that the file replaced, naming
// the keys and their lines (never a value): a key present in the file beats the
// option, and a file holding any key gives the solver its settings.
void reportReplacedOptions(const RunOptions& o, const CFGReader& reader)
{
    for (const Replacement& r : replacements()) {
        if (o.givenOptions.find(r.letter) == std::string::npos) continue;
        std::string keys;
        for (const char* key : r.keys) {
            if (!reader.key(key)) continue;
            keys += std::string(keys.empty() ? "" : ", ") + key + " (line " + std::to_string(reader.line(key)) + ")";
        }
        if (keys.empty() && r.solver && reader.size() > 0)
            keys = std::string(r.keys.front())
                + " (not in the file: its default, since a file holding any key sets the whole solver)";
        if (keys.empty()) continue;
        std::cout << "kerlon: option -" << r.letter << " is replaced by the configuration file: " << keys << std::endl;
    }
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
    std::string text = "\nusage: ";
    text += program ? program : "";
    text += " [-h] [options]\n";
    text += kUsageBody;
    text += "\n";
    text += version_str;
    text += "\n";
    return text;
}

void usage(char* program)
{
    std::cerr << std::flush;
    std::cout << usageText(program) << std::flush;
    std::exit(0);
}

namespace {

// A letter of kOptionString that is followed by a value.
bool takesValue(char letter)
{
    const char* known = letter ? std::strchr(kOptionString, letter) : nullptr;
    return known && known[1] == ':';
}

} // namespace

bool scanOptions(
    int argc, char** argv, const std::function<void(char, const char*)>& each, ScanProblem* problem)
{
    opterr = 0; // the caller names the offending option itself
    optind = 0; // 0 makes glibc start a fresh scan
    int c;
    while ((c = ::getopt(argc, argv, kOptionString)) != -1) {
        if (c == '?' || c == ':') {
            if (problem) {
                problem->letter = static_cast<char>(optopt);
                problem->missingArgument = takesValue(static_cast<char>(optopt));
            }
            return false;
        }
        each(static_cast<char>(c), optarg);
    }
    return true;
}

namespace {

// Says why the first word of words (argv as given) that is not an option nor an
// option's value is there: after an option that takes no value, right after an
// option's value that looks like an option itself ("-m -d /dev/x": -m took -d),
// or on its own. The word is not shown when it follows the value of -A, where a
// password written apart from its user name would stand.
std::string strayWordText(const std::vector<std::string>& words)
{
    char lastLetter = 0; // the last option letter of the word before
    bool afterCredential = false;
    std::string tookOption; // the word before was taken as a value and looks like an option: says so
    for (size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "--") {
            if (i + 1 < words.size()) return "argument after --: " + words[i + 1] + " is not an option";
            break;
        }
        if (w.size() < 2 || w[0] != '-') {
            if (afterCredential) return "the word after the value of option -A is not an option (not shown)";
            if (lastLetter && !takesValue(lastLetter))
                return "option -" + std::string(1, lastLetter) + " takes no value: " + w;
            return tookOption + w + " is not an option";
        }
        afterCredential = false;
        tookOption.clear();
        for (size_t k = 1; k < w.size(); ++k) {
            lastLetter = w[k];
            if (!takesValue(lastLetter)) continue;
            if (k + 1 == w.size() && ++i < words.size()) { // the value is the next word
                const std::string& value = words[i];
                if (value.size() > 1 && value[0] == '-')
                    tookOption = "option -" + std::string(1, lastLetter) + " took " + value + " as its value: ";
            }
            afterCredential = lastLetter == 'A';
            break;
        }
    }
    return "an argument is not an option";
}

} // namespace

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
        if (o.givenOptions.find(letter) == std::string::npos) o.givenOptions += letter;
        const std::string a = arg ? arg : "";
        const std::string where = optionName(letter);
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
            o.receiverPort = receiverDeviceText(a, where);
            setNotice(o, kReceiverPort, receiverNotice(a, where));
            break;
        case 'u':
            o.ublox = true;
            break;
        case 'j':
            o.rmodePort = a;
            setNotice(o, kRModePort, rmodeNotice(a, where));
            break;
        case 'b':
            o.mqttBroker = addressText(a, where, "option -p");
            break;
        case 'p':
            o.mqttPort = portNumber(a, where);
            break;
        case 'n':
            o.mqttClientName = a;
            break;
        case 't':
            o.runtimeMinutes = number(a, 0, INT_MAX, where, kNotMinutes);
            break;
        case 's':
            o.solutionMode = number(a, INT_MIN, INT_MAX, where, "not a whole number (0: sync., 1: async.)");
            setNotice(o, kSolutionMode, solutionModeNotice(o.solutionMode, a, where));
            break;
        case 'i':
        case 'w': {
            std::string notice;
            o.ssrInterpolationMode = interpolationMode(a, where, notice);
            setNotice(o, kInterpolationMode, notice);
            break;
        }
        case 'g':
            o.ssrGridList = gridList(a, where);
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
            o.outputPort = deviceText(a, where, NetworkText::PortRequired);
            setNotice(o, kOutputPort, serialDeviceNotice(a, where, "output port"));
            break;
        case 'F':
            o.outputFormat = outputFormat(a, where);
            break;
        case 'M':
            o.mbcPort = deviceText(a, where, NetworkText::KeywordAlone);
            setNotice(o, kMbcPort, serialDeviceNotice(a, where, "MBC device"));
            break;
        case 'S': {
            std::string notice;
            o.ssrMode = ssrMode(a, where, notice);
            setNotice(o, kSsrMode, notice);
            break;
        }
        case 'P':
            o.referencePosition = referencePosition(a, where);
            break;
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
    // getopt moves the words that are no options behind the options: the
    // words as given tell what the stray word followed.
    const std::vector<std::string> words(argv, argv + std::max(argc, 0));
    ScanProblem problem;
    const bool scanned = scanOptions(argc, argv, apply, &problem);
    if (scanned && optind < argc) refuse(strayWordText(words));
    if (!scanned) {
        const std::string letter = problem.letter > ' ' && problem.letter < 127
            ? std::string("-") + problem.letter
            : std::string("(a character that is no option letter)");
        if (problem.missingArgument) refuse("option " + letter + " needs a value");
        refuse("unknown option " + letter);
    }

    if (casterGiven) applyCasterText(o, casterText);
    if (credentialGiven) applyCredentialText(o, credentialText);
    requireReadableReferenceFiles({ { optionName('y'), o.atxFile }, { optionName('c'), o.dcbFile } });
    return o;
}

void applyConfiguration(RunOptions& o, CFGReader& reader)
{
    if (o.configFile.empty()) return;
    requireReadableFile(o.configFile);
    if (!reader.load(o.configFile, false, '=', '#'))
        refuse(optionName('f') + ": cannot read " + o.configFile
            + (reader.error().empty() ? std::string() : " (" + reader.error() + ")"));
    reader.check(validConfigurationKeys());

    const auto has = [&](const char* key) { return reader.key(key); };
    const auto raw = [&](const char* key) { return reader.value(key).m_text; };
    // convert(text) returns the run option's value of a key's text and refuses an
    // invalid one. A key written more than once uses its first value; its later
    // values are converted too, so that one that would be refused alone is
    // refused here as well.
    const auto convert = [&](const char* key, auto convertText) {
        for (const CFGValue& later : reader.laterValues(key))
            convertText(later.m_text);
        return convertText(reader.value(key).m_text);
    };
    const auto text = [&](const char* key, std::string& target) {
        if (has(key)) target = raw(key);
    };
    const auto device = [&](const char* key, std::string& target, NetworkText kind) {
        if (has(key))
            target = convert(key, [key, kind](const std::string& t) { return deviceText(t, keyName(key), kind); });
    };
    const auto boolean = [&](const char* key, bool& target) {
        if (!has(key)) return;
        std::string notice;
        target = booleanValue(reader.value(key), keyName(key), notice);
        setNotice(o, key, notice);
    };
    const auto integer = [&](const char* key, int& target, int lo, int hi, const char* what) {
        if (has(key))
            target = convert(key, [&](const std::string& t) { return number(t, lo, hi, keyName(key), what); });
    };

    // An address alone; its port is a key of its own.
    const auto address = [&](const char* key, std::string& target, const char* portKey) {
        if (has(key))
            target = convert(key, [key, portKey](const std::string& t) { return addressText(t, keyName(key), portKey); });
    };

    address("mqtt.broker", o.mqttBroker, "mqtt.port");
    integer("mqtt.port", o.mqttPort, 1, 65535, kNotAPort);
    text("mqtt.clientname", o.mqttClientName);
    integer("prog.runtime", o.runtimeMinutes, 0, INT_MAX, kNotMinutes);
    if (has("rcv.device")) {
        const std::string kind = reader.value("rcv.device").toLower();
        o.ublox = kind == "ublox";
        if (kind != "ublox" && kind != "novatel")
            setNotice(o, "rcv.device",
                valueNotice(keyName("rcv.device"), raw("rcv.device"), "is not a receiver kind (novatel, ublox)",
                    "NovAtel used"));
    }
    if (has("rcv.port")) {
        o.receiverPort
            = convert("rcv.port", [](const std::string& t) { return receiverDeviceText(t, keyName("rcv.port")); });
        setNotice(o, kReceiverPort, receiverNotice(o.receiverPort, keyName("rcv.port")));
    }
    if (has("rcv.mode")) {
        const std::string mode = reader.value("rcv.mode").toUpper();
        o.novatelAscii = mode != "BIN";
        if (mode != "BIN" && mode != "ASCII")
            setNotice(o, "rcv.mode",
                valueNotice(keyName("rcv.mode"), raw("rcv.mode"), "is not a log mode (bin, ascii)", "ASCII used"));
    }
    device("mbc.port", o.mbcPort, NetworkText::KeywordAlone);
    if (has("mbc.port")) setNotice(o, kMbcPort, serialDeviceNotice(o.mbcPort, keyName("mbc.port"), "MBC device"));
    text("rmode.port", o.rmodePort);
    if (has("rmode.port")) setNotice(o, kRModePort, rmodeNotice(o.rmodePort, keyName("rmode.port")));
    device("output.port", o.outputPort, NetworkText::PortRequired);
    if (has("output.port"))
        setNotice(o, kOutputPort, serialDeviceNotice(o.outputPort, keyName("output.port"), "output port"));
    integer("output.format", o.outputFormat, 0, 5, kNotAFormat);
    text("ntrip.mountpoint", o.ntripMountpoint);
    address("ntrip.server", o.ntripServer, "ntrip.port");
    if (has("ntrip.server")) setNotice(o, kCaster, std::string()); // -N's address is not used
    integer("ntrip.port", o.ntripPort, 1, 65535, kNotAPort);
    if (has("ntrip.port")) o.ntripPortGiven = true;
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
    if (has("sol.name") && o.solutionName.size() > 4)
        setNotice(o, "sol.name",
            valueNotice(keyName("sol.name"), o.solutionName, "is longer than 4 characters",
                o.solutionName.substr(0, 4) + " used in $SSRPOS"));
    else if (has("sol.name") && o.solutionName.empty())
        setNotice(o, "sol.name", valueNotice(keyName("sol.name"), o.solutionName, "is empty", "NONE used in $SSRPOS"));
    const char* const modeKey = "sol.ssr_interpolation_mode";
    // The first value is converted last: notice is its line.
    std::string notice;
    if (has(modeKey)) {
        o.ssrInterpolationMode
            = convert(modeKey, [&](const std::string& t) { return interpolationMode(t, keyName(modeKey), notice); });
        setNotice(o, kInterpolationMode, notice);
    }
    // A quoted "[1,2]" reads like the bracketed form the reader unpacks itself.
    const char* const gridKey = "sol.ssr_grid_list";
    if (has(gridKey)) o.ssrGridList = convert(gridKey, [&](const std::string& t) { return gridList(t, keyName(gridKey)); });
    if (has("sol.ssr_mode")) {
        o.ssrMode = convert("sol.ssr_mode", [&](const std::string& t) { return ssrMode(t, keyName("sol.ssr_mode"), notice); });
        setNotice(o, kSsrMode, notice);
    }
    // The solver's reference files, later values of a key included.
    std::vector<std::pair<std::string, std::string>> referenceFiles;
    for (const char* key : { "sol.atxfile", "sol.dcbfile" }) {
        if (!has(key)) continue;
        referenceFiles.emplace_back(keyName(key), raw(key));
        for (const CFGValue& later : reader.laterValues(key))
            referenceFiles.emplace_back(keyName(key), later.m_text);
    }
    requireReadableReferenceFiles(referenceFiles);
    // disp.port: read and ignored.
    // A file holding any key gives the solver its settings: -s is not used.
    if (reader.size() > 0) setNotice(o, kSolutionMode, std::string());

    reportReplacedOptions(o, reader);
}

void finalChecks(RunOptions& o)
{
    if (o.mqttBroker.empty()) o.mqttBroker = kLoopback;

    // The options and keys were checked as they were read; these guard run options
    // filled in by other means.
    if (!interpolationModeValid(o.ssrInterpolationMode)) refuse("the interpolation mode is not 0-9, a-w or z");
    o.ssrInterpolationMode = lowerChar(o.ssrInterpolationMode);
    if (!ssrModeValid(o.ssrMode)) refuse("the SSR mode is not h, p or m");
    o.ssrMode = lowerChar(o.ssrMode);
    if (static_cast<unsigned>(o.outputFormat) > 5u) refuse("the output format is not 0 to 5");
}

RunOptions readRunOptions(int argc, char** argv, CFGReader& reader)
{
    RunOptions o = parseCommandLine(argc, argv);
    applyConfiguration(o, reader);
    finalChecks(o);
    for (const auto& notice : o.valueNotices)
        printValueNotice(notice.second);
    return o;
}

std::string configurationKeyName(const std::string& key)
{
    return "configuration key " + key;
}

std::string valueNotice(
    const std::string& where, const std::string& value, const std::string& why, const std::string& used)
{
    // Shown as \xNN: control characters (a terminal would act on them) and bytes
    // beyond ASCII.
    return text::printable("kerlon: " + where + ": '" + value + "' " + why + "; " + used);
}

void printValueNotice(const std::string& line)
{
    std::cout << line + "\n" << std::flush;
}

bool booleanValue(const CFGValue& value, const std::string& where, std::string& notice)
{
    notice.clear();
    if (!value.boolean()) notice = valueNotice(where, value.m_text, "is not yes, no, true or false", "false used");
    return value.toBool();
}

CasterText readCasterText(const std::string& text)
{
    CasterText c;
    if (text.empty()) return c;
    const StreamDeviceName dev(text.c_str(), false);
    if (dev.m_portError || !(dev.m_file || dev.m_serial || dev.m_tcp || dev.m_udp)) return c;
    const std::string host = deviceHost(dev);
    const std::string reason = unusableHost(host);
    if (!reason.empty()) {
        c.unusable = host == text ? reason : "is refused: its address '" + host + "' " + reason;
        return c;
    }
    c.ok = true;
    c.address = dev.m_name;
    c.port = dev.m_port;
    if (dev.m_file)
        c.notTaken = "is read as a file name, not as 'address:port'";
    else if (dev.m_serialWithSettings)
        c.notTaken = "is read as a serial port name with settings, not as 'address:port'";
    else if (dev.m_udp && !dev.m_tcp)
        c.notTaken = "names UDP, which the caster is not reached over (TCP is)";
    return c;
}

int outputFlags(int outputFormat)
{
    static const int flags[6] = { 1, 2, 4, 8, 6, 14 };
    if (outputFormat < 0 || outputFormat > 5) return 0;
    return flags[outputFormat];
}
