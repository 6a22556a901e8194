#include "quorra/platform/textfile.h"

namespace platform {

TextReadBuf::int_type TextReadBuf::underflow()
{
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (!m_source) return traits_type::eof();
    for (;;) {
        const std::streamsize got = m_source->sgetn(m_buf, sizeof(m_buf));
        if (got <= 0) return traits_type::eof();
        std::streamsize out = 0;
        for (std::streamsize i = 0; i < got; ++i) {
            const char c = m_buf[i];
            if (c == '\r') {
                // The pair may straddle two blocks: look at the source's next character.
                const bool lf = (i + 1 < got) ? m_buf[i + 1] == '\n'
                                              : m_source->sgetc() == traits_type::to_int_type('\n');
                if (lf) continue;
            }
            m_buf[out++] = c;
        }
        // A block holding only the CR of a pair yields nothing: read on.
        if (out > 0) {
            setg(m_buf, m_buf, m_buf + out);
            return traits_type::to_int_type(*gptr());
        }
    }
}

} // namespace platform
