// The program's run from start to end: options and configuration, result log,
// console redirection, solver, MQTT, devices with their retries, drivers and
// decoders, banner, signal handling, reader threads, the event loop, and the
// ordered shutdown that saves the MAT-files.
//
// Threads: kerlonMain runs on the main thread and is the only place that starts
// and finally stops the reader threads; signal_handler runs asynchronously.
#pragma once

// The whole program. Returns 0 after a normal run and -1 when the receiver
// stream cannot be opened or when the MBC device, being the only correction
// source, cannot be opened; a usage error ends the process with exit code 1.
int kerlonMain(int argc, char** argv);

// SIGINT, SIGTERM and SIGHUP: clears g_running and hands "  stopping..." to
// console::signalLine, which writes it to standard output at a line end,
// never inside another line and never waiting (only async-signal-safe calls).
void signal_handler(int signal);
