// Input side of the PPP-RTK engine.
//
// PPPRTKBase receives receiver observation epochs, assembled correction epochs
// and broadcast ephemerides from the producer threads and keeps them in two
// queues and an ephemeris store behind one recursive mutex. It converts an
// observation epoch into the solver-form record pnt::_gps_blob, a correction
// epoch into pnt::_ssr_blob at the user's position, the correction epoch's
// quality block into a per-satellite error budget, and selects the broadcast
// ephemerides whose IODE matches the corrections. It also holds the P1-C1
// code-bias table and the antenna phase-centre records read from the
// reference files.
//
// Threads: addObservationData, addEphemeris and addTarvoData lock m_mutex and
// may be called from any producer thread. The solver locks m_mutex itself to
// take epochs and read the store. The conversions, match, configure and
// updateAPCV take no lock; the correction conversion shares one
// function-static interpolator and is not re-entrant (solver thread only).
//
// Week wrap: correction epochs are compared by their difference folded into
// half a week (towfold), as the queue's lead is measured. The helpers
// isRolloverEpoch and rolloverEpoch keep the older rule: a value below 50
// counts 604800 s more when the other exceeds 604749.
#pragma once

#include <cmath>
#include <deque>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "gnss/antex.h"
#include "gnss/tarvo.h"
#include "gnssdef.h"
#include "quorra/ndarray.h"
#include "solution_rev4/pnt.h"

