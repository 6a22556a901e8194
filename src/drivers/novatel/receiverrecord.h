// Pieces of the receiver record that every receiver driver handles alike.
#pragma once

#include "drivers/nmea/micanmea.h"
#include "gnssdef.h"

// Empties a driver's record: no observations, satellites or ephemerides
// (PRN and satellite index -1, values missing, both epoch times -1) and no
// position.
void clearReceiverRecord(_gps_data& d);

// Adds the satellites of a completed GSV set to list (azimuth and elevation),
// updating a satellite already listed; PRNs outside 1..32 are skipped and the
// list holds at most 31 entries, as many as a GSV set can fill.
void mergeGsvSatellites(gnss_svnav_list& list, const MicaNMEA::gsv_t& gsv);
