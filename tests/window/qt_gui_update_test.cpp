// The window's side of the updater: what holds an install back, the wiring
// of the node's state into the updater, and the checks the staff ask for.
#include <gtest/gtest.h>

#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>

#include <thread>

#include "support/log_capture.h"
#include "support/stand_in.h"
#include "support/window_harness.h"
#include "support/window_test_access.h"
#include "updates/auto_updater.h"

// Follows the snapshot from an empty window to one with work in every store, and checks what the
// update gate makes of it. A job missing from the count could be lost when an install restarts the
// program.
TEST(WindowUpdater, TheWorkSnapshotCountsEveryJobHeldInMemory) {
  WindowTestAccess::holdPrinterStarts(true);
  tw_test::WindowHarness h;
  PrinterNodeMainWindow& w = h.build();
  {
    const NodeWorkSnapshot idle = WindowTestAccess::workSnapshot(w);
    EXPECT_FALSE(idle.printing);
    EXPECT_EQ(idle.queued + idle.heldForPayment + idle.jamDecisions + idle.refundsPending, 0);
    // A null reason means that nothing holds the install back.
    EXPECT_EQ(updateBlockedBy(idle), nullptr);
  }
  // A single pending claim is added first, so the reason and the gate's answer below rest on it
  // alone.
  ClaimPending claim;
  claim.record.token = QStringLiteral("tok-claim");
  WindowTestAccess::claimPending(w).items.push_back(claim);
  {
    // A paid job whose claim got no answer lives only in memory.
    const NodeWorkSnapshot s = WindowTestAccess::workSnapshot(w);
    EXPECT_EQ(s.heldForPayment, 1);
    EXPECT_STREQ(updateBlockedBy(s), "held_for_payment");
    // With the tries used up and work still held, the gate gives up on the update instead of
    // installing over the job.
    EXPECT_EQ(updateGate(s, UpdatePolicy::kIdleGateTries), UpdateGateAction::GiveUp);
  }
  // Default-made entries are enough, because the snapshot counts entries and does not look into
  // them.
  WindowTestAccess::staged(w).jobs.emplace_back();
  WindowTestAccess::jamHolds(w).holds.emplace_back();
  WindowTestAccess::printQueue(w).jobs.emplace_back();
  // The busy flag alone makes the snapshot say printing; no document is sent to a printer here.
  WindowTestAccess::printQueue(w).busy = true;
  const NodeWorkSnapshot s = WindowTestAccess::workSnapshot(w);
  EXPECT_TRUE(s.printing);
  EXPECT_EQ(s.queued, 1);
  // One staged job plus the claim added earlier gives 2, so both stores feed the same count.
  EXPECT_EQ(s.heldForPayment, 2);
  EXPECT_EQ(s.jamDecisions, 1);
  // Destroys the window that w refers to, so w must not be used after this.
  h.destroy();
}

// The updater learns the node's state through two callbacks and a connection signal. The test
// checks them first with no node and then with one attached.
TEST(WindowUpdater, WiringGivesTheUpdaterTheNodesStateOnTheGuiThread) {
  WindowTestAccess::holdPrinterStarts(true);
  tw_test::WindowHarness h;
  PrinterNodeMainWindow& w = h.build();
  AutoUpdater* u = WindowTestAccess::updater(w);
  ASSERT_NE(u, nullptr);
  WindowTestAccess::wireUpdater(w);
  // Checked before the call, since calling an empty std::function throws.
  ASSERT_TRUE(u->nodeActiveProvider);
  EXPECT_FALSE(u->nodeActiveProvider()) << "no node: inactive";
  ASSERT_TRUE(u->workProvider);
  EXPECT_FALSE(u->workProvider().printing);
  emit w.connectionStatusSignal(false, QStringLiteral("down"));
  h.pump(50);
  EXPECT_FALSE(u->signallingConnected);
  // Emitted on a network thread in the node; queued to the updater's thread.
  std::thread([&w] { emit w.connectionStatusSignal(true, QStringLiteral("up")); }).join();
  // The emitting thread has already ended, but the value changes only once this thread's event
  // loop delivers the queued signal, hence the wait.
  EXPECT_TRUE(h.pumpUntil([u] { return u->signallingConnected; }, 5000));
  h.attachNode();  // serving an outlet: wired again by setNodeApp
  // The provider is read through the updater again after the second wiring, and must now report
  // the attached node.
  EXPECT_TRUE(u->nodeActiveProvider());
  h.destroy();
}