namespace pnt {
namespace v2 {

// The time line of the receiver's epochs: which of them count. Each receiver
// epoch is judged once, as it arrives, against the receiver's own epochs
// before it and the correction stream as it then stands; the line it keeps is
// the receiver's time that judges the correction epochs (receiverTime).
//
// The line moves only on evidence that outweighs the epochs that made it, and
// goes back when that evidence is outweighed in turn. Beside it the line
// keeps at most one candidate: epochs of another time, ahead of the line or
// behind it, each in line with the one before it, held until the evidence
// decides.
//  - In line: later than the line's newest epoch by at most window() s
//    (twice the receiver's shortest recent step, at least STEP_S), allowing
//    for the time a candidate's run took: the epoch counts. It ends a
//    candidate: those epochs were of a wrong time (DISCARDED).
//  - Repeat: not later than the line's newest epoch and at most window() s
//    behind it (out of order), a copy of one of the line's epochs of the
//    last REPEAT_WINDOW_S s (sent again), or one of the candidate's epochs
//    again: not solved twice. A copy farther behind still counts for a
//    candidate (a replay started again sends the line's epochs again): it
//    is dropped, but the candidate goes on with it.
//  - Held: any other epoch starts a candidate (replacing one that stood) or
//    extends it. The candidate replaces the line (MOVED, its epochs count
//    from then on) when
//      - the correction stream took its epochs for as long as the receiver
//        was away: beyond CORRECTION_LEAD_S within that lead; for a shorter
//        absence at least two epochs and as far as the receiver moved,
//        within their mean step; one epoch after a silence of the stream
//        longer than twice its usual step, within that step (streamWitness);
//      - the stream's newest epoch lies within the lead of the candidate and
//        farther than the lead from the line, or a correction epoch of such
//        a time comes; or, for a candidate behind the line, a correction
//        epoch comes back with it: behind the stream's newest by more than
//        the stream's jitter, and as far from the candidate as the stream
//        stood from the line (both streams went back: confirmBy);
//      - the line made of one epoch is outvoted by a candidate of two;
//      - the line gets no epoch while the candidate's own epochs (not copies)
//        span HOLD_S s and are at least HOLD_EPOCHS (a receiver restarted on
//        another day).
//    A candidate made of copies of the line's epochs moves it only with the
//    correction stream. A candidate of one epoch whose next epoch takes the
//    same step from it as it took from the line, up to MAX_STEP_S, is the
//    receiver at a slower rate: both join the line (RATE).
//  - A move the correction stream did not make (the line outvoted, or the
//    old time silent) stays open: the former line's epochs coming back, in
//    line with its newest allowing for the time since, with the stream's
//    newest epoch within the lead of them, take the former line back
//    (FORMER_BACK). The stream vouching for the new line against the former
//    closes the move.
// Times are seconds of week compared across the week end (secondsAfter).
class ReceiverLine {
public:
    static constexpr double REPEAT_WINDOW_S = 600;
    static constexpr double STEP_S = 5;
    static constexpr size_t STEPS_KEPT = 10;
    static constexpr double MAX_STEP_S = 60;
    static constexpr double STEP_TOLERANCE_S = 0.5;
    static constexpr double HOLD_S = 10;
    static constexpr int HOLD_EPOCHS = 3;
    // Two epoch times this close are the same epoch (a copy).
    static constexpr double COPY_TOLERANCE_S = 0.01;
    // The line's epochs kept to know a copy: REPEAT_WINDOW_S at 10 Hz.
    static constexpr size_t MAX_HISTORY = 6000;
    // The correction stream as a receiver epoch finds it: its newest epoch
    // taken (a second of week, NaN before the first), how many it took, and
    // its usual step (the shortest of its recent steps, NaN before two).
    struct Stream {
        double newest = std::numeric_limits<double>::quiet_NaN();
        long taken = 0;
        double step = std::numeric_limits<double>::quiet_NaN();
    };
    enum Verdict { IN_LINE, REPEAT, HELD };
    // Why the line moved (RATE: the receiver's rate changed, the time did
    // not move; FORMER_BACK: an open move undone).
    enum Reason { WITNESSED, STREAM_AGREES, OUTVOTED, OLD_TIME_SILENT, RATE, STREAM_BACK, FORMER_BACK };
    // What an arrival or a correction epoch decided: in this order, the
    // candidate that stood was discarded (the line's epochs came back, or
    // another candidate replaced it: its held epochs do not count), the
    // epoch's verdict, and the line moved (to the candidate: its held
    // epochs, a HELD epoch with them, count; back to its former line: the
    // epoch, IN_LINE, counts).
    struct Judgement {
        bool discarded = false;
        double discardedFirst = std::numeric_limits<double>::quiet_NaN();
        double discardedNewest = std::numeric_limits<double>::quiet_NaN();
        Verdict verdict = IN_LINE;
        bool moved = false;
        Reason reason = WITNESSED;
        double from = std::numeric_limits<double>::quiet_NaN(); // the line's newest before the move
        double movedFirst = std::numeric_limits<double>::quiet_NaN(); // the first epoch of the line moved to
    };
    // Judges an arriving epoch and takes it.
    Judgement arrive(double tow, const Stream& stream);
    // A correction epoch while a candidate is held. farFromLine: neither
    // the line nor the stream's recent epochs vouch for its time. The line
    // moves to the candidate when the epoch lies within the lead of it and
    // farFromLine (STREAM_AGREES), or when it came back with a candidate
    // behind the line (STREAM_BACK); otherwise nothing happens.
    Judgement confirmBy(double correction, bool farFromLine, const Stream& stream);
    // A correction epoch within the lead of the line's newest epoch was
    // taken: with the former line's time farther than the lead from it, the
    // line's move is no longer open.
    void vouch(double correction, const Stream& stream);
    // The line's newest epoch, NaN before the first.
    double time() const { return m_current.line; }
    // More than one epoch, or evidence, made the line.
    bool confirmed() const { return m_confirmed; }
    // A candidate is held.
    bool holding() const { return m_candidateEpochs > 0; }
    // The candidate lies behind the line.
    bool holdingBehind() const;
    // A move is open: the former line may come back.
    bool open() const { return !std::isnan(m_former.line); }
    // The widest step of the receiver that is in line: twice its shortest
    // recent step, at least STEP_S.
    double window() const;

private:
    struct Snapshot {
        double time = std::numeric_limits<double>::quiet_NaN();
        Stream stream;
    };
    // What a line is made of.
    struct Line {
        double line = std::numeric_limits<double>::quiet_NaN(); // its newest epoch
        double first = std::numeric_limits<double>::quiet_NaN(); // since it was made or moved to
        int epochs = 0;
        std::deque<double> steps; // the recent steps in line
        std::deque<double> history; // its epochs of the last REPEAT_WINDOW_S s, oldest first
        // The stream when its newest epoch that came in time arrived, and
        // when its newest epoch arrived (an epoch handed over late counts by
        // its own time: the stream's advance is measured from the epoch
        // before it).
        Snapshot atLine, lastArrival;
    };
    Line m_current;
    Line m_former; // the line an open move left; line NaN when none
    bool m_confirmed = false;
    double m_candidateFirst = std::numeric_limits<double>::quiet_NaN();
    double m_candidateNewest = std::numeric_limits<double>::quiet_NaN();
    int m_candidateEpochs = 0;
    int m_candidateOwn = 0; // of them not copies of the line's epochs
    double m_candidateOwnFirst = std::numeric_limits<double>::quiet_NaN(); // the first of those
    double m_candidateStep = std::numeric_limits<double>::quiet_NaN(); // its shortest step
    std::deque<double> m_candidateTimes; // its epochs, oldest first

