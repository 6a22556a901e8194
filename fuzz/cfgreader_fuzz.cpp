// Configuration reader on arbitrary file content, with the kind detection and
// the conversions the application uses (their standard exceptions are expected).
#include "fuzz_file.h"
#include "fuzz_quiet.h"
#include "quorra/cfgreader.h"

#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QuietStreams quiet; // the reader's reports
    CFGReader reader;
    if (!reader.load(fuzzFile(data, size), false, '=', '#')) return 0;
    reader.check({ "mqtt.port" });
    const CFGValue& v = reader.value("mqtt.port");
    v.toBool();
    v.toLower();
    try {
        v.toInt();
    } catch (const std::logic_error&) {
    }
    try {
        v.toDoubleArray();
        v.toIntArray();
    } catch (const std::logic_error&) {
    }
    CFGValue::fromArrayString(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
