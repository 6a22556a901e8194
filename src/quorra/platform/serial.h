// Serial ports on Linux (termios). Ports are opened in raw mode: no echo, no
// software flow control, no CR/LF translation, no signals; bytes pass unchanged.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// How a read waits, in the manner of the Win32 serial read time-outs.
enum class SerialReadMode {
    WaitAll, // wait until every requested byte has arrived
    Immediate, // return at once with what is queued (possibly nothing)
    Timed, // return at once with what is queued; when nothing is, wait for the
           // first byte at most the time-out, then return what came (possibly nothing)
};

struct SerialLine {
    int baud = 115200; // any rate; rates without a termios constant use the custom-rate call
    int databits = 8; // 5 to 8
    int stopbits = 1; // 1 or 2; other values leave the port's setting
    int parity = 0; // 0 none, 1 odd, 2 even; other values leave the port's setting
    bool handshake = false; // RTS/CTS hardware flow control
};

enum class SerialSetup {
    Ok,
    NoState, // the port's settings could not be read (not a terminal: errno tells why)
    Rejected, // the port refused the settings, or Linux cannot do them (1.5 stop bits, data bits out of 5..8)
};

// Opens the device read-write without making it the controlling terminal and takes
// exclusive use of it. The descriptor stays non-blocking: serialRead and
// serialWrite wait in poll, each at most its own time. Returns the descriptor,
// or -1 (errno set).
int serialOpen(const std::string& device);
void serialClose(int fd);
// Raw mode plus the line settings.
SerialSetup serialConfigure(int fd, const SerialLine& line);
// Bytes read (0 when the wait ended without data); *failed tells a failure of the
// port (including a hang-up), after which the bytes read before it are returned.
// Timed mode waits at most timeoutMs, also when the port has failed, so that a
// reader loop on a dead port does not spin.
size_t serialRead(int fd, char* data, size_t n, SerialReadMode mode, int timeoutMs, bool* failed);
// Bytes written: all of them, unless the port fails (*failed tells) or does not
// take them within waitMs (its output queue stays full: flow control held off,
// a peer that stopped reading). A time-out is no failure; waitMs 0 writes what
// fits now without any wait.
size_t serialWrite(int fd, const char* data, size_t n, int waitMs, bool* failed);
// Bytes in the input queue; -1 when the query fails.
long serialQueued(int fd);

} // namespace platform
