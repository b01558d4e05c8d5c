#pragma once
// The name scrub: customer file names in stored rows (an older build's) are
// replaced by document labels, and the copies of those documents an older
// build left in its folders are removed.
#include <QJsonArray>
#include <QJsonObject>
#include <QHash>
#include <QString>
#include <QStringList>

namespace jobs_db_detail {

// The name scrub of one row, numbering each order's documents in the order
// its rows come (places): true when the row changed. *named: whether it held
// a customer's file name or a file path (not only a label to renumber).
bool scrubStoredRow(QJsonObject* row, QHash<QString, int>* placesByOrder, QStringList* names, bool* named = nullptr);
// The label the scrub gives a row whose stored name is old (not empty),
// numbering as scrubStoredRow; *customer: old was a customer's file name, not
// a label (a renumbered label is not one).
QString scrubbedLabel(const QJsonObject& row, QHash<QString, int>* placesByOrder, const QString& old, bool* customer);
// After a scrub that replaced names in namedRows rows: hands the names to the
// purge and says what the rewrite (ok) did.
void finishNameScrub(QStringList names, int namedRows, bool ok);
// Scrubs the rows of a file as read; when rewrite is set and a row held a
// name, rewrites the file and hands its names to the purge (labels only
// renumbered are not worth a write: the next save writes them). *settled:
// whether the file holds no names now (false only when a rewrite failed).
// True when the rows held names (an older build's file).
bool scrubRowsOfFile(const QString& path, QJsonArray* rows, bool rewrite, bool* settled = nullptr);
// One parse serves the name scrub and the read: the rows of path as just read
// are scrubbed, and the file too the first time in this process. True when
// the file held names.
bool scrubReadRows(const QString& path, QJsonArray* rows);

}  // namespace jobs_db_detail
