// The program's one result log.
//
// Threads: start-up sets its folder, flags and reference position on the main
// thread before the readers start; while they run only the receiver thread
// (receiver handlers and solve) writes to it; shutdown saves it after every
// reader has stopped.
#pragma once

#include "common/resultlog.h"

extern ResultLog logging;
