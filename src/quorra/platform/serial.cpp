#include "quorra/platform/serial.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
// The kernel's termios2 (speeds as numbers, BOTHER for rates without a constant);
// it cannot be mixed with the C library's <termios.h>.
#include <asm/termbits.h>

namespace platform {

namespace {

struct StandardRate {
    int baud;
    unsigned code;
};

const StandardRate kRates[] = {
    { 50, B50 },
    { 75, B75 },
    { 110, B110 },
    { 134, B134 },
    { 150, B150 },
    { 200, B200 },
    { 300, B300 },
    { 600, B600 },
    { 1200, B1200 },
    { 1800, B1800 },
    { 2400, B2400 },
    { 4800, B4800 },
    { 9600, B9600 },
    { 19200, B19200 },
    { 38400, B38400 },
    { 57600, B57600 },
    { 115200, B115200 },
    { 230400, B230400 },
    { 460800, B460800 },
    { 500000, B500000 },
    { 576000, B576000 },
    { 921600, B921600 },
    { 1000000, B1000000 },
    { 1152000, B1152000 },
    { 1500000, B1500000 },
    { 2000000, B2000000 },
};

void setRate(struct termios2& t, int baud)
{
    t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT)); // input rate follows the output rate
    unsigned code = BOTHER;
    for (const auto& r : kRates)
        if (r.baud == baud) code = r.code;
    t.c_cflag |= code;
    t.c_ispeed = static_cast<speed_t>(baud);
    t.c_ospeed = static_cast<speed_t>(baud);
}

// Waits for events (POLLIN or POLLOUT) at most timeoutMs (negative: without
// limit), resuming after a signal with the time left: the poll result.
int pollFor(int fd, short events, int timeoutMs, short* revents)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        struct pollfd p { };
        p.fd = fd;
        p.events = events;
        const int r = ::poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR) {
            if (timeoutMs > 0) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                timeoutMs = left.count() > 0 ? static_cast<int>(left.count()) : 0;
            }
            continue;
        }
        *revents = p.revents;
        return r;
    }
}

} // namespace

int serialOpen(const std::string& device)
{
    // Non-blocking from the open on (a port without carrier would block the
    // open itself) and for good: a write whose bytes the port does not take
    // must not hold its thread longer than the writer asks.
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    ::ioctl(fd, TIOCEXCL); // no sharing; fails harmlessly on a non-terminal
    return fd;
}

void serialClose(int fd)
{
    if (fd >= 0) ::close(fd);
}

SerialSetup serialConfigure(int fd, const SerialLine& line)
{
    struct termios2 t { };
    if (::ioctl(fd, TCGETS2, &t) != 0) return SerialSetup::NoState;

    // Raw mode: the receivers send binary data.
    t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK);
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 0; // reads never block in the driver: waits are done with poll
    t.c_cc[VTIME] = 0;

    setRate(t, line.baud);

    switch (line.parity) {
    case 0:
        t.c_cflag &= ~(PARENB | PARODD | CMSPAR);
        break;
    case 1:
        t.c_cflag = (t.c_cflag & ~CMSPAR) | PARENB | PARODD;
        break;
    case 2:
        t.c_cflag = (t.c_cflag & ~(CMSPAR | PARODD)) | PARENB;
        break;
    default:
        break;
    }

    switch (line.stopbits) {
    case 1:
        t.c_cflag &= ~CSTOPB;
        break;
    case 2:
        t.c_cflag |= CSTOPB;
        break;
    case 15:
        return SerialSetup::Rejected; // one and a half stop bits: not available on Linux
    default:
        break;
    }

    if (line.handshake)
        t.c_cflag |= CRTSCTS;
    else
        t.c_cflag &= ~CRTSCTS;

    unsigned size = 0;
    switch (line.databits) {
    case 5:
        size = CS5;
        break;
    case 6:
        size = CS6;
        break;
    case 7:
        size = CS7;
        break;
    case 8:
        size = CS8;
        break;
    default:
        return SerialSetup::Rejected;
    }
    t.c_cflag = (t.c_cflag & ~CSIZE) | size;

    if (::ioctl(fd, TCSETS2, &t) != 0) return SerialSetup::Rejected;
    return SerialSetup::Ok;
}

size_t serialRead(int fd, char* data, size_t n, SerialReadMode mode, int timeoutMs, bool* failed)
{
    *failed = false;
    size_t got = 0;
    while (got < n) {
        short revents = 0;
        if (mode != SerialReadMode::Immediate) {
            if (mode == SerialReadMode::Timed && got > 0) return got;
            const int wait = mode == SerialReadMode::Timed ? timeoutMs : -1;
            const int pr = pollFor(fd, POLLIN, wait, &revents);
            if (pr == 0) return got; // time-out
            if (pr < 0) {
                *failed = true;
                return got;
            }
        }
        const ssize_t r = ::read(fd, data + got, n - got);
        if (r > 0) {
            got += static_cast<size_t>(r);
            if (mode == SerialReadMode::Immediate) return got;
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        const bool quiet = (r == 0 || errno == EAGAIN) && !(revents & (POLLHUP | POLLERR | POLLNVAL));
        if (quiet) {
            if (mode == SerialReadMode::Immediate) return got;
            continue; // woken without data
        }
        // The port failed or hung up.
        *failed = true;
        if (mode == SerialReadMode::Timed && timeoutMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
        return got;
    }
    return got;
}

size_t serialWrite(int fd, const char* data, size_t n, int waitMs, bool* failed)
{
    *failed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, waitMs));
    size_t done = 0;
    while (done < n) {
        const ssize_t r = ::write(fd, data + done, n - done);
        if (r > 0) {
            done += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            *failed = true;
            break;
        }
        // The output queue is full: wait for room while time is left.
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        short revents = 0;
        const int pr = pollFor(fd, POLLOUT, static_cast<int>(left.count()), &revents);
        if (pr == 0) break; // time-out
        if (pr < 0) {
            *failed = true;
            break;
        }
        // Room, or an error or hang-up that the next write reports.
    }
    return done;
}

long serialQueued(int fd)
{
    int n = 0;
    if (::ioctl(fd, FIONREAD, &n) != 0) return -1;
    return n;
}

} // namespace platform
