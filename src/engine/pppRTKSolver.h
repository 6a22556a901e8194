// Driver of the PPP-RTK engine.
//
// PPPRTKSolver owns one instance of every estimation module. Each solve call
// (once per receiver epoch, and when a correction epoch completes a waiting
// one: correctionDue) picks an observation
// epoch and a correction epoch from the base's queues - paired by second of
// week (solveSync) or the newest of each within a tolerance (solveAsync) -,
// converts both at the approximate position, runs one estimation epoch
// (process), derives the solution code and position (determineSolution) or
// falls back to the single-point stage's station position, the receiver's
// own position or a stand-alone single-point solution, optionally applies the
// national datum transform, and writes the selected sentences (output).
//
// Seconds of week are compared as the base compares correction epochs: by
// their difference folded into half a week.
//
// Threads: one thread solves at a time - the caller serialises the solve
// calls of the receiver and correction threads (the correction conversion is
// shared by every solver; the pairing state of solveSync and the estimation
// epoch's scratch are the solver's: none is re-entrant). Producers add data through the base from any thread. reset may
// be called from another thread (the monitoring application's reset
// command): it takes the base mutex, which a solve call holds from the
// approximate position to the end of its output step, so a reset lands
// between two solve calls' solution steps, never inside one. The output step
// builds the sentences under the mutex and writes them after the solve call
// released it: a device that is slow to take them holds no producer.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "drivers/nmea/micanmeabuilder.h"
#include "engine/correctionContinuity.h"
#include "engine/crsTransform.h"
#include "engine/cycleSlipDetector.h"
#include "engine/monitor.h"
#include "engine/pntSPPSolver.h"
#include "engine/positionEstimator.h"
#include "engine/pppRTKbase.h"
#include "engine/receiverClockJump.h"
#include "engine/singlePointPositioning.h"
#include "engine/zeroDifferencer.h"
#include "io/stream.h"
#include "quorra/ndarray.h"

namespace pnt {
namespace v2 {

// Solution codes of PPPRTKSolver::m_solutionType.
enum solution_t {
    SOL_NONE = 0, // no solution
    SOL_SPP = 1, // receiver-reported or stand-alone single-point position
    SOL_CSPP = 2, // station position of a successful single-point stage without PPP-RTK state
    SOL_PPPRTK_FLOAT = 3,
    SOL_PPPRTK_FIXED_PAR = 4, // partial or low-ratio fix
    SOL_PPPRTK_FIXED_FAR = 5, // fixed with a ratio above 3.0
};

// Display name of a solution code ("None", "SPP", "C.SPP", "PPPRTK-FLOAT",
// "PPPRTK-FIXED-PAR", "PPPRTK-FIXED-FAR"; "None" for any other value).
const char* solutionName(int code);

class PPPRTKSolver : public PPPRTKBase {
public:
    // Output flags (m_outputFlags).
    static constexpr unsigned OUTPUT_GGA = 1; // GGA of the solution
    static constexpr unsigned OUTPUT_GGA_SPP = 2; // GGA of the receiver or stand-alone position
    static constexpr unsigned OUTPUT_TARVO = 4; // TARVO sentence, codes above 2 only
    static constexpr unsigned OUTPUT_SSRPOS = 8; // $SSRPOS status sentence

