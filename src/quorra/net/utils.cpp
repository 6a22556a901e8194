/*
 * Connects sockets with a bounded wait and builds the connectivity probe on top of that. The probe
 * resolves its host, opens a TCP socket and goes through connect() to nbconnect(), which waits for
 * the handshake; if asked, it then sends a request and waits for an answer. The connect helpers
 * leave closing to their caller, while the probe closes the socket it opened on each way out. Its
 * settings are read from the environment at each call, not cached.
 */
#include "quorra/net/utils.h"

#include "quorra/net/net.h"
#include "quorra/platform/lookup.h"
#include "quorra/utils.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace net {

const char* const errorPrefix = "[ERROR]";
const char* const infoPrefix = "[INFO ]";

namespace {

const char* const kDefaultProbeHost = "localhost";
const char* const kDefaultProbeAddress = "127.0.0.1";

void reportError(const std::string& text)
{
    std::cerr << color::red << errorPrefix << color::def << ' ' << text << std::endl;
}

void reportInfo(const std::string& text)
{
    std::cout << color::green << infoPrefix << color::def << ' ' << text << std::endl;
}

} // namespace

namespace utils {

std::string probeHost()
{
    const char* v = std::getenv("KERLON_PROBE_HOST");
    // A variable that is set but empty counts as unset.
    return v && *v ? std::string(v) : std::string(kDefaultProbeHost);
}

std::string probeAddress()
{
    const char* v = std::getenv("KERLON_PROBE_ADDRESS");
    in_addr a {};
    // Text that is not a dotted IPv4 address falls back to the default, so the inet_pton() in
    // connected() gets a readable address.
    if (v && ::inet_pton(AF_INET, v, &a) == 1) return v;
    return kDefaultProbeAddress;
}

bool nonblocking(SOCKET s, bool on)
{
    if (platform::socketSetNonblocking(s, on)) return true;
    reportError(format("net::utils::nonblocking: set socket to block/nonblock error"));
    return false;
}

int nbconnect(SOCKET s, sockaddr_in* target, int timeout_ms, const std::function<bool()>& stop)
{
    if (::connect(s, reinterpret_cast<const sockaddr*>(target), sizeof(*target)) == 0) return 0;
    // EINPROGRESS means the handshake goes on in the background; other codes are final.
    if (errno != EINPROGRESS && errno != EWOULDBLOCK) return -1;
    const int ready = platform::socketWaitUnless(s, false, timeout_ms, stop);
    if (ready < 0) return -1;
    if (ready == 0) return 1;
    int err = 0;
    socklen_t len = sizeof(err);
    // Writable only means that the attempt has ended, so SO_ERROR tells whether it succeeded.
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
    if (err == 0) return 0;
    if (err == ECONNREFUSED)
        reportInfo(format("net::utils::nbconnect: connection refused"));
    else if (err == ETIMEDOUT)
        reportInfo(format("net::utils::nbconnect: connection timeout"));
    else
        reportInfo(format("net::utils::nbconnect: error in delayed connection"));
    // Set after the report, since writing the line may change errno.
    errno = err; // the caller reports this code
    return -1;
}

bool connect(SOCKET s, sockaddr_in* target, bool nonblock, int timeout_ms, const std::function<bool()>& stop)
{
    if (!nonblocking(s, nonblock)) return false;
    if (nonblock) {
        const int r = nbconnect(s, target, timeout_ms, stop);
        if (r == 0) return true;
        // Result 1 covers both a time-out and a stop, so stop is asked again to tell them apart.
        if (r == 1 && stop && stop()) return false; // given up at the stop: no failure to report
        const int code = error();
        if (r == 1)
            reportError(format(
                "net::utils::connect: nbconnect() error: timeout => %d - %s", code, errorString(code)));
        else
            reportError(format("net::utils::connect: nbconnect() error: %d - %s", code, errorString(code)));
        return false;
    }
    if (::connect(s, reinterpret_cast<const sockaddr*>(target), sizeof(*target)) == 0) return true;
    const int code = error();
    reportError(format("net::utils::connect: connect() error: %d - %s", code, errorString(code)));
    return false;
}

bool connectedByHostname(const std::string& host)
{
    in_addr a {};
    // A dotted address or "localhost" succeeds at once without a helper process; other names wait
    // without a time-out of their own, until the look-up ends or the thread's run flag clears.
    return platform::resolveIPv4(host.empty() ? probeHost() : host, &a);
}

// Look-up, connect and answer each get the full timeout_ms: flags 5 with 2000 ms can take about 6
// s.
bool connected(int flags, int timeout_ms, bool reuseaddr)
{
    sockaddr_in target {};
    target.sin_family = AF_INET;
    target.sin_port = htons(80);
    ::inet_pton(AF_INET, probeAddress().c_str(), &target.sin_addr);

    // The probe host's look-up waits no longer than the probe's connect, nor
    // past the calling thread's run flag; one that has no answer by then
    // counts as failed.
    const auto lookUp = [timeout_ms](in_addr* host) {
        return platform::lookUpWithin(probeHost(), timeout_ms, platform::threadRunFlagCleared, host)
            == platform::HostLookUp::State::Found;
    };
    if (flags & 1) {
        in_addr host {};
        if (!lookUp(&host)) return false;
        if (flags == 1) return true;
        target.sin_addr = host;
    } else if (flags == 8) {
        in_addr host {};
        if (lookUp(&host)) return true;
    }

    const SOCKET s = platform::socketOpen(target.sin_family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return false;
    const int one = 1;
    if ((reuseaddr && ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0)
        || ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
        platform::socketClose(s);
        return false;
    }
    if (!connect(s, &target, true, timeout_ms, platform::threadRunFlagCleared)) {
        platform::socketClose(s);
        return false;
    }
    if (!(flags & 4)) {
        platform::socketClose(s);
        return true;
    }

    static const char request[] = "GET /index.html HTTP/1.1\r\n\r\n"; // 28 characters and the zero byte
    const long sent = platform::socketSend(s, request, sizeof(request));
    bool answered = false;
    // 28 bytes sent are enough, because the request text is then complete even if its zero byte is
    // not.
    if (sent >= 28) {
        ::shutdown(s, SHUT_WR);
        if (platform::socketWaitUnless(s, true, timeout_ms, platform::threadRunFlagCleared) > 0) {
            char reply[1500];
            // The socket is still non-blocking, hence the wait before this read. One byte counts
            // as an answer whatever its content; a peer that closes without data gives 0 and
            // fails.
            answered = ::recv(s, reply, sizeof(reply), 0) > 0;
        }
    }
    platform::socketClose(s);
    return answered;
}

} // namespace utils
} // namespace net
