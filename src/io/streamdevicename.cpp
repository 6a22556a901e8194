#include "io/streamdevicename.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iostream>

namespace {

bool contains(const std::string& text, const char* word)
{
    return text.find(word) != std::string::npos;
}

bool startsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// A serial port name: tty..., COM or com followed by digits, or a path (a device
// under /dev, or a link to one elsewhere, such as a udev alias in a home folder).
bool isSerialName(const std::string& name)
{
    if (startsWith(name, "tty") || name.find('/') != std::string::npos) return true;
    if ((startsWith(name, "COM") || startsWith(name, "com")) && name.size() > 3) {
        for (size_t i = 3; i < name.size(); ++i)
            if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
        return true;
    }
    return false;
}

bool onlySpaceFrom(const char* p)
{
    while (*p && std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    return *p == '\0';
}

// The port of text: a whole decimal number, blanks around it allowed and nothing
// else after it ("3005x" and "3005.5" name no port). An unreadable number, one
// with characters after it, or one outside 1 to 65535 gives 0, sets error and,
// when report is set, the two-line report.
uint16_t parsePort(
    const std::string& number, const std::string& device, const char* head, bool report, bool& error)
{
    const auto fail = [&](const std::string& line) {
        error = true;
        if (report) {
            std::cerr << line << '\n';
            std::cerr << "    device: " << device << std::endl;
        }
        return static_cast<uint16_t>(0);
    };
    const char* p = number.c_str();
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(p, &end, 10);
    if (end == p || errno == ERANGE || value < INT_MIN || value > INT_MAX) return fail(std::string(head) + "stoi");
    if (!onlySpaceFrom(end)) return fail("StreamDeviceName:: port number is not a whole number: " + number);
    const int port = static_cast<int>(value);
    if (port < 1 || port > 65535) return fail("StreamDeviceName:: port number outside 1-65535: " + std::to_string(port));
    return static_cast<uint16_t>(port);
}

const char* const kPortError = "StreamDeviceName:: error in parsing port number: ";
const char* const kBarePortError = "StreamDeviceName:: error in parsing port number:";

// The first field of a device text is a keyword when it is the word alone, in
// lower or upper case: "tcp:", not "tcpserver.lan:" or "Tcp:".
bool isKeyword(const std::string& field, const char* lower, const char* upper)
{
    return field == lower || field == upper;
}

// A host field: one holding a '.' ("127.0.0.1", "fileserver.lan"), or a name
// without white space that begins with no sign and is not all digits
// ("caster", "localhost", "1caster": a host name may begin with a digit).
// Any other field ("2101", "+2101", "my host", "") is read as a port number.
bool isHostField(const std::string& field)
{
    if (field.find('.') != std::string::npos) return true;
    if (field.empty()) return false;
    const auto u = [](char c) { return static_cast<unsigned char>(c); };
    if (field[0] == '+' || field[0] == '-') return false;
    if (std::any_of(field.begin(), field.end(), [&](char c) { return std::isspace(u(c)) != 0; })) return false;
    return !std::all_of(field.begin(), field.end(), [&](char c) { return std::isdigit(u(c)) != 0; });
}

} // namespace

void StreamDeviceName::readHostAndPort(
    const std::string& part, const std::string& device, const char* barePortHead, bool report)
{
    const auto colon = part.find(':');
    const std::string first = part.substr(0, colon);
    if (!isHostField(first)) {
        m_port = parsePort(part, device, barePortHead, report, m_portError);
        return;
    }
    m_name = first;
    if (colon != std::string::npos) m_port = parsePort(part.substr(colon + 1), device, kPortError, report, m_portError);
}

StreamDeviceName::StreamDeviceName(const char* text, bool report)
{
    if (!text) return;
    const std::string s = text;

    m_localhost = contains(s, "localhost") || contains(s, "LOCALHOST");

    // The keywords count only as the first field: a host or a path that holds one
    // of the words ("fileserver.lan", "my-udp-host", "/run/sinktcp/gps") is not
    // taken for it.
    const auto colon = s.find(':');
    const std::string head = s.substr(0, colon);

    if (isKeyword(head, "file", "FILE")) {
        if (colon == std::string::npos) {
            if (report) std::cerr << "StreamDeviceName::wrong FILE format. use 'file:filename'" << std::endl;
            return;
        }
        m_file = true;
        m_name = s.substr(colon + 1);
        m_fullName = m_name;
        return;
    }

    m_tcp = isKeyword(head, "tcp", "TCP");
    m_udp = isKeyword(head, "udp", "UDP");
    if (m_tcp || m_udp) {
        if (colon == std::string::npos) {
            if (report) std::cerr << "StreamDeviceName::wrong IP format. use 'proto:IP:port'" << std::endl;
            return;
        }
        m_fullName = s.substr(colon + 1);
        readHostAndPort(m_fullName, s, kPortError, report);
        return;
    }

    // Serial port: only a text whose name is a serial port name, so that a host such
    // as caster.example.com is not taken for a port.
    if (isSerialName(head)) {
        m_serial = true;
        m_fullName = s;
        m_serialWithSettings = colon != std::string::npos;
        m_name = head;
        return;
    }

    // No keyword: TCP.
    m_tcp = true;
    m_fullName = s;
    readHostAndPort(s, s, kBarePortError, report);
}

void StreamDeviceName::print() const
{
    const std::string rule(19, '-');
    std::cout << rule << std::endl;
    std::cout << "type      : " << (m_file ? "file" : m_serial ? "serial" : "network") << std::endl;
    std::cout << "name      : " << m_name << std::endl;
    std::cout << "full name : " << m_fullName << std::endl;
    if (m_tcp || m_udp) {
        std::cout << "proto     : " << (m_tcp ? "tcp" : "udp") << std::endl;
        std::cout << "port      : " << m_port << std::endl;
    }
    std::cout << rule << std::endl;
}
