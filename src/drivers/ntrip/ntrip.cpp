// MicaNTRIP: the client's life cycle, the reconnect loop, name resolution,
// the socket poll and the free helpers.
#include "drivers/ntrip/ntrip.h"

#include "quorra/assert.h"
#include "quorra/net/utils.h"
#include "quorra/platform/lookup.h"
#include "quorra/utils.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <iostream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace {

// The client whose run() occupies this thread, if any.
thread_local const MicaNTRIP* t_runner = nullptr;

// A wait is cut into slices of this length (ms) so that stop() is noticed.
constexpr int kSliceMs = 100;

int64_t nowSeconds()
{
    return static_cast<int64_t>(std::time(nullptr));
}

} // namespace

MicaNTRIP::MicaNTRIP() = default;

// A thread that was not detached must be joined by stop() before destruction. One still joinable
// here ends the whole process, even if its loop has already returned.
MicaNTRIP::~MicaNTRIP()
{
    close();
    if (m_thread.joinable()) std::terminate();
}

void MicaNTRIP::setParameters(const _ntrip_param& param)
{
    m_param = param;
    // The encoded text replaces the mountpoint, so "?a=1" is kept as "%3fa%3d1". The assignment
    // copies it out of the buffer that urlEncode() reuses.
    if (!m_param.mountpoint.empty() && m_param.mountpoint[0] == '?')
        m_param.mountpoint = urlEncode(m_param.mountpoint.c_str());
    // The assertion texts name the conditions as the client's users know them.
    if (!(m_param.mode >= PM_HTTP && m_param.mode <= PM_AUTO))
        quorra::assertFailed("m_param.mode>=PM_HTTP && m_param.mode<=PM_AUTO", "ntrip", __LINE__);
    if ((m_param.mode == PM_UDP || m_param.mode == PM_RTP) && m_param.udpport == 0)
        quorra::assertFailed("!((m_param.mode == PM_UDP || m_param.mode == PM_RTP) && m_param.udpport == 0)",
            "ntrip", __LINE__);
}

bool MicaNTRIP::start(bool detach)
{
    // A thread that ended by itself is still joinable, so stop() is needed between two starts in
    // that case too.
    if (m_thread.joinable()) std::terminate();
    return m_starts.start("MicaNTRIP::start", m_thread, m_running, detach, [this] { run(); });
}

// The owed start is cancelled before the flag is cleared, and the flag is cleared before the join,
// since run() loops on it. The status callback runs on the client's own thread and must not call
// this, as a thread cannot join itself.
void MicaNTRIP::stop()
{
    m_starts.cancel();
    m_running = false;
    if (m_thread.joinable()) m_thread.join();
}

uint64_t MicaNTRIP::datarate(bool reset)
{
    const int64_t now = nowSeconds();
    const int64_t elapsed = now - m_rateTime.load();
    // Whole seconds only: 5000 bytes after 4 s give 1250, and within the first second the rate is
    // 0, which also avoids a division by zero.
    const uint64_t rate = elapsed > 0 ? m_receivedBytes.load() / static_cast<uint64_t>(elapsed) : 0;
    if (reset) {
        m_receivedBytes = 0;
        m_rateTime = now;
    }
    return rate;
}

// Counts only on the thread that is inside run(). A wait made from another thread lasts its full
// time-out even while m_running is false.
bool MicaNTRIP::stopRequested() const
{
    return t_runner == this && !m_running;
}

int MicaNTRIP::connectUnlessStopped(int timeoutMs)
{
    // The first connect after init() has what the look-up left of its time.
    if (m_connectBy) {
        // Rounded up, so that a remainder below one millisecond does not become 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            *m_connectBy - std::chrono::steady_clock::now())
                              .count();
        // With 5000 ms allowed and 1200 ms spent on the look-up, the connect gets 3800 ms; a
        // deadline already past gives 0, not a negative time.
        timeoutMs = static_cast<int>(std::max<long long>(0, std::min<long long>(timeoutMs, left)));
        // Used once: a later connect in the same attempt gets the whole time-out its caller
        // passes.
        m_connectBy.reset();
    }
    return net::utils::nbconnect(m_socket, m_address.get(), timeoutMs, [this] { return stopRequested(); });
}

// Sleeps in slices and looks for a stop before each: 250 ms become about 100, 100 and 50, so
// stop() waits for one slice at most.
void MicaNTRIP::pause(int ms) const
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (stopRequested()) return;
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left.count(), kSliceMs)));
    }
}

