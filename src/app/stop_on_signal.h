#pragma once
// Ends the Qt event loop, once, when the system asks the node to stop, so
// main's shutdown order runs (stop the node, close the window, delete the
// node) and the process exits 0. Later requests do nothing new.
class QCoreApplication;

// False when the signals could not be caught (they then end the process as
// before).
bool quitEventLoopOnStopSignals(QCoreApplication& app);
