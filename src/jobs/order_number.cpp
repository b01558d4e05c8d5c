#include "jobs/order_number.h"

#include <QCryptographicHash>
#include <QDate>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <cmath>

#include "foundation/json_reader.h"
#include "foundation/logger.h"
#include "foundation/selftest_rule.h"
#include "jobs/print_job_record.h"

namespace {

// "yyyy-MM-dd" in ASCII digits, checked by hand: a regular expression per
// call costs more than the rest of a row's reading at start, where every row
// asks.
bool hasOrderDayShape(const QString& day) {
  if (day.size() != 10) return false;
  for (int i = 0; i < 10; ++i) {
    const char16_t c = day.at(i).unicode();
    if (i == 4 || i == 7 ? c != u'-' : (c < u'0' || c > u'9')) return false;
  }
  return true;
}

// The value of the ASCII digits day[from, from + count); the shape has
// already been checked.
int digitsAt(const QString& day, int from, int count) {
  int v = 0;
  for (int i = from; i < from + count; ++i) v = v * 10 + (day.at(i).unicode() - u'0');
  return v;
}

}  // namespace

// The calendar check is plain arithmetic on purpose: QDate::fromString and
// QDate::toString(format) go through QCalendar(), whose first use in Qt 5.15
// sets up the Gregorian backend without a lock, so two threads meeting there
// can get an invalid calendar and a good day reads as no day at all.
bool isOrderDay(const QString& day) {
  if (!hasOrderDayShape(day)) return false;
  return QDate::isValid(digitsAt(day, 0, 4), digitsAt(day, 5, 2), digitsAt(day, 8, 2));
}

QString formatOrderNumber(const QString& day, qint64 seq) {
  if (!isOrderDay(day) || seq < 1 || seq > 1000000) return QString();
  return day.mid(8, 2) + QString::number(seq).rightJustified(2, QLatin1Char('0'));
}

QString orderLabelFor(const PrintJobRecord& job) {
  const QString number = formatOrderNumber(job.orderDay, job.orderSeq);
  if (number.isEmpty()) return job.token;
  return QStringLiteral("Order ") + number;
}

QString jobRef(const QString& token) {
  if (token.isEmpty()) return QStringLiteral("-");
  const QByteArray digest = QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256);
  return QString::fromLatin1(digest.toHex().left(8));
}

std::string jobRef(const std::string& token) { return jobRef(QString::fromStdString(token)).toStdString(); }

namespace order_number_detail {

void report(bool ok, const QString& sentence, int& failures) {
  logSelfTestRule(ok, "[OrderNumberSelfTest]", "FAILED:", sentence.toStdString(), failures, __FILE__, __LINE__);
}

int checkFormat(const QJsonArray& rows) {
  int failures = 0;
  for (int i = 0; i < rows.size(); ++i) {
    const QJsonObject row = rows.at(i).toObject();
    const QJsonValue day = row.value(QStringLiteral("day"));
    const QJsonValue seq = row.value(QStringLiteral("seq"));
    const QJsonValue expect = row.value(QStringLiteral("expect"));
    if (!rows.at(i).isObject() || !day.isString() || !seq.isDouble() || !(expect.isString() || expect.isNull())) {
      report(false, QStringLiteral("format row %1: missing or mistyped day/seq/expect").arg(i + 1), failures);
      continue;
    }
    // The sequence is read as a double and truncated; values no int64 can
    // hold are pinned to a refused value instead of overflowing.
    const double raw = seq.toDouble();
    qint64 n = 0;
    if (std::isfinite(raw) && std::fabs(raw) < 9.0e18) n = static_cast<qint64>(std::trunc(raw));
    else n = raw < 0 ? -1 : 1000001;
    const QString node = formatOrderNumber(day.toString(), n);
    const QString want = expect.isNull() ? QString() : expect.toString();
    report(node == want,
           QStringLiteral("formatOrderNumber('%1', %2): expected %3, node %4")
               .arg(day.toString())
               .arg(n)
               .arg(expect.isNull() ? QStringLiteral("none") : want)
               .arg(node.isEmpty() ? QStringLiteral("none") : node),
           failures);
  }
  return failures;
}

int checkLabels() {
  int failures = 0;
  const QString token = QStringLiteral("tok-7f3a9c");

  PrintJobRecord plain;
  plain.token = token;
  report(orderLabelFor(plain) == token, QStringLiteral("a job with no order number is called by its token"), failures);

  PrintJobRecord numbered;
  numbered.token = token;
  numbered.orderDay = QStringLiteral("2026-01-30");
  numbered.orderSeq = 7;
  report(orderLabelFor(numbered) == QStringLiteral("Order 3007"), QStringLiteral("a numbered job is called Order 3007"),
         failures);

  PrintJobRecord noSuchDay;
  noSuchDay.token = token;
  noSuchDay.orderDay = QStringLiteral("2026-02-30");
  noSuchDay.orderSeq = 7;
  report(orderLabelFor(noSuchDay) == token, QStringLiteral("a number on a day that does not exist is not shown"),
         failures);
  return failures;
}

}  // namespace order_number_detail

int runOrderNumberFixtureSelfTest(const QString& fixturePath) {
  using namespace order_number_detail;
  int failures = 0;
  QFile file(fixturePath);
  if (!file.open(QIODevice::ReadOnly)) {
    report(false, QStringLiteral("the fixture %1 is missing (resources.qrc not compiled in?)").arg(fixturePath), failures);
    return failures;
  }
  QJsonParseError err{};
  const QJsonDocument doc = json_reader::parse(file.readAll(), &err);
  if (err.error != QJsonParseError::NoError || !doc.isObject() || !doc.object().value(QStringLiteral("format")).isArray()) {
    report(false, QStringLiteral("the fixture does not parse as {format: [...]}: %1").arg(err.errorString()), failures);
    return failures;
  }
  const QJsonArray rows = doc.object().value(QStringLiteral("format")).toArray();
  report(rows.size() >= 13, QStringLiteral("the fixture has %1 format rows (at least %2 expected)").arg(rows.size()).arg(13),
         failures);
  failures += checkFormat(rows);
  failures += checkLabels();
  return failures;
}