    static double windowOf(const Line& l);
    bool isCopy(double tow) const;
    void remember(double tow);
    void extendLine(double tow, const Stream& stream);
    void startLine(double tow, const Stream& stream);
    void startCandidate(double tow, bool copy);
    // No candidate held any more.
    void clearCandidate();
    // The candidate replaces the line, its newest epoch arriving with stream.
    void moveToCandidate(Judgement& j, Reason why, const Stream& stream);
    void endCandidate(Judgement& j);
    // Evidence for the candidate, its newest epoch arriving with stream.
    bool decideCandidate(Judgement& j, const Stream& stream);
    bool streamWitness(const Stream& stream) const;
    // The former line's epochs came back: tow in line with its newest
    // allowing for the time since the move, the stream's newest within the
    // lead of it.
    bool formerBack(double tow, const Stream& stream) const;
    // The seconds since the former line's newest epoch: the line's span
    // since the move, or the stream's advance when that is longer.
    double sinceFormer(const Stream& stream) const;
    // The former line takes tow (FORMER_BACK).
    void moveBack(Judgement& j, double tow, const Stream& stream);
    // A correction epoch behind the stream's newest by more than its
    // jitter, as far from the candidate as the stream stood from the line.
    bool cameBack(double correction, const Stream& stream) const;
};

class PPPRTKBase {
public:
    PPPRTKBase();
    ~PPPRTKBase();
    PPPRTKBase(const PPPRTKBase&) = delete;
    PPPRTKBase& operator=(const PPPRTKBase&) = delete;

    // Judges the epoch's time against the receiver's epochs that came before
    // it (m_arrivalLine) and queues a copy. Only the epochs that count make
    // the receiver's time that judges the correction epochs (receiverTime).
    // The receiver's first time that counts with its next epoch judges the
    // run's first correction epoch when nothing has judged it yet: queued
    // more than CORRECTION_LEAD_S from it, that epoch is dropped
    // (addTarvoData).
    //
    // With m_holdByLine (the PPP-RTK solver) only the epochs that count are
    // queued: a repeat is dropped, and the epochs of a candidate time are
    // held aside until the line's evidence decides - appended to the queue,
    // in their order, when the candidate replaces the line (m_inOrder says how
    // many epochs at the queue's end are to be solved one by one), dropped
    // when the line's own epochs come back; an epoch that takes the line
    // back to its former time (an open move undone) is queued as it comes.
    // Each decision is counted (m_receiverCounts) and said on the console: a
    // move of the line each time, repeats and epochs dropped where such
    // drops begin and once for every 60 after (RefusalLine). Without it
    // every epoch is queued in arrival order. True when the epoch was queued
    // as it came (false for null, a repeat and an epoch held aside).
    bool addObservationData(const _gps_data* data);

