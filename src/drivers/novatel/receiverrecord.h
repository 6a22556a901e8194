// Pieces of the receiver record that every receiver driver handles alike.
#pragma once

#include "drivers/nmea/micanmea.h"
#include "drivers/novatel/gnssreceiver.h"
#include "gnssdef.h"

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
