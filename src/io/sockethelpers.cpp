/*
 * Opens IPv4 sockets, waits for and receives data on them, and splits "host:port" texts.
 * opensocket() settles the port, then the host's address, and makes the socket last, so no earlier
 * failure has a socket to close. The steps share no state: each failure prints its line on
 * standard error where it has one, and puts a short reason into the caller's string when one is
 * given.
 */
#include "io/sockethelpers.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>

namespace streamsocket {

namespace {

void setReason(std::string* reason, const std::string& text)
{
    if (reason) *reason = text;
}

} // namespace

bool servicePort(unsigned short* port, std::string* reason)
{
    if (*port != 0) return true;
    if (platform::resolveService(std::to_string(*port), port)) return true;
    std::cerr << "opensocket::Can't resolve port : " << *port << std::endl;
    setReason(reason, "no port");
    return false;
}

bool lookedUp(const platform::HostLookUp& lookUp, platform::HostLookUp::State state, sockaddr_in* record,
    std::string* reason)
{
    using State = platform::HostLookUp::State;
    in_addr address {};
    // The state comes from the caller's wait; the look-up is asked once more because that call
    // also delivers the address.
    if (state == State::Found && lookUp.state(&address) == State::Found) {
        record->sin_family = AF_INET;
        record->sin_addr = address;
        return true;
    }
    // This test comes before the general UnderWay case below, which would report a wait ended by
    // the run flag as a time-out.
    if (state == State::UnderWay && platform::threadRunFlagCleared()) {
        setReason(reason, "name lookup given up at the stop");
        return false;
    }
    const std::string line = "opensocket::Server name lookup failed for " + lookUp.host();
    if (state == State::UnderWay) {
        std::cerr << line << ": " << noAnswer() << std::endl;
        setReason(reason, "name lookup: " + noAnswer());
    } else {
        std::cerr << line << std::endl;
        setReason(reason, "name lookup failed");
    }
    return false;
}

SOCKET opensocket(int type, const char* host, unsigned short port, sockaddr_in* record, int waitMs,
    std::string* reason, bool* lookUpFailed)
{
    if (lookUpFailed) *lookUpFailed = false;
    if (!servicePort(&port, reason)) return INVALID_SOCKET;
    *record = sockaddr_in {};
    record->sin_port = htons(port);
    const platform::HostLookUp lookUp(host ? host : "");
    const auto state = lookUp.wait(waitMs, platform::threadRunFlagCleared);
    // The look-up fills a copy, so after a failed look-up or a failed socket the caller's record
    // holds the port but no family or address.
    sockaddr_in found = *record;
    if (!lookedUp(lookUp, state, &found, reason)) {
        if (lookUpFailed) *lookUpFailed = true;
        return INVALID_SOCKET;
    }
    const SOCKET s = newSocket(type, reason);
    if (s != INVALID_SOCKET) *record = found;
    return s;
}

SOCKET newSocket(int type, std::string* reason)
{
    const SOCKET s = platform::socketOpen(AF_INET, type, 0);
    if (s == INVALID_SOCKET) {
        std::cerr << "opensocket::socket error" << std::endl;
        setReason(reason, connectError(errno));
    }
    return s;
}

std::string noAnswer()
{
    return "no answer within " + std::to_string(kConnectTimeoutMs / 1000) + " s";
}

std::string connectError(int code)
{
    std::string text = platform::socketErrorText(code);
    // A code without a system text is shown by its number, for example "error 999"; this also
    // ensures that there is a first letter to change below.
    if (text.empty()) return "error " + std::to_string(code);
    // The system's sentence as a part of a line.
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

int64_t recvpoll(SOCKET s, char* data, size_t n, int timeout_ms, bool tcp, sockaddr* from, socklen_t* fromlen)
{
    const int ready = platform::socketWait(s, true, timeout_ms);
    if (ready < 0) return -1;
    if (ready == 0) return 0;
    if (tcp) {
        const ssize_t r = ::recv(s, data, n, 0);
        // For TCP a 0 also comes from a peer that closed its sending side, so the return value
        // alone does not tell that from a time-out.
        return r < 0 ? -1 : r;
    }
    sockaddr_in sender {};
    const long r = platform::socketRecvFrom(s, data, n, &sender);
    if (r < 0) return -1;
    if (from && fromlen) {
        // A short caller buffer gets only the front of the address, while fromlen receives the
        // full size, so a value larger than the one passed in means the address was cut.
        const socklen_t len = *fromlen < sizeof(sender) ? *fromlen : sizeof(sender);
        std::memcpy(from, &sender, len);
        *fromlen = sizeof(sender);
    }
    return r;
}

bool nonblocking(SOCKET s, bool on)
{
    if (platform::socketSetNonblocking(s, on)) return true;
    std::cerr << "nonblocking: set socket to block/nonblock error" << std::endl;
    return false;
}

int64_t available(SOCKET s)
{
    const long n = platform::socketReadable(s);
    return n < 0 ? 0 : n;
}

bool parseHostPort(
    const std::string& text, const char* cls, bool firstLineOnStdout, std::string* host, uint16_t* port)
{
    const auto colon = text.find(':');
    if (colon == std::string::npos) {
        std::cerr << cls << ":: no correct address format. e.g) \"127.0.0.1:1234\"" << std::endl;
        return false;
    }
    *host = text.substr(0, colon);
    try {
        // stoi throws when no number can be read or it does not fit an int, and the range check
        // throws for the rest, so one handler covers both. Port 70000 would otherwise become 4464.
        const int number = std::stoi(text.substr(colon + 1));
        // A number beyond 16 bits would otherwise wrap into some other port.
        if (number < 0 || number > 65535) throw std::out_of_range("port outside 0-65535");
        *port = static_cast<uint16_t>(number);
    } catch (const std::exception& e) {
        *port = 0;
        std::ostream& first = firstLineOnStdout ? std::cout : std::cerr;
        first << "StreamDeviceName:: error in parsing port number: " << e.what() << '\n' << std::flush;
        std::cerr << "    device: " << text << std::endl;
    }
    // A bad port still returns true with the host set; only a missing ':' returns false, so a
    // caller that needs a usable port must check for 0.
    return true;
}

} // namespace streamsocket