    // Stores a copy of the ephemeris in its PRN's list. Refused (false): a PRN
    // outside 1..32, or the same IODE and toe as a stored one. A stored
    // ephemeris with the same IODE but another toe is replaced. Once an epoch
    // was consumed (m_lastGps.week > 0) and more than 500 ephemerides are
    // stored, entries older than the store's maximum age are dropped.
    bool addEphemeris(const _gnss_ephemeris* eph);

    // Correction epochs are kept for the receiver epochs still to come: a
    // queue that runs ahead of the receiver stays whole up to
    // CORRECTION_LEAD_S s behind its newest epoch, whatever the cadence.
    // Only what no receiver epoch can use goes: the solver drops the epochs
    // older than the receiver's as it pairs them, and while no receiver
    // epoch comes each new epoch drops those more than CORRECTION_LEAD_S
    // behind it. Correction epochs are whole seconds of week, so the lead
    // holds at most MAX_QUEUED_CORRECTIONS of them (one a second); the count
    // is also a bound of its own (the newest are kept). At 52,216 bytes an
    // epoch (sizeof(_tarvo_data)) the queue costs at most 6.3 MB.
    static constexpr int CORRECTION_LEAD_S = TARVO_EPOCH_LEAD_S;
    static constexpr size_t MAX_QUEUED_CORRECTIONS = CORRECTION_LEAD_S + 1;

    // Queues a copy of a correction epoch, keeping the queue ascending, no
    // epoch more than CORRECTION_LEAD_S before the newest and at most
    // MAX_QUEUED_CORRECTIONS long (the oldest go). Epochs are compared across
    // the week end by the difference folded into half a week (secondsAfter).
    //
    // The epoch's time is judged first, against the receiver wherever it can
    // be: the stream's own epochs (the queued ones, the last one consumed)
    // count only while they agree with the receiver.
    //  - The receiver vouches for an epoch within CORRECTION_LEAD_S of its
    //    newest epoch (queued or consumed). Such an epoch is taken, and the
    //    queued epochs and the last consumed one farther than the lead from
    //    the receiver are dropped (a burst of wrong times before it, a day
    //    replayed by both streams): an epoch dropped or refused for its time
    //    is never paired.
    //  - Any other epoch must lie within the lead of the stream's recent
    //    epochs (the newest queued one, else the last consumed), as while the
    //    receiver is away or further behind than the lead; else it is refused
    //    for its time (followsNewTime).
    //  - Before the receiver's first epoch the run's first correction epoch
    //    has nothing to judge it by: it is taken, and judged again by the
    //    next correction epoch (one more than the lead from it takes its
    //    place) or the receiver's first epoch (addObservationData drops it
    //    when it lies farther than the lead from that).
    // First, with the receiver's candidate behind its line, the epoch may
    // come back with it (cameBackWithCandidate): the line moves and the
    // stream's epochs from it on are taken again. Otherwise a copy of an
    // epoch taken before (the caster and the MBC device carry the same
    // corrections) is passed over and counts once. Refused (false), with
    // one console line when refusals of a kind begin and every 60th after
    // (RefusalLine): an epoch that is not a second of week, one of a wrong
    // time, one not later than the last consumed, (fromMBC, the second
    // correction device) one not later than the oldest queued, and one more
    // than CORRECTION_LEAD_S before the newest queued.
    bool addTarvoData(const _tarvo_data* data, bool fromMBC);

