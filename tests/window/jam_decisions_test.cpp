// The owner's decisions on a held job: the refund question and the
// service's answers at the stand-in, the refund chain carrying an unanswered
// owner's refund, the hold ending while the question is open, a reprint put
// back at the front of the queue, and keeping the charge.
#include <gtest/gtest.h>

#include <QJsonDocument>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "jobs/order_number.h"
#include "support/log_capture.h"
#include "support/node_test_access.h"
#include "support/outbox_file.h"
#include "support/status_window.h"
#include "window/gui_activity.h"

namespace {

using tw_test::WindowHarness;
using A = WindowTestAccess;

// Used both to script the service's answers and to pick the refund calls out of its recorded
// requests.
const char kRefundPath[] = "/api/node/payment/refund";
// The error sent out with a refused refund. It must not appear on a job that the owner pays back
// in cash.
const char kAskTheOutlet[] = "This couldn't be printed. Please ask the outlet about a refund.";

struct Dialog {
  std::string kind;
  QString title;
  QString text;
};

// Swaps the window's refund timer and its message boxes for recorders. A retry therefore waits
// until a test calls its stored callback, and a box is answered at once with answerYes, so no test
// sits out a real delay between attempts or needs a person to press a button.
class JamDecisions : public tw_test::StatusWindow {
 protected:
  void SetUp() override {
    StatusWindow::SetUp();
    keepJobEventsAtTheNode();
    // Nothing here fires by itself; the delay is kept for checking and the callback for calling.
    A::setRefundTimer(*w, [this](int ms, std::function<void()> fire) { timers.emplace_back(ms, std::move(fire)); });
    A::setOwnerDialogs(*w, [this](const char* kind, const QString& title, const QString& text) {
      dialogs.push_back({kind, title, text});
      // Read while the box is open, because the activity name is put back when the refund call
      // ends.
      activityDuringDialog = g_guiActivity.load();
      if (duringQuestion && std::string(kind) == "question") {
        // Moved out and cleared before it runs, so a box opened from inside the callback, or the
        // next question, does not run it again.
        auto run = std::move(duringQuestion);
        duringQuestion = nullptr;
        run();
      }
      return answerYes;
    });
    // Requests made while the window was being set up must not count as refunds or disturb the
    // waits.
    h.service().clearRequests();
  }
  // A job held for a decision, as the window parks it.
  PrintJobRecord park(const char* token, qint64 paidPaise, double amount, bool billed = true,
                      HoldCause cause = HoldCause::paper_jam, bool reachedPrinter = true,
                      const QByteArray& document = QByteArray("%PDF-1.4"), const std::vector<int>& pages = {}) {
    // Amounts come in two units: amount is in rupees and paidPaise in paise, so 9.0 goes with 900.
    // paidPaise 0 is a job with no online payment, whose refund is cash over the counter. Tests
    // read the later state through stored(), not from the returned record.
    PrintJobRecord r = row(token, "PRINTING", 6);
    r.amount = amount;
    r.paidPaise = paidPaise;
    w->parkJamForDecision(r, document, S("Paper jam"), billed, -1, cause, reachedPrinter, PrintOutcome::jammed, -1,
                          QString(), pages);
    return r;
  }
  void refundAnswer(int status, const std::string& body, int delayMs = 0) {
    tw_test::Answer a = tw_test::Answer::withStatus(kRefundPath, status, body);
    // The answer serves one request, so a retry needs its own. A delay holds the request open,
    // which lets a test look at the state between the press and the answer.
    a.times = 1;
    a.delayMs = delayMs;
    ASSERT_TRUE(h.service().answer(a));
  }
  // The bodies of the refund requests since the last clearRequests(), which is how tests count how
  // often the service was asked and with what reason.
  std::vector<QJsonObject> refundBodies() {
    std::vector<QJsonObject> out;
    for (const auto& r : h.service().requests())
      if (r.path == kRefundPath) out.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object());
    return out;
  }
  // The answer reaches the window through the event loop, so this pumps it instead of sleeping.
  // The count includes the question: 2 means the question and the box for the answer.
  bool waitDialogs(std::size_t n) { return WindowHarness::pumpUntil([&] { return dialogs.size() >= n; }, 10000); }
  PrintJobRecord stored(const char* token) {
    PrintJobRecord r;
    w->findJobRecord(S(token), &r);
    return r;
  }
  std::string ref(const char* token) { return jobRef(S(token)).toStdString(); }
  std::vector<std::string> outboxOf(const char* token) {
    std::vector<std::string> out;
    // An event reads as kind, token, JSON, for example "failed #A3 {...}". The spaces around the
    // token keep "#A1" from matching "#A10".
    for (const std::string& e : tw_test::outboxFileEvents(h.node()))
      if (e.find(std::string(" ") + token + " ") != std::string::npos) out.push_back(e);
    return out;
  }

