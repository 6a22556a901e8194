// Text-mode reading of files on a host without line-end translation.
#pragma once

#include <streambuf>

namespace platform {

// Input filter over another stream buffer: a CR LF pair is delivered as the single
// character '\n', so files written with CR LF line ends read like text-mode files on
// a host that translates them. A CR not followed by LF is delivered unchanged.
// Only reading is filtered; the source keeps its own position, and reset() must be
// called after the source has been repositioned.
class TextReadBuf : public std::streambuf {
public:
    explicit TextReadBuf(std::streambuf* source = nullptr)
        : m_source(source)
    {
        reset();
    }
    TextReadBuf(const TextReadBuf&) = delete;
    TextReadBuf& operator=(const TextReadBuf&) = delete;

    // Drops the characters already taken from the source.
    void reset() { setg(m_buf, m_buf, m_buf); }

protected:
    int_type underflow() override;

private:
    std::streambuf* m_source;
    char m_buf[4096];
};

} // namespace platform
