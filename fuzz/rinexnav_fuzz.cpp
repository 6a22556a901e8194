// RINEX navigation reader (version 2 and 3 records) and its tables on
// arbitrary file content.
#include "fuzz_file.h"
#include "gnss/rinexnav.h"

#include <iostream>
#include <sstream>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The reader's reports go to standard output; keep the run quiet.
    static std::ostringstream sink;
    std::streambuf* out = std::cout.rdbuf(sink.rdbuf());

    for (bool screen : { false, true }) {
        rinex::NAVReader r;
        if (!r.open(fuzzFile(data, size))) break;
        r.load(screen);
        const auto& eph = r.ephemerides();
        for (const auto& e : eph)
            if (e.PRN < 1 || e.PRN > 32 || e.sat != e.PRN - 1) __builtin_trap();
        if (!screen) r.screen();
        r.ephem2db(0, 0);
        r.ephem2db(0, 302400);
        std::vector<double> table(eph.size() * 26 + 1);
        if (r.ephem2array(table.data(), 26) != static_cast<int>(eph.size())) __builtin_trap();
        r.ephem2array(table.data(), 25);
    }

    sink.str(std::string());
    std::cout.rdbuf(out);
    return 0;
}
