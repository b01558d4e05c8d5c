// What a job's row and the idle card say beyond the status word: what a
// waiting job waits for and what ends the wait, why a job failed, what the
// shop still owes a customer, and what keeps a sign-out back.
#include <gtest/gtest.h>

#include <QItemSelectionModel>
#include <QLabel>
#include <QPushButton>
#include <QTableView>

#include <functional>

#include "jobs/jobs_db.h"
#include "support/shop_window.h"
#include "support/status_window.h"
#include "window/print_job_model.h"

namespace {

using tw_test::WindowHarness;
using A = WindowTestAccess;

class RowNotes : public tw_test::StatusWindow {
 protected:
  // The Status cell of the token's row in that model, by role.
  QString statusCell(PrintJobModel* m, const char* token, int role = Qt::DisplayRole) {
    // Rows are looked up by token because their place in the table may change. A missing row gives
    // a text of its own, so a failed check shows that the row was absent and not merely worded
    // differently.
    for (int i = 0; i < m->rowCount(); ++i)
      if (m->jobAt(i)->token == S(token)) return m->data(m->index(i, PrintJobModel::StatusColumn), role).toString();
    return S("<no row>");
  }
  // The label must exist in the window under this object name.
  QString label(const char* name) { return w->findChild<QLabel*>(S(name))->text(); }
};

TEST_F(RowNotes, AWaitingJobSaysWhatItWaitsForOnItsRowAndTheCard) {
  // Each case puts the job into its wait by another route. The row's status, its tool tip, the
  // card's pill and the card's hint must then agree on the cause.
  struct Case {
    const char* name;
    std::function<void(PrinterNodeMainWindow&, const PrintJobRecord&)> hold;
    const char* status;
    const char* tip;   // a part of the row's tool tip
    const char* pill;
    const char* hint;  // a part of the card's hint
  };
  const Case cases[] = {
      {"unpaid, its claim held",
       [](PrinterNodeMainWindow& w, const PrintJobRecord& r) {
         // This case and the next make the same call and differ in the last argument alone:
         // "unpaid" waits for the customer, "no answer" waits for the service.
         w.holdClaimPending(r, QByteArray("%PDF-1.4"), QString(), "unpaid");
       },
       "Awaiting payment", "Waits for the customer's payment", "Awaiting payment",
       "waits for the customer's payment"},
      {"its payment check unanswered",
       [](PrinterNodeMainWindow& w, const PrintJobRecord& r) {
         w.holdClaimPending(r, QByteArray("%PDF-1.4"), QString(), "no answer");
       },
       "Checking payment", "has not answered the payment check", "Checking payment",
       "waits for the service to confirm its payment"},
      {"queued behind a printer CUPS no longer has",
       [](PrinterNodeMainWindow& w, const PrintJobRecord& r) {
         PendingPrint p;
         p.record = r;
         // The job and the reason are written straight into the queue's data. The broadcast after
         // them makes the window work out its rows and card again.
         A::printQueue(w).jobs.push_back(p);
         A::printQueue(w).holdReason = QStringLiteral("The chosen printer is not set up in CUPS");
         w.broadcastQueueUpdate();
       },
       "Held", "The chosen printer is not set up in CUPS. The job waits in the queue", "Jobs held",
       "The chosen printer is not set up in CUPS. Jobs wait in the queue"},
      {"from before a restart, its document not kept",
       [](PrinterNodeMainWindow& w, const PrintJobRecord& r) {
         // The job is in the database, but no document was handed over for it, which is the state
         // a restart leaves. Loading then shows it as waiting for the phone.
         ASSERT_TRUE(saveJob(r));
         w.loadJobsFromDatabase();
       },
       "Awaiting resend", "phone is asked to send it again: it prints when the phone does", "Awaiting resend",
       "waits for the phone to send it again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    w->loadJobsFromDatabase();  // no row of the case before
    // The card may still be catching up with the case before, so the test waits up to 5000 ms for
    // it to be idle.
    ASSERT_TRUE(WindowHarness::pumpUntil([&] { return label("activeJobStatePill") == S("Ready"); }, 5000))
        << label("activeJobStatePill").toStdString();
    const PrintJobRecord r = row("#N-1", "QUEUED");
    c.hold(*w, r);
    // Lets events that the hold has posted run before the row and the card are read.
    WindowHarness::pump(20);
    PrintJobModel* waiting = A::waiting(*w);
    EXPECT_EQ(statusCell(waiting, "#N-1"), S(c.status));
    EXPECT_TRUE(statusCell(waiting, "#N-1", Qt::ToolTipRole).contains(S(c.tip)))
        << statusCell(waiting, "#N-1", Qt::ToolTipRole).toStdString();
    EXPECT_EQ(label("activeJobStatePill"), S(c.pill));
    EXPECT_TRUE(label("activeJobHintLabel").contains(S(c.hint))) << label("activeJobHintLabel").toStdString();
    // "Print now" of a phone's job tells the same wait, not "when its turn comes".
    QTableView* table = A::waitingTable(*w);
    // The button's tool tip speaks of the selected job. Row 0 is the right one because the reload
    // above left no other row in the table.
    table->selectionModel()->setCurrentIndex(waiting->index(0, 0), QItemSelectionModel::ClearAndSelect |
                                                                       QItemSelectionModel::Rows);
    const QString tip = w->findChild<QPushButton*>(S("printNowButton"))->toolTip();
    EXPECT_TRUE(tip.contains(S(c.tip))) << tip.toStdString();
    EXPECT_FALSE(tip.contains(S("when its turn comes"))) << tip.toStdString();
    // The wait over, the row and the card say so no more.
    A::claimPending(*w).settle(S("#N-1"));
    A::printQueue(*w).jobs.clear();
    A::printQueue(*w).holdReason.clear();
    removeJob(S("#N-1"));
    w->loadJobsFromDatabase();
    // The same record is shown again and now reads "Queued", so the earlier wording came from the
    // wait and not from the record.
    PrintJobRecord again = r;
    w->updateJobRow(again);
    EXPECT_EQ(statusCell(A::waiting(*w), "#N-1"), S("Queued"));
    EXPECT_EQ(label("activeJobStatePill"), S("Ready"));
    // The row just added was never saved, so a reload drops it before the next case.
    w->loadJobsFromDatabase();
  }
}

TEST_F(RowNotes, AFailedRowCarriesTheReasonItsPhoneWasTold) {
  struct Case {
    const char* name;
    std::function<void(PrinterNodeMainWindow&, const PrintJobRecord&)> fail;
    const char* reason;  // a part of the Status cell's tool tip
  };
  const Case cases[] = {
      {"auto-print off",
       [](PrinterNodeMainWindow& w, const PrintJobRecord& r) {
         // The job is closed as failed first. The reason comes only with the message to the phone,
         // and the row has to pick it up from there.
         w.saveJobFailed(r);
         w.broadcastPrintFailure(r.token, QStringLiteral("This outlet has paused automatic printing"));
       },
       "This outlet has paused automatic printing"},
      {"a refused ticket",
       [](PrinterNodeMainWindow& w, const PrintJobRecord& r) {
         // The empty reason below selects the owner's note for this error as the expected text, in
         // place of a fixed sentence.
         w.refuseTicketedJob(r, QByteArray("%PDF-1.4"), TicketError::PageCountMismatch);
       },
       ""},
      {"released by the service",
       [](PrinterNodeMainWindow& w, const PrintJobRecord& r) {
         // The directive applies to a job that is waiting, so one is put in the queue first. The
         // word "expired" from the directive must come back in the row's reason.
         PendingPrint p;
         p.record = r;
         A::printQueue(w).jobs.push_back(p);
         w.applyServerDirective(r.token, QStringLiteral("expired"), QStringLiteral("drop"));
       },
       "The service released this job (expired)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's place in the array gives each job its own token, #F-0, #F-1 and so on, so a
    // failed row of an earlier case is not taken for this one.
    const std::string token = std::string("#F-") + std::to_string(&c - cases);
    const PrintJobRecord r = row(token.c_str(), "QUEUED");
    c.fail(*w, r);
    // The job has to move from the waiting table to the completed one, which may take some turns
    // of the event loop. The cell may say more after "Failed", so only its start is compared.
    ASSERT_TRUE(WindowHarness::pumpUntil(
        [&] { return statusCell(A::completed(*w), token.c_str()).startsWith(S("Failed")); }, 5000))
        << statusCell(A::completed(*w), token.c_str()).toStdString();
    const QString reason = statusCell(A::completed(*w), token.c_str(), Qt::ToolTipRole);
    // A refused ticket's row says it in the owner's words, not the phone's.
    const QString want =
        *c.reason ? S(c.reason) : PrinterNodeMainWindow::ticketRefusalOwnerNote(TicketError::PageCountMismatch);
    // Any text contains the empty string, so an empty expectation is ruled out first; otherwise
    // the check would pass without testing anything.
    EXPECT_TRUE(!want.isEmpty() && reason.contains(want)) << reason.toStdString();
    if (!*c.reason) {
      EXPECT_FALSE(reason.contains(PrinterNodeMainWindow::ticketRefusalSentence(TicketError::PageCountMismatch)))
          << reason.toStdString();
    }
  }
}

// Every failed row tells the owner what happened and what the shop must do,
// in the owner's words, also for the rows of a run before a restart.
TEST_F(RowNotes, AFailedRowSaysWhatHappenedAndWhatTheShopMustDo) {
  struct Case {
    const char* name;
    // The record is passed by reference and may be changed, since some cases turn it into a paid
    // or already failed job before acting on it.
    std::function<void(PrinterNodeMainWindow&, PrintJobRecord&)> fail;
    const char* what;  // a part of the tool tip: what happened
    const char* todo;  // and what the shop must do
  };
  const Case cases[] = {
      {"CUPS gave up on a cash job",
       [this](PrinterNodeMainWindow&, PrintJobRecord& r) { status(r.token.toUtf8().constData(), "FAILED"); },
       "CUPS gave up on this job", "if the customer paid \u20B9 25.00 at the counter, hand it back"},
      {"CUPS gave up on a paid job",
       [](PrinterNodeMainWindow& w, PrintJobRecord& r) {
         // The payment is put on the row before the job is settled, so this ends as a refund of
         // money paid online and not as cash to hand back at the counter.
         r.paidPaise = 2500;
         w.updateJobRow(r);
         ASSERT_TRUE(w.settleUnprintedJob(r, QByteArray("%PDF-1.4"), PrintOutcome::spooler_discarded, 0,
                                          QStringLiteral("Your job could not be printed.")));
       },
       "CUPS gave up on this job and took it off the printer's queue", "refund"},
      {"a refused ticket",
       [](PrinterNodeMainWindow& w, PrintJobRecord& r) {
         w.refuseTicketedJob(r, QByteArray("%PDF-1.4"), TicketError::PageCountMismatch);
       },
       "has a different page count from the one the customer paid for", "hand it back"},
      {"a paid job CUPS gave up on, read after a restart",
       [](PrinterNodeMainWindow& w, PrintJobRecord& r) {
         // Writes the row as an earlier run would have left it and loads it back. The tool tip has
         // to be built from the stored refund state and reason alone; 2500 paise appear as 25.00
         // rupees.
         r.status = QStringLiteral("FAILED");
         r.paidPaise = 2500;
         r.refundState = QStringLiteral("pending");
         r.refundReason = QStringLiteral("spooler_discarded");
         ASSERT_TRUE(saveJob(r));
         w.loadJobsFromDatabase();
       },
       "CUPS gave up on this job", "A refund of \u20B9 25.00 to the customer's original payment method is under way"},
      {"a cash job whose ending CUPS cannot say",
       [this](PrinterNodeMainWindow&, PrintJobRecord& r) {
         PrintJob job;
         job.token = r.token.toStdString();
         job.fileName = "unknown.pdf";
         job.status = "FAILED";
         job.pages = 1;
         // The status says FAILED, but the flag says that nobody knows how the printing ended. The
         // owner is therefore told to look at the output before handing money back.
         job.outcomeUnknown = true;
         // The news comes from a second thread, as it would from a tracker outside the window's
         // own. The join keeps the local job alive until the call has returned, and the wait in
         // the loop below leaves time for the row to follow.
         std::thread tracker([&] { w->notifyJobStatus(job); });
         tracker.join();
       },
       "may or may not have printed: check the printer's output", "hand it back"},
      {"a cash job closed before a restart",
       [](PrinterNodeMainWindow& w, PrintJobRecord& r) {
         // No reason and no refund are stored here, so the row can say only that the job ended
         // before the restart without printing.
         r.status = QStringLiteral("FAILED");
         ASSERT_TRUE(saveJob(r));
         w.loadJobsFromDatabase();
       },
       "ended without printing before the node last restarted", "hand it back"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = std::string("#G-") + std::to_string(&c - cases);
    PrintJobRecord r = row(token.c_str(), "QUEUED");
    // The price of a job paid in cash, which the tool tip names as the sum to hand back. Money
    // paid online is kept apart, in paidPaise.
    r.amount = 25.0;
    w->updateJobRow(r);
    c.fail(*w, r);
    ASSERT_TRUE(WindowHarness::pumpUntil(
        [&] { return statusCell(A::completed(*w), token.c_str()).startsWith(S("Failed")); }, 5000))
        << statusCell(A::completed(*w), token.c_str()).toStdString();
    const QString tip = statusCell(A::completed(*w), token.c_str(), Qt::ToolTipRole);
    EXPECT_TRUE(tip.contains(S(c.what))) << tip.toStdString();
    EXPECT_TRUE(tip.contains(S(c.todo))) << tip.toStdString();
    // "your" is how the customer is addressed, and this tool tip is read by the owner. The blanks
    // on both sides keep the check to the whole word.
    EXPECT_FALSE(tip.contains(S(" your "))) << "the customer's words: " << tip.toStdString();
  }
}

// Jobs behind a job stopped at its printer say what they wait for.
TEST_F(RowNotes, AJobQueuedBehindAJamSaysSo) {
  queueJob("#Q-1");
  queueJob("#Q-2");
  // The first job has to be started before its card and states are played, because the second one
  // waits behind it.
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return A::queueStartedToken(*w) == S("#Q-1"); }, 5000));
  startCard("#Q-1");
  status("#Q-1", "PRINTING");
  EXPECT_EQ(statusCell(A::waiting(*w), "#Q-2"), S("Queued")) << "a job printing ahead is no stop";
  // The jam belongs to the first job, yet it is the second one's row that must change: from
  // "Queued" to "Behind a jam", with the printer and the cause in its tool tip.
  status("#Q-1", "PAPER_JAM");
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return statusCell(A::waiting(*w), "#Q-2") == S("Behind a jam"); }, 5000))
      << statusCell(A::waiting(*w), "#Q-2").toStdString();
  const QString tip = statusCell(A::waiting(*w), "#Q-2", Qt::ToolTipRole);
  EXPECT_TRUE(tip.contains(S("stopped at Card Printer: Paper jam"))) << tip.toStdString();
  EXPECT_TRUE(tip.contains(S("prints by itself"))) << tip.toStdString();
  // Printing again ends the stop, so the word on the waiting row has to be taken back without any
  // step for that job.
  status("#Q-1", "PRINTING");
  EXPECT_EQ(statusCell(A::waiting(*w), "#Q-2"), S("Queued")) << "the jam cleared";
}

