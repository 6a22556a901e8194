#include "io/reopeningstream.h"

#include <algorithm>
#include <cstddef>
#include <iostream>
#include <thread>
#include <utility>

namespace {

// Longest wait of a read while the device is away, ms.
constexpr int kAwayWaitMs = 100;
// Wait of an untimed read or readline while the device is away, ms.
constexpr int kAwayPollMs = 10;
// How long a connection of a device that is only written must have stood
// before a write that finds it standing counts the peer's acknowledgements as
// data taken, ms.
constexpr int kConnectionSettleMs = 500;
// A connect of a device that is only written that has had no answer in this
// long (the look-up of the peer's name included) is given up, as a
// non-blocking connect is, ms.
constexpr int kUnansweredConnectMs = 7000;
// Longest wait of the last attempt at the end for the rest of a write taken in
// part, ms: a slow reader frees room for it by then (a pseudo-terminal read at
// 1 kB/s frees half a kilobyte about every half second, a 4800-baud port 480
// bytes a second), and the end is held no longer than this.
constexpr int kEndWriteWaitMs = 1000;

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

ReopeningStream::ReopeningStream(
    std::unique_ptr<Stream> device, std::string name, int firstPauseMs, int maxPauseMs, int maxUnreachedPauseMs)
    : m_device(std::move(device))
    , m_tcp(dynamic_cast<TcpStream*>(m_device.get()))
    , m_udp(dynamic_cast<UdpStream*>(m_device.get()))
    , m_name(std::move(name))
    , m_firstPauseMs(std::max(1, firstPauseMs))
    , m_maxPauseMs(std::max(m_firstPauseMs, maxPauseMs))
    , m_maxUnreachedPauseMs(std::min(m_maxPauseMs, std::max(m_firstPauseMs, maxUnreachedPauseMs)))
    , m_sink(m_name)
{
}

ReopeningStream::~ReopeningStream()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A device that is away or closed took the rest with it; the last attempt
    // goes to one that is there.
    if (m_closed || m_lost || !m_device->good() || m_device->eos()) m_sink.forgetRest();
    m_sink.finish([this](const char* data, size_t n, int waitMs) { return sinkAttempt(data, n, waitMs); },
        kEndWriteWaitMs);
}

bool ReopeningStream::open()
{
    bool opened = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = false;
        m_pauseLeftAtOpenMs = 0;
        // A restart by the owner does not cut a running pause short: the
        // reads and writes make the attempt at its end.
        const Clock::time_point t = now();
        if (m_lost && t < m_nextAttempt) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_nextAttempt - t).count();
            m_pauseLeftAtOpenMs = static_cast<int>(std::max<decltype(left)>(1, left));
            return false;
        }
        m_connectBegun.reset();
        if (m_device->open()) {
            m_lost = false;
            m_neverConnected = false;
            m_moved = false;
            m_cameBack = true;
            m_openedAt = t;
            opened = true;
        } else {
            if (!m_lost) {
                // After a connection the owner closed: the pauses start again
                // only when the peer took part in it.
                m_lost = true;
                if (m_moved) m_pauseMs = 0;
            }
            unreached();
        }
    }
    announceComeback();
    return opened;
}

void ReopeningStream::connectUnderWay()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lost = true;
    m_neverConnected = true;
    m_nextAttempt = now();
    m_connectBegun = m_nextAttempt;
}

void ReopeningStream::close()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connectBegun.reset();
    m_device->close();
    m_closed = true;
    m_sink.forgetRest(!m_tcp);
}

void ReopeningStream::schedule(int pauseMs)
{
    m_pauseMs = pauseMs;
    m_nextAttempt = now() + std::chrono::milliseconds(pauseMs);
}

int ReopeningStream::longerPause() const
{
    return m_pauseMs == 0 ? m_firstPauseMs : std::min(2 * m_pauseMs, m_maxPauseMs);
}

