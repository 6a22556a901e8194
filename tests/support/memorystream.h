// An in-memory Stream for the tests: reads come from a byte buffer (one
// timed read returns what is there, never waits), writes are collected, and
// live() is whatever the test sets.
#pragma once

#include "io/stream.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

namespace kerlon::test {

class MemoryStream : public Stream {
public:
    explicit MemoryStream(std::vector<uint8_t> input = {}, bool live = false)
        : m_input(std::move(input))
        , m_live(live)
    {
    }
    bool open() override { return true; }
    void close() override { }
    bool good() override { return true; }
    int64_t available() override { return static_cast<int64_t>(m_input.size() - m_pos); }
    int possible() override { return 256; }
    int64_t size() override { return static_cast<int64_t>(m_input.size()); }
    int64_t write(const char* data, size_t n) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_written.insert(m_written.end(), data, data + n);
        ++m_writes;
        return static_cast<int64_t>(n);
    }
    int64_t read(char* data, size_t n) override
    {
        const size_t k = std::min(n, m_input.size() - m_pos);
        if (k) std::memcpy(data, m_input.data() + m_pos, k);
        m_pos += k;
        return static_cast<int64_t>(k);
    }
    int64_t read(char* data, size_t n, int /*timeout_ms*/) override { return read(data, n); }
    int64_t readline(char* /*data*/, size_t /*max*/, char /*delim*/) override { return 0; }
    void clear() override { }
    // A live stream never ends; a replayed buffer ends when it is read.
    bool eos() override { return !m_live && m_pos >= m_input.size(); }
    bool live() override { return m_live; }
    void flush() override { }

    std::vector<uint8_t> written() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_written;
    }
    size_t writes() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_writes;
    }

private:
    std::vector<uint8_t> m_input;
    std::atomic<size_t> m_pos { 0 };
    bool m_live;
    mutable std::mutex m_mutex;
    std::vector<uint8_t> m_written;
    size_t m_writes = 0;
};

} // namespace kerlon::test
