// A stream buffer that several threads may write to at once: standard output
// and error of a run whose threads print (kerlon::test::Console's one buffer).
#pragma once

#include <mutex>
#include <streambuf>
#include <string>

namespace kerlon::test {

class LockedBuffer : public std::streambuf {
public:
    std::string text() const
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_text;
    }
    size_t size() const
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_text.size();
    }
    std::string since(size_t from) const
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return from < m_text.size() ? m_text.substr(from) : std::string();
    }

protected:
    int overflow(int c) override
    {
        if (c == traits_type::eof()) return traits_type::not_eof(c);
        std::lock_guard<std::mutex> l(m_mutex);
        m_text.push_back(static_cast<char>(c));
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        std::lock_guard<std::mutex> l(m_mutex);
        m_text.append(s, static_cast<size_t>(n));
        return n;
    }

private:
    mutable std::mutex m_mutex;
    std::string m_text;
};

} // namespace kerlon::test
