#pragma once
// The jobs database: the stored form of a job ("jobs_db.json" and its previous
// good copy), the document labels that stand in for customers' file names, and
// the store the rest of the node uses (load, find, save, remove, clear).
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "jobs/print_job_record.h"

// Rows.
QJsonObject jobToJson(const PrintJobRecord& job);
PrintJobRecord jobFromJson(const QJsonObject& row);

// "Order 3007, document 2", "Job #TRK-C" or "Document".
QString storedDocumentLabel(const PrintJobRecord& job, int place);
bool isStoredDocumentLabel(const PrintJobRecord& job);
// True when the record is the document a message naming token and name speaks of.
bool sameJobDocument(const PrintJobRecord& job, const QString& token, const QString& name);
const PrintJobRecord* findJobRow(const std::vector<PrintJobRecord>& jobs, const QString& token,
                                 const QString& name);
// Replaces stored file names by labels and drops "filePath"; true when a row changed.
bool scrubStoredNames(QJsonArray* rows, QStringList* names);

// Folders.
QString nodeDataDir();
QStringList legacyReceivedFilesDirs();
void purgeLegacyDocumentCopies(const QString& name);

// The store.
QString jobsDbPath();
std::vector<PrintJobRecord> loadJobs(std::vector<QString>* closedJams = nullptr);
std::vector<PrintJobRecord> loadJobsQuietly();
// As loadJobs, but the records are shared, not copied: loads that see the same
// rows (the window's and the node's at start) hand out one immutable set.
std::shared_ptr<const std::vector<PrintJobRecord>> loadJobsShared(std::vector<QString>* closedJams = nullptr);
// Reads the jobs file and makes the records of its rows ahead of the first
// load, which then takes them instead of reading: at start, so that a big
// file is read on a thread other than the GUI thread. Does nothing once a
// load has run. (The store makes each row's record once, as the row is read
// or saved, and keeps it beside the row's text.)
void readJobsAhead();
std::set<std::string> jobsInterruptedAtRestart();
// Its ending is known after all (CUPS said how its job ended, or still holds it).
void forgetJobInterruptedAtRestart(const std::string& token);
bool findSavedJob(const QString& token, PrintJobRecord* out);
// True when the row reached the disk; false leaves the file as it was (WARN).
bool saveJob(const PrintJobRecord& job);
void removeJob(const QString& token);
void clearAllJobs();
void setJobSavedHook(std::function<void(const PrintJobRecord&)> hook);
QJsonArray applyJobsRetention(const QJsonArray& rows, qint64 nowMs, const QString& keepToken);
bool migrateLegacyJobsDb(const QStringList& legacyPaths, const QString& target);

int runJobsDbSelfTest();

// The file layer under the store's mutex; exposed for the self-test and tests.
namespace jobs_db_detail {
bool isTicketCodeShape(const QString& text);
bool isDocCheckShape(const QString& text);
QSet<QString>& namelessPaths();
QString backupPathFor(const QString& path);
// Unavailable: the file could not be opened or read for a passing reason (no
// free descriptor, no memory, an interrupted call), even after a few tries; it
// says nothing about the file, which is left where it is.
enum class JobsFileState { Missing, Readable, Unreadable, TooLarge, Unavailable };
JobsFileState readJobsFile(const QString& path, QJsonArray* rows);
// The wall clock retention measures ages by (milliseconds since the epoch);
// an empty function restores the real clock.
void setRetentionClockForTest(std::function<qint64()> clock);
bool parseJobsFile(const QString& path, QJsonArray* rows);
// Renames an unreadable jobs file to path + ".damaged-<UTC stamp>" with one
// ERROR naming both paths; the new path, or empty when the rename failed.
QString moveJobsFileAside(const QString& path, JobsFileState why);
bool writeBytesTo(const QString& path, const QByteArray& data);
bool writeRowsTo(const QString& path, const QJsonArray& rows);
bool writeJobsText(const QString& path, const QByteArray& text, bool keepBackup);
QJsonArray readJobsArray(const QString& path, bool* primaryOk = nullptr);
bool writeJobsArray(const QString& path, const QJsonArray& rows, bool keepBackup);
bool scrubJobsFile(const QString& path);
bool scrubParsedJobsFile(const QString& path, QJsonArray* rows);
void scrubJobsFileOnce(const QString& path);
QJsonObject mergeSavedRow(QJsonObject row, const QJsonObject* saved);
bool jobsRowIsPinned(const QJsonObject& row);
// Off while the built-in self-test runs, so its scratch names never remove a
// real legacy document copy.
void setLegacyPurgeEnabled(bool enabled);
// Forgets the process-wide first-load, legacy-move and nameless-path state.
void resetProcessStateForTest();
}  // namespace jobs_db_detail