void MicaNTRIP::reportStatus(int result)
{
    if (m_statusCallback) m_statusCallback(result);
}

namespace {

// What a result says when nothing more precise was noted.
const char* resultText(int result)
{
    switch (result) {
    case MicaNTRIP::NR_ERROR:
        return "error";
    case MicaNTRIP::NR_CONNECT_TIMEOUT:
        return "connection timeout";
    case MicaNTRIP::NR_RECV_TIMEOUT:
        return "rx timeout";
    case MicaNTRIP::NR_NO_GNSS_DATA:
        return "the answer carries no GNSS data";
    case MicaNTRIP::NR_FATAL:
        return "fatal error";
    default:
        return "ended";
    }
}

} // namespace

void MicaNTRIP::waitForNextAttempt() const
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        m_nextAttempt - std::chrono::steady_clock::now());
    if (left.count() > 0) pause(static_cast<int>(left.count()));
}

// Each round is one attempt: init() resolves the host and opens the socket, process() runs the
// stream until it ends, and close() releases the socket. The result then decides between leaving
// the loop and reporting, pausing and trying again.
void MicaNTRIP::run()
{
    t_runner = this;
    m_rateTime = nowSeconds();
    // m_running was set by start() before the thread existed: setting it here
    // would undo a stop() that came right after start().
    int result = NR_OK;
    while (m_running && result <= NR_STOP) {
        // m_nextAttempt outlives the thread, so a client stopped and started again during a pause
        // first waits out the rest of it.
        waitForNextAttempt();
        if (stopRequested()) break;
        m_reason.clear();
        // Compared after the attempt: if the count moved, data was delivered and the pause falls
        // back to its shortest.
        const uint64_t blocksBefore = m_blocksOut;
        result = init();
        if (result == NR_OK) {
            result = process();
            close();
        } else {
            m_casterState = CS_UNREACHABLE;
        }
        // A data stream that was open has ended.
        int connected = CS_CONNECTED;
        // Only CS_CONNECTED becomes CS_CLOSED; any other state, such as the CS_UNREACHABLE set
        // above, stays.
        m_casterState.compare_exchange_strong(connected, CS_CLOSED);
        m_status.exchange(result);
        if (result == NR_STOP) break;
        if (result == NR_OK && stopRequested()) break;
        const bool delivered = m_blocksOut != blocksBefore;
        // At least 1 ms: 0 stands for "no pause yet" in the next statement and would never grow by
        // doubling.
        const int first = std::max(1, m_timing.reconnectPauseMs);
        // Doubles after each attempt that delivered nothing. With a first pause of 1000 and a
        // maximum of 8000 the pauses are 1000, 2000, 4000, 8000, 8000. A maximum below the first
        // pause counts as the first pause.
        m_pauseMs = delivered || m_pauseMs == 0
            ? first
            : std::min(std::max(first, m_timing.maxReconnectPauseMs), 2 * m_pauseMs);
        // Fixed before the status callback runs, so the time spent there counts towards the pause.
        m_nextAttempt = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_pauseMs);
        const char* reason = m_reason.empty() ? resultText(result) : m_reason.c_str();
        // A fatal result ends this thread: the next attempt is the owner's
        // restart of the client.
        if (result == NR_FATAL)
            std::cout << format("MicaNTRIP::run:: %s - no further attempt until the client is restarted", reason)
                      << std::endl;
        else
            std::cout << format("MicaNTRIP::run:: %s - next attempt in %g s", reason, m_pauseMs / 1000.0)
                      << std::endl;
        reportStatus(result);
        waitForNextAttempt();
    }
    t_runner = nullptr;
}

