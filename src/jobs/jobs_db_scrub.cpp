/*
 * Replaces customer file names and paths in stored rows with document labels, then hands the names
 * found to a purge of the old document folders. The row functions work in memory and count
 * documents per order through a shared hash, so rows must come in file order with one hash for the
 * whole pass. The file functions add the rewrite and record in namelessPaths which files are
 * settled. A failed rewrite keeps a file out of that set, so a later pass tries it again.
 */
#include "jobs/jobs_db_scrub.h"

#include <atomic>

#include "foundation/logger.h"
#include "foundation/secure_remove.h"
#include "jobs/jobs_db.h"
#include "jobs/jobs_db_rows.h"

using namespace jobs_db_detail;

namespace {

void scrubLogInfo(const QString& s) { Logger::log(Logger::INFO, s, __FILE__, __LINE__); }
void scrubLogWarn(const QString& s) { Logger::log(Logger::WARN, s, __FILE__, __LINE__); }

// Lets the self-test run the scrub without its invented names reaching the deletion of real files;
// atomic, so it can be switched from another thread.
std::atomic<bool> g_purgeEnabled{true};

}  // namespace

// Counts the row as one more document of its order, so it must be called once per named row; a
// second call would move the later documents up by one.
QString jobs_db_detail::scrubbedLabel(const QJsonObject& row, QHash<QString, int>* placesByOrder, const QString& old,
                                     bool* customer) {
  const PrintJobRecord r = labelFieldsOf(row);
  const QString order = orderNumberOf(r);
  int place = 1;
  // A new hash entry starts at 0, so an order's first document gets 1. Rows without an order keep
  // place 1 and touch no counter.
  if (!order.isEmpty()) place = ++(*placesByOrder)[order];
  const QString label = storedDocumentLabel(r, place);
  // The old name is tested against this row's token and order. "Order 3007, document 5" on the
  // second row of order 3007 is renumbered but is no customer's name.
  PrintJobRecord asOld = r;
  asOld.fileName = old;
  *customer = old != label && !isStoredDocumentLabel(asOld);
  return label;
}

bool jobs_db_detail::scrubStoredRow(QJsonObject* row, QHash<QString, int>* placesByOrder, QStringList* names,
                                    bool* named) {
  bool changed = false;
  if (named) *named = false;
  // The key goes even when its value is empty, and its presence alone marks the row as named.
  if (row->contains(QStringLiteral("filePath"))) {
    if (named) *named = true;
    const QString path = row->value(QStringLiteral("filePath")).toString();
    if (!path.isEmpty() && names) {
      QString normal = path;
      // Backslashes become slashes first, so the last piece is the bare file name for either
      // style: C:/node/received_files/passport scan.pdf gives passport scan.pdf.
      normal.replace(QLatin1Char('\\'), QLatin1Char('/'));
      names->append(normal.section(QLatin1Char('/'), -1));
    }
    row->remove(QStringLiteral("filePath"));
    changed = true;
  }
  const QString old = row->value(QStringLiteral("fileName")).toString();
  // A row without a name gets no label and takes no place in its order's count.
  if (!old.isEmpty()) {
    bool customer = false;
    const QString label = scrubbedLabel(*row, placesByOrder, old, &customer);
    if (old != label) {
      if (customer) {
        if (names) names->append(old);
        if (named) *named = true;
      }
      row->insert(QStringLiteral("fileName"), label);
      changed = true;
    }
  }
  return changed;
}

bool scrubStoredNames(QJsonArray* rows, QStringList* names) {
  if (!rows) return false;
  bool anyChanged = false;
  QHash<QString, int> placesByOrder;
  for (int i = 0; i < rows->size(); ++i) {
    if (!rows->at(i).isObject()) continue;
    QJsonObject row = rows->at(i).toObject();
    if (scrubStoredRow(&row, &placesByOrder, names)) {
      // The row is a copy, so the change must be put back into the array.
      rows->replace(i, row);
      anyChanged = true;
    }
  }
  return anyChanged;
}

void jobs_db_detail::setLegacyPurgeEnabled(bool enabled) { g_purgeEnabled.store(enabled); }

void purgeLegacyDocumentCopies(const QString& name) {
  if (!g_purgeEnabled.load()) return;
  // Only a bare file name: a name with a separator (or a dot name) could reach outside the folder.
  if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) ||
      name == QLatin1String(".") || name == QLatin1String(".."))
    return;
  for (const QString& dir : legacyReceivedFilesDirs()) secureRemove(dir + QLatin1Char('/') + name);
}

namespace jobs_db_detail {

// The purge runs whether or not the rewrite worked; ok decides only the message. Duplicates go
// first, because a row's path and its name often give the same file.
void finishNameScrub(QStringList names, int namedRows, bool ok) {
  names.removeDuplicates();
  for (const QString& name : names) purgeLegacyDocumentCopies(name);
  if (ok) {
    scrubLogInfo(QStringLiteral("[JobsDb] replaced %1 stored customer file name(s) with order labels").arg(namedRows));
  } else {
    scrubLogWarn(QStringLiteral(
        "[JobsDb] could not rewrite an old jobs database without its file names; trying again on the next read"));
  }
}

bool scrubRowsOfFile(const QString& path, QJsonArray* rows, bool rewrite, bool* settled) {
  if (settled) *settled = true;
  if (!rows) return false;
  QStringList names;
  int namedRows = 0;
  QHash<QString, int> placesByOrder;
  for (int i = 0; i < rows->size(); ++i) {
    if (!rows->at(i).isObject()) continue;
    QJsonObject row = rows->at(i).toObject();
    bool named = false;
    // A renumbered label changes the row in memory without counting in namedRows, so by itself it
    // causes no write.
    if (!scrubStoredRow(&row, &placesByOrder, &names, &named)) continue;
    rows->replace(i, row);
    if (named) ++namedRows;
  }
  if (namedRows == 0 || !rewrite) return namedRows > 0;
  const bool ok = writeRowsTo(path, *rows);
  finishNameScrub(names, namedRows, ok);
  if (settled) *settled = ok;
  return true;
}

// Until the path is settled, a read that finds names rewrites the file. Afterwards rows are still
// scrubbed in memory, but the file is left alone.
bool scrubReadRows(const QString& path, QJsonArray* rows) {
  const bool nameless = namelessPaths().contains(path);
  bool settled = true;
  const bool hadNames = scrubRowsOfFile(path, rows, !nameless, &settled);
  // A file found without names is entered too, so later reads need not consider a rewrite.
  if (!nameless && settled) namelessPaths().insert(path);
  return hadNames;
}

bool scrubParsedJobsFile(const QString& path, QJsonArray* rows) {
  bool settled = true;
  scrubRowsOfFile(path, rows, true, &settled);
  return settled;
}

bool scrubJobsFile(const QString& path) {
  QJsonArray rows;
  if (!parseJobsFile(path, &rows)) return true;
  return scrubParsedJobsFile(path, &rows);
}

// Repeated calls cost one set lookup once the path is settled; a failed rewrite leaves it out, so
// the next call parses the file again.
void scrubJobsFileOnce(const QString& path) {
  if (namelessPaths().contains(path)) return;
  if (scrubJobsFile(path)) namelessPaths().insert(path);
}

}  // namespace jobs_db_detail
