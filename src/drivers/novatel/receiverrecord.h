// Pieces of the receiver record that every receiver driver handles alike.
#pragma once

#include "drivers/nmea/micanmea.h"
#include "drivers/novatel/gnssreceiver.h"
#include "gnss/tarvo.h"
#include "gnssdef.h"

#include <functional>
#include <memory>

// Empties a driver's record: no observations, satellites or ephemerides
// (PRN and satellite index -1, values missing, both epoch times -1) and no
// position.
void clearReceiverRecord(_gps_data& d);

// Sets the azimuth and elevation (degrees) of a GSV satellite in list,
// appending an entry while the list holds at most 30; false when the PRN is
// not 1-32.
bool storeGsvSatellite(gnss_svnav_list& list, int prn, double azimuth, double elevation);

// Adds the satellites of a completed GSV set to list (azimuth and elevation),
// updating a satellite already listed; PRNs outside 1..32 are skipped and the
// list holds at most 31 entries, as many as a GSV set can fill.
void mergeGsvSatellites(gnss_svnav_list& list, const MicaNMEA::gsv_t& gsv);

// Empties the satellite list and sets its time (week as the caller keeps it,
// tow in GPS seconds of week).
void restartSatelliteList(gnss_svnav_list& list, int week, double tow);

// What a GSV callback of the NMEA parser did to the satellite list.
struct GsvUpdate {
    bool merged = false; // a completed GSV set was merged
    bool restarted = false; // the list restarted at the newer time first
};

// A GSV callback of the NMEA parser (kind, record) for the list: a completed
// set (its last message, as many satellites as in view) is merged, the list
// first restarting at (week, tow) when tow is later than the list's time.
// Other sentences and incomplete sets change nothing.
GsvUpdate mergeGsvCallback(gnss_svnav_list& list, MicaNMEA::msg_t kind, const void* record, int week, double tow);

// The pairing of a NovAtel epoch's observations (RANGE) with the satellite
// positions of their time (SATXYZ2), in either order: the application takes
// an epoch when both carry one time. Observations whose positions do not
// come before a log of the next epoch (BESTPOS, RANGE or SATXYZ2 of another
// time, later or earlier: the receiver's time jumped, a replay started again,
// or the positions' log was lost) are handed over alone once that log
// decoded, as the record was before it, with an empty satellite list of
// their own time: the solver takes the satellites from the broadcast
// ephemerides, as for a receiver that reports none. So no epoch whose
// observations were read is lost, and a log that fails costs only itself.
class EpochPairing {
public:
    // RANGE of (week, tow) decoded.
    void observations(int week, double tow);
    // SATXYZ2 of (week, tow) decoded.
    void positions(int week, double tow);
    // Before a BESTPOS, RANGE or SATXYZ2 of (week, tow) is decoded into the
    // record d: true when observations are still unpaired and of another
    // time; d is then kept as it is for handOver.
    bool hold(const _gps_data& d, int week, double tow);
    // After that log (decoded: it did not fail): the epoch kept goes to call
    // with its observations' time and an empty satellite list, with one line
    // where such epochs begin and for every 60th after ("<driver>::
    // observation epoch ... handed over without satellite positions ...");
    // true when it went. A log that failed leaves the observations waiting.
    bool handOver(bool decoded, double tow, const char* driver, const std::function<void(_gps_data&)>& call);

private:
    bool m_pending = false; // observations decoded and not yet paired or handed over
    int m_obsWeek = -1, m_posWeek = -1;
    double m_obsTow = -1, m_posTow = -1;
    long m_observed = 0; // RANGE logs decoded
    std::unique_ptr<_gps_data> m_held; // the record kept by hold (made at the first)
    int m_heldWeek = -1;
    double m_heldTow = -1; // the time of its observations
    RefusalLine m_line; // lines about epochs handed over alone
};

// The console echo of a command sent to the receiver: "> " and the command
// without its line end, as one line (any other control character as \xNN).
void echoCommand(const std::string& command);

// NMEA sentences interleaved with binary frames. From a '$' that the frame
// hunt found, bytes are collected while they can belong to a sentence
// (printable ASCII, ended by CR LF or LF); a complete sentence goes to the
// NMEA parser. A byte that cannot belong to a sentence (a sync byte, any
// binary byte) ends the collection: what was taken for a sentence, after its
// '$', goes back to the frame hunt together with that byte, so a '$' inside
// binary data costs no frame. The driver's byte step runs the hunt over the
// bytes that next() hands out, the received byte after those given back.
class InterleavedSentence {
public:
    // The longest sentence, '$' to the byte before its line feed.
    static constexpr int MAX_LENGTH = MicaNMEA::MAX_SENTENCE - 1;

    // The received byte: handed out after the bytes given back before it.
    void push(unsigned char byte);
    // Bytes waiting for the frame hunt (given back, or the received one).
    bool pending() const { return m_waiting > 0; }
    // The next of them.
    unsigned char next() { return m_stack[--m_waiting]; }

    // The received byte through step (the driver's framer or sentence step,
    // int(unsigned char)), preceded by the bytes given back before it: the
    // last result other than GNSS_MSG_NONE.
    template <typename Step> int feed(unsigned char byte, Step&& step)
    {
        push(byte);
        int result = GNSS_MSG_NONE;
        while (pending()) {
            const int r = step(next());
            if (r != GNSS_MSG_NONE) result = r;
        }
        return result;
    }

    // A sentence starts at the '$' the hunt found.
    void start();
    // One byte of the sentence begun by start(): GNSS_MSG_NMEA when it
    // completes a GSV sentence, GNSS_MSG_ERROR when a complete sentence
    // fails (checksum), else GNSS_MSG_NONE (a sentence of a kind the parser
    // does not decode is skipped silently). inSentence is cleared when the
    // sentence ends, whichever way.
    int add(MicaNMEA& nmea, bool& inSentence, unsigned char byte);

private:
    // Ends the collection at byte: the collected bytes after the '$', then
    // byte, go back to the hunt ahead of those still waiting.
    void giveBack(unsigned char byte);

    char m_text[MAX_LENGTH + 2] = {}; // the sentence from its '$'
    int m_length = 0;
    // Bytes for the hunt, last out first: at most one sentence given back
    // plus the byte that ended it and the received byte.
    unsigned char m_stack[2 * (MAX_LENGTH + 2)] = {};
    int m_waiting = 0;
};
