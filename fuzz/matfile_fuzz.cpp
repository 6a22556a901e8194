// MAT-file reader on arbitrary file content; every loaded variable is written back
// (the writer must accept whatever the reader builds) and released.
#include "recording/matfile/matfile.h"

#include "fuzz_file.h"
#include "fuzz_quiet.h"

#include <cstdint>
#include <cstdio>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QuietStreams quiet; // the reader's and the writer's reports
    const std::string& in = fuzzFile(data, size);
    const std::string out = in + ".out";
    {
        MATFile reader(in, std::ios_base::in);
        MATFile writer(out, std::ios_base::out);
        for (_tmxArray* a : reader.load()) {
            writer.save(a);
            tmxRelease(a);
        }
    }
    std::remove(out.c_str());
    return 0;
}
