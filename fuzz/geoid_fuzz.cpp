// PGM geoid loader and evaluation on arbitrary file content.
#include "gnss/geoid.h"

#include "fuzz_quiet.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// A private folder holding the model file "egm96-5.pgm"; removed at exit.
const std::string& folder()
{
    static std::string path;
    if (path.empty()) {
        char tmpl[] = "/tmp/kerlon-fuzz-geoid-XXXXXX";
        // mkdtemp fills in the X's of tmpl in place, so path takes the created name; on failure
        // path stays empty and the next call tries again.
        if (mkdtemp(tmpl)) path = tmpl;
        // Constructed after path, so destroyed before it: the destructor can still read the name.
        // The file goes first because rmdir only removes an empty folder.
        static struct Remove {
            ~Remove()
            {
                std::remove((path + "/egm96-5.pgm").c_str());
                rmdir(path.c_str());
            }
        } remover;
    }
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QuietStreams quiet; // the loader's reports
    if (FILE* f = std::fopen((folder() + "/egm96-5.pgm").c_str(), "wb")) {
        if (size) std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    // Latitude and longitude in degrees: both poles, and longitudes close to the wrap at -180 and
    // at 360.
    const double pts[][2] = { { 0, 0 }, { 90, 10 }, { -90, 200 }, { 45.3, -179.9 }, { -12.5, 359.99 } };
    for (bool cubic : { false, true })
        for (bool cache : { false, true }) {
            geo::Geoid g("egm96-5", folder(), cubic, cache, geo::Geoid::Area { -10, 350, 50, 20 });
            for (const auto& p : pts)
                g.geoid(p[0], p[1]);
        }
    return 0;
}
