// The jobs database's built-in self-test: rows, labels, retention and merge in
// memory, and the file rules in scratch folders only (never the real database).
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTemporaryDir>

#include "foundation/logger.h"
#include "foundation/selftest_rule.h"
#include "jobs/job_recovery.h"
#include "jobs/jobs_db.h"

using namespace jobs_db_detail;

namespace {

// Failed rules of the current run: zeroed at the start of runJobsDbSelfTest and returned at its
// end.
int g_failures = 0;

// The sentence states the rule as it should hold, so in the log a failure reads as that rule
// broken.
void jobsDbRule(bool ok, const QString& sentence) {
  logSelfTestRule(ok, "[JobsDbSelfTest]", "FAILED:", sentence.toStdString(), g_failures, __FILE__, __LINE__);
}

// A file that is missing or will not open gives empty bytes. A check that a name is absent would
// then pass as well, so some rules also look for a token that must still be there.
QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Makes the parent folders first, which the migration rules rely on for their nested paths. A
// short write counts as failure.
bool writeAll(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// A minimal row for the retention and merge rules. A time of 0 or an empty refund leaves its key
// out, which is how the rules get rows without a time. The refund pointer is read, so it must not
// be null.
QJsonObject rowOf(const char* token, const char* status, qint64 receivedAtMs, const char* refund = "") {
  QJsonObject o;
  o.insert(QStringLiteral("token"), QString::fromUtf8(token));
  o.insert(QStringLiteral("status"), QString::fromUtf8(status));
  if (receivedAtMs > 0) o.insert(QStringLiteral("receivedAtMs"), double(receivedAtMs));
  if (*refund) o.insert(QStringLiteral("refundState"), QString::fromUtf8(refund));
  return o;
}

// An entry that is not an object reads as an empty one and matches no real token.
bool holdsToken(const QJsonArray& rows, const QString& token) {
  for (const QJsonValue& v : rows) {
    if (v.toObject().value(QStringLiteral("token")).toString() == token) return true;
  }
  return false;
}

// Checks the record and row conversion, the labels, the lookup by token and name, and the
// in-memory scrub; no file is touched.
void rowRules() {
  PrintJobRecord r;
  r.token = QStringLiteral("#TRK-4242");
  // Owner, file path and ticket are filled so that the rules below can show they do not come back
  // or reach the row.
  r.owner = QStringLiteral("dev-1");
  r.fileName = QStringLiteral("thesis.pdf");
  r.filePath = QStringLiteral("C:/x/received_files/thesis.pdf");
  r.fileSize = 123456;
  r.format = QStringLiteral("PDF");
  r.receivedAt = QStringLiteral("10:11:12");
  // Far below 2^53, so it passes through a JSON double without loss.
  r.receivedAtMs = 1790590509000;
  r.status = QStringLiteral("QUEUED");
  r.amount = 36.0;
  r.totalPages = 12;
  r.copies = 2;
  r.colorMode = QStringLiteral("Black & White");
  r.duplexMode = QStringLiteral("Double");
  r.selectedPagesStr = QStringLiteral("2, 4, 6");
  // Out of order on purpose: the comparison then shows that the pages keep their sequence and are
  // not sorted.
  r.selectedPages = {6, 2, 4};
  r.printerName = QStringLiteral("Epson L3150 (Colour)");
  r.controlHash = QString(64, QLatin1Char('a'));
  r.ticket = QStringLiteral("SIGNED-TICKET-TEXT");
  r.ticketCode = QStringLiteral("JPBWDISQ");
  // Above zero, as a zero counter is not written, and different from each other, so that a swap of
  // the two would show.
  r.reprintRequests = 3;
  r.reprintsPrinted = 2;
  r.printStarted = true;
  r.docCheck = QString(64, QLatin1Char('b'));
  const QJsonObject row = jobToJson(r);
  // The whole text is searched later, which finds a leaked name under any key, not just the
  // expected one.
  const QByteArray text = QJsonDocument(row).toJson(QJsonDocument::Compact);
  const PrintJobRecord b = jobFromJson(row);
  jobsDbRule(b.token == r.token && b.fileSize == r.fileSize && b.format == r.format && b.receivedAt == r.receivedAt &&
           b.receivedAtMs == r.receivedAtMs && b.status == r.status && b.amount == r.amount &&
           b.totalPages == 12 && b.copies == 2 && b.colorMode == r.colorMode && b.duplexMode == r.duplexMode &&
           b.selectedPagesStr == r.selectedPagesStr && b.selectedPages == r.selectedPages,
       QStringLiteral("a full record survives the round trip"));
  // The record has no order, so its label falls back to the token.
  jobsDbRule(b.fileName == QLatin1String("Job #TRK-4242") && b.owner.isEmpty(),
       QStringLiteral("the file name comes back as the label and the owner empty"));
  jobsDbRule(!text.contains("thesis") && !row.contains(QStringLiteral("filePath")) && !text.contains("SIGNED-TICKET"),
       QStringLiteral("no customer file name, path or ticket text reaches the row"));
  jobsDbRule(b.printerName == r.printerName && b.controlHash == r.controlHash && b.ticketCode == r.ticketCode &&
           b.reprintRequests == 3 && b.reprintsPrinted == 2 && b.printStarted && b.docCheck == r.docCheck,
       QStringLiteral("printer, binding, ticket code, reprint counters, printStarted and docCheck survive"));

  QJsonObject only;
  only.insert(QStringLiteral("token"), QStringLiteral("#T"));
  const PrintJobRecord d = jobFromJson(only);
  // These values are the record's own defaults, kept because the reader skips missing keys.
  // Changing a default changes how old rows read, and this rule then fails.
  jobsDbRule(d.receivedAtMs == 0 && d.amount == 10.0 && d.totalPages == 1 && d.copies == 1 &&
           d.colorMode == QLatin1String("Color") && d.duplexMode == QLatin1String("Single") &&
           d.selectedPagesStr == QLatin1String("All"),
       QStringLiteral("a row holding only a token reads with the defaults"));

  PrintJobRecord cash;
  cash.token = QStringLiteral("#CASH");
  const QJsonObject cashRow = jobToJson(cash);
  // An optional key written with an empty or zero value would fail here, as would a file name
  // invented for a job that has none.
  jobsDbRule(!cashRow.contains(QStringLiteral("printerName")) && !cashRow.contains(QStringLiteral("controlHash")) &&
           !cashRow.contains(QStringLiteral("paidPaise")) && !cashRow.contains(QStringLiteral("orderDay")) &&
           !cashRow.contains(QStringLiteral("ticketCode")) && !cashRow.contains(QStringLiteral("reprintRequests")) &&
           !cashRow.contains(QStringLiteral("printStarted")) && !cashRow.contains(QStringLiteral("docCheck")) &&
           !cashRow.contains(QStringLiteral("receivedAtMs")) &&
           cashRow.value(QStringLiteral("fileName")).toString().isEmpty(),
       QStringLiteral("a plain cash job writes none of the conditional keys"));

  QJsonObject bad = only;
  bad.insert(QStringLiteral("printerName"), QStringLiteral("Epson\r\nL3150"));
  const QString pn = jobFromJson(bad).printerName;
  // The control characters must be replaced by U+FFFD, not cut out, so the operator can still see
  // that the name was odd.
  jobsDbRule(!pn.isEmpty() && !pn.contains(QLatin1Char('\n')) && pn.contains(QChar(0xFFFD)),
       QStringLiteral("a stored printer name with control characters is neutralised, never emptied"));

  PrintJobRecord paid;
  paid.token = QStringLiteral("#PAID");
  paid.paidPaise = 4500;
  paid.refundState = QStringLiteral("pending");
  paid.refundReason = QStringLiteral("queue_purged");
  paid.orderDay = QStringLiteral("2026-01-30");
  paid.orderSeq = 7;
  // The order must be a valid pair, or the writer would leave out both of its keys.
  const PrintJobRecord pb = jobFromJson(jobToJson(paid));
  jobsDbRule(pb.paidPaise == 4500 && pb.refundState == paid.refundState && pb.refundReason == paid.refundReason &&
           pb.orderDay == paid.orderDay && pb.orderSeq == 7,
       QStringLiteral("a paid job keeps its payment, refund and order fields"));
  QJsonObject o1 = jobToJson(paid);
  // The bad values are put into finished JSON, because the writer itself would refuse such an
  // order and the reader would never be tried.
  o1.insert(QStringLiteral("orderDay"), QStringLiteral("2026-02-30"));
  QJsonObject o2 = jobToJson(paid);
  o2.insert(QStringLiteral("orderSeq"), 7.5);
  jobsDbRule(jobFromJson(o1).orderDay.isEmpty() && jobFromJson(o1).orderSeq == 0 && jobFromJson(o2).orderDay.isEmpty() &&
           jobFromJson(o2).orderSeq == 0,
       QStringLiteral("a day that does not exist or a fractional sequence drops both order fields"));
  // The code is nine characters and in lower case, the check far from 64 characters: both fail
  // their shape test on reading.
  QJsonObject o3 = only;
  o3.insert(QStringLiteral("ticketCode"), QStringLiteral("jpbw-disq"));
  o3.insert(QStringLiteral("docCheck"), QStringLiteral("not-a-check"));
  PrintJobRecord up;
  // Right in length but in capitals, so this tests the writer's alphabet check rather than its
  // length check.
  up.docCheck = QString(64, QLatin1Char('A'));
  jobsDbRule(jobFromJson(o3).ticketCode.isEmpty() && jobFromJson(o3).docCheck.isEmpty() &&
           !jobToJson(up).contains(QStringLiteral("docCheck")),
       QStringLiteral("misshapen ticket codes and document checks are neither read nor written"));

  PrintJobRecord jam;
  jam.token = QStringLiteral("#JAM");
  jam.status = QStringLiteral("AWAITING_DECISION");
  jobsDbRule(jobFromJson(jobToJson(jam)).status == jam.status, QStringLiteral("a parked jam keeps its status"));

  // Labels and scrub.
  QJsonArray rows;
  // Two rows with the same name in the same order: only their position can tell them apart, so
  // they must become documents 1 and 2.
  for (const char* tok : {"#TRK-A", "#TRK-B"}) {
    QJsonObject o;
    o.insert(QStringLiteral("token"), QLatin1String(tok));
    o.insert(QStringLiteral("fileName"), QStringLiteral("cv.pdf"));
    o.insert(QStringLiteral("orderDay"), QStringLiteral("2026-01-30"));
    o.insert(QStringLiteral("orderSeq"), 7);
    rows.append(o);
  }
  // No order here, so this row takes a token label and stays out of the order's count.
  QJsonObject c;
  c.insert(QStringLiteral("token"), QStringLiteral("#TRK-C"));
  c.insert(QStringLiteral("fileName"), QStringLiteral("notes.docx"));
  rows.append(c);
  scrubStoredNames(&rows, nullptr);
  // Day 2026-01-30 with sequence 7 is order 3007, the number the label rules below use again.
  jobsDbRule(rows.at(0).toObject().value(QStringLiteral("fileName")).toString() == QLatin1String("Order 3007, document 1") &&
           rows.at(1).toObject().value(QStringLiteral("fileName")).toString() ==
               QLatin1String("Order 3007, document 2") &&
           rows.at(2).toObject().value(QStringLiteral("fileName")).toString() == QLatin1String("Job #TRK-C"),
       QStringLiteral("the documents of one order are numbered in array order"));
  // Document 2 although the record alone would be labelled document 1: any positive place must be
  // recognised.
  PrintJobRecord lab = paid;
  lab.fileName = QStringLiteral("Order 3007, document 2");
  PrintJobRecord raw = paid;
  raw.fileName = QStringLiteral("thesis.pdf");
  jobsDbRule(isStoredDocumentLabel(lab) && !isStoredDocumentLabel(raw), QStringLiteral("a stored label is recognised"));

  PrintJobRecord pj;
  pj.token = QStringLiteral("#TRK-PAID");
  pj.fileName = QStringLiteral("Job #TRK-PAID");
  pj.amount = 25;
  pj.paidPaise = 2500;
  // Placed first in the list and carrying the very name searched for, so a search that went by
  // name alone would return this row.
  PrintJobRecord other;
  other.token = QStringLiteral("#TRK-OTHER");
  other.fileName = QStringLiteral("bank statement.pdf");
  PrintJobRecord up1;
  up1.token = QStringLiteral("#TRK-2");
  up1.fileName = QStringLiteral("a.pdf");
  const std::vector<PrintJobRecord> list{other, pj, up1};
  // Found although the names differ, because the paid job's stored name is its label and the token
  // matches.
  const PrintJobRecord* hit = findJobRow(list, QStringLiteral("#TRK-PAID"), QStringLiteral("bank statement.pdf"));
  // The other cases: an unknown token finds nothing even with a known name, an empty name goes by
  // token alone, and a.pdf is not b.pdf when both are real names.
  jobsDbRule(hit && hit->token == pj.token && hit->paidPaise == 2500 &&
           !findJobRow(list, QStringLiteral("#TRK-NONE"), QStringLiteral("bank statement.pdf")) &&
           findJobRow(list, QStringLiteral("#TRK-OTHER"), QString()) == &list[0] &&
           !findJobRow(list, QStringLiteral("#TRK-2"), QStringLiteral("b.pdf")),
       QStringLiteral("a job is found by token and name, never another token's row"));

  // A row as an older build stored it, with the name both in its own key and at the end of the
  // path.
  QJsonObject old;
  old.insert(QStringLiteral("token"), QStringLiteral("#TRK-OLD1"));
  old.insert(QStringLiteral("fileName"), QStringLiteral("passport scan.pdf"));
  old.insert(QStringLiteral("filePath"), QStringLiteral("C:/node/received_files/passport scan.pdf"));
  old.insert(QStringLiteral("status"), QStringLiteral("COMPLETED"));
  old.insert(QStringLiteral("amount"), 12);
  QJsonArray olds{old};
  QStringList names;
  const bool first = scrubStoredNames(&olds, &names);
  const QJsonObject s = olds.at(0).toObject();
  // The last condition runs the scrub again on its own result and expects no change: the name now
  // equals the label and the path key is gone.
  jobsDbRule(jobFromJson(old).fileName == QLatin1String("Job #TRK-OLD1") && first &&
           s.value(QStringLiteral("fileName")).toString() == QLatin1String("Job #TRK-OLD1") &&
           !s.contains(QStringLiteral("filePath")) && s.value(QStringLiteral("amount")).toDouble() == 12 &&
           names.contains(QStringLiteral("passport scan.pdf")) && !scrubStoredNames(&olds, nullptr),
       QStringLiteral("an old row loses its file name and path once, and keeps its amount"));
}

void retentionRules() {
  const qint64 now = 1790590509000;
  // Milliseconds in a day: 24 * 60 * 60 * 1000.
  const qint64 day = 86400000;
  QJsonArray rows;
  // Ten rows, of which the first two must go: both are finished and 40 days old. The next five are
  // as old but still need someone, being queued, unpaid, jammed or owed a refund.
  rows.append(rowOf("#OLD-DONE", "COMPLETED", now - 40 * day));
  rows.append(rowOf("#OLD-REFUNDED", "REFUNDED", now - 40 * day, "done"));
  rows.append(rowOf("#OLD-QUEUED", "QUEUED", now - 40 * day));
  rows.append(rowOf("#OLD-UNPAID", "AWAITING_PAYMENT", now - 40 * day));
  rows.append(rowOf("#OLD-JAM", "AWAITING_DECISION", now - 40 * day));
  rows.append(rowOf("#OLD-OWED", "FAILED", now - 40 * day, "pending"));
  // A refund that failed is still owed, so it holds the row just as a pending one does.
  rows.append(rowOf("#OLD-OWED2", "FAILED", now - 40 * day, "failed"));
  rows.append(rowOf("#NEW-DONE", "COMPLETED", now - 2 * day));
  // Without a time its age cannot be told, and it must be kept.
  rows.append(rowOf("#NO-TIME", "COMPLETED", 0));
  // Same status and age as #OLD-DONE; being named as the row just saved is all that keeps it.
  rows.append(rowOf("#KEEP", "COMPLETED", now - 40 * day));
  // Eight remain: five unfinished or owed, one recent, one without a time and the one just saved.
  const QJsonArray kept = applyJobsRetention(rows, now, QStringLiteral("#KEEP"));
  bool ok = kept.size() == 8 && !holdsToken(kept, QStringLiteral("#OLD-DONE")) &&
            !holdsToken(kept, QStringLiteral("#OLD-REFUNDED"));
  jobsDbRule(ok, QStringLiteral("retention drops old finished rows and keeps pinned, recent, timeless and saved ones"));

  QJsonArray many;
  // The oldest by position but not finished, so the cap must pass over it and take finished rows
  // instead.
  many.append(rowOf("#Q", "QUEUED", now - day));
  // All are a day old, so age removes none and the cap alone is at work.
  for (int i = 0; i < 2050; ++i)
    many.append(rowOf(QStringLiteral("#R%1").arg(i).toUtf8().constData(), "COMPLETED", now - day));
  const QJsonArray capped = applyJobsRetention(many, now, QString());
  // 2051 rows against a cap of 2000 means 51 go: #R0 to #R50. #Q stays at index 0, and #R51 to
  // #R2049 fill indexes 1 to 1999.
  jobsDbRule(capped.size() == 2000 && capped.at(0).toObject().value(QStringLiteral("token")).toString() == "#Q" &&
           !holdsToken(capped, QStringLiteral("#R50")) && holdsToken(capped, QStringLiteral("#R51")) &&
           capped.at(1999).toObject().value(QStringLiteral("token")).toString() == "#R2049",
       QStringLiteral("the row cap drops the oldest finished rows first"));
}

void mergeRules() {
  QJsonObject saved = rowOf("#M", "QUEUED", 0);
  saved.insert(QStringLiteral("reprintRequests"), 3);
  saved.insert(QStringLiteral("reprintsPrinted"), 1);
  // The new row has no counters, as from a caller that read the job before the reprints; the merge
  // must bring back 3 and 1 from the saved row.
  const QJsonObject stale = mergeSavedRow(rowOf("#M", "QUEUED", 0), &saved);
  jobsDbRule(stale.value(QStringLiteral("reprintRequests")).toInt() == 3 &&
           stale.value(QStringLiteral("reprintsPrinted")).toInt() == 1,
       QStringLiteral("a stale save never lowers a reprint counter"));
  // Higher than the saved 3, so here the new value must win: the merge takes the larger count, not
  // simply the saved one.
  QJsonObject more = rowOf("#M", "QUEUED", 0);
  more.insert(QStringLiteral("reprintRequests"), 4);
  jobsDbRule(mergeSavedRow(more, &saved).value(QStringLiteral("reprintRequests")).toInt() == 4,
       QStringLiteral("a save that counts one more request writes it"));
  // Null stands for a job with no saved row yet. Both ways of having no count, without a saved row
  // and with one that has no counters, must leave the keys out.
  const QJsonObject zeros = mergeSavedRow(rowOf("#Z", "QUEUED", 0), nullptr);
  const QJsonObject zeroSaved = rowOf("#Z", "QUEUED", 0);
  const QJsonObject zerosBoth = mergeSavedRow(rowOf("#Z", "QUEUED", 0), &zeroSaved);
  jobsDbRule(!zeros.contains(QStringLiteral("reprintRequests")) && !zerosBoth.contains(QStringLiteral("reprintRequests")) &&
           !zerosBoth.contains(QStringLiteral("reprintsPrinted")) && !zeros.contains(QStringLiteral("printStarted")) &&
           !mergeSavedRow(rowOf("#F", "FAILED", 0), nullptr).contains(QStringLiteral("printStarted")),
       QStringLiteral("zero counters leave no key, and a job that never printed has no printStarted"));
  // Spaces and lower case on purpose: the rule passes only if the merge still recognises the
  // status as printing.
  const QJsonObject printing = mergeSavedRow(rowOf("#P", " printing ", 0), nullptr);
  // Back in the queue, the job must still be known to have started, and only the saved row can
  // tell.
  const QJsonObject again = mergeSavedRow(rowOf("#P", "QUEUED", 0), &printing);
  jobsDbRule(again.value(QStringLiteral("printStarted")).toBool(), QStringLiteral("printStarted sticks"));
  const QString check(64, QLatin1Char('c'));
  // The binding is not taken back afterwards, hence a token that no other rule here uses.
  jobDocCheckBook().bind("#TRK-SELFTEST-DOCCHECK", check.toStdString());
  // Two sources for the check: here the book, with no saved row; below the saved row, with a token
  // not bound here.
  const QJsonObject bound = mergeSavedRow(rowOf("#TRK-SELFTEST-DOCCHECK", "QUEUED", 0), nullptr);
  QJsonObject savedCheck = rowOf("#S", "QUEUED", 0);
  savedCheck.insert(QStringLiteral("docCheck"), QString(64, QLatin1Char('d')));
  jobsDbRule(bound.value(QStringLiteral("docCheck")).toString() == check &&
           mergeSavedRow(rowOf("#S", "QUEUED", 0), &savedCheck).value(QStringLiteral("docCheck")).toString() ==
               QString(64, QLatin1Char('d')),
       QStringLiteral("a bound or saved document check is never dropped"));
}

// Runs the scrub on real files: an old primary and its copy must both lose the name through a
// single read.
void scrubFileRules() {
  // The folder and its contents are removed when dir goes out of scope, early returns included.
  QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/tarnwick_selftest_XXXXXX"));
  // Counted as a failure rather than skipped, so a run that could not test the files does not
  // report success.
  if (!dir.isValid()) {
    jobsDbRule(false, QStringLiteral("a temporary directory for the file-name migration test"));
    return;
  }
  const QString db = dir.path() + QStringLiteral("/jobs_db.json");
  const QByteArray oldRow =
      "[{\"token\":\"#TRK-OLD1\",\"fileName\":\"passport scan.pdf\",\"filePath\":\"C:/node/received_files/passport "
      "scan.pdf\",\"status\":\"COMPLETED\",\"amount\":12}]";
  writeAll(db, oldRow);
  // The copy needs the name too: it is read only when the primary fails, so a name left there
  // could go unnoticed for long.
  writeAll(backupPathFor(db), oldRow);
  const QJsonArray rows = readJobsArray(db);
  // The token must still be in both files, which rules out passing because a file was emptied or
  // deleted.
  jobsDbRule(rows.size() == 1 && rows.at(0).toObject().value(QStringLiteral("fileName")).toString() == "Job #TRK-OLD1" &&
           !readAll(db).contains("passport") && !readAll(backupPathFor(db)).contains("passport") &&
           readAll(db).contains("#TRK-OLD1") && readAll(backupPathFor(db)).contains("#TRK-OLD1"),
       QStringLiteral("an old primary and copy are read labelled and rewritten without the name"));
  // A write keeps the previous primary as the copy, so this would bring the name back if the first
  // read had left it in the primary.
  writeJobsArray(db, rows, true);
  jobsDbRule(!readAll(db).contains("passport") && !readAll(backupPathFor(db)).contains("passport"),
       QStringLiteral("after the next write both files are still free of the name"));
}

// Two legacy databases compete for one target, and whatever is not moved must end up without
// names.
void migrationRules() {
  QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/tarnwick_selftest_XXXXXX"));
  if (!dir.isValid()) {
    jobsDbRule(false, QStringLiteral("a temporary directory for the migration test"));
    return;
  }
  const QString a = dir.path() + QStringLiteral("/a/received_files/jobs_db.json");
  const QString b = dir.path() + QStringLiteral("/b/received_files/jobs_db.json");
  const QString target = dir.path() + QStringLiteral("/data/tarnwick/jobs_db.json");
  // The data folder itself must not appear either, so a start with nothing to migrate leaves no
  // trace.
  jobsDbRule(!migrateLegacyJobsDb({a, b}, target) && !QFileInfo::exists(QFileInfo(target).absolutePath()),
       QStringLiteral("with no legacy database nothing is moved or created"));
  const QByteArray rowN = "[{\"token\":\"#TRK-N\",\"fileName\":\"payslip.pdf\",\"status\":\"COMPLETED\"}]";
  writeAll(a, rowN);
  writeAll(backupPathFor(a), rowN);
  writeAll(b, rowN);
  writeAll(backupPathFor(b), rowN);
  {
    // Made a day older than b, so that b is the one to move. Opened for reading and writing
    // because setting a file time needs an open file and this mode does not truncate; the block
    // closes it before the migration starts.
    QFile older(a);
    older.open(QIODevice::ReadWrite);
    older.setFileTime(QDateTime::currentDateTime().addDays(-1), QFileDevice::FileModificationTime);
  }
  const bool moved = migrateLegacyJobsDb({a, b}, target);
  // The target must equal the old bytes exactly, name included: the move does not scrub, which is
  // left to the first read of the new place. The loser keeps its row under a label, and both
  // copies lose the name.
  jobsDbRule(moved && readAll(target) == rowN && !QFileInfo::exists(b) && !readAll(a).contains("payslip") &&
           readAll(a).contains("#TRK-N") && !readAll(backupPathFor(a)).contains("payslip") &&
           !readAll(backupPathFor(b)).contains("payslip"),
       QStringLiteral("the newer legacy database moves whole and every copy left behind is scrubbed"));
  // b was moved away above, so it is written anew to give the second migration something to find.
  const QByteArray stale = "[{\"token\":\"#TRK-STALE\",\"fileName\":\"x.pdf\"}]";
  writeAll(b, stale);
  // Refusing the move must not skip the scrub: the target stays byte for byte, while b remains in
  // place without its file name.
  jobsDbRule(!migrateLegacyJobsDb({b}, target) && readAll(target) == rowN && QFileInfo::exists(b) &&
           !readAll(b).contains("x.pdf"),
       QStringLiteral("an existing database is never overwritten, and the legacy copy is still scrubbed"));
}

// Follows one database through a good write, a damaged primary and a missing one. The steps build
// on each other: the copy left by the first write is what the later reads fall back to.
void atomicWriteRules() {
  QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/tarnwick_selftest_XXXXXX"));
  if (!dir.isValid()) {
    jobsDbRule(false, QStringLiteral("a temporary directory for the atomic-write test"));
    return;
  }
  const QString db = dir.path() + QStringLiteral("/jobs_db.json");
  // Spread over lines so that the missing line break after the next write proves the file was
  // written anew in compact form.
  const QByteArray indented = "[\n  {\n    \"token\": \"#TRK-1\",\n    \"status\": \"QUEUED\"\n  }\n]\n";
  writeAll(db, indented);
  bool ok = false;
  QJsonArray rows = readJobsArray(db, &ok);
  jobsDbRule(ok && rows.size() == 1, QStringLiteral("an indented jobs file from an older build reads"));
  QJsonObject owed = rowOf("#TRK-2", "FAILED", 0, "pending");
  rows.append(owed);
  // ok from the read is handed on: true says the primary was good, so it may become the copy.
  const bool wrote = writeJobsArray(db, rows, ok);
  const QByteArray now = readAll(db);
  QJsonArray back;
  // The copy must hold the version before this write, with #TRK-1. Exactly two files may remain,
  // primary and copy; a third would be a leftover temporary.
  jobsDbRule(wrote && !now.contains('\n') && parseJobsFile(db, &back) && back.size() == 2 &&
           readAll(backupPathFor(db)).contains("#TRK-1") &&
           QDir(dir.path()).entryList(QDir::Files).size() == 2,
       QStringLiteral("a write is one compact line, keeps the previous version and leaves no temporary file"));
  // Half of a one-line array has no closing bracket and cannot parse, as after a write that was
  // cut off.
  writeAll(db, now.left(now.size() / 2));
  const QJsonArray fallback = readJobsArray(db, &ok);
  // One row, not two: the copy dates from before #TRK-2 was added. ok turns false although rows
  // came back, telling the caller they are not from the primary.
  jobsDbRule(!ok && fallback.size() == 1, QStringLiteral("a primary cut short is read from the previous good copy"));
  const QByteArray copyBefore = readAll(backupPathFor(db));
  // ok is false here, so the damaged primary must not be kept as the copy; that would destroy the
  // one good version. The primary itself must parse again afterwards.
  writeJobsArray(db, fallback, ok);
  jobsDbRule(readAll(backupPathFor(db)) == copyBefore && parseJobsFile(db, nullptr),
       QStringLiteral("the next write after an unreadable primary leaves the copy as it was"));
  QFile::remove(db);
  // The read stands to the left of && because it sets ok, which the right side then tests.
  jobsDbRule(readJobsArray(db, &ok).size() == 1 && !ok, QStringLiteral("with the primary deleted the copy is read"));
}

}  // namespace

// Returns the number of failed rules, so 0 means success. Each run starts its count afresh and may
// be repeated in one process.
int runJobsDbSelfTest() {
  g_failures = 0;
  // The scrub rules turn up names such as passport scan.pdf, and the purge would look for those in
  // the real legacy folders. It stays off until the last rule has run and is then switched on
  // again for normal work.
  setLegacyPurgeEnabled(false);
  rowRules();
  retentionRules();
  mergeRules();
  scrubFileRules();
  migrationRules();
  atomicWriteRules();
  setLegacyPurgeEnabled(true);
  if (g_failures > 0) {
    Logger::log(Logger::ERROR, QStringLiteral("[JobsDbSelfTest] %1 field(s) FAILED to round-trip").arg(g_failures),
                __FILE__, __LINE__);
  } else {
    Logger::log(Logger::INFO, "[JobsDbSelfTest] a job survives the round trip", __FILE__, __LINE__);
  }
  return g_failures;
}
