// Feeds arbitrary bytes as a TARVO message body (RTCM 3 message 4055/4060) to
// the header reader and the parser. The bytes are copied into an exact-size
// heap block so that AddressSanitizer reports any read past the message.
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>

#include "fuzz_quiet.h"
#include "gnss/tarvo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QuietStreams quiet; // the parser's reports

    std::unique_ptr<unsigned char[]> msg(new unsigned char[size ? size : 1]);
    if (size) std::memcpy(msg.get(), data, size);

    static std::unique_ptr<_tarvo_data> record;
    if (!record) {
        record.reset(new _tarvo_data);
        record->reset();
    }
    tarvo_header_t h{};
    parseTarvoSSRHeader(&h, msg.get(), static_cast<long long>(size));
    if (size >= 6) parseTarvoSSRHeader(&h, msg.get());
    const int r = parseTarvoSSR(record.get(), msg.get(), static_cast<long long>(size));
    if (r < -1 || r > 9 || record->ssr.count < 0 || record->ssr.count > 32) __builtin_trap();
    if (size > 0 && data[0] == 0xFF) record->reset(); // start a fresh epoch now and then

    return 0;
}
