// Device-text parsing on arbitrary text (cut at the first zero byte, as a C string).
#include "io/streamdevicename.h"

#include "fuzz_quiet.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QuietStreams quiet; // the parser's reports
    const std::string text(reinterpret_cast<const char*>(data), size);
    const StreamDeviceName name(text.c_str());
    (void)name;
    return 0;
}
