/*
 * Replays a table of refund cases, embedded as JSON, against decideRefund and unresolvedHoldEnding
 * and counts the disagreements. The bytes are parsed, each row has its columns checked, and its
 * "rule" column then sends it to the check for one of the two functions. A bad row is logged and
 * skipped, so one run shows the problems of the whole table. Failures collect in one file-wide
 * counter, which each run must zero before its first check. A final count of the rows catches a
 * table that was cut short or extended.
 */
#include "refunds/refund_fixture_selftest.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QString>
#include <QStringList>
#include <vector>

#include "foundation/logger.h"
#include "refunds/auto_refund.h"
#include "refunds/jam_remedy.h"

namespace {

int g_refundFixtureFailures = 0;

void pass(const QString& text) {
  Logger::log(Logger::INFO, QStringLiteral("[RefundFixtureSelfTest] PASS %1").arg(text), __FILE__, __LINE__);
}

void fail(const QString& text) {
  ++g_refundFixtureFailures;
  Logger::log(Logger::ERROR, QStringLiteral("[RefundFixtureSelfTest] FAILED: %1").arg(text), __FILE__, __LINE__);
}

void report(bool ok, const QString& text) { ok ? pass(text) : fail(text); }

QString yesNo(bool v) { return v ? QStringLiteral("true") : QStringLiteral("false"); }

// The names of the missing or mistyped columns, in the table's check order.
QStringList badColumns(const QJsonObject& row) {
  // Checked up front because the QJsonValue conversions do not fail: a missing "paid" would read
  // as false and the row would quietly test another case. Every column is required for both rules.
  QStringList bad;
  for (const char* k : {"rule", "outcome", "category", "endedBy", "expectedAction"}) {
    if (!row.value(QLatin1String(k)).isString()) bad << QLatin1String(k);
  }
  for (const char* k : {"pagesOut", "totalPages"}) {
    if (!row.value(QLatin1String(k)).isDouble()) bad << QLatin1String(k);
  }
  for (const char* k : {"paid", "billed", "reachedPrinter"}) {
    if (!row.value(QLatin1String(k)).isBool()) bad << QLatin1String(k);
  }
  return bad;
}

// Compares the action by name, so a mismatch logs the fixture's word beside the node's.
void checkDecision(int n, const QJsonObject& row, const QString& expected, bool paid) {
  const QString word = row.value(QLatin1String("outcome")).toString();
  int value = -1;
  // Finds the enum value by asking printOutcomeName for each value from 0 to 9, so the fixture's
  // words cannot drift from the names the program uses. An outcome numbered above 9 would need
  // this bound raised.
  for (int v = 0; v <= 9; ++v) {
    if (word == QLatin1String(printOutcomeName(static_cast<PrintOutcome>(v)))) {
      value = v;
      break;
    }
  }
  if (value < 0) {
    // Both values go into one arg call, which fills the places in a single pass, so a percent sign
    // in the fixture's word is not taken for a placeholder.
    fail(QStringLiteral("row %1 (decideRefund): unknown outcome '%2'").arg(QString::number(n), word));
    return;
  }
  const int pagesOut = row.value(QLatin1String("pagesOut")).toInt();
  const QString node = QLatin1String(refundActionName(decideRefund(static_cast<PrintOutcome>(value), pagesOut, paid)));
  report(node == expected, QStringLiteral("row %1 decideRefund(%2, pagesOut=%3, paid=%4): fixture %5, node %6")
                               .arg(QString::number(n), word, QString::number(pagesOut), yesNo(paid), expected, node));
}

// Builds a hold from the row and compares how it would be closed. An "interrupted" row is run once
// per cause, so it logs two results and can add two failures.
void checkEnding(int n, const QJsonObject& row, const QString& expected, bool paid) {
  const QString category = row.value(QLatin1String("category")).toString();
  std::vector<HoldCause> causes;
  if (category == QLatin1String("paper_jam")) {
    causes = {HoldCause::paper_jam};
  } else if (category == QLatin1String("printer_unconfirmed")) {
    causes = {HoldCause::printer_unconfirmed};
  } else if (category == QLatin1String("interrupted")) {
    causes = {HoldCause::paper_jam, HoldCause::printer_unconfirmed};  // a restart decides it whatever the cause
  } else {
    fail(QStringLiteral("row %1 (unresolvedHoldEnding): unknown category '%2'").arg(QString::number(n), category));
    return;
  }
  const QString endedWord = row.value(QLatin1String("endedBy")).toString();
  // Left unset here; each branch below either assigns it or returns.
  JamHold::EndedBy endedBy;
  if (endedWord == QLatin1String("window_closed")) {
    endedBy = JamHold::EndedBy::window_closed;
  } else if (endedWord == QLatin1String("evicted_for_room")) {
    endedBy = JamHold::EndedBy::evicted_for_room;
  } else if (endedWord == QLatin1String("node_restarted")) {
    endedBy = JamHold::EndedBy::node_restarted;
  } else {
    fail(QStringLiteral("row %1 (unresolvedHoldEnding): unknown endedBy '%2'").arg(QString::number(n), endedWord));
    return;
  }
  const bool billed = row.value(QLatin1String("billed")).toBool();
  const bool reached = row.value(QLatin1String("reachedPrinter")).toBool();
  for (HoldCause cause : causes) {
    JamHold hold;
    hold.record.token = QStringLiteral("#FIX-%1").arg(n);
    // Whether the amount is above 0 is what marks a hold as paid online; 300 is just a sample.
    hold.record.paidPaise = paid ? 300 : 0;
    hold.billed = billed;
    hold.reachedPrinter = reached;
    hold.cause = cause;
    hold.endedBy = endedBy;
    const QString node = QLatin1String(unresolvedEndingName(unresolvedHoldEnding(hold)));
    const QString causeWord =
        cause == HoldCause::paper_jam ? QStringLiteral("paper_jam") : QStringLiteral("printer_unconfirmed");
    report(node == expected,
           QStringLiteral("row %1 unresolvedHoldEnding(%2 as %3, paid=%4, billed=%5, reachedPrinter=%6, endedBy=%7): "
                          "fixture %8, node %9")
               .arg(QString::number(n), category, causeWord, yesNo(paid), yesNo(billed), yesNo(reached), endedWord,
                    expected, node));
  }
}

}  // namespace

