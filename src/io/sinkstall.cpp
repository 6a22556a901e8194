/*
 * Keeps a writing thread going when the sink it writes to stops reading. SinkWriter hands each
 * write to the caller's device function with the wait that SinkStall allows, then reports the
 * outcome through slow(), drop() or took(), which move the stall between Taking, Stalled and
 * Dropping. The drop counts gather over one or more stalls until summarise() prints and zeroes
 * them.
 */
#include "io/sinkstall.h"

#include "io/stream.h"

#include <algorithm>
#include <iostream>
#include <sstream>

namespace {

// "1 byte", "2 bytes".
std::string counted(uint64_t n, const char* unit)
{
    std::ostringstream text;
    text << n << " " << unit << (n == 1 ? "" : "s");
    return text.str();
}

// The line end that closes a cut sentence whose unsent rest was rest: the
// rest's own ("\r\n" for NMEA sentences and receiver commands), else "\n".
std::string lineEndOf(const std::string& rest)
{
    const bool crlf = rest.size() >= 2 && rest.compare(rest.size() - 2, 2, "\r\n") == 0;
    return crlf ? "\r\n" : "\n";
}

} // namespace

SinkStall::SinkStall(std::string name)
    : m_name(std::move(name))
{
}

SinkStall::~SinkStall()
{
    finish();
}

int SinkStall::waitMs() const
{
    return m_state == State::Taking ? kDeviceWriteWaitMs : 0;
}

void SinkStall::slow()
{
    if (m_state == State::Taking) m_state = State::Stalled;
}

void SinkStall::drop(size_t bytes)
{
    // Only the first drop after Taking or Stalled counts a stall: three writes dropped in a row
    // make 1 stall and 3 writes.
    if (m_state != State::Dropping) {
        ++m_dropped.stalls;
        if (!m_saidNoData)
            std::cout << "[INFO] " << m_name << " takes no data, dropping what is written to it" << std::endl;
        m_saidNoData = true;
    }
    m_state = State::Dropping;
    m_dropped.bytes += bytes;
    m_dropped.writes += 1;
}

void SinkStall::took()
{
    m_state = State::Taking;
    if (m_dropped.stalls == 0) return;
    const Clock::time_point t = now();
    // Returning here leaves the counts and m_saidNoData as they are. With a summary at 0 s, a
    // stall that ends at 20 s prints nothing, and its drops join the line of the first whole write
    // from 60 s on.
    if (m_lastSummary && t - *m_lastSummary < std::chrono::milliseconds(kStallSummaryMs)) return;
    summarise("takes data again");
    m_lastSummary = t;
}

void SinkStall::finish(size_t abandoned)
{
    if (abandoned > 0) {
        // In Dropping, drop() or an earlier finish() has already counted this stall.
        if (m_state != State::Dropping) ++m_dropped.stalls;
        m_state = State::Dropping;
        m_dropped.bytes += abandoned;
        m_dropped.writes += 1;
    }
    if (m_dropped.stalls == 0) return;
    summarise(m_state == State::Dropping ? "still takes no data at the end" : "takes data again");
}

void SinkStall::summarise(const char* what)
{
    std::cout << "[INFO] " << m_name << " " << what << ", " << counted(m_dropped.bytes, "byte") << " in "
              << counted(m_dropped.writes, "write") << " dropped"
              << (m_dropped.stalls > 1 ? " in " + counted(m_dropped.stalls, "stall") : std::string()) << std::endl;
    m_dropped = SinkDrops {};
    m_saidNoData = false;
}

int64_t SinkWriter::write(const char* data, size_t n, const Device& device)
{
    if (n == 0) return 0;
    if (!m_rest.empty()) {
        // The rest of a write taken in part goes first, whole, before anything newer.
        const Attempt a = device(m_rest.data(), m_rest.size(), m_stall.waitMs());
        m_rest.erase(0, std::min(a.taken, m_rest.size()));
        if (a.failed) return 0;
        // The new write is dropped even if the device took some of the rest, because sending it
        // now would put it in the middle of the older sentence.
        if (!m_rest.empty()) {
            m_stall.drop(n);
            return 0;
        }
    }
    const Attempt a = device(data, n, m_stall.waitMs());
    const size_t taken = std::min(a.taken, n);
    // A front was sent: the rest waits, for the next write or for the owner's loss.
    if (taken > 0 && taken < n) m_rest.assign(data + taken, n - taken);
    // A failure is not a stall, so the state and the drop counts stay untouched.
    if (a.failed) return static_cast<int64_t>(taken);
    if (taken == n) {
        m_stall.took();
        return static_cast<int64_t>(n);
    }
    // After a partial write the next attempt, which sends the rest first, does not wait. If 40 of
    // 100 bytes were taken, 60 stay in m_rest and nothing counts as dropped yet.
    m_stall.slow();
    if (taken == 0) m_stall.drop(n);
    return static_cast<int64_t>(taken);
}

void SinkWriter::forgetRest(bool sameFarEnd)
{
    if (m_rest.empty()) return;
    m_rest = sameFarEnd ? lineEndOf(m_rest) : std::string();
}

void SinkWriter::finish(const Device& device, int waitMs)
{
    if (!m_rest.empty()) {
        const Attempt a = device(m_rest.data(), m_rest.size(), waitMs);
        m_rest.erase(0, std::min(a.taken, m_rest.size()));
        // Called before finish(), so that a rest delivered at the last moment is reported as
        // "takes data again" and not as a stall still running.
        if (m_rest.empty()) m_stall.took();
    }
    m_stall.finish(m_rest.size());
    m_rest.clear();
}
