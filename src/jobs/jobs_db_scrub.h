#pragma once
// The name scrub: customer file names in stored rows (an older build's) are
// replaced by document labels, and the copies of those documents an older
// build left in its folders are removed.
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>

namespace jobs_db_detail {

// The name scrub of one row, numbering each order's documents in the order
// its rows come (places): true when the row changed.
bool scrubStoredRow(QJsonObject* row, QMap<QString, int>* placesByOrder, QStringList* names);
// Scrubs the rows of a file as read; when rewrite is set and a row changed,
// rewrites the file and hands its names to the purge. *settled: whether the
// file holds no names now (false only when a rewrite failed). True when the
// rows held names (an older build's file).
bool scrubRowsOfFile(const QString& path, QJsonArray* rows, bool rewrite, bool* settled = nullptr);
// One parse serves the name scrub and the read: the rows of path as just read
// are scrubbed, and the file too the first time in this process. True when
// the file held names.
bool scrubReadRows(const QString& path, QJsonArray* rows);

}  // namespace jobs_db_detail
