// End-to-end accuracy harness: a simulated scenario written as receiver and
// correction streams (support/scenario_streams.h), replayed through the real
// receiver driver's and correction decoder's reader threads - the corrections
// optionally through the NTRIP client from a loopback chunked HTTP caster -
// into a PPP-RTK solver, with a handler that does what the application does
// with them:
//   - NovAtel: each observation epoch is paired with the satellite positions
//     of the same time (observation time equal to the satellite-list time)
//     and queued; u-blox: each RXM-RAWX epoch is queued;
//   - ephemerides are stored; complete correction epochs are queued with
//     addTarvoData (epochs with lost sub-types are only counted);
//   - one solveSync (or solveAsync) after each queued observation epoch.
// The correction stream is handed to the decoder epoch by epoch: before the
// solve call of an observation epoch, every correction epoch up to its time
// is released and awaited, as a correction service keeping pace with the
// receiver would deliver them. Runs are thereby reproducible and comparable
// with the in-memory path (runInMemory), which adds the same records directly.
//
// The report gives per solution code the epochs and the horizontal and
// vertical errors against the truth (mean, RMS, 95 %, maximum), the time to
// the first fix after the start and after each filter restart, and the fixed
// integers that differ from the simulator's.
#pragma once

#include "support/scenario_streams.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace pnt::v2 {
class PPPRTKSolver;
}

namespace kerlon::test::accuracy {

// A scenario from its text (stream options included) over the bundled
// broadcast file tests/data/rinex/brdc1180.21n.
struct Loaded {
    sim::StreamOptions opt;
    std::unique_ptr<sim::Simulator> sim;
};
Loaded load(const std::string& text);

// Quiet solver set up for the scenario: the standard-atmosphere troposphere
// model in the conventions mode, else the GPT3 grid of the checkout's data
// folder; a moving receiver for a track.
void setUpSolver(pnt::v2::PPPRTKSolver& solver, const sim::Scenario& sc);
// East, north and up of the offset d at the geodetic position of r (ECEF m).
void enu(const double* r, const double* d, double& e, double& n, double& u);
// The fixed ambiguities of the solver's last estimation epoch against the
// truth epoch: single differences to the pivot satellite, each counted in
// checked and, when it differs from the truth's (either sign), in wrong.
void checkFixedIntegers(const pnt::v2::PPPRTKSolver& solver, const sim::Epoch& truth, int& checked, int& wrong);

enum class Receiver { Novatel, Ublox };
enum class CorrectionFeed { File, Ntrip };

struct RunConfig {
    Receiver receiver = Receiver::Novatel;
    CorrectionFeed feed = CorrectionFeed::File;
    bool async = false; // solveAsync instead of solveSync
};

// One solve call.
struct EpochResult {
    double tow = 0; // observation epoch, GPS second of week
    bool ok = false; // the call produced a solution
    int code = 0; // solution code of the call (0 when !ok)
    double pos[3] = {}; // solution, ECEF m
    double h = 0, v = 0; // horizontal and vertical error against the truth, m (when ok)
    double hpl = 0, vpl = 0; // the solver's horizontal and vertical protection levels of the call, m
    bool restart = false; // the call printed the filter re-initialisation
    bool noCorrections = false; // the call found no correction epoch queued (the queue empty before it)
    int integersChecked = 0, integersWrong = 0; // fixed integers of the call against the truth
};

struct CodeFigures {
    int epochs = 0;
    double hMean = 0, hRms = 0, h95 = 0, hMax = 0; // m
    double vMean = 0, vRms = 0, v95 = 0, vMax = 0; // m
};

struct RunResult {
    std::vector<EpochResult> epochs;
    std::map<int, CodeFigures> byCode; // solution code; -1 no solution
    // Time to the first fixed solution after the start, then after each
    // restart, s (-1 when none followed).
    std::vector<double> ttff;
    int restarts = 0;
    int integersChecked = 0, integersWrong = 0;
    // Epochs coded fixed (4 or 5); of them more than 0.3 m (3-D) from the
    // truth; of them holding at least one wrong fixed integer.
    int fixedEpochs = 0, fixedOver30cm = 0, fixedWithWrongInteger = 0;
    // Largest 3-D error of an epoch coded fixed and of one coded float, m;
    // epochs coded float more than 3 m (3-D) from the truth.
    double worstFixed = 0, worstFloat = 0;
    int floatOver3m = 0;
    // Epochs coded fixed whose horizontal (vertical) error exceeds the
    // horizontal (vertical) protection level.
    int fixedOverHpl = 0, fixedOverVpl = 0;
    int correctionEpochsQueued = 0, correctionEpochsIncomplete = 0;
    int stalls = 0; // correction epochs awaited in vain (a harness fault)
    std::string output; // everything printed during the run
    std::string table() const; // the figures as text
};

// Streams through the drivers, the decoder (and the NTRIP client).
RunResult runStreams(const sim::Simulator& s, const sim::StreamOptions& opt, const RunConfig& cfg);
// The same records added directly: the simulator's epochs with the
// NovAtel messages' quantisation (C/N0 as float, elevation and azimuth in
// whole degrees, the receiver position through latitude, longitude and
// height), the broadcast-quantised ephemerides and the scenario's
// correction records (quantise them with the scenario for the stream's
// resolutions).
RunResult runInMemory(const sim::Simulator& s, const sim::StreamOptions& opt, bool async = false);

} // namespace kerlon::test::accuracy
