// RTCM3Stream: block writes into the RTCM 3 decoder.
#include "app/kerlon_run/rtcm3stream.h"

#include "drivers/rtcm/rtcm.h"

int64_t RTCM3Stream::write(const char* data, size_t n)
{
    if (!m_decoder) return 0;
    const int r = m_decoder->process(reinterpret_cast<const unsigned char*>(data), n);
    // Only -1 maps to 0; any other result, 0 included, reports the whole block.
    return r == -1 ? 0 : static_cast<int64_t>(n);
}

bool RTCM3Stream::live()
{
    // && binds tighter than ?:, so both pointers are tested before the call.
    return m_decoder && m_decoder->m_stream ? m_decoder->m_stream->live() : false;
}
