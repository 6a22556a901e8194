// The program's one result log.
//
// Threads: start-up sets its folder, flags and reference position on the main
// thread before the readers start; while they run the receiver thread and the
// correction threads (the handlers and solve) write to it, each under
// solveLock (handlers.h); shutdown saves it after every reader has stopped.
#pragma once

#include "common/resultlog.h"

extern ResultLog logging;
