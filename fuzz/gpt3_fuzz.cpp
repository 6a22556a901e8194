// GPT3 grid reader and evaluation on arbitrary file content.
#include "fuzz_file.h"
#include "fuzz_quiet.h"
#include "gnss/gpt3.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QuietStreams quiet; // the reader's reports
    pnt_list_t<gpt3_grid_t> grid;
    for (int header : { 0, 1 }) {
        if (!readGPT3(fuzzFile(data, size).c_str(), &grid, header)) continue;
        // Radians: both poles with longitudes a full turn either way, and a point just west of the
        // zero meridian, where a grid index has to wrap.
        const double lat[3] = { 1.5707963267948966, 0.3, -1.5707963267948966 };
        const double lon[3] = { 6.283185307179586, -0.001, -6.283185307179586 };
        const double h[3] = { 0, 100, 5000 };
        gpt3_output_t out[3];
        // Both spacings are tried on whatever grid was read, whether or not its size matches.
        for (double res : { 1.0, 5.0 })
            gpt3(59000.5, lat, lon, h, 3, false, &grid, res, out);
    }
    return 0;
}