    // Whether a correction epoch agrees with the stream: at most
    // CORRECTION_LEAD_S from its recent epochs (the newest queued one, else
    // the last consumed) or from the receiver's newest epoch (queued or
    // consumed); true while neither is known.
    bool ofItsTime(uint32_t epoch) const;
    // For an epoch of a time neither the receiver's line nor the stream's
    // recent epochs vouch for: true when it lies within the lead of the
    // receiver's candidate time, which then replaces the line (two sources
    // agree on the new time: a replay started again, both links back after
    // a silence).
    bool confirmsReceiverCandidate(uint32_t epoch);
    // For any epoch while the receiver's candidate lies behind its line:
    // when the epoch came back with it (both streams went back, a replay
    // started again within the lead), the line moves to the candidate and
    // what the stream took from the epoch on is forgotten, to be taken again.
    void cameBackWithCandidate(uint32_t epoch);
    // For an epoch of a wrong time: true when it is the FOLLOW_EPOCHS-th in a
    // row of such epochs, each later than the one before by at most
    // CORRECTION_LEAD_S, and no receiver epoch vouches for the stream's
    // recent epochs (the receiver away, or the stream alone moved: a caster
    // restarted on another clock). The queued epochs and the last consumed
    // one farther than the lead from it are then forgotten and the stream is
    // followed, with a console line for the first such move and every 60th
    // after. Otherwise false: the epoch is refused for its time. A copy of an
    // epoch of the run counts once.
    bool followsNewTime(uint32_t epoch);
    // Seconds from b to a (seconds of week, correction epochs or receiver
    // times), across a week end too: the difference folded into half a week,
    // as the queue's lead is measured.
    static double secondsAfter(double a, double b);
    // The receiver's newest epoch that counts (m_arrivalLine, confirmed by
    // the receiver's next epochs; before any epoch came, the one consumed
    // last) as a second of week, NaN when none; takes m_mutex (the decoders
    // ask from their own threads).
    double receiverTime() const;
    // Where a correction epoch stands among the newest ones taken, in the
    // order taken (a larger number: taken later); -1 when it is not among
    // them.
    long takenOrder(uint32_t epoch) const;
    // A correction epoch judged of a wrong time after it was taken: an epoch
    // of its time that comes is no copy of it.
    void forgetTaken(uint32_t epoch);
    // The correction stream's newest epoch taken (as a second of week, NaN
    // before the first) and how many it took.
    ReceiverLine::Stream takenCorrections() const;
    // The receiver's epochs as they arrive (addObservationData).
    ReceiverLine m_arrivalLine;
    long m_receiverOffered = 0; // receiver epochs offered to addObservationData
    bool m_holdByLine = false; // queue only the receiver epochs that count
    // What the line made of the receiver epochs, counted by epochs (moves by
    // moves): queued as they came, dropped as repeats, held aside, of those
    // queued once the line moved to their time or dropped once it came back,
    // and the line's moves.
    struct ReceiverCounts {
        long inLine = 0, repeats = 0, held = 0, released = 0, discarded = 0, moves = 0;
    };
    ReceiverCounts m_receiverCounts;
    // Epochs at the end of the observation queue to be solved one by one,
    // oldest first (those the line held and then took, and every epoch
    // queued behind them); the asynchronous solve otherwise takes the newest.
    size_t m_inOrder = 0;
    static constexpr int FOLLOW_EPOCHS = 5;
    int m_offTimeRun = 0; // epochs of a wrong time in a row (followsNewTime)
    uint32_t m_offTimeFirst = 0, m_offTimeLast = 0; // the first and the last of them
    uint32_t m_offTimeReceiver = 0xFFFFFFFFu; // the receiver's time at the first of them, none 0xFFFFFFFF
    // Epochs refused for their time since the last epoch taken: the stream
    // sent its epochs in their places with a wrong time, and the epochs of
    // their own will not come (the solver solves those receiver epochs with
    // the last correction epoch used, as epochs between two).
    long m_wrongTimesSinceTaken = 0;

