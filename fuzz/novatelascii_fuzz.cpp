// Feeds arbitrary bytes to the NovAtel ASCII driver. The first byte picks the way:
//  - even: the rest cut into lines after every line feed, each pushed as raw
//    receiver bytes (line ends, port prefixes, CRCs, NMEA checksums);
//  - odd: every line of the rest wrapped as "#" + line + "*" + its CRC, so that
//    the header and the five log decoders see the text ("RANGEA,...;1,2,...").
// One driver lives across inputs, so its epoch record, lists and GSV set carry over.
#include "drivers/novatel/novatelascii.h"
#include "fuzz_quiet.h"
#include "receiver_fuzz.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QuietStreams quiet; // the driver's reports

    static kerlon::test::MemoryStream idle;
    static std::unique_ptr<NovatelAscii> drv;
    if (!drv) {
        drv = std::make_unique<NovatelAscii>(&idle, "");
        drv->m_requiredLogs = 27;
        drv->m_handler = checkReceiverCall;
    }
    if (size > 0) {
        const bool sign = data[0] & 1;
        const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            end = end == std::string::npos ? text.size() : end + 1;
            std::string line = text.substr(start, end - start);
            start = end;
            if (sign) {
                while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                    line.pop_back();
                char crc[12];
                std::snprintf(crc, sizeof crc, "%08x",
                    novatelCrc32(reinterpret_cast<const unsigned char*>(line.data()),
                        static_cast<unsigned int>(line.size())));
                line = "#" + line + "*" + crc + "\r\n";
            }
            drv->process(&line[0], line.size());
        }
    }
    return 0;
}
