// ANTEX reader on arbitrary file content: load, then the look-ups of the solver.
#include "fuzz_file.h"
#include "fuzz_quiet.h"
#include "gnss/antex.h"

#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QuietStreams quiet; // the reader's reports
    rinex::ANTEXReader reader;
    if (!reader.open(fuzzFile(data, size))) return 0;
    reader.load();
    std::unique_ptr<apcv_t> out(new apcv_t());
    reader.find("TRM59800.80     NONE", 55197.0, "", *out);
    reader.find("GPS01", 55197.0, "", *out);
    reader.resolveGPS(55197.0, -1, -1);
    return 0;
}