void ReopeningStream::unreached()
{
    m_device->close();
    // No peer was bothered: a device that is away is tried at the shorter
    // limit for as long as it is away.
    schedule(std::min(longerPause(), m_maxUnreachedPauseMs));
}

bool ReopeningStream::peerTookWrites()
{
    // What it acknowledged counts when it closed in order; a reset threw it away.
    return m_tcp && m_tcp->acknowledged() > 0 && m_tcp->endedInOrder();
}

void ReopeningStream::lose()
{
    if (!m_moved && peerTookWrites()) m_moved = true;
    m_sink.forgetRest(!m_tcp);
    m_device->close();
    m_lost = true;
    // A connection on which the peer took no part (one that accepts and closes
    // at once) counts as a failed attempt: the pause grows instead of starting
    // again.
    schedule(m_moved ? m_firstPauseMs : longerPause());
    say(" lost, reopening...");
}

void ReopeningStream::say(const char* what)
{
    const std::string line = "[INFO] " + m_name + what;
    if (!m_onComeback || (!m_cameBack && !m_inComeback)) {
        std::cout << line << std::endl;
        return;
    }
    m_held.push_back(line);
    // Said before another comeback became due while the handler runs: after
    // this run of it; else after the next.
    if (!m_inComeback || !m_cameBack) m_heldThisRun = m_held.size();
}

bool ReopeningStream::ready()
{
    if (m_closed) return false;
    if (!m_lost) {
        if (m_device->good() && !m_device->eos()) return true;
        lose();
        return false;
    }
    if (m_udp && m_connectBegun && m_udp->lookingUp()) return lookUpWithoutWaiting();
    if (now() < m_nextAttempt) return false;
    if (m_tcp && !m_hasReader) return connectWithoutWaiting();
    m_connectBegun.reset();
    if (m_device->open() && !m_device->eos()) {
        back();
        return true;
    }
    if (m_udp && m_udp->lookingUp()) {
        m_connectBegun = now();
        return false;
    }
    unreached();
    return false;
}

bool ReopeningStream::lookUpWithoutWaiting()
{
    if (m_device->open()) {
        m_connectBegun.reset();
        back();
        return true;
    }
    if (m_udp->lookingUp()) return false;
    m_connectBegun.reset();
    unreached();
    return false;
}

void ReopeningStream::back()
{
    m_lost = false;
    m_moved = false;
    m_openedAt = now();
    // Said before its comeback is due: the handler's line follows it.
    say(m_neverConnected ? " connected" : " is back");
    m_cameBack = true;
    m_neverConnected = false;
}

bool ReopeningStream::connectWithoutWaiting()
{
    TcpStream::Connect state;
    if (!m_connectBegun) {
        m_connectBegun = now();
        state = m_tcp->beginOpen();
        // A peer on this machine has usually answered already.
        if (state == TcpStream::Connect::InProgress) state = m_tcp->continueOpen();
    } else {
        state = m_tcp->continueOpen();
    }
    if (state == TcpStream::Connect::InProgress) {
        if (now() - *m_connectBegun < std::chrono::milliseconds(kUnansweredConnectMs)) return false;
        m_tcp->abandonOpen(); // no answer in time, of the peer or of the name server
        state = TcpStream::Connect::Failed;
    }
    m_connectBegun.reset();
    if (state == TcpStream::Connect::Connected && !m_device->eos()) {
        back();
        return true;
    }
    unreached();
    return false;
}

void ReopeningStream::afterEmpty()
{
    if (!m_device->good() || m_device->eos()) lose();
}

