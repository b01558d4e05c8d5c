/*
 * Runs jobs through payment in a real window, against a test service whose answer each test
 * chooses, and checks the phone messages, log lines, saved rows and print starts that result. A
 * job delivered as staged waits in the window's list until a claim clears it, while an admitted
 * job brings its document along and claims at once. A check sent to the service is either a look,
 * which only asks, or a claim, which takes the payment. Answers arrive asynchronously, so tests
 * start an action, pump the GUI thread until its effect shows, and then count.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <string>
#include <vector>

#include "jobs/jobs_db.h"
#include "jobs/order_number.h"
#include "payments/claim_retry.h"
#include "support/fake_spooler_port.h"
#include "support/log_capture.h"
#include "support/qt_text.h"
#include "support/window_harness.h"
#include "support/window_test_access.h"

namespace {

using A = WindowTestAccess;
using tw_test::WindowHarness;
using tw_test::S;
// Log lines name a job by the reference jobRef makes from its token, so expected lines are built
// through it and do not depend on its format.
std::string ref(const char* token) { return jobRef(S(token)).toStdString(); }

// Gives the 8-byte PNG signature padded with zeros, not an image that can be decoded. A size of at
// least 8 is needed; 4096 gives 8 + 4088 bytes, the same 4096 that the queue's log line reports.
QByteArray pngOf(int size) {
  QByteArray b("\x89PNG\r\n\x1a\n", 8);
  b.append(QByteArray(size - 8, '\0'));
  return b;
}

// The window signed in to the stand-in, whose payment route answers by the
// mode a test sets; "laser" is the one printer, ready while `ready` holds.
// Nothing is handed to the print pipeline: starts are only counted.
class PaymentAdmission : public ::testing::Test {
 protected:
  void SetUp() override {
    // A refresh of the printer list finds the same one printer.
    spooler.addPrinter("laser");
    spooler.setDefaultPrinter("laser");
    // The window must exist before the hooks below can be set on it. They belong to that one
    // window, so a test that builds another has to set again those it needs.
    h.build();
    h.attachNode();
    // The clock reads `now` at each call, so a test moves time forward by adding to it, without
    // waiting.
    A::setWallClock(w(), [this] { return now.load(); });
    A::setReadinessReader(w(), [this](const QString&) {
      PrinterReadiness r;
      r.ready = ready.load();
      // This text comes back in brackets in the "NOT claimed" warning.
      if (!r.ready) r.reason = S("Printer is stopped");
      return r;
    });
    A::setPipelineStarter(w(), [this](const AutoPrintRequest&, const PrintPipelineDeps&) { ++starts; });
    A::registry(w()).setPrinterList({S("laser")}, {QString()}, S("laser"));
    // The nonce book is reached through a free function, not through the window, so a new window
    // alone is not relied on to empty it between tests.
    claimNonceBook().clearForTest();
  }
  // The hooks capture this fixture and use now, ready and starts, which are declared after h and
  // so are destroyed before it. Ending the window here keeps a late callback from reaching them
  // once they are gone.
  void TearDown() override { h.destroy(); }
  PrinterNodeMainWindow& w() { return h.window(); }

  void mode(const char* m) {
    // An answer without an "ok" key counts as success. A failed ASSERT leaves only this helper, so
    // the test itself goes on after recording the failure.
    ASSERT_TRUE(h.service().command(QJsonObject{{"cmd", "payment_mode"}, {"mode", m}}).value("ok").toBool(true));
  }
  // The price is 10.0, which the edit test expects to find again. With `staged` true the job is
  // held for its payment.
  void deliver(const char* token, bool staged) {
    w().handleFileReceived(S("doc.png"), pngOf(4096), S(token), 10.0, S("{\"color\":\"bw\"}"), S("dev_abc"),
                           QString(64, QLatin1Char('a')), staged);
  }
  // Makes the row an admitted job already has, both in the database and in the window, and returns
  // the record for admitPaidJob. Nothing is staged, so a later claim has to work from the document
  // passed with it.
  PrintJobRecord admitted(const char* token) {
    PrintJobRecord r;
    r.token = S(token);
    r.fileName = S("doc.pdf");
    r.status = S("QUEUED");
    r.colorMode = S("Black & White");
    r.docPages = 1;
    w().saveJobToDatabase(r);
    w().updateJobRow(r);
    return r;
  }
  // The payment checks the stand-in received for the token, claims or looks.
  int checks(const char* token, bool claim) {
    int n = 0;
    for (const tw_test::RecordedRequest& r : h.service().requests()) {
      if (r.path != "/api/node/payment/check") continue;
      const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object();
      // Adds 1 when both the token and the kind of check match. A body without a "claim" key reads
      // as false and so counts as a look.
      n += body.value("token").toString() == S(token) && body.value("claim").toBool() == claim;
    }
    return n;
  }
  // Keeps the order in which phoneMessages lists them, so back() is the last one of that status.
  std::vector<QJsonObject> progressOf(const char* token, const char* status) {
    std::vector<QJsonObject> out;
    for (const QJsonObject& o : h.phoneMessages("PRINT_PROGRESS"))
      if (o.value("token").toString() == S(token) && o.value("status").toString() == S(status)) out.push_back(o);
    return out;
  }
  // Runs the GUI thread until the log holds n lines with the text.
  static bool seen(const tw_test::LogCapture& log, const char* text, int n, int ms) {
    // The count covers the whole life of the capture, so a test waiting for a second line asks for
    // 2, not for another 1.
    return WindowHarness::pumpUntil([&] { return log.count(text) >= n; }, ms);
  }
  bool staged(const char* token) { return findStagedJob(A::staged(w()), S(token)) != nullptr; }
  QString savedStatus(const char* token) {
    PrintJobRecord r;
    return findSavedJob(S(token), &r) ? r.status : S("<none>");
  }

  // Declared before the harness, so it is built first and is still there when the harness is
  // destroyed.
  tw_test::FakeSpoolerPort spooler;
  WindowHarness h;
  // Atomic, like `ready`, so that a hook may read it on another thread while the test changes it.
  std::atomic<qint64> now{1789000000000LL};
  std::atomic<bool> ready{true};
  int starts = 0;
};

// The phone's report only starts the claim; a repeat while it runs and a
// report for a job this node does not hold start nothing.
TEST_F(PaymentAdmission, APhoneReportStartsOneClaimOfAStagedJob) {
  mode("disabled");  // the outlet takes cash: a cleared claim queues the job
  deliver("#TRK-PC1", true);
  ASSERT_TRUE(staged("#TRK-PC1"));
  // Opened after the delivery, so the counts below cover only what the reports set off.
  tw_test::LogCapture log;
  // The same token twice in one message: the first starts the claim, and the second finds it
  // running and leaves the one DEBUG line counted below.
  ASSERT_TRUE(h.fromPhone(QJsonObject{{"type", "PAYMENT_CONFIRMED"}, {"tokens", QJsonArray{"#TRK-PC1", "#TRK-PC1"}}}));
  ASSERT_TRUE(h.fromPhone(QJsonObject{{"type", "PAYMENT_CONFIRMED"}, {"tokens", QJsonArray{"#TRK-GONE"}}}));
  ASSERT_TRUE(seen(log, "queued after payment", 1, 10000));
  // The result is not asserted here because the exact count of that line is checked further down.
  // The wait only gives the second report time to be handled.
  WindowHarness::pumpUntil([&] { return log.count("which is not staged here") > 0; }, 3000);

  EXPECT_EQ(checks("#TRK-PC1", true), 1);
  EXPECT_EQ(checks("#TRK-GONE", true) + checks("#TRK-GONE", false), 0);
  EXPECT_EQ(log.count(Logger::DEBUG, "[Pay] job " + ref("#TRK-PC1") + " is already being released"), 1);
  EXPECT_EQ(log.count(Logger::INFO, "[Pay] payment reported for job " + ref("#TRK-GONE") +
                                        ", which is not staged here. Waiting for the document instead."),
            1);
  EXPECT_EQ(log.count(Logger::INFO, "[Pay] job " + ref("#TRK-PC1") +
                                        " printing without an online payment (this deployment takes cash)"),
            1);
  // Nothing else is queued, hence 0 ahead, and the bytes held are those of pngOf(4096).
  EXPECT_EQ(log.count(Logger::INFO, "[PrintQueue] job " + ref("#TRK-PC1") +
                                        " queued after payment (0 ahead of it, 4096 bytes in RAM)"),
            1);
  // A cleared job leaves the staged list, is saved as PRINTING and is handed to the pipeline once.
  EXPECT_FALSE(staged("#TRK-PC1"));
  EXPECT_EQ(savedStatus("#TRK-PC1"), S("PRINTING"));
  EXPECT_EQ(starts, 1);
}

// The poll looks at once when asked; a look that says paid takes the claim.
TEST_F(PaymentAdmission, ARecheckLooksAtOnceAndAPaidLookReleasesTheJob) {
  mode("paid");
  deliver("#TRK-PL1", true);
  tw_test::LogCapture log;
  w().notifyStagedPaymentRecheck();
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return !staged("#TRK-PL1"); }, 10000));
  // One look and one claim: being told "paid" does not release the job by itself, since the
  // payment still has to be taken.
  EXPECT_EQ(checks("#TRK-PL1", false), 1);
  EXPECT_EQ(checks("#TRK-PL1", true), 1);
  EXPECT_EQ(log.count(Logger::INFO, "[Pay] job " + ref("#TRK-PL1") + " is paid according to the server"), 1);
  }

// With the printer not ready nothing is claimed; the phone is told once, and
// the printer's return claims the job.
TEST_F(PaymentAdmission, AJobWaitsUnclaimedForItsPrinterAndIsClaimedWhenItReturns) {
  mode("paid");
  deliver("#TRK-PR1", true);
  // Changed only after the delivery, so the job is staged normally and the printer is what stops
  // its release.
  ready = false;
  tw_test::LogCapture log;
  w().releasePaidJobs({S("#TRK-PR1")});
  ASSERT_TRUE(seen(log, "NOT claimed", 1, 10000));
  // The log line can come before the phone's message, so a short pump lets the message through,
  // and a wrong second one too.
  WindowHarness::pump(50);
  EXPECT_EQ(log.count(Logger::WARN, "[Pay] job " + ref("#TRK-PR1") +
                                        " NOT claimed: the printer is not ready (Printer is stopped); the server has "
                                        "its payment. Held; nothing was charged."),
            1);
  EXPECT_EQ(checks("#TRK-PR1", true), 0);
  // The server was asked with a look instead of a claim, so the payment is known but not spent
  // while nothing can print.
  EXPECT_EQ(checks("#TRK-PR1", false), 1);
  EXPECT_TRUE(staged("#TRK-PR1"));
  // The flag has to be clear again, or the job would look as if its claim were still running when
  // the printer returns.
  EXPECT_FALSE(findStagedJob(A::staged(w()), S("#TRK-PR1"))->claimInFlight);
  EXPECT_EQ(progressOf("#TRK-PR1", "OFFLINE").size(), 1u);

  // Held again: the phone hears nothing new.
  w().releasePaidJobs({S("#TRK-PR1")});
  // Two lines in total, one for each attempt, while the phone still has a single OFFLINE message.
  ASSERT_TRUE(seen(log, "NOT claimed", 2, 10000));
  WindowHarness::pump(50);
  EXPECT_EQ(progressOf("#TRK-PR1", "OFFLINE").size(), 1u);

  ready = true;
  w().retryJobsHeldForPrinter();
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return !staged("#TRK-PR1"); }, 10000));
  // Three attempts at release, but only the one with a ready printer made a claim.
  EXPECT_EQ(checks("#TRK-PR1", true), 1);
  EXPECT_EQ(A::printerBlocked(w()).count(S("#TRK-PR1")), 0u);
}

// Of these refusals only "unpaid" leaves the job staged, as the customer can still pay. The other
// three end it as FAILED, with a sentence for the phone, and a reason key only for spec_mismatch.
TEST_F(PaymentAdmission, ARefusedClaimTellsThePhoneAndUnpaidKeepsTheJobStaged) {
  struct Case {
    const char* token;
    const char* refusal;
    const char* status;
    const char* error;
    const char* reason;  // "" = no reason key
    bool keptStaged;
  } cases[] = {
      {"#TRK-RF1", "unpaid", "AWAITING_PAYMENT", "This job has not been paid for yet.", "", true},
      {"#TRK-RF2", "spec_mismatch", "FAILED",
       "The outlet's copy of this document doesn't match what you paid for (the page count is different), so "
       "nothing was printed.",
       "spec_mismatch", false},
      {"#TRK-RF3", "already_printed", "FAILED", "This payment has already been used for a print.", "", false},
      {"#TRK-RF4", "wrong_shop", "FAILED",
       "We could not find a payment for this job. Please pay again, or ask the outlet.", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    mode(c.refusal);
    deliver(c.token, true);
    tw_test::LogCapture log;
    // The phone may already have an AWAITING_PAYMENT message from the staging, so the wait is for
    // one more than before, not for the first.
    const std::size_t before = progressOf(c.token, c.status).size();
    w().releasePaidJobs({S(c.token)});
    ASSERT_TRUE(WindowHarness::pumpUntil([&] { return progressOf(c.token, c.status).size() > before; }, 10000));
    const QJsonObject p = progressOf(c.token, c.status).back();
    EXPECT_EQ(p.value("error").toString(), S(c.error));
    // An empty reason means that the key must be absent altogether, not present with an empty
    // value.
    if (*c.reason)
      EXPECT_EQ(p.value("reason").toString(), S(c.reason));
    else
      EXPECT_FALSE(p.contains("reason"));
    EXPECT_EQ(log.count(Logger::WARN, "[Pay] job " + ref(c.token) + " will NOT print: " + c.refusal), 1);
    EXPECT_EQ(staged(c.token), c.keptStaged);
    EXPECT_EQ(savedStatus(c.token), c.keptStaged ? S("AWAITING_PAYMENT") : S("FAILED"));
    if (c.keptStaged) {
      // The job must be free to be claimed again once the customer has paid.
      EXPECT_FALSE(findStagedJob(A::staged(w()), S(c.token))->claimInFlight);
    }
  }
  EXPECT_EQ(starts, 0);
}

// A refusal after a claim that got no answer may hide a spent payment: it is
// kept back and the job stays staged.
TEST_F(PaymentAdmission, ARefusalAfterAnUnansweredClaimIsKeptBack) {
  deliver("#TRK-KB1", true);
  StagedJob* job = findStagedJob(A::staged(w()), S("#TRK-KB1"));
  ASSERT_NE(job, nullptr);
  // Set by hand in place of a claim whose answer was lost. The refusal is then passed in directly,
  // so this test does not depend on the service.
  job->claimMaybeSpent = true;
  tw_test::LogCapture log;
  w().onPaymentRefused(S("#TRK-KB1"), S("digest_mismatch"), true);
  EXPECT_EQ(log.count(Logger::WARN, "[Pay] job " + ref("#TRK-KB1") +
                                        ": refusal digest_mismatch kept back -- an earlier claim got no answer and "
                                        "may have spent its payment; still held and asked about"),
            1);
  EXPECT_TRUE(staged("#TRK-KB1"));
  EXPECT_TRUE(progressOf("#TRK-KB1", "FAILED").empty());
}

// A document sent after payment whose claim is answered "unpaid" is held and
// retried on its timer; a resend joins the held claim; past the claim window
// it is given up.
TEST_F(PaymentAdmission, AnAdmittedJobIsHeldAsAPendingClaimAndGivenUpAtTheWindow) {
  // For a job admitted with its document, "unpaid" is treated as no answer yet, not as a final
  // refusal as it would be told for a staged job.
  mode("unpaid");
  const PrintJobRecord r = admitted("#TRK-AD1");
  tw_test::LogCapture log;
  w().admitPaidJob(r, QByteArray("%PDF-1.4"), QString(64, QLatin1Char('b')));
  ASSERT_TRUE(seen(log, "holding the document", 1, 10000));
  WindowHarness::pump(20);
  EXPECT_EQ(log.count(Logger::WARN, "[Pay] job " + ref("#TRK-AD1") +
                                        ": payment claim got no answer (unpaid); holding the document, next try in "
                                        "2 s"),
            1);
  // The phone sees the job as QUEUED with the pending sentence, so the customer is not told of a
  // failure while retries go on.
  ASSERT_EQ(progressOf("#TRK-AD1", "QUEUED").size(), 1u);
  EXPECT_EQ(progressOf("#TRK-AD1", "QUEUED").back().value("error").toString(), S(claimPendingSentence()));
  EXPECT_TRUE(A::claimPending(w()).holds(S("#TRK-AD1")));

  // The same document again, as if the phone had resent it. It must neither start a second claim
  // nor reset the first.
  w().admitPaidJob(r, QByteArray("%PDF-1.4"), QString(64, QLatin1Char('b')));
  EXPECT_EQ(log.count(Logger::INFO, "[Pay] job " + ref("#TRK-AD1") +
                                        " arrived again while its payment claim is pending; keeping one claim"),
            1);
  EXPECT_EQ(checks("#TRK-AD1", true), 1);

  // The retry comes on the timer, not before.
  WindowHarness::pump(1500);
  // About 1.5 s have passed of the 2 s delay, so the count of claims must not have moved.
  EXPECT_EQ(checks("#TRK-AD1", true), 1);
  // The second claim goes out when the 2 s are over, fails in the same way and doubles the delay
  // to 4 s.
  ASSERT_TRUE(seen(log, "next try in 4 s", 1, 5000));
  EXPECT_EQ(checks("#TRK-AD1", true), 2);
  // The second failure is not repeated to the phone.
  EXPECT_EQ(progressOf("#TRK-AD1", "QUEUED").size(), 1u);

  // Only the wall clock jumps; the 4 s timer is not waited for, so the retry is called directly.
  // Its claim is the third try in the log line, after the one at admission and the one on the 2 s
  // timer.
  now += kClaimPendingWindowMs;
  w().retryPendingClaim(S("#TRK-AD1"));
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return !progressOf("#TRK-AD1", "FAILED").empty(); }, 10000));
  EXPECT_EQ(progressOf("#TRK-AD1", "FAILED").back().value("error").toString(), S(claimGaveUpSentence()));
  EXPECT_EQ(log.count(Logger::WARN, "[Pay] job " + ref("#TRK-AD1") +
                                        ": no answer to its payment claim after 3 tries (unpaid); giving up on it"),
            1);
  // Giving up also drops the held claim, so no later retry can find it.
  EXPECT_FALSE(A::claimPending(w()).holds(S("#TRK-AD1")));
  EXPECT_EQ(savedStatus("#TRK-AD1"), S("FAILED"));
  EXPECT_EQ(starts, 0);
}

// A cleared admitted job is queued; without the node nothing is asked.
TEST_F(PaymentAdmission, AClearedAdmittedJobIsQueuedAndWithoutTheNodeNothingIsAsked) {
  mode("disabled");
  const PrintJobRecord r = admitted("#TRK-AC1");
  tw_test::LogCapture log;
  w().admitPaidJob(r, QByteArray("%PDF-1.4"), QString(64, QLatin1Char('c')));
  // The 8 bytes are the length of "%PDF-1.4".
  ASSERT_TRUE(seen(log, "queued after payment (0 ahead of it, 8 bytes in RAM)", 1, 10000));
  EXPECT_EQ(starts, 1);

  h.build();  // no node
  // The new window does not have the counting hook from SetUp. Without it a start would not be
  // counted, and the last check would prove nothing.
  A::setPipelineStarter(w(), [this](const AutoPrintRequest&, const PrintPipelineDeps&) { ++starts; });
  w().admitPaidJob(admitted("#TRK-AC2"), QByteArray("%PDF-1.4"), QString());
  // There is no event to wait for when nothing should happen, so a fixed time is pumped before the
  // counts are read.
  WindowHarness::pump(200);
  EXPECT_EQ(checks("#TRK-AC2", true), 0);
  EXPECT_EQ(starts, 1);
}

// --- The phone's edits and deletes; money in flight ---------------------------------

TEST_F(PaymentAdmission, AnEditRepricesInPlaceUnlessTheClaimIsUnderWay) {
  deliver("#TRK-ED1", true);
  StagedJob* job = findStagedJob(A::staged(w()), S("#TRK-ED1"));
  ASSERT_NE(job, nullptr);
  // Set by hand so that the selection of pages 1 and 3 fits inside the document.
  job->record.totalPages = 4;
  job->lookInFlight = true;  // a look does not stop an edit
  tw_test::LogCapture log;
  const std::size_t updates = h.phoneMessages("QUEUE_UPDATE").size();
  // The settings can be read back in the log line: pages [1,3] become "selected 1, 3", copies 3
  // becomes "x3" and duplex becomes "Double".
  w().notifyStagedEdit(S("#TRK-ED1"), S("{\"color\":\"bw\",\"duplex\":true,\"copies\":3,\"pages\":[1,3]}"), 0);
  EXPECT_EQ(log.count(Logger::INFO, "[Staged] job " + ref("#TRK-ED1") +
                                        " re-configured in place: 4 page(s) total, selected 1, 3 x3 Black & White "
                                        "Double (no re-transfer)"),
            1);
  // Looked up again because the pointer leads into the window's own list, which the edit may have
  // changed.
  job = findStagedJob(A::staged(w()), S("#TRK-ED1"));
  EXPECT_EQ(job->record.amount, 10.0);  // amount 0 keeps the priced amount
  EXPECT_EQ(job->record.copies, 3);
  // This edit names no copies, so they fall back from 3 to 1 instead of keeping the earlier value.
  w().notifyStagedEdit(S("#TRK-ED1"), S("{\"color\":\"bw\"}"), 25.0);
  EXPECT_EQ(findStagedJob(A::staged(w()), S("#TRK-ED1"))->record.amount, 25.0);
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return progressOf("#TRK-ED1", "AWAITING_PAYMENT").size() >= 2; }, 5000));
  EXPECT_GT(h.phoneMessages("QUEUE_UPDATE").size(), updates);

  // Once its claim is taken the settings are what was priced.
  findStagedJob(A::staged(w()), S("#TRK-ED1"))->claimInFlight = true;
  w().notifyStagedEdit(S("#TRK-ED1"), S("{\"copies\":5}"), 50.0);
  auto refused = [&] { return h.phoneMessages("STAGED_EDIT_REFUSED"); };
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return !refused().empty(); }, 5000));
  const QJsonObject r = refused().back();
  // The whole object is compared, so an extra or missing key fails the test as well.
  EXPECT_EQ(r, (QJsonObject{{"type", "STAGED_EDIT_REFUSED"}, {"token", "#TRK-ED1"}, {"reason", "already_paid"}}));
  // Still the 1 left by the second edit: the refused edit's 5 copies were not applied.
  EXPECT_EQ(findStagedJob(A::staged(w()), S("#TRK-ED1"))->record.copies, 1);
}

TEST_F(PaymentAdmission, ADeleteRemovesTheJobOrWaitsForTheLookInFlight) {
  deliver("#TRK-DL1", true);
  ASSERT_EQ(savedStatus("#TRK-DL1"), S("AWAITING_PAYMENT"));
  const std::size_t updates = h.phoneMessages("QUEUE_UPDATE").size();
  // With no check in flight the delete takes effect within the call, so the list, the database and
  // the window's tables are read without pumping. Only the phone's update needs a wait.
  w().notifyStagedDelete(S("#TRK-DL1"));
  EXPECT_FALSE(staged("#TRK-DL1"));
  EXPECT_EQ(savedStatus("#TRK-DL1"), S("<none>"));
  PrintJobRecord row;
  EXPECT_FALSE(w().findJobRecord(S("#TRK-DL1"), &row));
  for (PrintJobModel* m : {A::waiting(w()), A::completed(w()), A::history(w()), &A::jobs(w())})
    for (const PrintJobRecord& j : m->jobs()) EXPECT_NE(j.token, S("#TRK-DL1"));
  EXPECT_TRUE(WindowHarness::pumpUntil([&] { return h.phoneMessages("QUEUE_UPDATE").size() > updates; }, 5000));

  // A delete while a look is out waits for its answer: unpaid carries it out.
  tw_test::Answer slow;
  slow.method = "POST";
  slow.path = "/api/node/payment/check";
  slow.body = R"({"ok":false,"refusal":"unpaid"})";
  slow.headers = {{"Content-Type", "application/json"}};
  // The delay keeps the look unanswered long enough for the delete to arrive in between.
  slow.delayMs = 600;
  ASSERT_TRUE(h.service().answer(slow));
  deliver("#TRK-DL2", true);
  tw_test::LogCapture log;
  w().notifyStagedPaymentRecheck();
  ASSERT_TRUE(WindowHarness::pumpUntil(
      [&] { return staged("#TRK-DL2") && findStagedJob(A::staged(w()), S("#TRK-DL2"))->lookInFlight; }, 5000));
  w().notifyStagedDelete(S("#TRK-DL2"));
  // The job has to stay until the answer is in, since a "paid" answer would mean there is money
  // behind it.
  EXPECT_TRUE(staged("#TRK-DL2"));
  EXPECT_EQ(log.count(Logger::INFO, "waits for the payment check in flight"), 1);
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return !staged("#TRK-DL2"); }, 10000));
  EXPECT_EQ(log.count(Logger::INFO, "is unpaid; carrying out the customer's delete"), 1);
  EXPECT_EQ(savedStatus("#TRK-DL2"), S("<none>"));
}

// Staged jobs, waiting rows and pending refunds count as money in flight. A FAILED row counts only
// while its refund is pending, and a finished refund no longer does.
TEST_F(PaymentAdmission, MoneyIsInFlightWhileAnyJobOrRefundIsUnsettled) {
  EXPECT_FALSE(w().hasMoneyInFlight());
  deliver("#TRK-MF2", true);
  ASSERT_TRUE(staged("#TRK-MF2"));
  EXPECT_TRUE(w().hasMoneyInFlight());
  w().notifyStagedDelete(S("#TRK-MF2"));
  EXPECT_FALSE(w().hasMoneyInFlight());
  struct Case {
    const char* what;
    const char* status;
    const char* refundState;
    bool inFlight;
  } cases[] = {
      {"a waiting row", "QUEUED", "", true},
      {"a pending refund", "FAILED", "pending", true},
      {"finished rows only", "COMPLETED", "done", false},
      {"a failed row", "FAILED", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new window for each case, so that the QUEUED row of the first case cannot make a later one
    // true.
    h.build();
    PrintJobRecord r;
    r.token = S("#TRK-MF1");
    r.fileName = S("a.pdf");
    r.status = S(c.status);
    r.refundState = S(c.refundState);
    w().updateJobRow(r);
    EXPECT_EQ(w().hasMoneyInFlight(), c.inFlight);
  }
}

}  // namespace