  std::vector<Dialog> dialogs;
  // The reply to a question; information and warning boxes get it too.
  bool answerYes = true;
  // Runs once, inside the next question, to stand for what the event loop may do while the owner
  // is thinking.
  std::function<void()> duringQuestion;
  const char* activityDuringDialog = nullptr;
  // Delay in milliseconds and callback, in the order they were asked for. A fired entry stays in
  // the list, so the size counts timers ever started since the last clear.
  std::vector<std::pair<int, std::function<void()>>> timers;
};

TEST_F(JamDecisions, NoKeepsTheHoldAndAsksNothingOfTheService) {
  park("#N1", 0, 12.5);
  // The activity name must be back to this value after the call, also when the owner says no.
  const char* before = g_guiActivity.load();
  answerYes = false;
  w->refundJammedJob(S("#N1"));
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].kind, "question");
  EXPECT_EQ(dialogs[0].title, S("Refund this job?"));
  EXPECT_EQ(dialogs[0].text, S("Give \u20B912.50 back to the customer for job #N1?\n\nThe job is closed, the document "
                               "is discarded, and the outlet earns nothing for it."));
  EXPECT_STREQ(activityDuringDialog, "refunding a jammed job");
  EXPECT_STREQ(g_guiActivity.load(), before);
  ASSERT_EQ(A::jamHolds(*w).holds.size(), 1u);
  EXPECT_EQ(stored("#N1").status, S("AWAITING_DECISION"));
  // Gives a request sent by mistake time to arrive before the check that there was none.
  WindowHarness::pump(200);
  EXPECT_TRUE(refundBodies().empty());
}