TEST(WindowUpdater, AManualCheckAnswersTheStaff) {
  tw_test::StandIn svc;
  ASSERT_TRUE(svc.start()) << svc.error();
  WindowTestAccess::holdPrinterStarts(true);
  tw_test::WindowHarness h;
  NodeConfig config;
  // The address has to be in the configuration before the window is built from it.
  config.apiUrl = svc.baseUrl();
  PrinterNodeMainWindow& w = h.build(config);
  {
    SCOPED_TRACE("nothing newer: up to date");
    // Version 0.0.1 stands below the running version. The command's answer is asserted, because a
    // manifest that was not accepted would make the checks below meaningless.
    ASSERT_TRUE(svc.command(QJsonObject{{"cmd", "update_manifest"}, {"manifest", QJsonObject{{"version", "0.0.1"}}}})
                    .value("ok")
                    .toBool());
    // The reply is armed before the check starts, so it is ready whenever the box opens.
    auto box = tw_test::WindowHarness::answerNextMessageBox(QMessageBox::Ok, 20000);
    w.handleCheckForUpdates(false);
    EXPECT_TRUE(h.pumpUntil([&] { return box->shown; }, 20000));
    EXPECT_EQ(box->title, QStringLiteral("Up to date"));
    EXPECT_EQ(box->text, QStringLiteral("tarnwick is already on the latest version (") + nodeVersionText() +
                             QStringLiteral(")."));
  }
  {
    SCOPED_TRACE("newer, declined: asked with the notes, nothing downloaded");
    ASSERT_TRUE(svc.command(QJsonObject{{"cmd", "update_manifest"},
                                        {"manifest", QJsonObject{{"version", "99.0.0"},
                                                                 {"release_notes", "faster"},
                                                                 {"download_url", QString::fromStdString(
                                                                                      svc.url("/stand-in/updates/s"))}}}})
                    .value("ok")
                    .toBool());
    auto box = tw_test::WindowHarness::answerNextMessageBox(QMessageBox::No, 20000);
    w.handleCheckForUpdates(false);
    EXPECT_TRUE(h.pumpUntil([&] { return box->shown; }, 20000));
    EXPECT_EQ(box->title, QStringLiteral("Update available"));
    EXPECT_EQ(box->text, QStringLiteral("tarnwick 99.0.0 is available.\n\nThis PC has ") + nodeVersionText() +
                             QStringLiteral(".\n\nWhat's new:\nfaster\n\nInstall now?"));
    // Gives a download started in spite of the refusal time to reach the service, so that the
    // count of 0 means something.
    h.pump(200);
    EXPECT_EQ(svc.command(QJsonObject{{"cmd", "update_counts"}}).value("downloads").toInt(), 0);
  }
  {
    SCOPED_TRACE("a scheduled check downloads without asking and logs the refusal");
    tw_test::LogCapture log;
    // The argument true marks a scheduled check. It still finds 99.0.0 from the block above, but
    // goes straight to the download, which is expected to fail here, so nothing gets installed.
    w.handleCheckForUpdates(true);
    EXPECT_TRUE(h.pumpUntil([&] { return log.count("[AutoUpdater] automatic update did not install: Download failed") == 1; },
                            20000));
    // Exactly one line announces the attempt, so the check did not start the download twice.
    EXPECT_EQ(log.count("[AutoUpdater] 99.0.0 is available (running " + nodeVersionText().toStdString() +
                        ") - downloading and installing it without prompting"),
              1);
  }
  h.destroy();
}

TEST(WindowUpdater, AManualCheckThatReachesNoServiceSaysSoNotUpToDate) {
  WindowTestAccess::holdPrinterStarts(true);
  tw_test::WindowHarness h;
  NodeConfig config;
  config.apiUrl = "http://127.0.0.1:1";  // nothing listens there
  PrinterNodeMainWindow& w = h.build(config);
  auto box = tw_test::WindowHarness::answerNextMessageBox(QMessageBox::Ok, 20000);
  w.handleCheckForUpdates(false);
  EXPECT_TRUE(h.pumpUntil([&] { return box->shown; }, 20000));
  EXPECT_EQ(box->title, QStringLiteral("Could not check for updates"));
  EXPECT_TRUE(box->text.contains(QStringLiteral("could not be reached"))) << box->text.toStdString();
  // A failed check must not contain the wording of the up-to-date answer, or staff would take an
  // unreachable service for good news.
  EXPECT_FALSE(box->text.contains(QStringLiteral("latest version"))) << box->text.toStdString();
  auto* button = w.findChild<QPushButton*>(QStringLiteral("checkUpdatesButton"));
  ASSERT_NE(button, nullptr);
  // The check disables the button while it runs, and a failure has to enable it again or the staff
  // could not retry.
  EXPECT_TRUE(button->isEnabled());
  h.destroy();
}