// Prepares the address and an unconnected socket; connecting is left to connectUnlessStopped(),
// which uses the deadline set here. A failure other than a stop leaves run() to report it and
// pause.
int MicaNTRIP::init()
{
    const bool viaProxy = !m_param.proxy.empty();
    const std::string& host = viaProxy ? m_param.proxy : m_param.server;
    uint16_t port = viaProxy ? m_param.proxyport : m_param.port;
    if (m_param.port == 0 || (viaProxy && m_param.proxyport == 0)) {
        unsigned short service = 0;
        if (!platform::resolveService("0", &service)) {
            std::cerr << "MicaNTRIP::Can't resolve port : " << static_cast<unsigned>(port) << std::endl;
            return NR_FATAL;
        }
        port = service;
    }

    if (!m_address) m_address = std::make_unique<sockaddr_in>();
    // The structure is reused from one attempt to the next, so the old port and address are
    // cleared first.
    std::memset(m_address.get(), 0, sizeof(sockaddr_in));
    m_address->sin_family = AF_INET;
    m_address->sin_port = htons(port);

    // The look-up waits no longer than a connect, nor past a stop request;
    // the connect then has what is left of that time.
    m_connectBy.reset();
    const auto lookUpBegun = std::chrono::steady_clock::now();
    in_addr address {};
    const auto found = platform::lookUpWithin(host, m_timing.connectMs, [this] { return stopRequested(); }, &address);
    // Tested before the failure branch, so that a stop during the look-up is not reported as a
    // failed name lookup; run() leaves its loop on NR_STOP without a status call.
    if (found == platform::HostLookUp::State::UnderWay && stopRequested()) return NR_STOP;
    if (found != platform::HostLookUp::State::Found) {
        // A failed attempt like a connect that is refused: the name server
        // may answer the next one (an answer that comes late is kept for it).
        std::string reason = "name lookup failed for " + host;
        if (found == platform::HostLookUp::State::UnderWay)
            reason += ": no answer within " + format("%g", m_timing.connectMs / 1000.0) + " s";
        std::cerr << "MicaNTRIP::Server " << reason << std::endl;
        noteReason(reason);
        return NR_ERROR;
    }
    // Counted from the start of the look-up, not from now, so that both steps together stay within
    // connectMs.
    m_connectBy = lookUpBegun + std::chrono::milliseconds(m_timing.connectMs);

    // Releases a socket left from an earlier attempt, whose descriptor would be lost when m_socket
    // is overwritten.
    close();
    m_socket = platform::socketOpen(AF_INET, m_param.mode == PM_UDP ? SOCK_DGRAM : SOCK_STREAM, 0);
    if (m_socket == platform::kInvalidSocket) {
        std::cerr << "MicaNTRIP::socket error" << std::endl;
        return NR_ERROR;
    }
    if (address.s_addr == INADDR_ANY) {
        close();
        std::cerr << "MicaNTRIP::init: no address for " << host << std::endl;
        return NR_ERROR;
    }
    m_address->sin_addr = address;
    return NR_OK;
}

int MicaNTRIP::process()
{
    switch (m_param.mode) {
    case PM_HTTP:
    case PM_NTRIP1:
    case PM_AUTO:
        return processHTTP();
    case PM_RTP:
        // A mountpoint given with a leading '?' arrives here as "%3f...", because setParameters()
        // encoded it. RTP refuses it as fatal, so run() does not retry.
        if (m_param.mountpoint.empty() || m_param.mountpoint[0] == '%') return NR_FATAL;
        return processRTP();
    case PM_UDP:
        return processUDP();
    default:
        return NR_FATAL;
    }
}

// Returns the number of bytes, -1 on an error, or 0 in two cases: the peer closed the connection
// (closed is set), or the time ran out or a stop came (errno is EAGAIN). A caller that passes no
// closed has only errno to tell them apart.
int MicaNTRIP::recvPollMs(char* buffer, unsigned long long size, int timeoutMs, bool* closed)
{
    if (closed) *closed = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // Never negative, so a time-out of 0 still polls the socket once without waiting.
        const int slice
            = static_cast<int>(std::max<long long>(0, std::min<long long>(left.count(), kSliceMs)));
        const int ready = platform::socketWait(m_socket, true, slice);
        if (ready < 0) return -1;
        if (ready > 0) {
            const ssize_t n = ::recv(m_socket, buffer, static_cast<size_t>(size), 0);
            if (n == 0 && closed) *closed = true;
            return static_cast<int>(n);
        }
        // left was measured before the wait, so a value within one slice means that the wait just
        // done was the last.
        if (left.count() <= kSliceMs || stopRequested()) {
            errno = EAGAIN;
            return 0;
        }
    }
}

int MicaNTRIP::recvPoll(char* buffer, unsigned long long size, int seconds)
{
    return recvPollMs(buffer, size, seconds * 1000, nullptr);
}

// May be called repeatedly: the handle is marked invalid afterwards, so a second call does
// nothing.
void MicaNTRIP::close()
{
    if (m_socket != platform::kInvalidSocket) platform::socketClose(m_socket);
    m_socket = platform::kInvalidSocket;
}

