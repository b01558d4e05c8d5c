/*
 * Turns print job records into JSON rows and back, and decides which document names may stand in a
 * row. Writing puts a label built from the order or the token in place of the job's file name;
 * reading keeps a name that already is such a label and replaces any other. Both directions apply
 * the same shape checks to ticket codes, document checks and order fields, so a misshapen value is
 * dropped whichever way it comes. Lookups by token and name build on the label test, since a row's
 * name may be a label while the caller still has the real one.
 */
#include "jobs/jobs_db_rows.h"

#include <QJsonArray>
#include <cmath>

#include "jobs/jobs_db.h"
#include "jobs/json_number.h"
#include "jobs/order_number.h"
#include "jobs/printer_name.h"

using namespace jobs_db_detail;

namespace {

// ASCII digits only, and at least one. The label test needs this beside toInt, which also takes a
// sign or surrounding spaces.
bool allDigits(const QString& s) {
  if (s.isEmpty()) return false;
  for (QChar c : s) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
  }
  return true;
}

}  // namespace

namespace jobs_db_detail {

// A missing, fractional or otherwise refused number gives fallback, so callers choose what a bad
// value means: a record default, or 0.
int wholeIntOr(const QJsonValue& v, int fallback) {
  int n = 0;
  return jsonWholeInt(v, &n) ? n : fallback;
}

// Empty when the day and sequence do not make a valid order; the label code and the writer take
// that as having no order.
QString orderNumberOf(const PrintJobRecord& job) { return formatOrderNumber(job.orderDay, job.orderSeq); }

// By hand: a regular expression per row costs more than the rest of a row's
// reading at start.
bool isTicketCodeShape(const QString& text) {
  // Exactly eight of A to Z and 2 to 7: JPBWDISQ passes, while jpbw-disq already fails on its
  // length of nine.
  if (text.size() != 8) return false;
  for (QChar c : text) {
    if (!((c >= QLatin1Char('A') && c <= QLatin1Char('Z')) || (c >= QLatin1Char('2') && c <= QLatin1Char('7'))))
      return false;
  }
  return true;
}

// Lower-case hex only; 64 capital A's have the right length and are still refused.
bool isDocCheckShape(const QString& text) {
  if (text.size() != 64) return false;
  for (QChar c : text) {
    if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
      return false;
  }
  return true;
}

// Day and sequence are taken together or not at all. Half an order would give a record that looks
// ordered but has no order number to label it by.
PrintJobRecord labelFieldsOf(const QJsonObject& row) {
  PrintJobRecord r;
  r.token = row.value(QStringLiteral("token")).toString();
  int seq = 0;
  const QString day = row.value(QStringLiteral("orderDay")).toString();
  // A sequence of 7.5 fails the whole-number test and 2026-02-30 gives no order number; either way
  // both fields stay at their defaults.
  if (jsonWholeInt(row.value(QStringLiteral("orderSeq")), &seq) && !formatOrderNumber(day, seq).isEmpty()) {
    r.orderDay = day;
    r.orderSeq = seq;
  }
  return r;
}


PrintJobRecord recordOfRow(const QJsonObject& row, TextPool* pool) {
  // Without a pool the text passes through unchanged, so both callers get equal records and differ
  // only in shared storage.
  const auto shared = [pool](QString text) { return pool ? pool->take(std::move(text)) : text; };
  PrintJobRecord r;
  r.token = row.value(QStringLiteral("token")).toString();
  // Raw for the moment: the label check before the return replaces it if need be, and must run
  // after token and order are set, because it builds the expected label from them.
  r.fileName = row.value(QStringLiteral("fileName")).toString();
  const double size = row.value(QStringLiteral("fileSize")).toDouble();
  // The range is tested before the cast, since converting a negative, non-finite or too large
  // double to an unsigned integer is undefined. The limit lies just under 2^64, about 1.845e19;
  // anything outside becomes 0.
  r.fileSize = (std::isfinite(size) && size > 0 && size < 1.8e19) ? static_cast<quint64>(size) : 0;
  r.format = shared(row.value(QStringLiteral("format")).toString());
  r.receivedAt = shared(row.value(QStringLiteral("receivedAt")).toString());
  r.receivedAtMs = jsonInt64(row.value(QStringLiteral("receivedAtMs")));
  r.status = shared(row.value(QStringLiteral("status")).toString());
  // From here to selectedPagesStr a missing key leaves the record's own default standing, and a
  // value of the wrong type falls back to it too.
  if (row.contains(QStringLiteral("amount"))) r.amount = row.value(QStringLiteral("amount")).toDouble(r.amount);
  if (row.contains(QStringLiteral("totalPages")))
    r.totalPages = wholeIntOr(row.value(QStringLiteral("totalPages")), r.totalPages);
  if (row.contains(QStringLiteral("copies"))) r.copies = wholeIntOr(row.value(QStringLiteral("copies")), r.copies);
  if (row.contains(QStringLiteral("colorMode")))
    r.colorMode = shared(row.value(QStringLiteral("colorMode")).toString(r.colorMode));
  if (row.contains(QStringLiteral("duplexMode")))
    r.duplexMode = shared(row.value(QStringLiteral("duplexMode")).toString(r.duplexMode));
  if (row.contains(QStringLiteral("selectedPagesStr")))
    r.selectedPagesStr = shared(row.value(QStringLiteral("selectedPagesStr")).toString(r.selectedPagesStr));
  const QJsonValue pages = row.value(QStringLiteral("selectedPages"));
  if (pages.isArray()) {
    // An entry that is no whole number becomes 0 rather than being skipped, so the list keeps its
    // length and positions.
    for (const QJsonValue& p : pages.toArray()) r.selectedPages.append(wholeIntOr(p, 0));
  }
  r.printerName = shared(sanitizeRequestedPrinterName(row.value(QStringLiteral("printerName")).toString()));
  r.controlHash = row.value(QStringLiteral("controlHash")).toString();
  r.paidPaise = jsonInt64(row.value(QStringLiteral("paidPaise")));
  r.refundState = shared(row.value(QStringLiteral("refundState")).toString());
  r.refundReason = shared(row.value(QStringLiteral("refundReason")).toString());
  // Through the same reader the scrub uses, so a row's label comes out alike in both places.
  const PrintJobRecord order = labelFieldsOf(row);
  r.orderDay = shared(order.orderDay);
  r.orderSeq = order.orderSeq;
  const QString code = row.value(QStringLiteral("ticketCode")).toString();
  if (isTicketCodeShape(code)) r.ticketCode = code;
  // A negative stored count reads as 0.
  r.reprintRequests = qMax(0, wholeIntOr(row.value(QStringLiteral("reprintRequests")), 0));
  r.reprintsPrinted = qMax(0, wholeIntOr(row.value(QStringLiteral("reprintsPrinted")), 0));
  r.printStarted = row.value(QStringLiteral("printStarted")).toBool(false);
  const QString check = row.value(QStringLiteral("docCheck")).toString();
  if (isDocCheckShape(check)) r.docCheck = check;
  const qint64 cupsJob = jsonInt64(row.value(QStringLiteral("cupsJobId")));
  // Checked as 64 bits before narrowing; a value of 0 or less, or above 2147483647, reads as 0,
  // which the writer leaves out.
  r.cupsJobId = cupsJob > 0 && cupsJob <= 0x7fffffff ? static_cast<quint32>(cupsJob) : 0;
  // A raw customer file name in an old row never reaches memory.
  if (!r.fileName.isEmpty() && !isStoredDocumentLabel(r)) r.fileName = storedDocumentLabel(r, 1);
  return r;
}

}  // namespace jobs_db_detail

