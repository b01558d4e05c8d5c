#pragma once
// The rows of the jobs file as the store reads them: a row's record and the
// fields its document label depends on.
#include <QJsonObject>
#include <QJsonValue>
#include <QSet>
#include <QString>

#include "jobs/print_job_record.h"

namespace jobs_db_detail {

int wholeIntOr(const QJsonValue& v, int fallback);
QString orderNumberOf(const PrintJobRecord& job);
// The members a stored document label depends on (token and order), as jobFromJson reads them.
PrintJobRecord labelFieldsOf(const QJsonObject& row);


// Short texts that recur from row to row (statuses, modes, times of day),
// held once while a file is read: a big file's records then share them
// instead of each holding copies of its own.
class TextPool {
 public:
  QString take(QString text) {
    if (text.isEmpty()) return text;
    const auto it = texts_.constFind(text);
    if (it != texts_.constEnd()) return *it;
    texts_.insert(text);
    return text;
  }

 private:
  QSet<QString> texts_;
};

// The record of a row; pool, when given, shares the short texts.
PrintJobRecord recordOfRow(const QJsonObject& row, TextPool* pool);

}  // namespace jobs_db_detail
