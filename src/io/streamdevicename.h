// Parsing of device texts: a file, a serial port with optional settings, or a TCP or
// UDP host and port.
#pragma once

#include <cstdint>
#include <string>

// Device text forms:
//   file:<path> or FILE:<path>            a file
//   <port>[:<settings>]                   a serial port: tty..., COM<n>, or a path
//   tcp:<host>[:<port>], udp:<host>[:<port>], tcp:<port>, udp:<port>
//   <host>[:<port>], <port>               TCP
// The keywords tcp, udp and file (also TCP, UDP, FILE) count only as the text's
// first field, before its first ':'. A host is any field that is neither a keyword,
// a serial port name nor a number, with or without a dot ("caster",
// "caster.example.com", "localhost", "127.0.0.1", "1caster"); a field without a
// dot that is all digits, begins with a sign or holds white space is read as a
// port number.
// The parser opens nothing.
class StreamDeviceName {
public:
    // report: parse problems are written to standard error (callers that report
    // them in their own words pass false).
    explicit StreamDeviceName(const char* text, bool report = true);
    ~StreamDeviceName() = default;

    // Writes the fields to standard output.
    void print() const;

    bool m_file = false;
    bool m_serial = false;
    bool m_serialWithSettings = false; // the serial text carries settings after ':'
    bool m_tcp = false;
    bool m_udp = false;
    bool m_localhost = false; // the text names the loopback host
    std::string m_name; // file path, serial port name or host
    uint16_t m_port = 0; // TCP or UDP port; 0 when none was parsed
    // A port was written but is no number in 1 to 65535 (m_port is then 0): a
    // number beyond 65535 is refused rather than wrapped into another port.
    bool m_portError = false;
    std::string m_fullName; // the text the device is opened with

private:
    // part: "<host>[:<port>]" or "<port>"; barePortHead: the first line of the
    // report of an unreadable bare port.
    void readHostAndPort(const std::string& part, const std::string& device, const char* barePortHead, bool report);
};
