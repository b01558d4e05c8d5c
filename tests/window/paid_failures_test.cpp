// Paid jobs that did not print, through the real node signed in at the stand-in
// service: how each is settled (refund, hold for the outlet, back in the
// queue), and how held jobs are given up.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonDocument>

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "jobs/jobs_db.h"
#include "jobs/order_number.h"
#include "spooler/spooler_books.h"
#include "support/log_capture.h"
#include "support/status_window.h"

namespace {

using tw_test::WindowHarness;
using A = WindowTestAccess;

// Shared by the wait and the filter below, so both look at the same requests.
const char kRefundPath[] = "/api/node/payment/refund";

// Each test puts paid rows in the window and the database, then either settles them directly or
// reports a FAILED status. The outcome is read back from the refund requests, the held jobs, the
// print queue, the saved rows and the log.
class PaidFailures : public tw_test::StatusWindow {
 protected:
  void SetUp() override {
    // The base class sets up the window and the signed-in node that the following lines work on,
    // so it must run first.
    StatusWindow::SetUp();
    // Retries wait for ever: each test sees only the first attempt.
    A::setRefundTimer(*w, [](int, std::function<void()>) {});
    keepJobEventsAtTheNode();
    // Forgets what the service received during set-up, so that a test counts its own requests
    // alone.
    h.service().clearRequests();
  }
  // Stores the job in both places the tests look: the window's table and the jobs database. An
  // amount of 0 makes it an unpaid job, as #T6 and #G3 use it.
  PrintJobRecord paidRow(const char* token, qint64 paise) {
    PrintJobRecord r = row(token, "PRINTING", 2);
    r.paidPaise = paise;
    r.receivedAtMs = QDateTime::currentMSecsSinceEpoch();  // older rows age out of the jobs database
    w->updateJobRow(r);
    saveJob(r);
    return r;
  }
  // The reasons of the refund requests the service got, sorted, once the expected ones arrived.
  std::vector<std::string> refundReasons(std::size_t expected = 0) {
    // Waits up to five seconds for the expected number, then pumps a little longer so that a
    // surplus request is seen too. With 0 expected, that pause is the whole wait. The result is
    // sorted because several refunds may arrive in either order.
    if (expected > 0) h.service().waitForRequests(kRefundPath, expected, 5000);
    WindowHarness::pump(200);
    std::vector<std::string> out;
    for (const auto& r : requestsAt(kRefundPath))
      out.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(r.body))
                        .object()
                        .value("reason")
                        .toString()
                        .toStdString());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<tw_test::RecordedRequest> requestsAt(const char* path) {
    std::vector<tw_test::RecordedRequest> out;
    for (const auto& r : h.service().requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
  // Null when the job is not held. Look it up again after the holds change rather than keeping the
  // pointer.
  const JamHold* hold(const char* token) { return findJamHold(A::jamHolds(*w), S(token)); }
  // Makes the job the one being printed, with a document of the given size in memory. A job handed
  // back by the spooler takes its bytes from here; the flag marks a reprint after a jam, for which
  // an empty page count is judged differently.
  void makeActive(const PrintJobRecord& r, int bytes, bool jamReprint = false) {
    PendingPrint& a = A::activeDocument(*w);
    a.record = r;
    a.document = QByteArray(bytes, 'x');
    a.documentDigest = S("ab");
    a.jamReprint = jamReprint;
    A::activeDocumentToken(*w) = r.token;
  }
  // The log names a job by this reference and not by its token, so expected log lines are built
  // with it.
  std::string ref(const char* token) { return jobRef(S(token)).toStdString(); }
};

TEST_F(PaidFailures, SettlingFollowsTheRefundRules) {
  struct Case {
    const char* token;
    PrintOutcome outcome;
    int pagesOut;
    qint64 paise;
    bool taken;
    const char* refundReason;  // empty: none asked
    const char* heldAs;        // empty: not held
    int heldPages;
  };
  // #T1 and #T2 differ just in the page count: 0 means nothing came out and the money goes back,
  // -1 means unknown and the outlet decides. Two pages out in #T3 also leave it to the outlet. #T4
  // passes 0 but is held with -1, because a job still queued has no final count. #T6 has nothing
  // paid, so it is not taken.
  const Case cases[] = {
      {"#T1", PrintOutcome::ticket_refused, 0, 500, true, "ticket_refused", "", 0},
      {"#T2", PrintOutcome::ticket_refused, -1, 500, true, "",
       "The reprint could not start: this printer can't print it as it was paid for", -1},
      {"#T3", PrintOutcome::spooler_discarded, 2, 500, true, "", "Only part of this job printed", 2},
      {"#T4", PrintOutcome::still_queued, 0, 500, true, "", "The printer stopped before this job finished", -1},
      {"#T5", PrintOutcome::lost_after_payment, 0, 500, true, "lost_after_payment", "", 0},
      {"#T6", PrintOutcome::render_failed, 0, 0, false, "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    // Requests and log start empty for each case; otherwise an earlier refund would be counted
    // again.
    h.service().clearRequests();
    tw_test::LogCapture log;
    const PrintJobRecord r = paidRow(c.token, c.paise);
    EXPECT_EQ(w->settleUnprintedJob(r, QByteArray("doc"), c.outcome, c.pagesOut, QString()), c.taken);
    const std::vector<std::string> asked = refundReasons(*c.refundReason ? 1 : 0);
    if (*c.refundReason) {
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(asked[0], c.refundReason);
    } else {
      EXPECT_TRUE(asked.empty());
    }
    // A held job must show up in memory with its reason and page count, and in the database as
    // awaiting a decision. Its three-byte document is logged as 0 KB.
    if (*c.heldAs) {
      ASSERT_NE(hold(c.token), nullptr);
      EXPECT_EQ(hold(c.token)->reason, S(c.heldAs));
      EXPECT_EQ(hold(c.token)->pagesOut, c.heldPages);
      EXPECT_EQ(hold(c.token)->cause, HoldCause::printer_unconfirmed);
      PrintJobRecord saved;
      ASSERT_TRUE(findSavedJob(S(c.token), &saved));
      EXPECT_EQ(saved.status, S("AWAITING_DECISION"));
      EXPECT_EQ(log.count(Logger::WARN, "[Jam] job " + ref(c.token) + " parked for a reprint-or-refund decision (" +
                                            std::string(c.heldAs) + ", 0 KB held, was not already billed)"),
                1);
    } else {
      EXPECT_EQ(hold(c.token), nullptr);
    }
    // A job that was not taken must not leave a refund warning either.
    if (!c.taken) { EXPECT_EQ(log.count(Logger::WARN, "[Refund]"), 0); }
  }
}

TEST_F(PaidFailures, AFailedStatusWithAVerdictIsRefundedOnce) {
  const PrintJobRecord r = paidRow("#V1", 800);
  // The verdict has to be noted before the status arrives, because the handling of FAILED looks it
  // up. It gives the refund its reason, and zero pages out is what allows a refund without asking
  // the outlet.
  noteSpoolerVerdict("#V1", PrintOutcome::queue_purged, 0);
  status("#V1", "FAILED");
  EXPECT_EQ(refundReasons(1), std::vector<std::string>{"queue_purged"});
  EXPECT_EQ(hold("#V1"), nullptr);
}

TEST_F(PaidFailures, AJobThatNeverReachedThePrinterGoesBackToTheFrontUncharged) {
  tw_test::LogCapture log;
  const PrintJobRecord r = paidRow("#H1", 600);
  // The bytes must be in memory before the hand-back; without them the job cannot be queued again,
  // as case #N3 of the next test shows.
  makeActive(r, 4096);
  noteSpoolerResubmit("#H1");
  status("#H1", "FAILED");
  EXPECT_EQ(log.count(Logger::WARN, "[PrintQueue] job " + ref("#H1") +
                                        " never reached the printer; holding it at the FRONT of the queue (4096 bytes "
                                        "in RAM) to print when the printer is reachable. Not charged again."),
            1);
  EXPECT_TRUE(refundReasons().empty());
  // The job is started again at once, with the same token and all 4096 bytes, so the document was
  // moved back to the queue whole.
  ASSERT_FALSE(started.empty());
  EXPECT_EQ(started.back().request.token, S("#H1"));
  EXPECT_EQ(started.back().request.document.size(), 4096);
  const auto phone = told("PRINT_PROGRESS", "#H1");
  ASSERT_FALSE(phone.empty());
  // The first message to the phone already says QUEUED, so the customer does not see a failure for
  // a job that will still print.
  EXPECT_EQ(phone.front().value("status").toString(), S("QUEUED"));
}

TEST_F(PaidFailures, AHandBackThatCannotBeHeldSaysWhy) {
  struct Case {
    const char* token;
    const char* why;
    bool settled;  // else only taken
  };
  // #N1 and #N4 are already being dealt with elsewhere, so no new hold is made. #N2 and #N3 have
  // no other owner and end up waiting for the outlet.
  const Case cases[] = {
      {"#N1", "it is already being settled", false},
      {"#N2", "the hold budget is full", true},
      {"#N3", "its document is no longer in memory", true},
      {"#N4", "it is already queued", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    h.service().clearRequests();
    // Left-over holds or queued jobs would change why the next case is refused, so both lists
    // start empty.
    A::jamHolds(*w).holds.clear();
    A::printQueue(*w).jobs.clear();
    tw_test::LogCapture log;
    const PrintJobRecord r = paidRow(c.token, 600);
    makeActive(r, 4096);
    const QString t = S(c.token);
    // An entry in the attempts table is what marks a job as already being settled; the count may
    // be 0.
    if (t == "#N1") A::refundAttempts(*w)[t] = 0;
    if (t == "#N2") {
      JamHold big;
      big.record.token = S("#BIG");
      // Leaves room for 4000 bytes, so the 4096-byte document goes 96 over the limit. Just the
      // size matters, so the bytes are left unset.
      big.document = QByteArray(kJamHoldByteCap - 4000, Qt::Uninitialized);
      A::jamHolds(*w).holds.push_back(big);
    }
    // Empties the active document but keeps its token, so the job is still the active one and has
    // merely lost its bytes.
    if (t == "#N3") A::activeDocument(*w) = PendingPrint();
    if (t == "#N4") {
      PendingPrint queued;
      queued.record = r;
      A::printQueue(*w).jobs.push_back(queued);
    }
    noteSpoolerResubmit(c.token);
    status(c.token, "FAILED");
    EXPECT_EQ(log.count(Logger::WARN, "[PrintQueue] job " + ref(c.token) + " never reached the printer and cannot be "
                                          "held (" + c.why + "); settling it instead"),
              1);
    // Without a verdict a settled job waits for the outlet, with what is left of its document.
    ASSERT_EQ(hold(c.token) != nullptr, c.settled);
    // Even with the budget full, #N2 keeps its 4096 bytes once it waits for the outlet; #N3 has
    // nothing left to keep.
    if (c.settled) { EXPECT_EQ(hold(c.token)->document.size(), t == "#N3" ? 0 : 4096); }
    EXPECT_TRUE(refundReasons().empty());
    // Removes the mark set for #N1, which the clearing at the top of the loop does not cover.
    A::refundAttempts(*w).clear();
  }
  A::jamHolds(*w).holds.clear();
}

TEST_F(PaidFailures, VerdictsAreTakenEvenWhenTheJobIsNotTakenAndAJamReprintsEmptyCountIsUnknown) {
  // No row exists for this token. The FAILED status must still use up both notes, or they would be
  // applied to a later job with the same token.
  noteSpoolerVerdict("#NR", PrintOutcome::queue_purged, 0);
  noteSpoolerResubmit("#NR");
  status("#NR", "FAILED");
  PrintOutcome o;
  int pages = 0;
  EXPECT_FALSE(takeSpoolerVerdict("#NR", &o, &pages));
  EXPECT_FALSE(takeSpoolerResubmit("#NR"));
  EXPECT_TRUE(refundReasons().empty());

  const PrintJobRecord r = paidRow("#JR", 600);
  // The same verdict and count as #V1, which is refunded, but on a jam reprint. The first print
  // may have produced pages, so 0 is taken as unknown: the job is held with -1 and its 100 bytes,
  // and no refund is asked.
  makeActive(r, 100, true);
  noteSpoolerVerdict("#JR", PrintOutcome::queue_purged, 0);
  status("#JR", "FAILED");
  EXPECT_TRUE(refundReasons().empty());
  ASSERT_NE(hold("#JR"), nullptr);
  EXPECT_EQ(hold("#JR")->pagesOut, -1);
  EXPECT_EQ(hold("#JR")->document.size(), 100);
  A::jamHolds(*w).holds.clear();
}

TEST_F(PaidFailures, HeldJobsGivenUpAreRefundedOrFailed) {
  tw_test::LogCapture log;
  // Two paid jobs and one unpaid, to show both ways out of the same queue.
  std::vector<PrintJobRecord> rows = {paidRow("#G1", 300), paidRow("#G2", 400), paidRow("#G3", 0)};
  for (const PrintJobRecord& r : rows) {
    PendingPrint p;
    p.record = r;
    p.document = QByteArray("doc");
    A::printQueue(*w).jobs.push_back(p);
  }
  // Empties the whole queue in one call. The text given becomes the error the customer sees, while
  // the refunds carry their own fixed reason.
  w->failHeldJobs(S("The printer is offline"), false);
  EXPECT_TRUE(A::printQueue(*w).jobs.empty());
  EXPECT_EQ(log.count(Logger::ERROR,
                      "[PrintQueue] giving up on 3 held job(s) after 10 minutes: The printer is offline"),
            1);
  // One request for each paid job and none for #G3, which has nothing to give back.
  EXPECT_EQ(refundReasons(2), (std::vector<std::string>{"printer_unavailable", "printer_unavailable"}));
  PrintJobRecord unpaid;
  ASSERT_TRUE(findSavedJob(S("#G3"), &unpaid));
  EXPECT_EQ(unpaid.status, S("FAILED"));
  const QJsonObject phone = told("PRINT_PROGRESS", "#G3").back();
  EXPECT_EQ(phone.value("error").toString(), S("The printer is offline"));
  // An unpaid job's message must not mention a refund, so the field has to be absent and not
  // merely empty.
  EXPECT_FALSE(phone.contains("refundState"));
}

}  // namespace
