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

} // namespace

SinkStall::SinkStall(std::string name)
    : m_name(std::move(name))
{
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
    if (m_state != State::Dropping)
        std::cout << "[INFO] " << m_name << " takes no data, dropping what is written to it" << std::endl;
    m_state = State::Dropping;
    m_dropped.bytes += bytes;
    m_dropped.writes += 1;
}

void SinkStall::took()
{
    if (m_state == State::Dropping)
        std::cout << "[INFO] " << m_name << " takes data again, " << counted(m_dropped.bytes, "byte") << " in "
                  << counted(m_dropped.writes, "write") << " dropped" << std::endl;
    m_state = State::Taking;
    m_dropped = SinkDrops {};
}

int64_t SinkWriter::write(const char* data, size_t n, const Device& device)
{
    if (n == 0) return 0;
    if (!m_rest.empty()) {
        // The rest of a write taken in part goes first, whole, before anything newer.
        const Attempt a = device(m_rest.data(), m_rest.size(), m_stall.waitMs());
        m_rest.erase(0, std::min(a.taken, m_rest.size()));
        if (a.failed) return 0;
        if (!m_rest.empty()) {
            m_stall.drop(n);
            return 0;
        }
    }
    const Attempt a = device(data, n, m_stall.waitMs());
    if (a.failed) return static_cast<int64_t>(std::min(a.taken, n));
    if (a.taken >= n) {
        m_stall.took();
        return static_cast<int64_t>(n);
    }
    m_stall.slow();
    if (a.taken > 0) {
        m_rest.assign(data + a.taken, n - a.taken);
        return static_cast<int64_t>(n);
    }
    m_stall.drop(n);
    return 0;
}