    static constexpr double FAR_RATIO = 3.0; // a first-method fix above this ratio is FAR
    // A fix is reported as fixed only when its position is of fixed quality:
    // the formal 3-D standard deviation of the fixed position (the
    // estimator's fixedPositionSigma) is at most FIXED_POSITION_SIGMA and
    // within FIXED_SIGMA_MARGIN of what a fix of every ambiguity of the epoch
    // would give (completeFixSigma), m. A fix that resolves too little to
    // reach it - one epoch of code fixes a few integer combinations with a
    // large ratio, but not the position - is reported as float.
    static constexpr double FIXED_POSITION_SIGMA = 0.10;
    static constexpr double FIXED_SIGMA_MARGIN = 0.01;
    // ... the epoch's update kept at least this many satellites (with fewer,
    // a wrong one leaves no residual to show it), and nothing of the epoch
    // was found wrong: no satellite's corrections refused, no satellite left
    // out as an outlier (one wrong value seldom comes alone), residuals
    // consistent.
    static constexpr int FIXED_MIN_SATELLITES = 5;
    // ... and its best integer candidate fits at least this much better than
    // the second best (the resolver's ratio): the fixed-failure-rate test
    // accepts any ratio when the filter's covariance promises success, but
    // that covariance does not hold the models' systematic errors, and a fix
    // whose second candidate fits about as well has not singled out its
    // integers.
    static constexpr double FIXED_MIN_RATIO = 1.2;
    // A fix that rests on less is held to a higher ratio: with
    // WEAK_SATELLITES or fewer satellites kept WEAK_FIX_MIN_RATIO, a partial
    // fix (the integers the data single out least firmly were left float)
    // PARTIAL_FIX_MIN_RATIO, and EDGE_FIX_MIN_RATIO with no more than
    // FIXED_MIN_SATELLITES satellites or at the edge of the service area
    // (either one suffices), where the corrections come from the nearest grid
    // node instead of being interpolated and the float ambiguities carry the
    // difference. The strictest that applies counts: EDGE_FIX_MIN_RATIO, then
    // PARTIAL_FIX_MIN_RATIO, then WEAK_FIX_MIN_RATIO. Measured
    // over seeded hours: the wrong fixes had ratios up to 1.9 at the area's
    // edge, and in evening hours with 5 to 8 satellites up to 3.0 with five
    // satellites, 2.5 with six or a partial fix and 2.0 with seven; the plain
    // hours' right fixes seldom need the lower ratios.
    static constexpr double WEAK_FIX_MIN_RATIO = 2.0;
    static constexpr int WEAK_SATELLITES = 7;
    static constexpr double PARTIAL_FIX_MIN_RATIO = 2.5;
    static constexpr double EDGE_FIX_MIN_RATIO = 3.0;
    // A float position is reported only when the program can stand behind
    // it: the epoch passed the consistency test, kept at least
    // FLOAT_MIN_SATELLITES satellites (with fewer nothing shows a wrong one),
    // its formal 3-D standard deviation is at most FLOAT_POSITION_SIGMA (m)
    // and it lies within RECEIVER_AGREEMENT (m) of the position the receiver
    // reported with the epoch, if any (a filter that ran away). Otherwise the
    // epoch gets the single-point fallback: the receiver's or a stand-alone
    // position (code 1), else the single-point stage's (code 2).
    static constexpr int FLOAT_MIN_SATELLITES = 5;
    static constexpr double FLOAT_POSITION_SIGMA = 0.5;
    static constexpr double RECEIVER_AGREEMENT = 30.0;
    static constexpr int TARVO_LAST_FIELD = 273; // constant last field of the TARVO sentence

    explicit PPPRTKSolver(const std::string& name);
    ~PPPRTKSolver();
    PPPRTKSolver(const PPPRTKSolver&) = delete;
    PPPRTKSolver& operator=(const PPPRTKSolver&) = delete;

    // One solve call with time-paired epochs / with the newest epochs. True
    // when a solution position was produced and the output step ran.
    // The base's receiver line queues only the receiver epochs that count
    // (m_holdByLine): each is solved at most once, in the order the line
    // took it. solveSync solves every one, one a call, the oldest first:
    // with its correction epoch, or single-point when its own will not come.
    // solveAsync solves the newest, but the epochs the line held and then
    // took one by one, oldest first (m_inOrder).
    bool solveSync();
    bool solveAsync();
    // Whether a solve call would solve a queued receiver epoch now without
    // waiting: for solveSync both queues hold epochs, or the corrections are
    // absent past their wait; for solveAsync epochs are to be solved one by
    // one, or both queues hold epochs. The caller then solves again, so that
    // no epoch waits behind a later one.
    bool epochDue();
    // Whether a correction epoch just taken lets a solve call solve a
    // waiting receiver epoch now, whether or not the receiver sends again:
    // for solveSync the oldest waiting epoch's own correction epoch is
    // queued, or the last one used serves it as an epoch between two; for
    // solveAsync as epochDue. The caller then solves while it says so.
    bool correctionDue();

    // One estimation epoch; true when the estimator produced a state. The
    // caller holds m_mutex. iono: 8 broadcast values or null.
    template <typename DB>
    bool process(const double* approxPosition, _gps_blob& obs, _ssr_blob& ssr, DB& eph, const double* iono,
        const _tarvo_data& tarvo);