TEST(WindowUpdater, ASilentCheckOfNothingShowsNoWindowAndTheDialogFollowsTheBytes) {
  tw_test::StandIn svc;
  ASSERT_TRUE(svc.start()) << svc.error();
  WindowTestAccess::holdPrinterStarts(true);
  tw_test::WindowHarness h;
  NodeConfig config;
  config.apiUrl = svc.baseUrl();
  PrinterNodeMainWindow& w = h.build(config);
  QPushButton* button = w.findChild<QPushButton*>(QStringLiteral("checkUpdatesButton"));
  ASSERT_NE(button, nullptr);
  {
    SCOPED_TRACE("scheduled, nothing newer: no window, the button as it was");
    ASSERT_TRUE(svc.command(QJsonObject{{"cmd", "update_manifest"}, {"manifest", QJsonObject{{"version", "0.0.1"}}}})
                    .value("ok")
                    .toBool());
    // The count before the check is kept, so the wait below ends on this check's own request to
    // the service.
    const int asked = svc.command(QJsonObject{{"cmd", "update_counts"}}).value("version").toInt();
    // The watch lasts 1500 ms and the pump below 1600 ms, so its result is final when it is read.
    auto box = tw_test::WindowHarness::answerNextMessageBox(QMessageBox::Ok, 1500);
    w.handleCheckForUpdates(true);
    // Read directly after the call: a scheduled check does not disable the button, unlike the
    // manual one further down.
    EXPECT_TRUE(button->isEnabled());
    ASSERT_TRUE(h.pumpUntil(
        [&] { return svc.command(QJsonObject{{"cmd", "update_counts"}}).value("version").toInt() > asked; }, 20000));
    h.pump(1600);  // the watch for a box has ended
    EXPECT_FALSE(box->shown) << box->title.toStdString();
    EXPECT_EQ(button->text(), QStringLiteral("Check for updates"));
    EXPECT_TRUE(button->isEnabled());
  }
  {
    SCOPED_TRACE("asked, accepted: the dialog shows the share of the bytes received");
    // The service leaves this download unanswered, which keeps the progress dialog open while the
    // test examines it.
    tw_test::Answer hang;
    hang.path = "/stand-in/updates/slow";
    hang.action = tw_test::Answer::Hang;
    ASSERT_TRUE(svc.answer(hang));
    ASSERT_TRUE(svc.command(QJsonObject{{"cmd", "update_manifest"},
                                        {"manifest", QJsonObject{{"version", "99.0.0"},
                                                                 {"download_url", QString::fromStdString(
                                                                                      svc.url("/stand-in/updates/slow"))}}}})
                    .value("ok")
                    .toBool());
    auto box = tw_test::WindowHarness::answerNextMessageBox(QMessageBox::Yes, 20000);
    w.handleCheckForUpdates(false);
    EXPECT_FALSE(button->isEnabled());
    // The last character is written as UTF-8 bytes, so the comparison does not depend on the
    // encoding of the source file.
    EXPECT_EQ(button->text(), QString::fromUtf8("Checking\xE2\x80\xA6"));
    QProgressDialog* dialog = nullptr;
    ASSERT_TRUE(h.pumpUntil(
        [&] {
          // The dialog is created after the question has been answered, so it is looked up again
          // on each round until it exists.
          dialog = w.findChild<QProgressDialog*>();
          return dialog != nullptr;
        },
        20000));
    EXPECT_TRUE(box->shown);
    EXPECT_EQ(dialog->labelText(), QString::fromUtf8("Downloading the update\xE2\x80\xA6"));
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    AutoUpdater* u = WindowTestAccess::updater(w);
    // Progress is fed in by hand, since the hanging download delivers no bytes: 5 of 10 is 50
    // percent.
    u->handleDownloadProgress(5, 10);
    EXPECT_EQ(dialog->value(), 50);
    // A total of 0 stands for an unknown size. No share can be worked out from it, so the bar must
    // stay at 50.
    u->handleDownloadProgress(7, 0);
    EXPECT_EQ(dialog->value(), 50) << "an unknown total leaves the value";
  }
  h.destroy();
}

// A fetch failure reads as what happened, not as a call's name and a
// library's number.
TEST(WindowUpdater, AFetchFailureSaysWhatHappened) {
  // The rows cover an error wrapped in a longer sentence, whose first part is kept, several
  // libcurl codes with their own wording, and code 99, which falls back to a general one. The last
  // row holds no call name or number and must come through unchanged.
  const struct {
    const char* raw;
    const char* shown;
  } cases[] = {
      {"the manifest could not be fetched (HttpSendRequest failed (libcurl error 52))",
       "the manifest could not be fetched: the service closed the connection without an answer"},
      {"HttpSendRequest failed (libcurl error 28)", "the service did not answer in time"},
      {"HttpSendRequest failed (libcurl error 6)",
       "the service's address could not be found (check this PC's internet connection)"},
      {"InternetReadFile failed (libcurl error 56)", "the connection broke off while the service was answering"},
      {"HttpSendRequest failed (libcurl error 60)", "a secure connection to the service could not be made"},
      {"HttpSendRequest failed (libcurl error 99)", "the connection to the service failed"},
      {"server returned HTTP 503", "the service answered with an error (HTTP 503)"},
      {"the manifest's signature does not verify", "the manifest's signature does not verify"},
  };
  for (const auto& c : cases) EXPECT_EQ(plainFetchFailure(QString::fromUtf8(c.raw)), QString::fromUtf8(c.shown)) << c.raw;
}