    // Loads the P1-C1 table from a DCB file. False, the table unchanged, for an
    // empty path, a file that cannot be opened (the reader's "RINEX DCB file not
    // found : PATH" line) or one without GPS records.
    bool configure(const std::string& dcbPath);
    // Stores the ANTEX path, the MJD and the receiver antenna name, then
    // returns updateAPCV().
    bool configure(const std::string& antexPath, double mjd, const std::string& antennaName);
    // Reloads the receiver and satellite antenna records for m_apcvMJD. False,
    // both unchanged, for an empty path or a file that cannot be opened (the
    // reader's "ANTEX file not found : PATH" line).
    bool updateAPCV();

    // Observation epoch to solver form. C1, P2, L1, L2 NaN-filled (P1 kept),
    // entries with a PRN outside 1..32, a NaN value or a code below 1000 m
    // dropped, phases negated, rounded in cycles (roundingMode 1: to the
    // nearest 0.001; 2: down to 0.001 unless more than 0.0005 above), then
    // converted to metres when toMetres.
    void convert(const _gps_data& in, _gps_blob& out, bool toMetres, int roundingMode);
    _gps_blob convert(const _gps_data& in, bool toMetres, int roundingMode);

    // Correction epoch to solver form at (lat, lon), degrees. mode: '1'..'9'
    // grid 1..9, 'a'..'w' / 'A'..'W' grid 10..32, 'Z' / 'z' the grid list
    // m_gridList (automatic when empty), anything else automatic.
    void convert(const _tarvo_data& in, double lat, double lon, _ssr_blob& out, char mode) const;
    _ssr_blob convert(const _tarvo_data& in, double lat, double lon, char mode) const;

    // Integrity budget at (lat, lon), degrees: variance sigma (m^2) and bias
    // (m) per PRN slot from the quality block's network of the region;
    // elevation in degrees per PRN slot. Slots without a budget stay NaN.
    void convert(
        double lat, double lon, const _tarvo_data& in, const double* elevation, double* sigma, double* bias);

    // Copies into out the ephemerides of in whose IODE equals the correction
    // IODE. The form with the observation record also removes the satellites
    // without a match (or without orbit correction) from it.
    void match(const _ssr_blob& ssr, const _gnss_ephemeris_db& in, _gnss_ephemeris_db& out);
    void match(const _ssr_blob& ssr, const _gnss_ephemeris_db& in, _gnss_ephemeris_db& out, _gps_blob& obs);
    // Ephemeris-table forms: they change nothing.
    void match(const _ssr_blob& ssr, const ndarray<double>& in, ndarray<double>& out);
    void match(const _ssr_blob& ssr, const ndarray<double>& in, ndarray<double>& out, _gps_blob& obs);

    // Week-wrap helpers (window w; the engine uses 50).
    static bool isRolloverEpoch(unsigned a, unsigned b, unsigned w);
    static unsigned rolloverEpoch(unsigned a, unsigned b, unsigned w);

    // An empty observation epoch: week 0, no observations, no satellite
    // states, no ephemerides, every double NaN, no receiver position.
    static void clearEpoch(_gps_data& d);