// The service's answer decides what the job becomes and what the service is
// told; nothing is reported before it.
TEST_F(JamDecisions, TheReportAndTheRecordFollowTheServicesAnswer) {
  // Three final answers. A paid refund ends as done and REFUNDED. The refusal "unpaid" means there
  // was no online payment to reverse, so the job is still REFUNDED, with an empty refund state and
  // cash to hand back. Another refusal, here "pages_printed", leaves the refund failed and the job
  // FAILED.
  const struct {
    const char* token;
    qint64 paidPaise;
    double amount;
    const char* body;
    const char* kind;
    const char* title;
    const char* text;  // a part of the owner's box
    const char* refundState;
    const char* status;
    const char* report;
  } cases[] = {
      {"#A1", 900, 9.0, "{\"ok\":true,\"amountPaise\":900}", "information", "Refunded to the customer",
       "\u20B99.00 has been refunded to their original payment method.", "done", "REFUNDED", "refunded"},
      {"#A2", 0, 12.5, "{\"ok\":false,\"refusal\":\"unpaid\"}", "information", "Refund recorded",
       "Hand \u20B912.50 back to the customer.", "", "REFUNDED", "refunded"},
      {"#A3", 900, 9.0, "{\"ok\":false,\"refusal\":\"pages_printed\"}", "warning", "Refund not sent",
       "The server did not refund job #A3 automatically.", "failed", "FAILED", "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    tw_test::LogCapture log;
    dialogs.clear();
    park(c.token, c.paidPaise, c.amount);
    // The half second of delay is the gap in which the row must read "pending" and no report may
    // have gone out.
    refundAnswer(200, c.body, 500);
    w->refundJammedJob(S(c.token));
    // The hold is gone as soon as the owner agrees, not when the answer comes, so the job cannot
    // be decided a second time in between.
    EXPECT_TRUE(A::jamHolds(*w).holds.empty());
    EXPECT_EQ(stored(c.token).refundState, S("pending"));
    EXPECT_TRUE(jobLines(c.token).empty()) << "reported before the answer";
    ASSERT_TRUE(waitDialogs(2));
    EXPECT_EQ(dialogs[1].kind, c.kind);
    EXPECT_EQ(dialogs[1].title, S(c.title));
    EXPECT_TRUE(dialogs[1].text.contains(S(c.text))) << dialogs[1].text.toStdString();
    EXPECT_EQ(stored(c.token).refundState, S(c.refundState));
    EXPECT_EQ(stored(c.token).status, S(c.status));
    const auto reports = jobLines(c.token);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].value("status").toString(), S(c.report));
    const QJsonObject body = refundBodies().back();
    EXPECT_EQ(body.value("token").toString(), S(c.token));
    EXPECT_EQ(body.value("reason").toString(), S("paper_jam"));
    // The request leaves the page count out, whereas the outbox event for #A3 below carries -1.
    EXPECT_FALSE(body.contains("pagesPrinted"));
    // A refusal is an answer too: none of the three cases may leave a retry behind.
    EXPECT_TRUE(A::refundAttempts(*w).empty());
    EXPECT_TRUE(timers.empty());
    // Written once in each case, the refused one included, so it records the owner's press and not
    // the service's answer.
    EXPECT_EQ(log.count(Logger::WARN, "[Jam] job " + ref(c.token) + " REFUNDED by the shop (paper_jam, reversing a "
                                                                  "charge already reported)"),
              1);
  }
  const QJsonObject done = told("PRINT_PROGRESS", "#A1").back();
  EXPECT_EQ(done.value("refundState").toString(), S("done"));
  EXPECT_EQ(done.value("refundPaise").toInt(), 900);
  const QJsonObject refused = told("PRINT_PROGRESS", "#A3").back();
  EXPECT_EQ(refused.value("status").toString(), S("FAILED"));
  // After a refusal the progress message carries the advice to ask the outlet and no refund state.
  EXPECT_EQ(refused.value("error").toString(), S(kAskTheOutlet));
  EXPECT_FALSE(refused.contains("refundState"));
  EXPECT_EQ(outboxOf("#A3").back(), "failed #A3 {\"outcome\":\"jammed\",\"pagesOut\":-1}");
}

// An unanswered owner's refund is the chain's to retry, and its final answer
// is still the owner's: a cash job is handed back at the counter.
TEST_F(JamDecisions, AnUnansweredRefundIsCarriedOnAndEndsAsTheOwnersOwn) {
  park("#U1", 0, 12.5);
  // A 503 with an empty body counts as no answer, not as a refusal, so the job stays open.
  refundAnswer(503, "");
  w->refundJammedJob(S("#U1"));
  ASSERT_TRUE(waitDialogs(2));
  EXPECT_EQ(dialogs[1].kind, "warning");
  EXPECT_EQ(dialogs[1].title, S("Refund not sent yet"));
  EXPECT_TRUE(dialogs[1].text.contains(S("Do not hand cash back yet")));
  EXPECT_EQ(stored("#U1").refundState, S("pending"));
  EXPECT_EQ(stored("#U1").refundReason, S("paper_jam"));
  // The first retry is due after 5 s. The attempt entry is what marks the job as carried by the
  // chain, and no report goes out while the outcome is open.
  ASSERT_EQ(timers.size(), 1u);
  EXPECT_EQ(timers[0].first, 5000);
  EXPECT_EQ(A::refundAttempts(*w).count(S("#U1")), 1u);
  EXPECT_TRUE(jobLines("#U1").empty());

  refundAnswer(200, "{\"ok\":false,\"refusal\":\"unpaid\"}");
  // Fires the retry by hand; its answer has to be scripted first, because the request goes out
  // from here.
  timers[0].second();
  ASSERT_TRUE(waitDialogs(3));
  EXPECT_EQ(dialogs[2].title, S("Refund recorded"));
  EXPECT_TRUE(dialogs[2].text.startsWith(S("Hand \u20B912.50 back to the customer.")));
  EXPECT_TRUE(stored("#U1").refundState.isEmpty());
  EXPECT_EQ(stored("#U1").status, S("REFUNDED"));
  EXPECT_TRUE(A::refundAttempts(*w).empty());
  // Still the one fired entry: a final answer starts no further timer.
  EXPECT_EQ(timers.size(), 1u);
  const auto bodies = refundBodies();
  ASSERT_EQ(bodies.size(), 2u);
  // The retry must repeat the owner's reason, which the row kept in refundReason.
  EXPECT_EQ(bodies[1].value("reason").toString(), S("paper_jam"));
  const auto reports = jobLines("#U1");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].value("status").toString(), S("refunded"));
  // Checks the whole message history, since the retry must not treat the cash job as a failed
  // refund at any step.
  for (const QJsonObject& o : told("PRINT_PROGRESS", "#U1"))
    EXPECT_NE(o.value("error").toString(), S(kAskTheOutlet));
}

