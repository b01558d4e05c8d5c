// Spool status changes reaching the window from tracker threads: the row, the
// card, the phone (read at the stand-in service) and the job report.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>

#include "jobs/order_number.h"
#include "spooler/spool_watch.h"
#include "support/log_capture.h"
#include "refunds/auto_refund.h"
#include "support/status_window.h"
#include "window/print_job_model.h"

namespace {

using tw_test::WindowHarness;

class WindowJobStatus : public tw_test::StatusWindow {
 protected:
  // The job lines the service got, after the node was asked to send them.
  std::vector<QJsonObject> reportsFor(const char* token) {
    WindowHarness::pump(50);
    h.service().clearRequests();
    std::thread flush([&] { h.node().flushJobJournal(true); });
    flush.join();
    std::vector<QJsonObject> out;
    for (const auto& r : h.service().requests()) {
      if (r.path != "/api/node/jobs/batch") continue;
      for (const QJsonValue& v : QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object().value("jobs").toArray())
        if (v.toObject().value("jobId").toString() == S(token)) out.push_back(v.toObject());
    }
    return out;
  }
  QString label(const char* name) { return w->findChild<QLabel*>(S(name))->text(); }
};

TEST_F(WindowJobStatus, APrintingChangeWhileHeldForThePaperTurnIsPausedWithoutAHint) {
  row("#A", "PRINTING");
  startCard("#A");
  w->holdActiveJobForPaperTurn(S("#A"), true);
  status("#A", "PRINTING");
  const auto msgs = told("PRINT_PROGRESS", "#A");
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back().value("status").toString(), S("PAUSED"));
  EXPECT_FALSE(msgs.back().contains("error"));
  EXPECT_GT(card().stallStartedAtMs, 0);
}

TEST_F(WindowJobStatus, PaperOutSendsTheStallHintAndStallsTheCard) {
  row("#A", "PRINTING");
  startCard("#A");
  status("#A", "PAPER_OUT");
  const auto msgs = told("PRINT_PROGRESS", "#A");
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back().value("status").toString(), S("PAPER_OUT"));
  EXPECT_EQ(msgs.back().value("error").toString(), QString::fromUtf8(spoolStallHint("PAPER_OUT")));
  EXPECT_EQ(msgs.back().value("jobId").toString(), S("#A"));  // no spooler id: the token
  EXPECT_EQ(card().stallStartedAtMs, now);
}

TEST_F(WindowJobStatus, TheCardsJobCompletingIsReportedClosesTheCardAndFreesThePrinter) {
  queueJob("#A", 3);
  ASSERT_EQ(started.size(), 1u);
  startCard("#A", 3);
  now += 4000;
  status("#A", "COMPLETED", "17");
  const auto done = told("PRINT_PROGRESS", "#A");
  int completed = 0;
  for (const QJsonObject& o : done) completed += o.value("status").toString() == S("COMPLETED");
  EXPECT_EQ(completed, 1);
  EXPECT_EQ(done.back().value("jobId").toString(), S("17"));
  EXPECT_EQ(done.back().value("percent").toInt(), 100);
  EXPECT_TRUE(card().token.isEmpty());
  EXPECT_EQ(label("activeJobTitleLabel"), S("Nothing printing"));
  EXPECT_EQ(label("activeJobStatePill"), S("Ready"));
  EXPECT_FALSE(WindowTestAccess::printQueue(*w).busy);

  const auto reports = reportsFor("#A");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].value("pages").toInt(), 3);
  EXPECT_EQ(reports[0].value("copies").toInt(), 1);
  EXPECT_EQ(reports[0].value("colorMode").toString(), S("color"));
  EXPECT_FALSE(reports[0].value("duplex").toBool());
  EXPECT_EQ(reports[0].value("status").toString(), S("completed"));
  EXPECT_EQ(reports[0].value("durationMs").toInt(), 4000);
}

TEST_F(WindowJobStatus, AnotherJobCompletingLeavesTheCardAndThePrinter) {
  queueJob("#A");
  row("#B", "PRINTING");
  startCard("#A");
  status("#B", "COMPLETED");
  EXPECT_EQ(card().token, S("#A"));
  EXPECT_TRUE(WindowTestAccess::printQueue(*w).busy);
  EXPECT_EQ(reportsFor("#B").size(), 1u);
}

TEST_F(WindowJobStatus, AFinishedJobWithoutItsRecordIsNotReported) {
  tw_test::LogCapture log;
  status("#GONE", "COMPLETED");
  EXPECT_EQ(log.countExact(Logger::WARN, "[Ledger] job " + jobRef(S("#GONE")).toStdString() +
                                             " finished but its record is gone; not recorded rather than guessed at"),
            1);
  PrintJobRecord r;
  ASSERT_TRUE(w->findJobRecord(S("#GONE"), &r));
  EXPECT_EQ(r.status, S("COMPLETED"));
  EXPECT_TRUE(reportsFor("#GONE").empty());
}

TEST_F(WindowJobStatus, ACompletionAfterTheNextJobStartedFreesNothingOfIt) {
  queueJob("#A");
  queueJob("#B");
  ASSERT_EQ(started.size(), 1u);
  startCard("#A");
  // A's pages are spooled: the print step frees the printer and B starts.
  started[0].deps.releasePrinter();
  WindowHarness::pump(30);
  ASSERT_EQ(started.size(), 2u);
  // A's tracker ends while the card still shows A.
  status("#A", "COMPLETED");
  queueJob("#C");
  WindowHarness::pump(30);
  EXPECT_EQ(started.size(), 2u);
  EXPECT_TRUE(WindowTestAccess::printQueue(*w).busy);
  EXPECT_EQ(WindowTestAccess::queueStartedToken(*w), S("#B"));
}

