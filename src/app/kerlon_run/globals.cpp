/*
 * Defines the application's shared flags and texts.
 */
#include "app/kerlon_run/globals.h"

// Must be true before runEventLoop, or the loop ends at once.
std::atomic<bool> g_running{false};
std::atomic<bool> g_jamming{false};
std::string g_startTime;
std::string g_gpsPort;
std::string g_mountpoint;