// The owner refunds within the first seconds after a start: while that request
// waits for its answer the row already reads "pending", and the resume of
// owed refunds must not ask a second time for the same job.
TEST_F(JamDecisions, AnOwnersRefundInFlightAtTheStartUpResumeIsAskedForOnce) {
  // Attaching the node schedules the resume of owed refunds after 10 s. The test takes that
  // callback out to run it at the worst moment, then clears the list so that later entries belong
  // to the refund chain.
  w->setNodeApp(&h.node());
  ASSERT_FALSE(timers.empty());
  ASSERT_EQ(timers.back().first, 10000);
  const auto resume = timers.back().second;
  timers.clear();
  park("#O1", 500, 5.0);
  h.service().clearRequests();
  refundAnswer(503, "", 3000);  // held while the resume runs
  w->refundJammedJob(S("#O1"));
  // The resume is tested only once the service has the request; before that there would be nothing
  // in flight to collide with.
  ASSERT_FALSE(h.service().waitForRequests(kRefundPath, 1, 10000).empty());
  EXPECT_EQ(stored("#O1").refundState, S("pending"));
  tw_test::LogCapture log;
  // The row reads "pending" just like a refund left over from an earlier run, so the status alone
  // cannot tell the resume to leave it.
  resume();
  ASSERT_TRUE(waitDialogs(2));
  EXPECT_EQ(dialogs[1].title, S("Refund not sent yet"));
  WindowHarness::pump(300);
  EXPECT_EQ(refundBodies().size(), 1u);
  EXPECT_EQ(log.count("was owed a refund when the node last stopped"), 0);
  // From the unanswered owner's request on, the one chain carries the job.
  ASSERT_EQ(timers.size(), 1u);
  EXPECT_EQ(timers[0].first, 5000);
  EXPECT_EQ(A::refundAttempts(*w).count(S("#O1")), 1u);
  // Now the first request is over and the row is still "pending"; this time the entry in
  // refundAttempts has to keep the resume from asking again.
  resume();
  WindowHarness::pump(300);
  EXPECT_EQ(refundBodies().size(), 1u);
}