// Owner, file path and ticket text are deliberately not inserted, so they do not outlive the
// process through the row. Keys written under a condition are left out when empty or zero, and a
// missing key reads back as that same empty value.
QJsonObject jobToJson(const PrintJobRecord& job) {
  QJsonObject o;
  o.insert(QStringLiteral("token"), job.token);
  // Place 1 whatever place the job had: one record cannot know its position among the order's
  // documents, so a pass over the rows numbers them. An empty name stays empty.
  o.insert(QStringLiteral("fileName"), job.fileName.isEmpty() ? QString() : storedDocumentLabel(job, 1));
  // JSON numbers are held as doubles here, exact for whole numbers up to 2^53.
  o.insert(QStringLiteral("fileSize"), double(job.fileSize));
  o.insert(QStringLiteral("format"), job.format);
  o.insert(QStringLiteral("receivedAt"), job.receivedAt);
  if (job.receivedAtMs > 0) o.insert(QStringLiteral("receivedAtMs"), double(job.receivedAtMs));
  o.insert(QStringLiteral("status"), job.status);
  o.insert(QStringLiteral("amount"), job.amount);
  o.insert(QStringLiteral("totalPages"), job.totalPages);
  o.insert(QStringLiteral("copies"), job.copies);
  o.insert(QStringLiteral("colorMode"), job.colorMode);
  o.insert(QStringLiteral("duplexMode"), job.duplexMode);
  o.insert(QStringLiteral("selectedPagesStr"), job.selectedPagesStr);
  QJsonArray pages;
  for (int p : job.selectedPages) pages.append(p);
  o.insert(QStringLiteral("selectedPages"), pages);
  if (!job.printerName.isEmpty()) o.insert(QStringLiteral("printerName"), job.printerName);
  if (!job.controlHash.isEmpty()) o.insert(QStringLiteral("controlHash"), job.controlHash);
  if (job.paidPaise > 0) o.insert(QStringLiteral("paidPaise"), double(job.paidPaise));
  // Written as a pair and only when they make an order number, matching what labelFieldsOf
  // accepts.
  if (!orderNumberOf(job).isEmpty()) {
    o.insert(QStringLiteral("orderDay"), job.orderDay);
    o.insert(QStringLiteral("orderSeq"), job.orderSeq);
  }
  if (isTicketCodeShape(job.ticketCode)) o.insert(QStringLiteral("ticketCode"), job.ticketCode);
  if (!job.refundState.isEmpty()) o.insert(QStringLiteral("refundState"), job.refundState);
  if (!job.refundReason.isEmpty()) o.insert(QStringLiteral("refundReason"), job.refundReason);
  if (job.reprintRequests > 0) o.insert(QStringLiteral("reprintRequests"), job.reprintRequests);
  if (job.reprintsPrinted > 0) o.insert(QStringLiteral("reprintsPrinted"), job.reprintsPrinted);
  if (job.printStarted) o.insert(QStringLiteral("printStarted"), true);
  if (isDocCheckShape(job.docCheck)) o.insert(QStringLiteral("docCheck"), job.docCheck);
  if (job.cupsJobId > 0) o.insert(QStringLiteral("cupsJobId"), double(job.cupsJobId));
  return o;
}

