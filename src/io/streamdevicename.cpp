#include "io/streamdevicename.h"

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

} // namespace

StreamDeviceName::StreamDeviceName(const char* text, bool report)
{
    if (!text) return;
    const std::string s = text;

    m_file = contains(s, "file") || contains(s, "FILE");
    m_localhost = contains(s, "localhost") || contains(s, "LOCALHOST");
    m_tcp = contains(s, "tcp") || contains(s, "TCP");
    m_udp = contains(s, "udp") || contains(s, "UDP");

    const auto colon = s.find(':');
    const std::string head = s.substr(0, colon);
    const bool hostForm = m_localhost || contains(s, ".");

    // Serial port: only a text whose name is a serial port name, so that a host such
    // as caster.example.com is not taken for a port. A file text begins with its
    // keyword ("file:..."), so the word inside a port's path ("/tmp/somefile",
    // "/home/me/profile/ttyUBX") does not make it one.
    if (isSerialName(head)) {
        m_serial = true;
        m_file = false;
        m_fullName = s;
        m_serialWithSettings = colon != std::string::npos;
        m_name = head;
        return;
    }

    if (m_file) {
        if (colon == std::string::npos) {
            if (report) std::cerr << "StreamDeviceName::wrong FILE format. use 'file:filename'" << std::endl;
            m_file = false;
            return;
        }
        m_name = s.substr(colon + 1);
        m_fullName = m_name;
        return;
    }

    if (m_tcp || m_udp) {
        m_port = 0;
        if (colon == std::string::npos) {
            if (report) std::cerr << "StreamDeviceName::wrong IP format. use 'proto:IP:port'" << std::endl;
            return;
        }
        const std::string rest = s.substr(colon + 1);
        m_fullName = rest;
        if (hostForm) {
            const auto second = rest.find(':');
            m_name = rest.substr(0, second);
            if (second != std::string::npos) m_port = parsePort(rest.substr(second + 1), s, kPortError, report, m_portError);
        } else {
            m_port = parsePort(rest, s, kPortError, report, m_portError);
        }
        return;
    }

    // No keyword: TCP.
    m_tcp = true;
    m_port = 0;
    m_fullName = s;
    if (hostForm) {
        m_name = head;
        if (colon != std::string::npos) m_port = parsePort(s.substr(colon + 1), s, kPortError, report, m_portError);
    } else {
        m_port = parsePort(s, s, kBarePortError, report, m_portError);
    }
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