    // Solution code and position from the estimator's results: a fix whose
    // position is not of fixed quality (fixedQuality) gives the float
    // solution, a float solution that is not of float quality
    // (floatQuality) none: false, the code SOL_NONE and the position
    // unchanged, and the caller falls back to the single-point positions.
    bool determineSolution();
    // Why the estimator's float position cannot be reported (FLOAT_OK when
    // it can).
    enum FloatRefusal { FLOAT_OK, FLOAT_INCONSISTENT, FLOAT_FEW_SATELLITES, FLOAT_SIGMA, FLOAT_RECEIVER };
    FloatRefusal floatQuality(const PositionEstimator::results_t& r) const;
    // refused: satellites whose corrections the epoch refused; edge: the
    // position lies at the service area's edge. The fix sigmas of the
    // estimator's own results are computed here when still unknown.
    bool fixedQuality(const PositionEstimator::results_t& r, int refused, bool edge = false);
    // The least ratio a fix needs (FIXED_MIN_RATIO or a stricter one).
    static double requiredRatio(const PositionEstimator::results_t& r, bool edge);

    // Drops the filter state and solveSync's pairing state (filterOnly) or,
    // in addition, every epoch history; the approximate position becomes
    // unset. Takes m_mutex.
    void reset(bool filterOnly);
    // First step of an estimation epoch: a whole-millisecond reset of the
    // receiver clock is followed (the phase repaired when only the code
    // jumped, the estimator's clock state moved) and reported in one line.
    void repairClockJump(_gps_blob& ob);

    // Sentences selected by m_outputFlags, each to m_outputStream first, then
    // to m_outputLog. The sentences are built under m_mutex and written
    // after it is released (call it without holding m_mutex).
    void output();
    void writeNMEA(Stream* stream);
    void writeNMEAForSPP(Stream* stream);
    void writeTARVO(Stream* stream);
    // mode 0: no extra fields, 1: the single-point station position, any
    // other: protection levels.
    void writeSSRPOS(Stream* stream, const char* name, int mode);
    void writeSSRPOS(Stream* stream, const char* name, int week, double tow, int code, const double* position,
        double* out, double d, int satellites, double f, double g, int h, double l, double m, double o);
    // The full form: formats, checksums and writes. A sentence longer than its
    // buffer is reported on standard error and not written.
    void writeSSRPOS(Stream* stream, const char* name, int week, double tow, int code, const double* position,
        double* out, double d, int satellites, double f, double g, int h, double l, double m, double o,
        double r, double t, double u);
    // The last $SSRPOS sentence formatted (NUL-terminated; empty before the first).
    static const char* lastSSRPOS();

