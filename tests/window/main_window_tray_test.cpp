// Keep-awake on the private CUPS server, its give-up, and the spooler repair's
// answers as the window shows them.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QMessageBox>
#include <QSettings>
#include <QTimer>

#include <cstdlib>

#include "support/cups_jobs.h"
#include "support/log_capture.h"
#include "support/private_cups.h"
#include "support/telemetry_recorder.h"
#include "support/window_harness.h"
#include "support/window_test_access.h"

namespace {

using tw_test::WindowHarness;

QString S(const char* s) { return QString::fromUtf8(s); }

size_t pulses() { return tw_test::cupsJobsNamed("capture", "tarnwick keep-awake").size(); }

int keepAwakeLines(const tw_test::LogCapture& log) {
  int n = 0;
  for (const auto& line : log.lines()) n += line.second.find("[KeepAwake] O") != std::string::npos;
  return n;
}

TEST(KeepAwakeWindow, OnSendsAPulseAtOnceAndEachTimeOnAgain) {
  NEED_PRIVATE_CUPS();
  setenv("PRINTER", "capture", 1);
  WindowHarness h;
  PrinterNodeMainWindow& w = h.build();
  const size_t before = pulses();
  w.setKeepPrinterAwake(true);
  EXPECT_TRUE(WindowHarness::pumpUntil([&] { return pulses() == before + 1; }, 10000));
  QTimer* timer = WindowTestAccess::keepAwakeTimer(w);
  ASSERT_NE(timer, nullptr);
  EXPECT_TRUE(timer->isActive());
  EXPECT_EQ(timer->interval(), 180000);
  w.setKeepPrinterAwake(true);
  EXPECT_TRUE(WindowHarness::pumpUntil([&] { return pulses() == before + 2; }, 10000));
  w.setKeepPrinterAwake(false);
  EXPECT_FALSE(timer->isActive());
  unsetenv("PRINTER");
}

TEST(KeepAwakeWindow, OffWhenNeverOnOnlyLogsTheOffLine) {
  NEED_PRIVATE_CUPS();
  setenv("PRINTER", "capture", 1);
  WindowHarness h;
  PrinterNodeMainWindow& w = h.build();
  const size_t before = pulses();
  tw_test::LogCapture log;
  w.setKeepPrinterAwake(false);
  WindowHarness::pump(300);
  EXPECT_EQ(log.count(Logger::INFO, "[KeepAwake] OFF - the printer may sleep between customers"), 1);
  EXPECT_EQ(keepAwakeLines(log), 1);
  EXPECT_EQ(pulses(), before);
  unsetenv("PRINTER");
}

TEST(KeepAwakeWindow, AGiveUpSwitchesItOffAndAfterTheWindowWentDoesNothing) {
  QSettings prefs(S("tarnwick"), S("Preferences"));
  WindowHarness h;
  {
    PrinterNodeMainWindow& w = h.build();
    QCheckBox* box = w.findChild<QCheckBox*>(S("keepAwakeCheck"));
    ASSERT_NE(box, nullptr);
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
  std::function<void()> late = h.window().keepAwakeGiveUp();
  prefs.setValue(S("keepPrinterAwake"), true);
  prefs.sync();
  h.destroy();
  late();
  WindowHarness::pump(200);
  prefs.sync();
  EXPECT_TRUE(prefs.value(S("keepPrinterAwake")).toBool());
  prefs.remove(S("keepPrinterAwake"));
}

TEST(FixSpoolerWindow, EachAnswerHasItsBoxItsEventAndARefresh) {
  const struct {
    const char* outcome;
    const char* title;
  } cases[] = {{"ok", "Print queue cleared"}, {"cancel", "Could not clear the queue"}, {"fail", "Could not clear the queue"}};
  WindowHarness h;
  PrinterNodeMainWindow& w = h.build();
  for (const auto& c : cases) {
    tw_test::TelemetryRecorder telemetry("shop-1");
    std::shared_ptr<WindowHarness::BoxSeen> result;
    WindowTestAccess::setSpoolerRepair(w, [&] {
      result = WindowHarness::answerNextMessageBox(QMessageBox::Ok);
      return std::string(c.outcome);
    });
    ASSERT_TRUE(WindowHarness::pumpUntil([&] { return !WindowTestAccess::refreshRunning(w); }, 20000));
    const int refreshes = WindowTestAccess::refreshThreads();
    auto question = WindowHarness::answerNextMessageBox(QMessageBox::Yes);
    w.handleFixSpooler();
    EXPECT_TRUE(question->shown);
    EXPECT_TRUE(question->text.contains(S("CUPS print service"))) << question->text.toStdString();
    ASSERT_TRUE(result) << c.outcome;
    EXPECT_TRUE(result->shown) << c.outcome;
    EXPECT_EQ(result->title, S(c.title)) << c.outcome;
    EXPECT_EQ(WindowTestAccess::refreshThreads(), refreshes + 1) << c.outcome;
    const auto events = telemetry.of("spooler_fix");
    ASSERT_EQ(events.size(), 1u) << c.outcome;
    EXPECT_EQ(events[0].value(S("outcome")).toString(), S(c.outcome));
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

}  // namespace
