/*
 * Checks how decisions made away from the counter are applied to held jobs and reprint requests in
 * the window. A list may arrive on another thread, but it is worked through on the GUI thread, one
 * decision after another, and each handled id is remembered so that a repeated fetch has no
 * effect. A decision is matched to its hold or request, checked against the rules, carried out by
 * the counter's own action and then confirmed by its effect. The outcome goes to the log and to
 * the node's outbox, and an applied one also shows a timed notice. The fixture replaces the clock
 * and the owner dialogs, so tests set the time and see whether anyone was asked.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTime>
#include <QLabel>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/printer_node_app.h"
#include "foundation/logger.h"
#include "jobs/jobs_db.h"
#include "support/event_pump.h"
#include "support/log_capture.h"
#include "support/node_test_access.h"
#include "support/outbox_file.h"
#include "support/test_support.h"
#include "support/window_test_access.h"
#include "window/main_window.h"

namespace {

using A = WindowTestAccess;

const qint64 kNow = 1767225600000;

// Builds a 32-digit hexadecimal id padded with zeros: 10 gives 31 zeros followed by "a". Different
// numbers therefore give different ids of equal length.
QString idOf(int i) { return QStringLiteral("%1").arg(i, 32, 16, QLatin1Char('0')); }

RemoteDecision holdDecision(int i, const char* token, RemoteChoice choice) {
  RemoteDecision d;
  d.id = idOf(i);
  d.subject = RemoteSubject::Hold;
  d.jobToken = QString::fromUtf8(token);
  d.choice = choice;
  d.expiresInMs = 300000;
  return d;
}

// The reference is made from both the token and the request number, so a decision on request 1
// cannot be taken for one on request 2 of the same job.
RemoteDecision reprintDecision(int i, const char* token, int requestNo, RemoteChoice choice) {
  RemoteDecision d = holdDecision(i, token, choice);
  d.subject = RemoteSubject::Reprint;
  d.reprintRef = reprintRefFor(d.jobToken, requestNo);
  return d;
}

std::string resultLine(const RemoteDecision& d, const char* outcome) {
  return "[Decisions] " + d.id.toStdString() + " " + remoteChoiceWire(d.choice) + " -> " + outcome;
}

// This is compared with the outbox text as a whole, so the order of the JSON keys matters: outcome
// comes before remoteDecisionId.
std::string resultEvent(const RemoteDecision& d, const char* outcome) {
  return "remote_decision_result " + d.jobToken.toStdString() + " {\"outcome\":\"" + outcome +
         "\",\"remoteDecisionId\":\"" + d.id.toStdString() + "\"}";
}

class RemoteDecisions : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!QApplication::instance()) app = std::make_unique<QApplication>(argc, argv);
    NodeConfig c;
    c.signalingUrl = "ws://127.0.0.1:1/api/ws";
    c.apiUrl = "http://127.0.0.1:1";
    node = std::make_unique<PrinterNodeApp>(c, QString::fromStdString(tw_test::makeTempDir("remote")));
    node->activateForTest("outlet-r1");
    // The empty hook swallows outgoing messages; these tests look at the outbox and the log
    // instead.
    NodeTestAccess::setSendHook(*node, [](const std::string&) {});
    A::holdPrinterStarts(true);
    window = std::make_unique<PrinterNodeMainWindow>(NodeConfig());
    window->setNodeApp(node.get());
    // Each dialog is counted and answered with no. An action that stopped to ask would be declined
    // here and would also show up in the count.
    A::setOwnerDialogs(*window, [this](const char*, const QString&, const QString&) {
      ++dialogs;
      return false;
    });
    // The window reads the fixture's time through this function, so changing the member moves the
    // clock for a window that is already running.
    A::setWallClock(*window, [this] { return now; });
    // The second list runs parallel to the first: an empty reason leaves laser ready, while inkjet
    // is offline.
    A::registry(*window).setPrinterList({QStringLiteral("laser"), QStringLiteral("inkjet")},
                                        {QString(), QStringLiteral("Printer is offline")}, QStringLiteral("laser"));
  }
  void TearDown() override {
    // The window holds a raw pointer to the node, so it is destroyed first.
    window.reset();
    node.reset();
    A::holdPrinterStarts(false);
  }
  void holdReprint(const char* token, int requestNo, qint64 heldAtMs, const char* printer = "laser") {
    ReprintHold h;
    h.record.token = QString::fromUtf8(token);
    h.record.reprintRequests = requestNo;
    h.record.printerName = QString::fromUtf8(printer);
    h.pages = {1};
    h.pagesText = QStringLiteral("1");
    h.atMs = heldAtMs;
    // In a helper, a failed ASSERT returns from the helper alone; the test is marked as failed but
    // runs on without the hold.
    ASSERT_EQ(A::reprintBook(*window).add(std::move(h)), ReprintRefusal::None);
  }
  // The hold is put straight into the list, without a stored row or a real jam. A paidPaise of 0
  // stands for cash in these tests, and a positive amount for money paid through the service.
  void holdJam(const char* token, qint64 paidPaise, bool billed) {
    JamHold h;
    h.record.token = QString::fromUtf8(token);
    h.record.status = QStringLiteral("AWAITING_DECISION");
    h.record.paidPaise = paidPaise;
    h.record.printerName = QStringLiteral("laser");
    h.billed = billed;
    h.reachedPrinter = false;
    h.parkedAtMs = now;
    A::jamHolds(*window).holds.push_back(h);
  }
  std::vector<std::string> events() { return tw_test::outboxFileEvents(*node); }

  int argc = 1;
  char name[12] = "remote_test";
  char* argv[1] = {name};
  std::unique_ptr<QApplication> app;
  std::unique_ptr<PrinterNodeApp> node;
  std::unique_ptr<PrinterNodeMainWindow> window;
  qint64 now = kNow;
  int dialogs = 0;
};

}  // namespace

TEST_F(RemoteDecisions, AListFromAnotherThreadWaitsForTheGuiAndAnIdIsHandledOnce) {
  const RemoteDecision d = holdDecision(1, "#GONE", RemoteChoice::Refund);
  tw_test::LogCapture log;
  for (int fetch = 0; fetch < 2; ++fetch) {
    const int before = log.count("[Decisions] ");
    // The thread is joined at once, so the call has returned by the next line. No new log line by
    // then shows that the work was queued for the GUI thread rather than run by the caller.
    std::thread([&] { window->applyRemoteDecisions({d}); }).join();
    EXPECT_EQ(log.count("[Decisions] "), before) << "nothing runs off the GUI thread";
    // On the second round the id is already known and this wait ends immediately. The fixed 50 ms
    // of pumping after it gives the repeated list its chance to run, and to log wrongly, before
    // the counts are checked.
    ASSERT_TRUE(tw_test::pumpUntil([&] { return A::remoteDecisionIds(*window).contains(d.id); }, 3000));
    tw_test::pumpUntil([] { return false; }, 50);
  }
  EXPECT_EQ(log.countExact(Logger::INFO, resultLine(d, "unknown_hold")), 1);
  EXPECT_EQ(log.count("[Decisions] "), 1);
  EXPECT_EQ(events(), std::vector<std::string>{resultEvent(d, "unknown_hold")});
}

TEST_F(RemoteDecisions, AnOutletNoLongerServedDropsTheRestOfTheList) {
  const std::vector<RemoteDecision> list = {holdDecision(1, "#A", RemoteChoice::Refund),
                                            holdDecision(2, "#B", RemoteChoice::Refund),
                                            holdDecision(3, "#C", RemoteChoice::Refund)};
  bool stopped = false;
  // The first decision reads the window's clock: the outlet is signed out there.
  A::setWallClock(*window, [&] {
    if (!stopped) {
      stopped = true;
      node->deactivate(InactiveReason::credentials_unreadable);
    }
    return now;
  });
  tw_test::LogCapture log;
  window->applyRemoteDecisions(list);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(log.countExact(Logger::INFO, resultLine(list[0], "unknown_hold")), 1);
  EXPECT_EQ(log.count("[Decisions] "), 1);
  for (const std::string& e : events()) EXPECT_EQ(e.find("#B"), std::string::npos) << e;
  for (const std::string& e : events()) EXPECT_EQ(e.find("#C"), std::string::npos) << e;
  // The dropped decisions must not be remembered as handled, or a later delivery of the same ids
  // would be ignored.
  EXPECT_FALSE(A::remoteDecisionIds(*window).contains(list[1].id));
  EXPECT_FALSE(A::remoteDecisionIds(*window).contains(list[2].id));
}

TEST_F(RemoteDecisions, ReprintRequestsThatAreNotApplied) {
  holdReprint("#OFF", 1, now - 60000, "inkjet");  // its printer is offline
  // Held 9 minutes ago with 60 s left means a request lives for 10 minutes. An approval needs at
  // least 2 of them remaining, so this one counts as expired although its time is not quite up.
  holdReprint("#OLD", 1, now - 9 * 60000);        // 60 s left, under the 2-minute margin
  holdReprint("#NEW", 2, now - 60000);
  // #DONE is no longer in the book, so just this noted ending separates "already_decided" from the
  // "unknown_hold" given for #NOPE.
  A::reprintEndings(*window).note(QStringLiteral("#DONE"), ReprintState::Declined, ReprintRefusal::None, 7,
                                  QStringLiteral("1"), now - 1000);
  // The book holds request 2 of #NEW. A decision on request 1 is older and so already decided,
  // while request 3 is not known yet. The last row approves #NEW as a hold instead of a reprint,
  // which is refused.
  const struct {
    RemoteDecision d;
    const char* outcome;
  } cases[] = {
      {reprintDecision(1, "#OFF", 1, RemoteChoice::Approve), "printer_not_ready"},
      {reprintDecision(2, "#OLD", 1, RemoteChoice::Approve), "expired"},
      {reprintDecision(3, "#NEW", 1, RemoteChoice::Approve), "already_decided"},
      {reprintDecision(4, "#NEW", 3, RemoteChoice::Decline), "unknown_hold"},
      {reprintDecision(5, "#DONE", 1, RemoteChoice::Decline), "already_decided"},
      {reprintDecision(6, "#NOPE", 1, RemoteChoice::Decline), "unknown_hold"},
      {holdDecision(7, "#NEW", RemoteChoice::Approve), "refused"},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    tw_test::LogCapture log;
    window->applyRemoteDecisions({c.d});
    EXPECT_TRUE(log.has(Logger::INFO, resultLine(c.d, c.outcome))) << c.outcome;
    // The id is remembered even when nothing was applied, which is what makes the repeat at the
    // end of this test do nothing.
    EXPECT_TRUE(A::remoteDecisionIds(*window).contains(c.d.id)) << c.outcome;
    want.push_back(resultEvent(c.d, c.outcome));
  }
  EXPECT_EQ(events(), want);
  // The notice is for applied decisions, so after seven that were not applied it is still hidden
  // and its counter has not moved.
  EXPECT_TRUE(A::remoteNoticeLabel(*window)->isHidden());
  EXPECT_EQ(A::remoteNoticeGeneration(*window), 0);
  // The three are #OFF, #OLD and #NEW: refusing a remote decision leaves the request for the
  // counter to settle.
  EXPECT_EQ(A::reprintBook(*window).holds().size(), 3u) << "nothing left the book";
  // Remembered: the printer coming back does not make the first decision count again.
  tw_test::LogCapture again;
  window->applyRemoteDecisions({cases[0].d});
  EXPECT_EQ(again.count("[Decisions] "), 0);
  EXPECT_EQ(events().size(), want.size());
}

// Each decision the rule allows is carried out by the counter's own action;
// one whose action leaves its hold or request where it was (a reprint
// approval refused for want of the job's row) is turned into refused by the
// effect check, never applied. A paid hold's result rides on its decision
// event ("carried").
TEST_F(RemoteDecisions, AnActionThatDidNotTakeEffectIsRefused) {
  NodeTestAccess::setEventsSupport(*node, 1);  // the service settles money
  holdJam("#CASH", 0, true);
  holdJam("#PAID", 900, true);
  holdReprint("#RP", 1, now - 60000);
  holdReprint("#RA", 1, now - 60000);
  holdReprint("#RN", 1, now - 60000);  // its job has no row: the approval itself is refused
  PrintJobRecord approvable;
  approvable.token = QStringLiteral("#RA");
  approvable.status = QStringLiteral("COMPLETED");
  approvable.printerName = QStringLiteral("laser");
  approvable.totalPages = 1;
  // The row is stamped with the machine's real time, not the fixture's fixed clock, because the
  // jobs database drops old rows by age and the approval needs this one.
  approvable.receivedAtMs = QDateTime::currentMSecsSinceEpoch();
  saveJob(approvable);
  // The order matters for #CASH: the refused refund leaves its hold in place, so the second
  // decision still finds it and can keep the charge.
  const struct {
    RemoteDecision d;
    const char* outcome;
    bool carried;
  } cases[] = {
      {holdDecision(1, "#CASH", RemoteChoice::Refund), "refused", false},  // the rule: the counter settles cash
      {holdDecision(2, "#CASH", RemoteChoice::KeepCharge), "applied", false},
      {holdDecision(3, "#PAID", RemoteChoice::Refund), "applied", true},
      {reprintDecision(4, "#RP", 1, RemoteChoice::Decline), "applied", false},
      {reprintDecision(5, "#RN", 1, RemoteChoice::Approve), "refused", false},
      {reprintDecision(6, "#RA", 1, RemoteChoice::Approve), "applied", false},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    tw_test::LogCapture log;
    window->applyRemoteDecisions({c.d});
    EXPECT_TRUE(log.has(Logger::INFO, resultLine(c.d, c.outcome))) << c.d.id.toStdString();
    // For the paid refund the expected event is the decision itself, with the remote id inside it.
    // A separate result event would tell the service the same thing twice.
    want.push_back(c.carried ? "decision " + c.d.jobToken.toStdString() + " {\"choice\":\"refund\",\"remoteDecisionId\":\"" +
                                   c.d.id.toStdString() + "\"}"
                             : resultEvent(c.d, c.outcome));
    // Both marks must be cleared after each decision. A leftover id would tie the counter's next
    // action to this decision, and a leftover flag would suppress the next result event.
    EXPECT_TRUE(A::applyingRemoteDecisionId(*window).isEmpty());
    EXPECT_FALSE(A::remoteResultCarried(*window));
  }
  std::vector<std::string> decided;  // the job endings the actions filed are left out
  // rfind with position 0 matches the start of the event, so other outbox entries are skipped
  // while the order of the decision events is kept.
  for (const std::string& e : events())
    if (e.rfind("decision ", 0) == 0 || e.rfind("remote_decision_result ", 0) == 0) decided.push_back(e);
  EXPECT_EQ(decided, want);
  EXPECT_EQ(dialogs, 0);
  EXPECT_FALSE(A::remoteNoticeLabel(*window)->isHidden());
  // Four of the six decisions were applied: the kept charge, the paid refund, the declined reprint
  // and the approved one. Each raised the notice counter by one.
  EXPECT_EQ(A::remoteNoticeGeneration(*window), 4);
  EXPECT_TRUE(A::jamHolds(*window).holds.empty());
}

TEST_F(RemoteDecisions, TheLatestAppliedDecisionKeepsTheNoticeItsFullTime) {
  EXPECT_EQ(A::remoteNoticeMs(*window), 120000);
  // The times below depend on 400 ms. The second decision comes at about 200 ms and the check at
  // about 500 ms, past the first timer's end but just 300 ms into the second notice.
  A::setRemoteNoticeMs(*window, 400);  // the 2 minutes, shortened; the decisions come 1 "minute" apart
  holdJam("#K1", 0, true);
  holdJam("#K2", 0, true);
  QLabel* label = A::remoteNoticeLabel(*window);
  window->applyRemoteDecisions({holdDecision(1, "#K1", RemoteChoice::KeepCharge)});
  EXPECT_FALSE(label->isHidden());
  // A condition that stays false makes pumpUntil run events for the full time given, so timers can
  // fire, which a plain sleep would not allow.
  tw_test::pumpUntil([] { return false; }, 200);
  now += 60000;
  window->applyRemoteDecisions({holdDecision(2, "#K2", RemoteChoice::KeepCharge)});
  EXPECT_TRUE(label->text().startsWith(QStringLiteral("#K2: "))) << label->text().toStdString();
  tw_test::pumpUntil([] { return false; }, 300);  // past the first decision's timer
  EXPECT_FALSE(label->isHidden());
  EXPECT_TRUE(tw_test::pumpUntil([&] { return label->isHidden(); }, 2000));
  EXPECT_EQ(A::remoteNoticeGeneration(*window), 2);
}

TEST_F(RemoteDecisions, TheNoticeStaysItsFullTimeAfterTheLatestText) {
  QLabel* label = A::remoteNoticeLabel(*window);
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->objectName(), QStringLiteral("remoteDecisionNotice"));
  EXPECT_EQ(label->property("role").toString(), QStringLiteral("hint"));
  EXPECT_EQ(label->textFormat(), Qt::PlainText);
  EXPECT_TRUE(label->wordWrap());
  EXPECT_TRUE(label->isHidden());

  A::setRemoteNoticeMs(*window, 400);
  A::showRemoteDecisionNotice(*window, QStringLiteral("Order 3007: first"));
  EXPECT_FALSE(label->isHidden());
  tw_test::pumpUntil([] { return false; }, 200);
  A::showRemoteDecisionNotice(*window, QStringLiteral("Order 3008: second"));
  // Each shown text gets a new generation number. A timer that belongs to an older number must
  // leave the label alone, or the second text would vanish about 200 ms after it appeared.
  EXPECT_EQ(A::remoteNoticeGeneration(*window), 2);
  tw_test::pumpUntil([] { return false; }, 300);  // the first timer has fired
  EXPECT_FALSE(label->isHidden());
  EXPECT_EQ(label->text(), QStringLiteral("Order 3008: second"));
  EXPECT_TRUE(tw_test::pumpUntil([&] { return label->isHidden(); }, 2000));

  // A label that went away is never touched by a pending timer.
  A::showRemoteDecisionNotice(*window, QStringLiteral("third"));
  // Deleting the label and clearing the window's pointer to it go together, as the timer started
  // for "third" is still pending. Pumping for 600 ms carries the test past that timer's 400 ms.
  delete label;
  A::remoteNoticeLabel(*window) = nullptr;
  tw_test::pumpUntil([] { return false; }, 600);
  // With no label there is nothing to show, so the call returns without counting and the
  // generation stays at 3, one for each earlier text.
  A::showRemoteDecisionNotice(*window, QStringLiteral("fourth"));
  EXPECT_EQ(A::remoteNoticeGeneration(*window), 3);
}
