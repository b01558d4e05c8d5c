// The paper turn of manual duplex as the print step drives it from its own
// thread, with the phone at the stand-in service; the wait is shortened.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDialog>
#include <QJsonDocument>
#include <QPushButton>

#include <atomic>
#include <future>

#include "jobs/job_recovery.h"
#include "jobs/order_number.h"
#include "support/log_capture.h"
#include "support/status_window.h"

namespace {

using tw_test::WindowHarness;

// Runs manual duplex through the window's own print step callbacks: a prompt opens the turn, a
// wait blocks for its answer, and a dismissal closes it. The callbacks run on other threads while
// the test thread pumps events, since the dialog, the card and the phone's messages are handled
// there. Prompt comes before wait, because an answer counts only while a turn is open. A turn ends
// by the phone's message, the dialog's button or the timeout, and the tests check that result
// against the card, the messages to the phone and the telemetry.
class PaperTurn : public tw_test::StatusWindow {
 protected:
  void SetUp() override {
    StatusWindow::SetUp();
    // Long enough for a test to answer in time, short enough to let it run out; it needs the
    // window that the base SetUp makes.
    WindowTestAccess::setPaperTurnWaitMs(*w, 3000);
    deps = w->printPipelineDeps(S("#D"));
  }
  // The print step's side, on a thread of its own.
  void prompt(const char* token) {
    // The last two arguments reach the phone as oddCount 2 and evenCount 1, the sheet sides of a
    // three-page job.
    std::thread step([&] { deps.promptPaperTurn(S(token), S("d.pdf"), kPrinter, 2, 1); });
    // No events run during the join, so the callback must return without waiting for the window;
    // the pump after it lets the queued work show.
    step.join();
    WindowHarness::pump(50);
  }
  std::future<bool> waitFor(const char* token) {
    const QString t = S(token);
    // Without launch::async the call could be deferred: wait_for would then never report ready,
    // and get() would block the thread that has to deliver the answer. The lambda holds its own
    // copy of the token.
    return std::async(std::launch::async, [this, t] { return deps.waitPaperTurn(t); });
  }
  bool settle(std::future<bool>& f, int ms) {
    // A zero wait only polls, so events keep running between the checks.
    return WindowHarness::pumpUntil([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                                    ms);
  }
  void dismiss(const char* token) {
    std::thread step([&] { deps.dismissPaperTurn(S(token)); });
    step.join();
    WindowHarness::pump(50);
  }
  // The "duplex_turn" events the service got.
  std::vector<QJsonObject> turnEvents() {
    std::vector<QJsonObject> out;
    for (const auto& r : h.service().requests())
      if (r.path == "/api/telemetry") {
        // A body that is not a JSON object parses to an empty one, has no event name and is
        // skipped.
        const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object();
        if (o.value("event").toString() == S("duplex_turn")) out.push_back(o);
      }
    return out;
  }
  QDialog* dialogOf(const char* token) { return WindowTestAccess::paperTurnDialogs(*w).value(S(token), nullptr); }

  PrintPipelineDeps deps;
};

TEST_F(PaperTurn, ThePhonesConfirmationEndsTheWaitAtOnce) {
  const std::string proof(64, 'a');  // the phone's secret for its job
  // The phone's message below carries this same proof as its jobAuth.
  ASSERT_TRUE(jobControlBook().bind("#D", jobControlBinding(proof)));
  startCard("#D", 3, 1, false);
  prompt("#D");
  const auto prompts = told("MANUAL_DUPLEX_PROMPT", "#D");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].value("oddCount").toInt(), 2);
  EXPECT_EQ(prompts[0].value("evenCount").toInt(), 1);
  QDialog* d = dialogOf("#D");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->isVisible());
  EXPECT_FALSE(d->isModal());
  EXPECT_TRUE(card().paperTurn);

  auto wait = waitFor("#D");
  ASSERT_TRUE(h.fromPhone(QJsonObject{{"type", "MANUAL_DUPLEX_CONTINUE"}, {"token", "#D"}, {"jobAuth", QString::fromStdString(proof)}}));
  ASSERT_TRUE(settle(wait, 2000));
  EXPECT_TRUE(wait.get());
  // The confirmation alone closes the dialog; no dismissal is sent here.
  EXPECT_TRUE(WindowHarness::pumpUntil([&] { return !dialogOf("#D"); }, 2000));
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return !turnEvents().empty(); }, 5000));
  EXPECT_EQ(turnEvents()[0].value("outcome").toString(), S("ok"));
}

