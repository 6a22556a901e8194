// Parsing of device texts: a file, a serial port with optional settings, or a TCP or
// UDP host and port.
#pragma once

#include <cstdint>
#include <string>

// Device text forms:
//   file:<path> or FILE:<path>            a file
//   <port>[:<settings>]                   a serial port: tty..., COM<n>, or a /dev path
//   tcp:<host>[:<port>], udp:<host>[:<port>], tcp:<port>, udp:<port>
//   <host>:<port>, <port>                 TCP
// A host is recognised by a '.' in the text or by the word localhost; otherwise the
// text after the protocol is a bare port number. The parser opens nothing.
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
};
