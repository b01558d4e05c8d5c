#pragma once
// The system's requests to stop (SIGTERM from a logout, systemctl or kill;
// SIGINT from Ctrl+C; SIGHUP when the terminal goes) delivered to an event
// loop instead of ending the process on the spot.

namespace platform {

// Catches SIGTERM, SIGINT and SIGHUP with a handler that only writes the
// signal's number to a pipe (non-blocking, close-on-exec, so a child program
// starts with the default actions) and returns the pipe's reading end; -1 when
// the pipe cannot be made, and the default actions stay. Once per process: a
// later call returns the same end.
int installStopSignalPipe();

// Reads everything waiting in the pipe without blocking: the first signal
// number read, or 0 when nothing was waiting.
int drainStopSignals(int fd);

// The first stop signal caught since the pipe was installed, or 0; safe to
// ask from any thread, also while no event loop runs.
int stopSignalArrived();

// "SIGTERM", "SIGINT", "SIGHUP", or "a stop signal".
const char* stopSignalName(int sig);

}  // namespace platform
