// A Stream whose writes feed an RTCM 3 decoder: the NTRIP client writes every
// received block into it and the decoder runs on the writer's thread.
#pragma once

#include "io/stream.h"

class MicaRTCM3;

class RTCM3Stream : public Stream {
public:
    // The decoder is not owned; it must outlive the adapter's use.
    explicit RTCM3Stream(MicaRTCM3* decoder)
        : m_decoder(decoder)
    {
    }
    ~RTCM3Stream() override { }

    bool open() override { return true; }
    void close() override { }
    // True when a decoder is set.
    bool good() override { return m_decoder != nullptr; }
    int64_t available() override { return 1; }
    int possible() override { return 256; }
    int64_t size() override { return 256; }
    // Feeds all n bytes to the decoder. Returns 0 when the last byte completed
    // a failed frame (CRC or message error), else n: the bytes are consumed
    // either way. Without a decoder nothing is taken and 0 is returned.
    int64_t write(const char* data, size_t n) override;
    int64_t read(char* /*data*/, size_t /*n*/) override { return 0; }
    int64_t read(char* data, size_t n, int /*timeout_ms*/) override { return read(data, n); }
    int64_t readline(char* /*data*/, size_t /*max*/, char /*delim*/) override { return 0; }
    void clear() override { }
    bool eos() override { return false; }
    // The decoder's source stream is live; false when it has none.
    bool live() override;
    void flush() override { }

private:
    MicaRTCM3* m_decoder = nullptr;
};