int checkRefundFixture(const QByteArray& json) {
  g_refundFixtureFailures = 0;
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(json, &err);
  if (err.error != QJsonParseError::NoError || !doc.isObject() || !doc.object().value(QLatin1String("rows")).isArray()) {
    fail(QStringLiteral("the embedded fixture does not parse as {rows: [...]}: %1").arg(err.errorString()));
    return g_refundFixtureFailures;
  }
  const QJsonArray rows = doc.object().value(QLatin1String("rows")).toArray();
  int decisions = 0;
  int endings = 0;
  for (int i = 0; i < rows.size(); ++i) {
    // Rows are numbered from 1 in the log.
    const int n = i + 1;
    if (!rows.at(i).isObject()) {
      fail(QStringLiteral("row %1 is not an object").arg(n));
      continue;
    }
    const QJsonObject row = rows.at(i).toObject();
    const QStringList bad = badColumns(row);
    if (!bad.isEmpty()) {
      fail(QStringLiteral("row %1: missing or mistyped column(s) %2").arg(n).arg(bad.join(QStringLiteral(", "))));
      // The row is missing from both rule counts but still in the total, so it also fails the
      // final check: one malformed decideRefund row gives 136 rows with 79 decisions.
      continue;
    }
    const QString rule = row.value(QLatin1String("rule")).toString();
    const QString expected = row.value(QLatin1String("expectedAction")).toString();
    const bool paid = row.value(QLatin1String("paid")).toBool();
    if (rule == QLatin1String("decideRefund")) {
      // Counted before the check runs, so a row with an unknown outcome still counts towards the
      // 80.
      ++decisions;
      checkDecision(n, row, expected, paid);
    } else if (rule == QLatin1String("unresolvedHoldEnding")) {
      ++endings;
      checkEnding(n, row, expected, paid);
    } else {
      fail(QStringLiteral("row %1: unknown rule '%2'").arg(QString::number(n), rule));
    }
  }
  const int total = static_cast<int>(rows.size());
  // The three numbers (80 + 56 = 136) must change together with the fixture. Without them an empty
  // "rows" array would pass.
  report(total == 136 && decisions == 80 && endings == 56,
         QStringLiteral("the fixture has %1 rows (%2 decideRefund, %3 unresolvedHoldEnding); expected %4 (%5, %6)")
             .arg(QString::number(total), QString::number(decisions), QString::number(endings), QStringLiteral("136"),
                  QStringLiteral("80"), QStringLiteral("56")));
  return g_refundFixtureFailures;
}

int runRefundFixtureSelfTest() {
  QFile file(QStringLiteral(":/fixtures/refund_decisions.json"));
  if (!file.open(QIODevice::ReadOnly)) {
    // checkRefundFixture does its own reset but is not reached on this path; without this line,
    // failures of an earlier run would be counted again.
    g_refundFixtureFailures = 0;
    fail(QStringLiteral("the embedded fixture :/fixtures/refund_decisions.json is missing (resources.qrc not compiled "
                        "into this build?)"));
    return g_refundFixtureFailures;
  }
  return checkRefundFixture(file.readAll());
}
