// Process-wide state of the kerlon application.
//
// Threads: g_running and g_jamming are atomics read and written from any thread.
// The three texts are written once by start-up on the main thread before any
// reader or the MQTT network thread runs, and only read afterwards.
#pragma once

#include <atomic>
#include <string>

// Run flag of the event loop; cleared by SIGINT/SIGTERM and the remote stop command.
extern std::atomic<bool> g_running;
// Set while the R-Mode receiver reports jamming or spoofing inside the service box.
extern std::atomic<bool> g_jamming;
// Local start time of the program, "%Y-%m-%d %X".
extern std::string g_startTime;
// Receiver device text as opened.
extern std::string g_gpsPort;
// NTRIP mountpoint of the correction stream.
extern std::string g_mountpoint;