// The printer is the job's while CUPS prints it, and the next job's as soon
// as CUPS is done: the wait for the last sheet runs beside the next job, the
// settling row reads "Finishing", one row reads "Printing", and the settled
// job still files its ending.
TEST_F(WindowJobStatus, TheNextJobGetsThePrinterOnceCupsIsDoneWithThePreviousOne) {
  queueJob("#A");
  queueJob("#B");
  ASSERT_EQ(started.size(), 1u);
  WindowTestAccess::holdForSpoolJob(*w, S("#A"), noteSpoolerTrackingStarted("#A"));
  startCard("#A");
  status("#A", "PRINTING");
  // The pipeline is done with A, CUPS is not: B waits.
  started[0].deps.releasePrinter();
  WindowHarness::pump(30);
  EXPECT_EQ(started.size(), 1u);

  PrintJob settling;
  settling.id = settling.token = "#A";
  settling.fileName = "A.pdf";
  settling.status = "PRINTING";
  settling.settling = true;
  std::thread tracker([&] { w->notifyJobStatus(settling); });
  tracker.join();
  WindowHarness::pump(30);
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(WindowTestAccess::queueStartedToken(*w), S("#B"));
  startCard("#B");
  status("#B", "PRINTING");
  // The settle's own reads of the printer keep A's row finishing.
  status("#A", "PRINTING");
  auto rowText = [&](const char* token) {
    for (const PrintJobRecord& r : WindowTestAccess::waiting(*w)->jobs())
      if (r.token == S(token)) return jobStatusText(r);
    return QString();
  };
  EXPECT_EQ(rowText("#A"), S("Finishing"));
  EXPECT_EQ(rowText("#B"), S("Printing"));
  int printing = 0;
  for (const PrintJobRecord& r : WindowTestAccess::waiting(*w)->jobs()) printing += jobStatusText(r) == S("Printing");
  EXPECT_EQ(printing, 1);

  status("#A", "COMPLETED");
  EXPECT_EQ(card().token, S("#B"));
  EXPECT_EQ(WindowTestAccess::queueStartedToken(*w), S("#B"));
  EXPECT_EQ(reportsFor("#A").size(), 1u);
}

// A job given up that CUPS would not cancel says on its row that it may still
// print; one CUPS cannot account for, that it may or may not have printed.
TEST_F(WindowJobStatus, AJobThatMayStillPrintOrMayHavePrintedSaysSoOnItsRow) {
  struct Case {
    const char* token;
    bool mayStillPrint;
    bool outcomeUnknown;
    const char* says;
  };
  for (const Case& c : {Case{"#M", true, false, "may still print: check the printer"},
                        Case{"#U", false, true, "may or may not have printed: check the printer"}}) {
    row(c.token, "PRINTING");
    PrintJob failed;
    failed.id = failed.token = c.token;
    failed.fileName = std::string(c.token + 1) + ".pdf";
    failed.status = "FAILED";
    failed.mayStillPrint = c.mayStillPrint;
    failed.outcomeUnknown = c.outcomeUnknown;
    std::thread tracker([&] { w->notifyJobStatus(failed); });
    tracker.join();
    WindowHarness::pump(30);
    PrintJobRecord r;
    ASSERT_TRUE(w->findJobRecord(S(c.token), &r));
    EXPECT_TRUE(jobStatusText(r).contains(S(c.says))) << jobStatusText(r).toStdString();
  }
}

TEST_F(WindowJobStatus, CollectedOnceAndOnlyAfterPrinting) {
  tw_test::LogCapture log;
  row("#P", "COMPLETED");
  row("#Q", "QUEUED");
  w->markJobCollected(S("#P"));
  w->markJobCollected(S("#P"));
  EXPECT_EQ(told("PRINT_PROGRESS", "#P").size(), 1u);
  PrintJobRecord r;
  ASSERT_TRUE(w->findJobRecord(S("#P"), &r));
  EXPECT_EQ(r.status, S("COLLECTED"));

  w->markJobCollected(S("#Q"));
  ASSERT_TRUE(w->findJobRecord(S("#Q"), &r));
  EXPECT_EQ(r.status, S("QUEUED"));
  EXPECT_TRUE(told("PRINT_PROGRESS", "#Q").empty());
  EXPECT_EQ(log.countExact(Logger::WARN, "[COLLECTED] job " + jobRef(S("#Q")).toStdString() +
                                             " has not printed; not marked collected"),
            1);
}

TEST_F(WindowJobStatus, TheOrderLabelNeedsAValidOrderNumber) {
  PrintJobRecord r = row("#O", "QUEUED");
  r.orderDay = S("2026-01-10");
  r.orderSeq = 0;
  w->updateJobRow(r);
  EXPECT_EQ(w->orderLabelForToken(S("#O")), S("#O"));
  r.orderSeq = 7;
  w->updateJobRow(r);
  EXPECT_EQ(w->orderLabelForToken(S("#O")), S("Order 1007"));
  EXPECT_EQ(w->orderLabelForToken(S("#NONE")), S("#NONE"));
}

}  // namespace
