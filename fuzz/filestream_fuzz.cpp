// File streams on arbitrary file content: text-mode lines and reads (CR LF
// translation and character counting), then binary reads to the end.
#include "fuzz_file.h"
#include "io/stream.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& path = fuzzFile(data, size);
    char buf[64];
    FileStream text;
    if (text.open(path, std::ios::in)) {
        for (int i = 0; i < 100000 && !text.eos() && text.good(); ++i) {
            if (text.readline(buf, sizeof(buf), '\n') == 0 && text.available() > 0) text.read(buf, 1);
        }
        if (text.eos() && text.available() != 0) std::abort();
        if (text.rewind() && text.available() != text.size()) std::abort();
    }
    FileStream bin;
    if (bin.open(path, std::ios::in | std::ios::binary)) {
        if (bin.size() != static_cast<int64_t>(size)) std::abort();
        int64_t total = 0;
        while (bin.available() >= 7)
            total += bin.read(buf, 7);
        total += bin.read(buf, static_cast<size_t>(bin.available()));
        if (total != static_cast<int64_t>(size) || !bin.eos()) std::abort();
    }
    return 0;
}