void ReopeningStream::announceComeback()
{
    std::function<void()> handler;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A comeback seen while the handler runs (its own writes reopened the
        // device, or another thread did) is handled after it, by its thread.
        if (!m_cameBack || m_inComeback) return;
        m_cameBack = false;
        handler = m_onComeback;
        if (!handler) return;
        m_inComeback = true;
    }
    for (;;) {
        handler();
        std::lock_guard<std::mutex> lock(m_mutex);
        // A loss (or a return) seen since the return this run handled comes
        // after the handler's line, which tells how the comeback went; what
        // came after a later return waits for the next run.
        const bool again = m_cameBack;
        const size_t n = again ? m_heldThisRun : m_held.size();
        for (size_t i = 0; i < n; ++i)
            std::cout << m_held[i] << std::endl;
        m_held.erase(m_held.begin(), m_held.begin() + static_cast<std::ptrdiff_t>(n));
        m_heldThisRun = m_held.size();
        if (!again) {
            m_inComeback = false;
            return;
        }
        m_cameBack = false;
    }
}

bool ReopeningStream::good()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_device->good();
}

int ReopeningStream::possible()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_device->possible();
}

int64_t ReopeningStream::size()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_device->size();
}

int64_t ReopeningStream::available()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lost || m_closed ? 0 : m_device->available();
}

int64_t ReopeningStream::write(const char* data, size_t n)
{
    int64_t done = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (ready()) {
            // On a TCP connection the bytes count once the peer acknowledged
            // them (the system's success of a send says nothing): those of the
            // earlier writes, when this one finds the connection standing. Only
            // for a device that is only written (an output port): commands
            // written in a row to a device that is read (a receiver's
            // configuration) find it standing however soon it closes; theirs
            // count when it closed in order (lose()). The later write must
            // come a while after the connection was made, or find the peer
            // closed in order: an epoch's sentences written in a burst right
            // after connecting find it standing also when the peer closes at
            // once without reading (its system acknowledged the first before
            // the reset).
            const bool earlierTaken = m_tcp && !m_hasReader && !m_moved && m_tcp->acknowledged() > 0
                && (now() - m_openedAt >= std::chrono::milliseconds(kConnectionSettleMs) || m_tcp->endedInOrder());
            size_t taken = 0; // bytes the device took in this call
            done = m_sink.write(data, n, [&](const char* bytes, size_t k, int waitMs) {
                const SinkWriter::Attempt attempt = sinkAttempt(bytes, k, waitMs);
                taken += attempt.taken;
                return attempt;
            });
            if (taken > 0 && (!m_tcp || earlierTaken)) m_moved = true;
            if (done < static_cast<int64_t>(n) || m_sink.pending()) afterEmpty();
        }
    }
    announceComeback();
    return done;
}

SinkWriter::Attempt ReopeningStream::sinkAttempt(const char* data, size_t n, int waitMs)
{
    const int64_t t = m_device->write(data, n, waitMs);
    SinkWriter::Attempt attempt;
    attempt.taken = t > 0 ? static_cast<size_t>(t) : 0;
    // Bytes not taken by a device that ended: a loss, not a stall.
    attempt.failed = attempt.taken < n && (!m_device->good() || m_device->eos());
    return attempt;
}

int64_t ReopeningStream::read(char* data, size_t n)
{
    return readWith(kAwayPollMs, [&] { return m_device->read(data, n); });
}

int64_t ReopeningStream::read(char* data, size_t n, int timeout_ms)
{
    return readWith(std::max(1, std::min(timeout_ms, kAwayWaitMs)),
        [&] { return m_device->read(data, n, timeout_ms); });
}

int64_t ReopeningStream::readline(char* data, size_t max, char delim)
{
    return readWith(kAwayPollMs, [&] { return m_device->readline(data, max, delim); });
}

int64_t ReopeningStream::readWith(int awayWaitMs, const std::function<int64_t()>& deviceRead)
{
    int64_t got = 0;
    bool away = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hasReader = true;
        if (ready()) {
            got = deviceRead();
            if (got > 0)
                m_moved = true;
            else
                afterEmpty();
        } else {
            away = true;
        }
    }
    announceComeback();
    if (away) sleepMs(awayWaitMs);
    return got;
}

void ReopeningStream::clear()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_lost && !m_closed) m_device->clear();
}

void ReopeningStream::flush()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_lost && !m_closed) m_device->flush();
}
