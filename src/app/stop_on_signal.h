#pragma once
// Ends the Qt event loop, once, when the system asks the node to stop, so
// main's shutdown order runs (stop the node, close the window, delete the
// node) and the process exits 0. Later requests do nothing new.
//
// The start (the node's and the window's load of a big jobs file) runs before
// the event loop does. A request then is answered at once: main asks
// stopRequestedDuringStart() between its steps and skips to the shutdown; a
// step that is still busy a second later is not waited for: the lock is
// released, the log flushed and the process exits 0 without the shutdown.
// Every file the start writes is replaced whole, so nothing is left
// half-written.
#include <functional>

class QCoreApplication;

// False when the signals could not be caught (they then end the process as
// before). releaseLock runs before an exit that skips the shutdown.
bool quitEventLoopOnStopSignals(QCoreApplication& app, std::function<void()> releaseLock = {});

// True once a stop request arrived; from then on main runs the shutdown
// itself (it is no longer cut short). Asked on the main thread, before the
// event loop runs.
bool stopRequestedDuringStart();
