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

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "gnss/antex.h"
#include "gnssdef.h"
#include "quorra/ndarray.h"
#include "solution_rev4/pnt.h"

namespace pnt {
namespace v2 {

class PPPRTKBase {
public:
    PPPRTKBase();
    ~PPPRTKBase();
    PPPRTKBase(const PPPRTKBase&) = delete;
    PPPRTKBase& operator=(const PPPRTKBase&) = delete;

    // Appends a copy of the epoch to the observation queue.
    void addObservationData(const _gps_data* data);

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
    static constexpr int CORRECTION_LEAD_S = 120;
    static constexpr size_t MAX_QUEUED_CORRECTIONS = CORRECTION_LEAD_S + 1;

    // Queues a copy of a correction epoch, keeping the queue ascending, no
    // epoch more than CORRECTION_LEAD_S before the newest and at most
    // MAX_QUEUED_CORRECTIONS long (the oldest go).
    // Refused (false): an epoch that is not a second of week, not of its time
    // (ofItsTime) unless the stream moved there (followsNewTime), not later
    // than the last consumed one, already queued, (fromMBC, the second
    // correction device) not later than the oldest queued epoch, more than
    // CORRECTION_LEAD_S before the newest queued one, or earlier than every
    // epoch of a full queue. Epochs are compared across the week end by the
    // difference folded into half a week.
    bool addTarvoData(const _tarvo_data* data, bool fromMBC);

    // Whether a correction epoch is of its time: at most CORRECTION_LEAD_S
    // from the stream's recent epochs (the newest queued one, else the last
    // consumed) or from the receiver's newest epoch (queued or consumed);
    // true while neither is known. One epoch of a wrong time (a clock step of
    // the generator, a damaged time field) is refused by itself and moves
    // nothing.
    bool ofItsTime(uint32_t epoch) const;
    // For an epoch not of its time: true when it is the FOLLOW_EPOCHS-th in a
    // row of such epochs, each later than the one before by at most
    // CORRECTION_LEAD_S (a caster restarted on another clock, a replayed
    // day): the queued epochs and the last consumed one farther than the
    // lead from it are forgotten and the stream is followed. Otherwise false,
    // with the console line "correction epoch E refused for its time" for
    // the first such epoch and every REFUSAL_LINE_EVERY-th after it.
    bool followsNewTime(uint32_t epoch);
    // Seconds from b to a (seconds of week, correction epochs or receiver
    // times), across a week end too: the difference folded into half a week,
    // as the queue's lead is measured.
    static double secondsAfter(double a, double b);
    static constexpr int FOLLOW_EPOCHS = 5;
    static constexpr int REFUSAL_LINE_EVERY = 60;
    int m_offTimeRun = 0; // epochs not of their time in a row (followsNewTime)
    uint32_t m_offTimeLast = 0; // the last of them
    long m_refusedForTime = 0; // correction epochs refused for their time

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
};

} // namespace v2
} // namespace pnt
