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

// One byte of an NMEA sentence interleaved with binary frames, fed to nmea:
// GNSS_MSG_NMEA when it completes a GSV sentence, GNSS_MSG_ERROR when the
// sentence fails, else GNSS_MSG_NONE. inSentence is cleared when the sentence
// ends either way.
int feedInterleavedNmea(MicaNMEA& nmea, bool& inSentence, unsigned char byte);