    ReceiverClockJump m_clockJump; // whole-millisecond resets of the receiver clock
    CycleSlipDetector m_cycleSlipDetector;
    PNTSPPSolver m_sppSolver;
    NEQSolver m_neqSolver;
    ZeroDifferencer m_zeroDifferencer;
    PositionEstimator m_positionEstimator;
    SinglePointPositioning m_singlePointPositioning; // stand-alone fallback, L1 code
    MicaNMEABuilder m_nmeaBuilder;
    CRSTransform m_crsTransform;
    Monitor m_monitor;
    int m_phaseRoundingMode = 0; // observation conversion rounding mode
    char m_ssrInterpolationMode = '0'; // correction conversion mode character
    int m_solutionMode = 0; // 0: the application calls solveSync, else solveAsync
    bool m_matchIODE = true; // single-point stage on the IODE-matched ephemerides
    bool m_dynamicPositioning = false; // each valid solution becomes the next approximate position
    int64_t m_syncAcceptableSSRDelay = 4; // solve calls solveSync waits for corrections
    int64_t m_syncTolerance = 5; // s the queues may lie apart before the older side is dropped
    int64_t m_queueKeep = 10; // epochs a queue keeps when trimmed
    int64_t m_asyncAcceptableSSROffset = 20; // largest |observation - correction| of solveAsync, s
    bool m_useKGD2002 = false; // datum transform of every output position
    bool m_verbose = true; // pairing diagnostics
    const PositionEstimator::results_t* m_estimatorResults = nullptr;
    double m_position[3] = { 0, 0, 0 }; // solution, ECEF m (after the datum transform)
    int m_solutionType = SOL_NONE; // solution_t of the last solve call
    int m_epoch = 0; // second of week of the last solved observation epoch, rounded
    int m_ssrEpoch = -1; // correction epoch of the last PPP-RTK solution, -1 none
    double m_protectionLevel[2] = { 0, 0 }; // HPL, VPL of the last estimation epoch, m
    bool m_sppProcessed = false; // the single-point stage of this call's estimation epoch succeeded
    std::string m_name = "NONE"; // solution name
    Stream* m_outputStream = nullptr; // output device, not owned; null none
    Stream* m_outputLog = nullptr; // output log, not owned; null none
    unsigned m_outputFlags = 0; // OUTPUT_* bits
    double m_approxPosition[3] = { 0, 0, 0 }; // ECEF m; all 0 = unset
    int m_refusedCorrections = 0; // satellites whose corrections the last estimation epoch refused
    bool m_receiverPositionValid = false; // the epoch being solved came with the receiver's position
    double m_receiverPosition[3] = { 0, 0, 0 }; // that position, ECEF m
    bool m_fellBack = false; // the last solve's estimated PPP-RTK position was not reported
    bool m_atAreaEdge = false; // the last estimation epoch's position takes corrections of the nearest node
    CorrectionContinuity m_correctionContinuity; // damaged orbit and clock corrections
    FloatRefusal m_fallbackReason = FLOAT_OK; // why PPP-RTK positions are not reported

private:
    // Common part of a solve call on the work epochs. async selects the
    // receiver-position and ionosphere rules and the printed prefix.
    // wc receives the previous epoch's troposphere values when it has none.
    bool solveCommon(const _gps_data& wo, _tarvo_data& wc, bool async, const _tarvo_data* previous);
    // The approximate position for a solve call: the first usable one of the
    // reference position, the epoch's receiver position and a stand-alone
    // solution when none is set; a set one that lies outside the correction
    // service area is replaced by the epoch's receiver or stand-alone position
    // once that lies inside. False when none can be had.
    bool approximatePosition(const _gps_data& wo, bool async);
    // Moves the linearisation point to `to`: the carried position states are
    // offsets from the approximate position and move with it.
    void moveApproxPosition(const double* to);
    // After a solution: the approximate position follows it (every solution
    // in dynamic mode, else once it lies farther than the linearisation
    // carries).
    void followSolution();
    // A receiver epoch this close to a whole second is on it (a receiver
    // clock that is not steered puts its epochs a little off), s.
    static constexpr double WHOLE_SECOND_S = 0.01;
    // For the oldest queued observation epoch when no correction epoch of
    // its own will come (it falls between two correction epochs of the
    // stream's cadence or between two seconds, or the stream sent its own with a wrong time:
    // m_wrongTimesSinceTaken) and none is queued at or before it: the correction
    // epoch of the last estimation when it is not later than the observation
    // and within m_asyncAcceptableSSROffset of it, copied into wc. False
    // otherwise.
    bool correctionBetween(_tarvo_data& wc);
    // The test of correctionBetween, without the copy.
    bool lastServesBetween() const;
    // Datum transform of m_position when m_useKGD2002 is set.
    void datumStep();
    // Datum step and the output step's sentences (written by the solve call); true.
    bool finish();
    // The receiver's own position of the epoch when flagged and usable, else
    // a stand-alone single-point solution without NaN coordinate; false when
    // neither. hdop (optional) receives the matching HDOP.
    bool receiverOrStandalone(const _gps_data& epoch, double* position, double* hdop);
    // Stand-alone single-point solution: from the satellite states the
    // receiver reported with the epoch, or, when it reported none, from the
    // stored broadcast ephemerides.
    bool standalone(const _gps_data& epoch, double* position);
    // receiverOrStandalone of m_lastGps with its HDOP, kept in point once
    // found: the GGA sentences of one output call share it. A failed search
    // is repeated with each sentence.
    struct SinglePoint {
        bool found = false;
        double position[3] = { 0, 0, 0 };
        double hdop = 0;
    };
    bool singlePoint(SinglePoint& point);
    void writeNMEA(Stream* stream, SinglePoint& point);
    void writeNMEAForSPP(Stream* stream, SinglePoint& point);
    // Writes one sentence, or keeps it for sendOutput while the output step
    // builds its sentences.
    void writeText(Stream* stream, const char* text, int length);
    // The output step's sentences, built under m_mutex and kept in order in
    // m_unsentOutput.
    void composeOutput();
    // Writes the kept sentences in order; called on the solving thread
    // without m_mutex held.
    void sendOutput();
    // The sentences of the output step that are still to be written, each
    // with its stream (m_mutex). Filled and emptied by the same solve call.
    std::vector<std::pair<Stream*, std::string>> m_unsentOutput;
    bool m_composing = false; // composeOutput runs: writeText keeps the sentences (m_mutex)
    // The two solve calls proper, under m_mutex.
    bool solvePaired();
    bool solveNewest();
    // The first queued correction epoch that lies more than
    // m_asyncAcceptableSSROffset after the one before it (the last one used,
    // for the first): a jump of the stream; the queue's size when none.
    size_t jumpInTheQueue() const;
    // The queued epochs beyond a jump that came before one of the epochs
    // before it (the stream went on in its line after them) are of a wrong
    // time: dropped, and no longer taken (their own time's epochs are no
    // copies of them), with a line; caller names the solve call in it.
    void dropEpochsBeyondAJump(const char* caller);
    // For solveNewest of the receiver epoch g (a second of week), after
    // dropEpochsBeyondAJump: the queued correction epochs that may serve it,
    // from the oldest. An epoch beyond a jump not judged yet that lies more
    // than the offset ahead of g is kept queued, and those before it serve g
    // while the newest of them (or the last one used) lies within the offset
    // of g. Otherwise every queued epoch.
    size_t correctionsBeforeAJump(int g);

