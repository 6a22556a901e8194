/*
 * Runs a serial port through the platform layer: the constructor reads the device text and opens
 * the port at once, and a failed open leaves the handle at -1 with the reason in m_error. How long
 * a read waits follows from the time-out and the nonblocking flag, and readline is built from
 * reads of one byte. A failed read or write marks the port broken, which holds back further error
 * lines until the next open().
 */
#include "io/serialstream.h"

#include "io/serialsettings.h"
#include "quorra/assert.h"
#include "quorra/platform/serial.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

namespace {

// A silent line ends readline after this long when the port has no read time-out
// of its own (reads returning at once).
constexpr auto kSilentLine = std::chrono::milliseconds(100);

// Opens and configures a port; -1 on every failure (the handle is closed then),
// with the reason in reason.
int serial_open(const char* name, int baud, int databits, int stopbits, int parity, bool handshake,
    std::string& reason)
{
    reason.clear();
    const int fd = platform::serialOpen(name);
    if (fd < 0) {
        // Saved at once, since the calls that follow may change errno.
        const int error = errno;
        reason = std::strerror(error);
        std::cerr << "CreateFile error: " << name << ": " << reason << std::endl;
        return -1;
    }
    platform::SerialLine line;
    line.baud = acceptedSerialRate(baud) ? baud : 115200;
    line.parity = parity;
    line.stopbits = stopbits;
    line.handshake = handshake;
    line.databits = databits;
    switch (platform::serialConfigure(fd, line)) {
    case platform::SerialSetup::Ok:
        return fd;
    case platform::SerialSetup::NoState: {
        // A regular file, a folder's device or any other file without a line.
        const int error = errno;
        reason = error == ENOTTY || error == EINVAL ? "not a serial port" : std::strerror(error);
        break;
    }
    case platform::SerialSetup::Rejected:
        reason = "the port refused its settings";
        std::cerr << "SetCommState error" << std::endl;
        break;
    }
    // Reached by each failed setup, so that a caller given -1 has no handle left to close.
    platform::serialClose(fd);
    return -1;
}

} // namespace

Serial::Serial(const std::string& device, bool nonblocking)
    : m_nonblocking(nonblocking)
{
    const SerialSettings settings = readSerialSettings(device);
    // A bare name is looked up under /dev ("ttyUSB0" becomes "/dev/ttyUSB0"); one with a '/' is
    // used as it stands.
    m_port = settings.port.find('/') == std::string::npos ? "/dev/" + settings.port : settings.port;
    m_baud = settings.baud;
    m_databits = settings.databits;
    m_parity = settings.parity;
    m_stopbits = settings.stopbits;
    m_handshake = settings.handshake;
    open();
}

Serial::~Serial()
{
    close();
}

bool Serial::open()
{
    // Releases the old handle first, so that opening again does not leak it.
    close();
    m_broken = false;
    m_handle = serial_open(m_port.c_str(), m_baud, m_databits, m_stopbits, m_parity, m_handshake, m_error);
    return good();
}

void Serial::close()
{
    platform::serialClose(m_handle);
    // Forgets the number, which the system may give to another file; a second close must not reach
    // that one.
    m_handle = -1;
}

bool Serial::timeout(int ms)
{
    if (!good()) {
        std::cerr << "SetCommTimeouts" << std::endl;
        return false;
    }
    // Only stored here; the next read picks its mode from it.
    m_timeoutMs = ms;
    return true;
}

int64_t Serial::available()
{
    if (!good()) return 0;
    const long n = platform::serialQueued(m_handle);
    return n < 0 ? 0 : n;
}

int64_t Serial::write(const char* data, size_t n)
{
    return write(data, n, kDeviceWriteWaitMs);
}

int64_t Serial::write(const char* data, size_t n, int timeout_ms)
{
    QASSERT(good());
    bool failed = false;
    // May be less than n when the wait runs out or the port fails; the count tells the caller
    // where the unsent part begins.
    const size_t done = platform::serialWrite(m_handle, data, n, timeout_ms, &failed);
    if (failed && !m_broken) std::cerr << "WriteFile error" << std::endl;
    if (failed) m_broken = true;
    return static_cast<int64_t>(done);
}

int64_t Serial::read(char* data, size_t n)
{
    QASSERT(good());
    // Stays WaitAll for a time-out of 0, and for a negative one unless the port is nonblocking.
    platform::SerialReadMode mode = platform::SerialReadMode::WaitAll;
    if (m_timeoutMs > 0)
        mode = platform::SerialReadMode::Timed;
    else if (m_timeoutMs < 0 && m_nonblocking)
        mode = platform::SerialReadMode::Immediate;
    // The failure flag is a member because readline must tell a failed read from a silent one, and
    // both can return 0.
    const size_t got = platform::serialRead(m_handle, data, n, mode, m_timeoutMs, &m_readFailed);
    if (m_readFailed && !m_broken) std::cerr << "ReadFile error" << std::endl;
    if (m_readFailed) m_broken = true;
    return static_cast<int64_t>(got);
}

int64_t Serial::readline(char* data, size_t max, char delim)
{
    QASSERT(good());
    size_t i = 0;
    // Restarted by every byte, so the limit applies to the gap between bytes and not to the whole
    // line.
    auto silentSince = std::chrono::steady_clock::now();
    while (i < max) {
        if (read(data + i, 1) == 1) {
            ++i;
            // The count includes the delimiter, and no terminating null is added. A line cut short
            // by silence, failure or max is returned without its delimiter.
            if (data[i - 1] == delim) return static_cast<int64_t>(i);
            silentSince = std::chrono::steady_clock::now();
            continue;
        }
        if (m_readFailed) break;
        // The read waited the port's time-out: the line is silent.
        if (m_timeoutMs > 0) break;
        if (std::chrono::steady_clock::now() - silentSince >= kSilentLine) break;
        // Keeps the loop from using a whole processor core while reads return at once.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return static_cast<int64_t>(i);
}

void Serial::clear()
{
    // A closed port is passed over quietly here, where read and write assert an open one.
    if (!good()) return;
    char c;
    for (;;) {
        bool failed = false;
        // On a port whose reads wait without limit the queue is drained without waiting.
        const platform::SerialReadMode mode
            = m_timeoutMs > 0 ? platform::SerialReadMode::Timed : platform::SerialReadMode::Immediate;
        const size_t got = platform::serialRead(m_handle, &c, 1, mode, m_timeoutMs, &failed);
        if (failed) {
            if (!m_broken) std::cerr << "ReadFile error" << std::endl;
            m_broken = true;
            break;
        }
        // The first read that brings nothing ends the draining; with a time-out set, that means
        // the line was silent for that long.
        if (got == 0) break;
    }
}

int64_t Serial::print(const std::string& text, const std::string& suffix)
{
    if (suffix.empty()) return write(text.data(), text.size());
    // Joined into one write, so that a single wait limit covers both and the suffix cannot follow
    // a text that was cut short.
    const std::string all = text + suffix;
    return write(all.data(), all.size());
}