    std::deque<_gps_data> m_gpsQueue; // observation epochs in arrival order
    std::deque<_tarvo_data> m_ssrQueue; // correction epochs ascending (week wrap)
    _gnss_ephemeris_db m_ephemerisDB; // 32 per-PRN lists, maximum age 259200 s
    _gps_data m_lastGps; // epoch consumed last by the solver
    _tarvo_data m_lastSsr; // correction epoch consumed last; epoch 0xFFFFFFFF = none
    double m_referencePosition[3] = { 0, 0, 0 }; // ECEF m; 0 = unset
    std::vector<int> m_gridList; // grid ids (1..32) for mode 'Z'
    double m_apcvMJD = 0; // MJD of the loaded antenna records
    std::string m_antexPath;
    std::string m_antennaName; // receiver antenna as named in the ANTEX file
    double* m_dcbP1C1 = nullptr; // owned, 32 P1-C1 biases (index PRN - 1, file unit), null until loaded
    apcv_t* m_rcvAPCV = nullptr; // owned receiver record, null when none
    std::vector<apcv_t> m_satAPCV; // GPS PRN 1..32 in order, exactly 32 or empty
    mutable std::recursive_mutex m_mutex; // guards the queues, the store and the last epochs

private:
    // Reasons a correction epoch is refused or dropped, each with its own
    // console line cadence.
    enum Refusal {
        NOT_A_SECOND,
        OF_ANOTHER_TIME,
        NOT_AFTER_LAST_USED,
        SECOND_DEVICE_OLD,
        BEHIND_THE_LEAD,
        DROPPED_FOR_TIME,
        FOLLOWED,
        REFUSAL_KINDS
    };
    // Counts one refusal of the kind; true when its console line is due.
    bool lineDue(Refusal kind);
    // The receiver's newest epoch as a whole second of week; false before the first.
    bool receiverSecond(uint32_t& second) const;
    // The stream's recent epoch: the newest queued one, else the last one
    // consumed (not a second of week when there is none).
    uint32_t streamEpoch() const;
    // Drops the queued epochs and forgets the last consumed one that lie
    // farther than the lead from `at`; the number dropped (the last consumed
    // included when it lay ahead of `at`).
    size_t forgetFartherThanTheLead(uint32_t at);
    // Drops the queued epochs, the taken ones and the last consumed one from
    // `from` on (the stream went back to it); the number dropped.
    size_t forgetFrom(uint32_t from);
    // Drops the run's first correction epoch from the queue, judged of a
    // wrong time by what came after it (judge, named in the console line).
    void dropFirstEpoch(uint32_t first, const char* caller, const std::string& judge);
    // A copy of an epoch taken before.
    bool taken(uint32_t epoch) const;
    // Once the receiver's time is known: the epochs set aside at the
    // stream's moves before it (m_setAside) that agree with it are taken
    // back, and the queued ones farther than the lead from it dropped.
    void judgeFollowedEpochs();
    // Correction epochs a move of the stream dropped before the receiver's
    // time was known, newest last, at most MAX_QUEUED_CORRECTIONS.
    std::deque<_tarvo_data> m_setAside;
    // The receiver epochs of the line's candidate, in arrival order
    // (m_holdByLine), at most MAX_HELD_EPOCHS (HOLD_S s at 10 Hz is 100
    // epochs; beyond it the oldest go, counted as discarded).
    static constexpr size_t MAX_HELD_EPOCHS = 120;
    std::deque<_gps_data> m_heldEpochs;
    // Acts on what the line decided of an arriving epoch (null for a
    // correction epoch's decision) or of the candidate: drops the held
    // epochs that do not count, places the epoch, queues the held epochs
    // that count, with their lines. caller names the function in the line.
    void followLine(const ReceiverLine::Judgement& j, const char* caller, const _gps_data* epoch);
    // The receiver's line: its epochs dropped as repeats, candidates dropped
    // (each move is said).
    enum LineKind { RECEIVER_REPEAT, RECEIVER_DISCARDED, LINE_KINDS };
    RefusalLine m_lineLines[LINE_KINDS];

    RefusalLine m_refusals[REFUSAL_KINDS];
    long m_offered = 0; // correction epochs offered to addTarvoData
    std::deque<uint32_t> m_takenEpochs; // the newest epochs taken, at most MAX_QUEUED_CORRECTIONS
    long m_taken = 0; // correction epochs taken so far
    // The run's first correction epoch while it is queued and nothing has
    // judged it yet (no receiver epoch, no other correction epoch); none else.
    uint32_t m_unjudgedEpoch = 0xFFFFFFFFu;
};

} // namespace v2
} // namespace pnt
