// Serial port stream.
#pragma once

#include "io/stream.h"

#include <string>

// A serial port as a Stream. The device text is the port name, optionally followed by
// ":baud:databits:parity:stopbits:handshake", e.g. "ttyUSB0:9600:8:E:2:rts";
// defaults 115200 baud, 8 data bits, no parity, 1 stop bit, no handshake. A name
// without '/' is a device under /dev. Accepted rates: 9600, 14400, 19200, 38400,
// 57600, 115200, 128000, 256000 (any other gives 115200).
class Serial : public Stream {
public:
    // nonblocking: reads return at once with what is queued.
    Serial(const std::string& device, bool nonblocking);
    ~Serial() override;
    Serial(const Serial&) = delete;
    Serial& operator=(const Serial&) = delete;

    bool open() override;
    void close() override;
    bool good() override { return m_handle >= 0; }
    int64_t available() override;
    int possible() override { return 8192; }
    int64_t size() override { return available(); }
    // Waits at most kDeviceWriteWaitMs for the port to take the bytes.
    int64_t write(const char* data, size_t n) override;
    // The bytes the port took within timeout_ms: fewer than n when its output
    // queue stayed full (a peer that stopped reading, flow control held off),
    // which is no failure.
    int64_t write(const char* data, size_t n, int timeout_ms) override;
    int64_t read(char* data, size_t n) override;
    // The port's own read time-out governs the wait; timeout_ms is not used.
    int64_t read(char* data, size_t n, int /*timeout_ms*/) override { return read(data, n); }
    // Bytes up to and including delim, at most max. Returns what it has when the line
    // stays silent for the read time-out set by timeout(ms > 0), or for 100 ms on a
    // port opened non-blocking without one. On a blocking port without a time-out
    // (or after timeout(0)) every read waits for its byte, so a silent line keeps
    // readline waiting without limit.
    int64_t readline(char* data, size_t max, char delim) override;
    void clear() override;
    // The port failed or hung up (a read or write error, an unplugged device):
    // its end until it is reopened. The failure is reported once.
    bool eos() override { return m_broken; }
    bool live() override { return true; }
    void flush() override { }

    // Read time-out in milliseconds: with ms > 0 a read returns at once with the
    // queued bytes, waits for the first byte when there are none and returns empty
    // after ms; with ms <= 0 a read waits until every requested byte has arrived.
    // The time-out stays in force when the port is reopened.
    bool timeout(int ms);

    // Writes text, followed by suffix when it is not empty, in one write.
    int64_t print(const std::string& text, const std::string& suffix = std::string());

    const std::string& port() const { return m_port; }
    // Why the last open failed ("No such file or directory", "not a serial
    // port", ...); empty after an open that succeeded.
    const std::string& error() const { return m_error; }
    int baud() const { return m_baud; }
    int databits() const { return m_databits; }
    int stopbits() const { return m_stopbits; }
    int parity() const { return m_parity; }
    bool handshake() const { return m_handshake; }

private:
    int m_handle = -1;
    std::string m_port; // device path
    std::string m_error; // why the last open failed
    int m_baud = 115200;
    int m_databits = 8;
    int m_stopbits = 1; // 1, 2, or 15 (one and a half)
    int m_parity = 0; // 0 none, 1 odd, 2 even
    bool m_handshake = false;
    bool m_nonblocking = false;
    int m_timeoutMs = -1; // set by timeout(); -1 while never set
    bool m_readFailed = false; // the last read failed (as opposed to timing out)
    bool m_broken = false; // a read or write failed since the port was opened
};
