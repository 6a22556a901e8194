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

// Command-line form: option values, an empty rootPath (the program's folder), 37, 0.
void configurePPPRTK(pnt::v2::PPPRTKSolver& solver, const std::vector<double>& referencePosition,
    const std::string& antennaName, const std::string& rootPath, int solutionMode,
    char interpolationMode, int leapSeconds, double timeOffset, const std::string& atxFile,
    const std::string& dcbFile, bool dynamicPositioning, const std::vector<int>& gridList,
    bool useKGD2002);

// Key form: reads the solver keys of the configuration file.
void configurePPPRTK(pnt::v2::PPPRTKSolver& solver, PPPRTKCFGReader& reader, int leapSeconds,
    double timeOffset);
