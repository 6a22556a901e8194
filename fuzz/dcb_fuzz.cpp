// DCB reader on arbitrary file content.
#include "fuzz_file.h"
#include "fuzz_quiet.h"
#include "gnss/dcb.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QuietStreams quiet; // the reader's reports
    rinex::DCBReader reader;
    if (!reader.open(fuzzFile(data, size))) return 0;
    reader.load();
    // Three doubles are reserved per entry counted under SYS_ALL; the extra three keep the buffer
    // non-empty even when the load yields no entries.
    std::vector<double> rows(3 * reader.size(SYS_ALL) + 3);
    reader.dcb2array(rows.data(), SYS_ALL);
    rinex::DCBReader::dcb_t d;
    reader.find(SYS_GPS, 1, d);
    return 0;
}
