#pragma once
// The node's settings store (organisation "tarnwick", application "Node"),
// read so that a damaged file cannot stop the node: Qt's reader throws out of
// some damaged values (std::bad_alloc from a stored variant), and the node
// would abort at every start.
#include <functional>

#include <QString>
#include <QtGlobal>

class QSettings;

namespace node_settings {

// The largest settings file of this node read at start: what it writes is a
// few kilobytes, and Qt reads the whole file again for every settings object.
constexpr qint64 kMaxFileBytes = qint64(1) << 20;

// Runs fn on the node's settings store. When reading throws, the file is
// moved aside (kept as <file>.damaged-<UTC stamp>), one ERROR names both
// paths, and fn runs again on the store, now empty. False when the store
// could not be read even so (fn's outputs then stay as they were).
bool use(const std::function<void(QSettings&)>& fn);

// Judges the store's file once, before anything relies on it (checkFile).
// False when the file was damaged.
bool checkAtStart();

// Judges a settings file before Qt reads it. One larger than maxBytes, one
// that holds nothing, is not text, does not parse, names a key twice or makes
// Qt's reader throw is moved aside like a damaged store, with one ERROR that
// names both paths, why, and what follows (consequence). True when the file is
// absent or fit to read.
bool checkFile(const QString& path, qint64 maxBytes, const QString& consequence);

// Why a settings file's text is unfit to read, or empty when it is fit: Qt's
// reader takes a blank file as empty settings and lets the last of repeated
// keys win, silently.
QString contentFault(const QByteArray& text);

// Writes s's pending changes and then syncs the folder that holds its file, so
// that the renamed file survives a power cut. True only when both succeeded.
bool syncDurably(QSettings& s);

// The store's file.
QString filePath();

// The file of the user's settings of organisation "tarnwick" and the given
// application, found without opening it: opening reads the whole file.
QString nativeFilePath(const QString& application);

}  // namespace node_settings
