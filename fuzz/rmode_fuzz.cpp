// Feeds arbitrary bytes to the R-Mode reader. The first byte picks the way:
//  - even: the rest as raw receiver bytes (framing, '$' restarts, checksums);
//  - odd: every line of the rest wrapped as "$INRO,RFD," + line + "*" + its
//    checksum + CR LF, so that the field scanner of both layouts sees the text.
// One reader lives across inputs, so its buffer and last message carry over.
#include "drivers/rmode/rmode.h"
#include "fuzz_quiet.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QuietStreams quiet; // the reader's reports

    static RMode reader;
    static bool once = false;
    if (!once) {
        once = true;
        reader.m_handler = [](RMode::_inro_msg* m, void*) {
            // The UTC split of a parsed message is a time of day or none.
            if (m->utc.hour < 0 || m->utc.minute < 0 || m->utc.minute > 99) __builtin_trap();
            (void)RMode::toString(m->utc);
            return false;
        };
    }
    if (size > 0) {
        std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
        if (data[0] & 1) {
            std::string wrapped;
            size_t start = 0;
            while (start < text.size()) {
                size_t end = text.find('\n', start);
                if (end == std::string::npos) end = text.size();
                const std::string body = "INRO,RFD," + text.substr(start, end - start);
                start = end + 1;
                unsigned x = 0;
                for (char c : body)
                    x ^= static_cast<unsigned char>(c);
                char cs[8];
                std::snprintf(cs, sizeof cs, "*%02X\r\n", x);
                wrapped += "$" + body + cs;
            }
            text = wrapped;
        }
        for (size_t i = 0; i < text.size(); i += 60000)
            reader.process(text.data() + i, static_cast<unsigned short>(std::min<size_t>(60000, text.size() - i)));
    }
    return 0;
}
