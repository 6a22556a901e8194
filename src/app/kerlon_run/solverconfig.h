// Configuration of the PPP-RTK solver from the command line or from the
// configuration file's spp.*, zd.*, pe.* and sol.* keys.
#pragma once

#include "quorra/cfgreader.h"

#include <string>
#include <vector>

namespace pnt {
namespace v2 {
class PPPRTKSolver;
}
} // namespace pnt

// Names of the reference files a program folder holds in cfgs/: the names the
// program looks for first, and the files shipped with it (an older complete
// ANTEX file, a P1-C1 DCB file of another month, the EGM96 geoid grid).
extern const char* const kDefaultANTEX; // "igs14.atx"
extern const char* const kBundledANTEX; // "igs05.atx"
extern const char* const kDefaultDCB; // "P1C1_RINEX.DCB"
extern const char* const kBundledDCB; // "P1C12011.DCB"

// The file `name` of `folder` when it exists; otherwise, when the bundled file
// `bundled` of the same folder exists, that one, with one line on standard
// output saying which file is used in place of which (what: "ANTEX", "DCB",
// "Geoid"); otherwise the path of `name`, for the caller's own error.
std::string referenceFile(
    const std::string& folder, const std::string& name, const std::string& bundled, const char* what);

// Command-line form: option values, an empty rootPath (the program's folder), 37, 0.
void configurePPPRTK(pnt::v2::PPPRTKSolver& solver, const std::vector<double>& referencePosition,
    const std::string& antennaName, const std::string& rootPath, int solutionMode,
    char interpolationMode, int leapSeconds, double timeOffset, const std::string& atxFile,
    const std::string& dcbFile, bool dynamicPositioning, const std::vector<int>& gridList,
    bool useKGD2002);

// Key form: reads the solver keys of the configuration file.
void configurePPPRTK(pnt::v2::PPPRTKSolver& solver, PPPRTKCFGReader& reader, int leapSeconds,
    double timeOffset);
