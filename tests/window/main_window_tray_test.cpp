// Keep-awake on the private CUPS server, its give-up, and the spooler repair's
// answers as the window shows them.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QSettings>
#include <QTimer>

#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "support/cups_jobs.h"
#include "support/log_capture.h"
#include "support/own_queues.h"
#include "support/private_cups.h"
#include "support/qt_text.h"
#include "support/telemetry_recorder.h"
#include "support/window_harness.h"
#include "support/window_test_access.h"

namespace {

using tw_test::WindowHarness;

using tw_test::S;

// Each test pulses a queue of its own: other tests print to the shared ones
// at the same time.
struct PulseQueue {
  // The process id in the name keeps test processes running side by side off each other's queue.
  tw_test::OwnQueue queue{"keepawake-" + std::to_string(::getpid()), "simfault:/ok"};
  // held: the queue keeps its jobs waiting, as a busy machine's CUPS may not
  // have started one yet.
  explicit PulseQueue(bool held = false) {
    // CUPS clients take PRINTER as the default destination, so what is printed without naming a
    // queue lands here.
    setenv("PRINTER", queue.name().c_str(), 1);
    if (held) ok = queue.run("/usr/sbin/cupsdisable");
  }
  // Stays true for a queue that is not held; for a held one it tells whether cupsdisable worked,
  // and the test asserts it before counting pulses.
  bool ok = true;
  // Runs before the queue member is destroyed, so PRINTER stops naming the queue while it still
  // exists.
  ~PulseQueue() { unsetenv("PRINTER"); }
  // Counts jobs by title on this queue alone; tests compare with a count taken beforehand rather
  // than with zero.
  size_t pulses() const { return tw_test::cupsJobsNamed(queue.name(), "tarnwick keep-awake").size(); }
};

int keepAwakeLines(const tw_test::LogCapture& log) {
  int n = 0;
  // The pattern stops after the O, so it would match an ON line as well as an OFF one, at any
  // level.
  for (const auto& line : log.lines()) n += line.second.find("[KeepAwake] O") != std::string::npos;
  return n;
}

TEST(KeepAwakeWindow, OnSendsAPulseAtOnceAndEachTimeOnAgain) {
  NEED_PRIVATE_CUPS();
  // The first pulse is still waiting in the queue when the second is sent:
  // the second leaves it be.
  PulseQueue q(true);
  ASSERT_TRUE(q.queue.ok() && q.ok);
  WindowHarness h;
  PrinterNodeMainWindow& w = h.build();
  const size_t before = q.pulses();
  w.setKeepPrinterAwake(true);
  // The job need not be in the queue when the setter returns, so the count is polled for up to 10
  // s while events run.
  EXPECT_TRUE(WindowHarness::pumpUntil([&] { return q.pulses() == before + 1; }, 10000));
  QTimer* timer = WindowTestAccess::keepAwakeTimer(w);
  ASSERT_NE(timer, nullptr);
  EXPECT_TRUE(timer->isActive());
  // At three minutes the timer cannot fire within the two waits of 10 s, so both pulses come from
  // the calls themselves.
  EXPECT_EQ(timer->interval(), 180000);
  // Already on, and the call still sends a pulse; a setter that returned early on an unchanged
  // value would leave the count at before + 1.
  w.setKeepPrinterAwake(true);
  EXPECT_TRUE(WindowHarness::pumpUntil([&] { return q.pulses() == before + 2; }, 10000));
  w.setKeepPrinterAwake(false);
  EXPECT_FALSE(timer->isActive());
}

TEST(KeepAwakeWindow, OffWhenNeverOnOnlyLogsTheOffLine) {
  NEED_PRIVATE_CUPS();
  PulseQueue q;
  ASSERT_TRUE(q.queue.ok());
  WindowHarness h;
  PrinterNodeMainWindow& w = h.build();
  const size_t before = q.pulses();
  tw_test::LogCapture log;
  w.setKeepPrinterAwake(false);
  // Nothing can be waited for when no pulse is expected, so 300 ms of events give a wrong one the
  // chance to show.
  WindowHarness::pump(300);
  EXPECT_EQ(log.count(Logger::INFO, "[KeepAwake] OFF - the printer may sleep between customers"), 1);
  EXPECT_EQ(keepAwakeLines(log), 1);
  EXPECT_EQ(q.pulses(), before);
}

TEST(KeepAwakeWindow, AGiveUpSwitchesItOffAndAfterTheWindowWentDoesNothing) {
  QSettings prefs(S("tarnwick"), S("Preferences"));
  WindowHarness h;
  {
    PrinterNodeMainWindow& w = h.build();
    QCheckBox* box = w.findChild<QCheckBox*>(S("keepAwakeCheck"));
    ASSERT_NE(box, nullptr);
    // Ticked with signals blocked, the box shows on without its handler starting keep-awake; the
    // stored preference is set by hand to match.
    const bool was = box->blockSignals(true);
    box->setChecked(true);
    box->blockSignals(was);
    prefs.setValue(S("keepPrinterAwake"), true);
    std::function<void()> giveUp = w.keepAwakeGiveUp();
    giveUp();
    ASSERT_TRUE(WindowHarness::pumpUntil([&] { return !box->isChecked(); }, 5000));
    prefs.sync();
    EXPECT_FALSE(prefs.value(S("keepPrinterAwake")).toBool());
  }
  // Taken from the live window and called after it is destroyed, as a late worker would; the
  // preference is set back to true first, so a callback that still acted would turn it false.
  std::function<void()> late = h.window().keepAwakeGiveUp();
  prefs.setValue(S("keepPrinterAwake"), true);
  prefs.sync();
  h.destroy();
  late();
  WindowHarness::pump(200);
  prefs.sync();
  EXPECT_TRUE(prefs.value(S("keepPrinterAwake")).toBool());
  // Leaves no stored value behind for tests that expect the default.
  prefs.remove(S("keepPrinterAwake"));
}

TEST(FixSpoolerWindow, EachAnswerHasItsBoxItsEventAndARefresh) {
  const struct {
    const char* outcome;
    const char* title;
    const char* says;
    const char* event;
  } cases[] = {{"ok", "Print queue cleared", "restarted successfully", "ok"},
               {"cancel", "Could not clear the queue", "Make sure you approved", "cancel"},
               {"fail", "Could not clear the queue", "Make sure you approved", "fail"},
               // No agent: nobody was asked, so the box must not say to approve.
               {"noprompt", "Could not clear the queue", "No administrator prompt could be shown", "fail"}};
  WindowHarness h;
  PrinterNodeMainWindow& w = h.build();
  for (const auto& c : cases) {
    tw_test::TelemetryRecorder telemetry("shop-1");
    std::shared_ptr<WindowHarness::BoxSeen> result;
    WindowTestAccess::setSpoolerRepair(w, [&] {
      // The answer to the result box is armed inside the repair, after the question has been
      // answered; armed earlier it could take the question box instead.
      result = WindowHarness::answerNextMessageBox(QMessageBox::Ok);
      return std::string(c.outcome);
    });
    // A refresh still running from the window's start or the previous case has to end first, so
    // the later count of +1 belongs to this repair alone.
    ASSERT_TRUE(WindowHarness::pumpUntil([&] { return !WindowTestAccess::refreshRunning(w); }, 20000));
    const int refreshes = WindowTestAccess::refreshThreads();
    // Armed before handleFixSpooler, because a modal box blocks the call until someone answers it.
    auto question = WindowHarness::answerNextMessageBox(QMessageBox::Yes);
    w.handleFixSpooler();
    EXPECT_TRUE(question->shown);
    EXPECT_TRUE(question->text.contains(S("CUPS print service"))) << question->text.toStdString();
    ASSERT_TRUE(result) << c.outcome;
    EXPECT_TRUE(result->shown) << c.outcome;
    EXPECT_EQ(result->title, S(c.title)) << c.outcome;
    EXPECT_TRUE(result->text.contains(S(c.says))) << c.outcome << ": " << result->text.toStdString();
    EXPECT_EQ(WindowTestAccess::refreshThreads(), refreshes + 1) << c.outcome;
    const auto events = telemetry.of("spooler_fix");
    ASSERT_EQ(events.size(), 1u) << c.outcome;
    EXPECT_EQ(events[0].value(S("outcome")).toString(), S(c.event));
    ASSERT_TRUE(WindowHarness::pumpUntil([&] { return !WindowTestAccess::refreshRunning(w); }, 20000));
  }
  // Refused at the question: no repair runs.
  bool ran = false;
  WindowTestAccess::setSpoolerRepair(w, [&] {
    ran = true;
    return std::string("ok");
  });
  WindowHarness::answerNextMessageBox(QMessageBox::No);
  w.handleFixSpooler();
  EXPECT_FALSE(ran);
}

TEST(ConnectionPill, UpShowsTheOutletCodeDownSaysOffline) {
  WindowHarness h;
  NodeConfig config;
  config.shopcode = "SHOP42";
  PrinterNodeMainWindow& w = h.build(config);
  QLabel* pill = w.findChild<QLabel*>(S("outletCodePill"));
  ASSERT_NE(pill, nullptr);
  // Down, up and down again, so the pill is seen changing both ways.
  const struct {
    bool up;
    const char* text;
    const char* variant;
  } cases[] = {{false, "Offline", "danger"}, {true, "CODE : SHOP42", "success"}, {false, "Offline", "danger"}};
  for (const auto& c : cases) {
    // Told on a network thread; the pill changes on the GUI thread.
    std::thread([&w, &c] { w.notifyConnectionState(c.up, "line"); }).join();
    EXPECT_TRUE(WindowHarness::pumpUntil([&] { return pill->text() == S(c.text); }, 5000)) << c.text;
    EXPECT_EQ(pill->property("variant").toString(), S(c.variant));
    EXPECT_TRUE(pill->property("pill").toBool());
  }
  h.destroy();
}

// The health line counts the window's own books; a node adds its counters
// in front of them.
TEST(WindowHealthLine, TheWindowsBooksThenTheNodesWhenItHasOne) {
  WindowHarness h;
  PrinterNodeMainWindow& w = h.build();
  std::int64_t uptime = 300000;
  WindowTestAccess::setUptime(w, [&] { return uptime; });
  // One entry in each book with a known size: 2048 bytes show as 2KB and 10 as 10B. The claim's
  // bytes are left open, since own ends right before that number.
  PendingPrint queued;
  queued.document = QByteArray(2048, 'x');
  WindowTestAccess::printQueue(w).jobs.push_back(queued);
  JamHold jam;
  jam.document = QByteArray(10, 'j');
  WindowTestAccess::jamHolds(w).holds.push_back(jam);
  ClaimPending claim;
  claim.record.token = S("tok-c");
  WindowTestAccess::claimPending(w).items.push_back(claim);
  const std::string own =
      " staged 0 staged_bytes 0B queue 1 queue_bytes 2KB jams 1 jam_bytes 10B claims 1 claim_bytes ";
  {
    tw_test::LogCapture log;
    WindowTestAccess::healthTick(w);
    ASSERT_EQ(log.count("[Health] up "), 1);
    EXPECT_EQ(log.count(own), 1);
    EXPECT_EQ(log.count(" refunds 0 jobs_db "), 1);
    EXPECT_EQ(log.count(" transfers "), 0) << "no node, no node counters";
  }
  // "refunds" counts the refund chains still running, whatever their attempts.
  const struct {
    std::vector<std::pair<const char*, int>> chains;
    const char* shown;
  } refundCases[] = {{{}, " refunds 0 jobs_db "},
                     {{{"tok-r1", 0}}, " refunds 1 jobs_db "},
                     {{{"tok-r1", 0}, {"tok-r2", 3}}, " refunds 2 jobs_db "}};
  // Entries are counted, not attempts: tokens with 0 and 3 attempts give refunds 2, and an entry
  // at 0 already counts.
  for (const auto& c : refundCases) {
    auto& chains = WindowTestAccess::refundAttempts(w);
    chains.clear();
    for (const auto& chain : c.chains) chains[S(chain.first)] = chain.second;
    // An hour more makes the next line due; without it the tick would write nothing.
    uptime += 3600000;
    tw_test::LogCapture log;
    WindowTestAccess::healthTick(w);
    EXPECT_EQ(log.count(c.shown), 1) << c.shown;
  }
  WindowTestAccess::refundAttempts(w).clear();
  h.attachNode();
  uptime += 3600000;
  tw_test::LogCapture log;
  WindowTestAccess::healthTick(w);
  std::string line;
  for (const auto& l : log.lines())
    if (l.second.find("[Health] up ") != std::string::npos) line = l.second;
  ASSERT_FALSE(line.empty());
  const size_t node = line.find(" transfers 0 transfer_bytes ");
  ASSERT_NE(node, std::string::npos) << line;
  EXPECT_LT(node, line.find(own)) << line;
  h.destroy();
}

}  // namespace