TEST_F(PaperTurn, NoAnswerTimesOutAndTheDismissalReleasesTheCard) {
  startCard("#D", 3, 1, false);
  prompt("#D");
  ASSERT_GT(card().stallStartedAtMs, 0);
  auto wait = waitFor("#D");
  // Still open after 2500 ms of the 3000; the next line allows 2000 more, so the timeout must fall
  // between about 2.5 and 4.5 seconds.
  EXPECT_FALSE(settle(wait, 2500));
  ASSERT_TRUE(settle(wait, 2000));
  EXPECT_FALSE(wait.get());
  dismiss("#D");
  const auto dismissals = told("MANUAL_DUPLEX_DISMISS", "#D");
  ASSERT_EQ(dismissals.size(), 1u);
  // QJsonObject gives its keys sorted, so this also proves that the message has no other field.
  EXPECT_EQ(dismissals[0].keys(), (QStringList{S("token"), S("type")}));
  EXPECT_FALSE(card().paperTurn);
  EXPECT_EQ(card().stallStartedAtMs, 0);
  EXPECT_FALSE(dialogOf("#D"));
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return !turnEvents().empty(); }, 5000));
  EXPECT_EQ(turnEvents()[0].value("outcome").toString(), S("timeout"));
}

TEST_F(PaperTurn, AnotherJobsPromptLeavesTheCard) {
  startCard("#A", 3, 1, false);
  prompt("#D");
  EXPECT_EQ(told("MANUAL_DUPLEX_PROMPT", "#D").size(), 1u);
  EXPECT_TRUE(dialogOf("#D"));
  EXPECT_FALSE(card().paperTurn);
  EXPECT_EQ(card().stallStartedAtMs, 0);
}

TEST_F(PaperTurn, HoldingTwiceChangesNothingTheSecondTime) {
  startCard("#D", 3, 1, false);
  const std::size_t before = h.phoneMessages("QUEUE_UPDATE").size();
  w->holdActiveJobForPaperTurn(S("#D"), true);
  const qint64 since = card().stallStartedAtMs;
  // A second hold that restarted the stall would now give a later stamp than the first.
  now += 1000;
  w->holdActiveJobForPaperTurn(S("#D"), true);
  EXPECT_EQ(card().stallStartedAtMs, since);
  EXPECT_EQ(h.phoneMessages("QUEUE_UPDATE").size(), before + 1);
}

TEST_F(PaperTurn, ForcedManualDuplexAnswersFalseWithALinePerCall) {
  tw_test::LogCapture log;
  w->findChild<QCheckBox*>(S("forceManualDuplexCheck"))->setChecked(true);
  EXPECT_FALSE(deps.hardwareDuplex(S("capture")));
  EXPECT_FALSE(deps.hardwareDuplex(S("capture")));
  EXPECT_EQ(log.countExact(Logger::INFO, "[DuplexDetect] Force Manual Duplex is ENABLED in Settings. Deactivating "
                                         "hardware auto-duplex for 'capture'."),
            2);
}

TEST_F(PaperTurn, AConfirmationAfterTheDismissalIsDropped) {
  tw_test::LogCapture log;
  prompt("#D");
  dismiss("#D");
  // The staff's button of a dialog that lingered, or a late tap on the phone.
  w->handleManualDuplexContinue(S("#D"));
  EXPECT_EQ(log.count(Logger::INFO, "[ManualDuplex] job " + jobRef(S("#D")).toStdString() +
                                        ": a paper-turn confirmation came while no turn was awaited; dropped"),
            1);
  // A later turn of the job (a reprint) waits for its own confirmation.
  WindowTestAccess::setPaperTurnWaitMs(*w, 300);
  // Had the late confirmation been kept, this wait would return true at once instead of running
  // out after 300 ms.
  prompt("#D");
  auto wait = waitFor("#D");
  ASSERT_TRUE(settle(wait, 3000));
  EXPECT_FALSE(wait.get());
}

TEST_F(PaperTurn, TheDialogsButtonConfirms) {
  prompt("#D");
  auto wait = waitFor("#D");
  QDialog* d = dialogOf("#D");
  ASSERT_TRUE(d);
  // The click is handled on this thread while the wait blocks on another, and it works with no job
  // on the card.
  d->findChild<QPushButton*>()->click();
  ASSERT_TRUE(settle(wait, 2000));
  EXPECT_TRUE(wait.get());
}

}  // namespace
