#pragma once
// The node's settings store (organisation "tarnwick", application "Node"),
// read so that a damaged file cannot stop the node: Qt's reader throws out of
// some damaged values (std::bad_alloc from a stored variant), and the node
// would abort at every start.
#include <functional>

#include <QString>

class QSettings;

namespace node_settings {

// Runs fn on the node's settings store. When reading throws, the file is
// moved aside (kept as <file>.damaged-<UTC stamp>), one ERROR names both
// paths, and fn runs again on the store, now empty. False when the store
// could not be read even so (fn's outputs then stay as they were).
bool use(const std::function<void(QSettings&)>& fn);

// Reads every stored value once, so that a damaged file is moved aside
// before anything relies on it. False when the file was damaged.
bool checkAtStart();

// The store's file.
QString filePath();

}  // namespace node_settings
