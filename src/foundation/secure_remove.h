#pragma once
// Scratch files that held document bytes: overwritten with zeros in place,
// flushed, then deleted; and the start-up sweep of scratch files an earlier
// run left behind. Stateless; callable from any thread. Nothing here logs a
// failure: callers decide what to log.
#include <QString>
#include <QStringList>

// Zeroes the file's bytes (at most the first 64 MiB), keeping its length.
// True only when every byte was overwritten and flushed. Links (symbolic or a
// second hard link), folders and missing files give false and are not written.
bool wipeFileContents(const QString& path);

// wipeFileContents, then deletes the name whatever the wipe gave; true only
// when both succeeded.
bool secureRemove(const QString& path);

// The name patterns of document scratch files in the temporary folder.
const QStringList& scratchFilePatterns();

// Securely removes every scratch file of an earlier run from the per-user
// temporary folder; logs one WARN line when it removed any.
void sweepStaleTempArtifacts();
// The same over a given folder.
int sweepStaleTempArtifactsIn(const QString& folder);

// Returns the number of failed rules; one PASS/FAIL line per rule.
int runSecureRemoveSelfTest();

namespace secure_remove_detail {
constexpr quint32 kWipeChunkBytes = 1048576;
constexpr quint64 kWipeLimitBytes = 67108864;
// Write calls of the last wipe on this thread (for tests).
int lastWipeWriteCount();
}  // namespace secure_remove_detail