// The question's event loop lets the decision sweep end the hold meanwhile:
// the press then changes nothing and says what became of the job.
TEST_F(JamDecisions, AHoldTheSweepEndsDuringTheQuestionIsAlreadyClosed) {
  // A jam that reached the printer is held for 30 minutes; one that never reached it, or an
  // unconfirmed printer, for 10. Without an online payment the expired job ends COMPLETED, while
  // the paid #C4 ends FAILED with its own refund under way.
  const struct {
    const char* token;
    qint64 paidPaise;
    HoldCause cause;
    bool reachedPrinter;
    const char* endedAs;
    const char* text;
  } cases[] = {
      {"#C1", 0, HoldCause::paper_jam, true, "COMPLETED", "nobody chose within 30 minutes"},
      {"#C2", 0, HoldCause::paper_jam, false, "COMPLETED", "nobody chose within 10 minutes"},
      {"#C3", 0, HoldCause::printer_unconfirmed, true, "COMPLETED", "nobody chose within 10 minutes"},
      {"#C4", 900, HoldCause::paper_jam, true, "FAILED", "its refund is already on its way"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    tw_test::LogCapture log;
    dialogs.clear();
    park(c.token, c.paidPaise, 5.0, true, c.cause, c.reachedPrinter);
    duringQuestion = [&] {
      // 1,800,001 ms is 30 minutes and 1 ms, past both deadlines, so one step of the clock expires
      // any of the four holds.
      now += 1800001;
      A::sweepJamHolds(*w);
      EXPECT_TRUE(A::jamHolds(*w).holds.empty());
    };
    w->refundJammedJob(S(c.token));
    // The owner's answer is yes, yet the second box comes straight away without a service call, so
    // no waiting is needed.
    ASSERT_EQ(dialogs.size(), 2u);
    EXPECT_EQ(dialogs[1].title, S("Already closed"));
    EXPECT_TRUE(dialogs[1].text.startsWith(S("Job ") + S(c.token) + S(" had already closed by itself")));
    EXPECT_TRUE(dialogs[1].text.contains(S(c.text))) << dialogs[1].text.toStdString();
    EXPECT_EQ(log.count(Logger::INFO,
                        "[Jam] job " + ref(c.token) + " closed while the refund question was open; nothing more to do"),
              1);
    EXPECT_EQ(stored(c.token).status, S(c.endedAs));
    EXPECT_EQ(log.count("REFUNDED by the shop"), 0);
  }
  WindowHarness::pump(200);
  // The expiry of #C4 may send a refund of its own to the same path, so the check is on the reason
  // and not on an empty list.
  for (const QJsonObject& body : refundBodies()) EXPECT_NE(body.value("reason").toString(), S("paper_jam"));
}

// A portal refund the node itself asks for, run as the decision applier runs
// it (the portal's judge lets through only refunds the service settles).
TEST_F(JamDecisions, APortalRefundAsksNothingBeforeTheAnswerAndNamesItsDecision) {
  park("#M1", 900, 9.0);
  refundAnswer(200, "{\"ok\":true,\"amountPaise\":900}", 300);
  const QString id = S("0123456789abcdef0123456789abcdef");
  // A non-empty id makes the refund a remote decision: the question is skipped and the outbox
  // event names the id.
  A::applyingRemoteDecisionId(*w) = id;
  w->refundJammedJob(S("#M1"));
  // Read before the id is cleared, while the remote decision still counts as being applied.
  const bool carried = A::remoteResultCarried(*w);
  A::applyingRemoteDecisionId(*w).clear();
  EXPECT_TRUE(carried);
  EXPECT_TRUE(dialogs.empty());
  EXPECT_TRUE(A::jamHolds(*w).holds.empty());
  const auto events = outboxOf("#M1");
  const std::string decision = "decision #M1 {\"choice\":\"refund\",\"remoteDecisionId\":\"" + id.toStdString() + "\"}";
  // Exactly one event, so the portal does not get the same decision twice.
  EXPECT_EQ(std::count(events.begin(), events.end(), decision), 1);
  // The answer's box belongs to the answer, remote or not.
  ASSERT_TRUE(waitDialogs(1));
  EXPECT_EQ(dialogs[0].title, S("Refunded to the customer"));
  EXPECT_EQ(stored("#M1").refundState, S("done"));
}

TEST_F(JamDecisions, AReprintGoesToTheFrontOfTheQueueOnce) {
  // A reference to the window's own queue, so the checks below see what the reprint does to it.
  PrintQueueState& queue = A::printQueue(*w);
  queue.busy = true;  // the printer is on another job: the reprint waits first in line
  queue.busySinceMs = now;
  PendingPrint waiting;
  waiting.record = row("#W1", "QUEUED");
  queue.jobs.push_back(waiting);
  park("#P1", 900, 9.0, true, HoldCause::paper_jam, true, QByteArray("%PDF-1.4"), {3, 4, 5});
  tw_test::LogCapture log;
  w->reprintJammedJob(S("#P1"));
  // The reprint must stand ahead of #W1, which was waiting first, and keep the customer's page
  // choice: the list {3, 4, 5} is also where the "3 page(s)" in the log comes from.
  ASSERT_EQ(queue.jobs.size(), 2u);
  EXPECT_EQ(queue.jobs.front().record.token, S("#P1"));
  EXPECT_TRUE(queue.jobs.front().jamReprint);
  EXPECT_EQ(queue.jobs.front().pages, (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(log.countExact(Logger::INFO, "[Jam] job " + ref("#P1") +
                                             " going back to the FRONT of the queue after a jam (3 page(s) the "
                                             "customer chose); not charged again"),
            1);
  EXPECT_EQ(stored("#P1").status, S("QUEUED"));
  EXPECT_EQ(told("PRINT_PROGRESS", "#P1").back().value("status").toString(), S("QUEUED"));
  EXPECT_EQ(outboxOf("#P1").back(), "decision #P1 {\"choice\":\"reprint\"}");
  EXPECT_TRUE(dialogs.empty());

  // The first press ended the hold, so the second finds none. It leaves one log line and must not
  // put the job in the queue twice.
  w->reprintJammedJob(S("#P1"));
  EXPECT_EQ(log.countExact(Logger::INFO,
                           "[Jam] reprint asked for job " + ref("#P1") + ", which is no longer held. Nothing to do."),
            1);
  EXPECT_EQ(queue.jobs.size(), 2u);
  EXPECT_TRUE(jobLines("#P1").empty()) << "the reprint reports its own ending";
}

TEST_F(JamDecisions, AHoldWithoutItsDocumentCannotBeReprinted) {
  // The empty document is the point of this case: the hold exists, but there is nothing to print
  // from.
  park("#D1", 0, 5.0, true, HoldCause::paper_jam, true, QByteArray());
  tw_test::LogCapture log;
  w->reprintJammedJob(S("#D1"));
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].kind, "warning");
  EXPECT_EQ(dialogs[0].title, S("Cannot reprint"));
  EXPECT_EQ(log.countExact(Logger::ERROR, "[Jam] job " + ref("#D1") + " cannot be reprinted: its document is gone"), 1);
  // The failed reprint must not use up the hold, or the owner would lose the chance to decide
  // otherwise.
  ASSERT_EQ(A::jamHolds(*w).holds.size(), 1u);
  EXPECT_EQ(stored("#D1").status, S("AWAITING_DECISION"));
  EXPECT_TRUE(A::printQueue(*w).jobs.empty());
}

TEST_F(JamDecisions, KeepingTheChargeCompletesTheJobWithNoCount) {
  // No online payment, so keeping the charge involves no refund request.
  park("#K1", 0, 5.0);
  w->keepJamChargeAnyway(S("#K1"));
  EXPECT_TRUE(dialogs.empty());
  EXPECT_TRUE(A::jamHolds(*w).holds.empty());
  EXPECT_EQ(stored("#K1").status, S("COMPLETED"));
  EXPECT_EQ(told("PRINT_PROGRESS", "#K1").back().value("status").toString(), S("COMPLETED"));
  // The job closes as finished although the number of pages is unknown, which the event shows as
  // -1.
  EXPECT_EQ(outboxOf("#K1").back(), "finished #K1 {\"pagesOut\":-1}");
  const auto reports = jobLines("#K1");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].value("status").toString(), S("completed"));
  // A second press finds nothing and says nothing.
  tw_test::LogCapture log;
  w->keepJamChargeAnyway(S("#K1"));
  // The capture starts after the first press, so it holds lines from the second one alone.
  EXPECT_EQ(log.count("[Jam] "), 0);
}

}  // namespace