// Applies to the socket open at this moment, so it must be repeated after init() opens a new one.
// 0 seconds means that a receive waits without limit.
void MicaNTRIP::setTimeout(int seconds)
{
    timeval tv {};
    tv.tv_sec = seconds;
    ::setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

void MicaNTRIP::startup(unsigned char /*low*/, unsigned char /*high*/)
{
    // Throws a plain string literal, so a handler for std::exception does not catch it; one for
    // const char* does.
    if (platform::socketStartup() != 0) throw "MicaNTRIP::startup::Failed to load Winsock library! Error";
}

void MicaNTRIP::cleanup()
{
    platform::socketCleanup();
}

// Writes the Base64 form of "user:password" and returns its full length without the zero, even
// when out is too small: a result of size or more means the text was cut. "a:b" gives "YTpi" and
// returns 4, which needs a size of 5.
int MicaNTRIP::encode(char* out, int size, const char* user, const char* password)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string u = user ? user : "";
    const std::string p = password ? password : "";
    // Without user and password nothing is encoded, not even the colon; a user alone still gets
    // it, so "a" becomes "a:" and then "YTo=".
    const std::string text = (u.empty() && p.empty()) ? std::string() : u + ":" + p;
    int written = 0;
    auto put = [&](char c) {
        // The last byte of out is kept for the zero, and characters that do not fit are still
        // counted.
        if (written < size - 1) out[written] = c;
        ++written;
    };
    for (size_t i = 0; i < text.size(); i += 3) {
        const unsigned b0 = static_cast<unsigned char>(text[i]);
        const bool has1 = i + 1 < text.size();
        const bool has2 = i + 2 < text.size();
        const unsigned b1 = has1 ? static_cast<unsigned char>(text[i + 1]) : 0;
        const unsigned b2 = has2 ? static_cast<unsigned char>(text[i + 2]) : 0;
        const unsigned v = (b0 << 16) | (b1 << 8) | b2;
        put(kAlphabet[(v >> 18) & 63]);
        put(kAlphabet[(v >> 12) & 63]);
        put(has1 ? kAlphabet[(v >> 6) & 63] : '=');
        put(has2 ? kAlphabet[v & 63] : '=');
    }
    if (size > 0) out[std::min(written, size - 1)] = '\0';
    return written;
}

// The result lives in one buffer per thread and holds only until the next call there, so callers
// copy it. Null gives an empty text, and a long text is cut without notice.
const char* MicaNTRIP::urlEncode(const char* text)
{
    static constexpr int kStop = 125; // characters after which nothing more is begun
    static const char kHex[] = "0123456789abcdef";
    thread_local char buf[kStop + 3];
    int n = 0;
    // The limit is tested before a character is begun: an escape begun at index 124 fills 124 to
    // 126, and the zero takes 127, the last byte of the buffer.
    for (const char* p = text; p && *p && n < kStop; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
            buf[n++] = static_cast<char>(c);
        } else {
            buf[n++] = '%';
            buf[n++] = kHex[c >> 4];
            buf[n++] = kHex[c & 15];
        }
    }
    buf[n] = '\0';
    return buf;
}

namespace ntrip {

bool contain(const char* data, int length, const char* pattern, int* position)
{
    return contain(data, length, pattern, [](char c) { return c; }, position);
}

std::string printableLines(const char* text, int length)
{
    std::string out;
    int from = 0;
    for (int i = 0; i < length; ++i) {
        if (text[i] != '\n') continue;
        // The test i > from keeps an empty line from looking at the byte before it, which for the
        // first line would lie outside the text.
        const int end = i > from && text[i - 1] == '\r' ? i - 1 : i;
        out += text::printable(text + from, static_cast<size_t>(end - from)) + '\n';
        from = i + 1;
    }
    // A last line without a line feed is kept and gets none: "OK\r\nab" comes out as "OK\nab".
    if (from < length) out += text::printable(text + from, static_cast<size_t>(length - from));
    return out;
}

// Takes the first line only and shows each unprintable byte as a dot, so "a\tb\r\nc" gives "a.b".
std::string printed(const char* text, int length)
{
    std::string line;
    for (int i = 0; i < length && text[i] != '\r' && text[i] != '\n'; ++i) {
        // std::isprint is undefined for negative values, which a plain char above 0x7F can have.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        line += std::isprint(c) ? static_cast<char>(c) : '.';
    }
    return line;
}

} // namespace ntrip