PrintJobRecord jobFromJson(const QJsonObject& row) { return recordOfRow(row, nullptr); }

// The order comes first, then the token, then a bare word. With order 3007 and place 2 this gives
// "Order 3007, document 2"; a place of 0 or less counts as 1.
QString storedDocumentLabel(const PrintJobRecord& job, int place) {
  const QString order = orderNumberOf(job);
  // Joined, not formatted: every row read at start asks.
  if (!order.isEmpty())
    return QStringLiteral("Order ") + order + QStringLiteral(", document ") + QString::number(place <= 0 ? 1 : place);
  if (!job.token.isEmpty()) return QStringLiteral("Job ") + job.token;
  return QStringLiteral("Document");
}

// For an ordered job any positive document number will do, as the place is not known here. Without
// an order the name must equal the one possible label.
bool isStoredDocumentLabel(const PrintJobRecord& job) {
  const QString order = orderNumberOf(job);
  if (!order.isEmpty()) {
    const QString prefix = QStringLiteral("Order %1, document ").arg(order);
    if (!job.fileName.startsWith(prefix)) return false;
    const QString rest = job.fileName.mid(prefix.size());
    bool ok = false;
    const int n = rest.toInt(&ok);
    // Refuses "+2" through allDigits, a number too big for int through ok, and document 0 through
    // n.
    return allDigits(rest) && ok && n > 0;
  }
  return job.fileName == storedDocumentLabel(job, 1);
}

// The token must match first. Then equal names match, and so does a label on either side, since a
// label cannot contradict a real name. Two different real names under one token stay different
// documents.
bool sameJobDocument(const PrintJobRecord& job, const QString& token, const QString& name) {
  if (job.token != token) return false;
  if (job.fileName == name) return true;
  if (isStoredDocumentLabel(job)) return true;
  // The given name is tried on a copy, so it is judged against this job's own token and order.
  PrintJobRecord named = job;
  named.fileName = name;
  return isStoredDocumentLabel(named);
}

// Returns the first match in list order, or null. With an empty name the token alone decides. The
// pointer leads into jobs, so it is good only while that vector is unchanged.
const PrintJobRecord* findJobRow(const std::vector<PrintJobRecord>& jobs, const QString& token, const QString& name) {
  for (const PrintJobRecord& job : jobs) {
    if (name.isEmpty() ? job.token == token : sameJobDocument(job, token, name)) return &job;
  }
  return nullptr;
}
