#pragma once
// The row cache: the rows of the jobs file as last read or written in this
// process, each with its text and record, kept while the file's bytes are the
// ones read or written; the start's read, row by row and capped.
#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <memory>
#include <vector>

#include "jobs/jobs_db_files.h"
#include "jobs/jobs_db_retention.h"
#include "jobs/jobs_db_rows.h"
#include "jobs/print_job_record.h"

namespace jobs_db_detail {

// One row as the store keeps it between operations: its text as written, what
// retention and the labels look at, and its record, made once when the row is
// read or saved. A row's parsed form is not kept (it takes about three times
// its text); the rare operation that needs it parses the row's text again.
struct CachedRow {
  QByteArray text;      // compact text
  bool object = true;   // false: a row that is not an object, written back as it was
  RetentionFacts facts;
  QString fileName;     // as stored
  // What a load gives of the row, before the restart fix-ups. Held apart so
  // that the rows move cheaply while they are gathered.
  std::unique_ptr<PrintJobRecord> record;
};

// piece: the row's text as read, when there is one.
CachedRow cachedRow(const QJsonValue& value, TextPool* pool = nullptr, const QByteArray* piece = nullptr);
// The row as an object again (an empty one for a row that is not an object).
QJsonObject rowObject(const CachedRow& c);

// The rows of the file as last read or written in this process, valid while
// the bytes of the file (and of its copy, when the rows came from the copy)
// are the ones read or written. Guarded by g_dbMutex.
struct RowCache {
  bool valid = false;
  QString path;
  FileMark primary, backup;
  bool primaryOk = false;
  // The primary did not read, and it could not be moved aside.
  JobsFileState stuck = JobsFileState::Readable;
  // A remove writes the other rows as they are; the next read numbers them.
  bool relabel = false;
  std::vector<CachedRow> rows;
  // What a load gives of the rows (the restart fix-ups made), shared by the
  // loads until the rows change; made at the first load that wants it.
  std::shared_ptr<const std::vector<PrintJobRecord>> loaded;
  std::vector<std::size_t> fixedUp;  // the rows of loaded that a fix-up changed
};
extern RowCache g_cache;

// Current: the rows are what the files hold. LastKnown: the files could not be
// looked at for a passing reason; the rows are what they last held. Unknown:
// nothing is known, so nothing may be written.
enum class RowsAre { Current, LastKnown, Unknown };

// Numbers the documents of each order in row order, as scrubStoredNames does.
void labelCachedRows(std::vector<CachedRow>& rows);
// What the rows are after looking at the files (reading them when they changed).
RowsAre cachedRowsLocked(const QString& path);
// Writes the cached rows; on failure the cache is dropped, so the next
// operation reads what the disk still holds.
bool writeCachedRowsLocked(const QString& path);

}  // namespace jobs_db_detail