TEST_F(RowNotes, TheTableAndTodayShowTheSameMoney) {
  PrintJobRecord cash = row("#M-1", "COMPLETED");  // its phone declared 0
  cash.amount = 0;
  // Both jobs are received at the fixture's present time, so that they count towards today's
  // earnings.
  cash.receivedAtMs = now;
  PrintJobRecord paid = row("#M-2", "COMPLETED");  // paid online; its record keeps the default 10
  // The record's amount still says 10, but 2400 paise were paid. The table shows 24.00, so money
  // paid online takes the place of the amount.
  paid.paidPaise = 2400;
  paid.receivedAtMs = now;
  w->updateJobRow(cash);
  w->updateJobRow(paid);
  PrintJobModel* done = A::completed(*w);
  QStringList amounts;
  for (int i = 0; i < done->rowCount(); ++i)
    amounts << done->data(done->index(i, PrintJobModel::AmountColumn)).toString();
  EXPECT_EQ(amounts, QStringList({S("₹ 24.00"), S("₹ 0.00")}));  // the newest on top
  // 24.00 and 0.00 make 24.00. A total taken from the amount fields would be 10.00 and would not
  // match the table.
  EXPECT_EQ(label("statsEarningsLabel"), S("₹24.00"));
}

TEST_F(RowNotes, ASignOutHeldByTheWindowsOwnWorkNamesIt) {
  // With no work held the text is empty, so nothing stands in the way of a sign-out.
  EXPECT_EQ(w->moneyHoldText(), QString());
  // An unpaid job held for its payment and a jam waiting for a decision.
  const PrintJobRecord unpaid = row("#S-1", "QUEUED");
  // One job is held by its payment and the other by a decision, so the text needs a part for each
  // of the two kinds.
  w->holdClaimPending(unpaid, QByteArray("%PDF-1.4"), QString(), "unpaid");
  JamHold hold;
  hold.record = row("#S-2", "AWAITING_DECISION");
  A::jamHolds(*w).holds.push_back(hold);
  // Each job named with the word its row shows; no refund offered for jobs
  // nobody paid for online.
  const QString text = w->moneyHoldText();
  // Builds the expected wording from the order label and the word in the job's own row, so the
  // sign-out text and the table cannot drift apart unnoticed.
  const auto shown = [&](const char* token) {
    return w->orderLabelForToken(S(token)) + S(" (") + statusCell(A::waiting(*w), token) + S(")");
  };
  EXPECT_EQ(statusCell(A::waiting(*w), "#S-1"), S("Awaiting payment"));
  EXPECT_TRUE(text.contains(S("Waiting for your reprint-or-refund decision: ") + shown("#S-2"))) << text.toStdString();
  EXPECT_TRUE(text.contains(S("Held for their payment: ") + shown("#S-1"))) << text.toStdString();
  EXPECT_FALSE(text.contains(S("being confirmed"))) << "the service answered unpaid: " << text.toStdString();
  EXPECT_TRUE(text.endsWith(S("Let them finish, or delete them, first."))) << text.toStdString();
  EXPECT_FALSE(text.contains(S("refund the"))) << text.toStdString();
  // The refused sign-out's box says it, not only "Finish or refund the jobs in the queue first".
  auto boxes = tw_test::answerBoxes({QMessageBox::Yes, QMessageBox::Ok});
  w->signOutPrinter();
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return boxes->size() == 2; }, 8000));
  EXPECT_EQ((*boxes)[1].title, S("Cannot sign out yet"));
  EXPECT_EQ((*boxes)[1].text, text);
  // The refusal must leave the activation as it was, so the node still serves the jobs it holds.
  EXPECT_EQ(h.node().activation(), 1);
  // Lets go of both held jobs, so that the window is not taken down with work still waiting.
  A::jamHolds(*w).holds.clear();
  A::claimPending(*w).settle(S("#S-1"));
}

}  // namespace
