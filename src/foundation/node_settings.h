#pragma once
// The node's settings store (organisation "tarnwick", application "Node"),
// read so that a damaged file cannot stop the node: Qt's reader throws out of
// some damaged values (std::bad_alloc from a stored variant), and the node
// would abort at every start.
#include <functional>
#include <memory>

#include <QString>
#include <QStringList>
#include <QtGlobal>

class QByteArray;
class QSettings;

namespace node_settings {

// The largest settings file of this node read at start: what it writes is a
// few kilobytes, and Qt reads the whole file again for every settings object.
constexpr qint64 kMaxFileBytes = qint64(1) << 20;

// Why one stored value is unfit (empty when it is fit), judged with the file.
using ValueRule = std::function<QString(const QString& key, const QString& value)>;

// Runs fn on the node's settings store. When reading throws, the file is
// moved aside (kept as <file>.damaged-<UTC stamp>), one ERROR names both
// paths, and fn runs again on the store, now empty. False when the store
// could not be read even so (fn's outputs then stay as they were), and while
// a file found unfit could not be moved aside: nothing reads or writes it.
bool use(const std::function<void(QSettings&)>& fn);

// Judges the store's file once, before anything relies on it (checkFile).
// False when the file was damaged or could not be opened for now.
bool checkAtStart(const ValueRule& rule = ValueRule());

// Judges a settings file before Qt reads it. One larger than maxBytes, one
// that holds nothing, is not text, does not parse, names a key twice, ends
// inside a quoted value, holds a stored object Qt's reader would build or a
// value the rule refuses, or makes Qt's reader throw is moved aside like a
// damaged store, with one ERROR that names both paths, why, and what follows
// (consequence). True when the file is absent or
// fit to read. A file that cannot be moved is kept as it is: the move is tried
// again before anything opens it (open), and until then nothing writes it.
// A file that cannot be opened for a passing reason (too many open files, no
// memory) is not damaged: it stays as it is, one WARN a minute says so, it is
// judged again before anything opens it, and until then nothing reads or
// writes it (false).
bool checkFile(const QString& path, qint64 maxBytes, const QString& consequence,
               const ValueRule& rule = ValueRule());

// Why a settings file's text is unfit to read, or empty when it is fit: Qt's
// reader takes a blank file as empty settings and lets the last of repeated
// keys win, silently, and builds a stored object ("@Variant(…)", "@Rect(…)" …)
// from a value's bytes with no bound on what they claim (a few bytes can
// crash it). This node never writes such a value, so one is damage.
QString contentFault(const QByteArray& text);

// The keys of an INI text as Qt's reader maps them, one for each line that
// sets a key, in the file's order (repeats kept): lines end where Qt ends
// them (a bare CR too, not inside quotes), sections are joined to their keys,
// escapes decoded, slashes normalised. *openQuote tells whether a quoted
// part runs to the end of the text.
QStringList keysAsRead(const QByteArray& text, bool* openQuote = nullptr);

// Makes s read and write its file as UTF-8. Files this node wrote before are
// ASCII (Qt escaped every other character), so they read the same.
void useUtf8(QSettings& s);

// A settings object over an INI file, in UTF-8. While the file was found unfit
// and could not be moved aside, the move is tried again first; if it still
// fails the object is over an empty scratch file that syncDurably never
// reports as written, so the damaged file is neither read nor written over.
std::unique_ptr<QSettings> open(const QString& path);
// The same for the user's settings of organisation "tarnwick" and the given
// application, and for the node's own store ("Node").
std::unique_ptr<QSettings> openNative(const QString& application);
std::unique_ptr<QSettings> openStore();

// Writes s's pending changes and then syncs the folder that holds its file, so
// that the renamed file survives a power cut. True only when both succeeded
// (never for a scratch object of open).
bool syncDurably(QSettings& s);

// The store's file.
QString filePath();

// The file of the user's settings of organisation "tarnwick" and the given
// application, found without opening it: opening reads the whole file.
QString nativeFilePath(const QString& application);

}  // namespace node_settings