    // The pairing and solving of solveSync, on the queues left by
    // dropUsedCorrections.
    bool pairAndSolve();
    // Drops the queued correction epochs not later than the last one used.
    void dropUsedCorrections();
    // Learns the cadence from the queued correction epochs newer than any
    // seen before.
    void learnCorrectionCadence();
    // The single-point position of an epoch solveSync solves without
    // corrections (the receiver's own first when receiverFirst, else a
    // stand-alone solution) with its output; false when none is found.
    bool singlePointOf(const _gps_data& epoch, bool receiverFirst);
    // Whether the oldest queued receiver epoch has waited for its correction
    // epoch as long as m_syncTolerance: the newest queued one is at least that
    // much later. It is then solved single-point without waiting further, so
    // that the positions never run more than the tolerance behind the
    // receiver.
    bool waitedPastTolerance() const;

    // Pairing state of solveSync (reset clears it): calls in a row that
    // found no correction epoch queued (past the wait for a late one),
    // whether such calls solve single-point
    // without waiting (their wait ended or the queued corrections were stale),
    // and calls in a row that waited for a correction epoch older than the
    // oldest observation.
    int64_t m_ssrWaitCounts = 0;
    bool m_continueSPP = false;
    int64_t m_pendingCounts = 0;

    // Cadence of the correction stream: the newest correction epoch seen, the
    // steps between the recent ones (oldest first, at most
    // CADENCE_WINDOW) and the most common of them, the smallest on a tie (0
    // until two have been seen). A lost epoch gives one step of twice the
    // cadence, which the others outvote.
    static constexpr size_t CADENCE_WINDOW = 10;
    int64_t m_newestCorrection = -1;
    std::deque<int64_t> m_correctionSteps;
    int64_t m_correctionInterval = 0;

    // Console lines of the solve calls about correction epochs awaited or a
    // queue cleared: the first of a spell and every 60th after (RefusalLine,
    // counted by receiver epochs).
    enum SolveLine { LINE_NO_CORRECTIONS, LINE_SINGLE_POINT, LINE_QUEUE_CLEARED, LINE_JUMP_DROPPED, SOLVE_LINES };
    bool lineDue(SolveLine kind) { return m_solveLines[kind].count(m_receiverOffered); }
    RefusalLine m_solveLines[SOLVE_LINES];

    // Work records of a solve call (kept here: whole epochs are large).
    _gps_data m_workGps {};
    _tarvo_data m_workSsr {};
    _gps_blob m_obsBlob = makeGpsBlob();
    _ssr_blob m_ssrBlob = makeSsrBlob();
    // The ephemerides an estimation epoch's IODE match selects: refilled each
    // epoch, the lists keep their storage. The table form selects nothing.
    _gnss_ephemeris_db m_matchedEphemerides;
    ndarray<double> m_matchedTable;
    _gnss_ephemeris_db& matchedScratch(const _gnss_ephemeris_db&) { return m_matchedEphemerides; }
    ndarray<double>& matchedScratch(const ndarray<double>&) { return m_matchedTable; }
};

} // namespace v2
} // namespace pnt
