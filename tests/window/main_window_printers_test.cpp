// The sidebar's printer list and the printer numbers, over a cupsd of the
// test's own whose queues each test sets up.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QSettings>
#include <QSpinBox>

#include <cstdlib>
#include <memory>

#include "printers/printer_identity.h"
#include "support/log_capture.h"
#include "support/own_queues.h"
#include "support/private_cups.h"
#include "support/qt_text.h"
#include "support/test_support.h"
#include "support/window_harness.h"
#include "support/window_test_access.h"
#include "window/ui_tables.h"

namespace {

using tw_test::WindowHarness;

using tw_test::S;

class PrinterListOnCups : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("PRINTER");
    QSettings(S("tarnwick"), S("PrinterNumbers")).clear();
  }
  void TearDown() override {
    queues.clear();
    QSettings(S("tarnwick"), S("PrinterNumbers")).clear();
  }
  // The test's own server with no queue left on it.
  bool startEmpty() {
    own = std::make_unique<tw_test::OwnCupsServer>();
    if (!own->error().empty()) return false;
    tw_test::runProgram("/usr/sbin/lpadmin", {"-x", "own"});
    w = &h.build();
    return true;
  }
  bool addQueue(const std::string& name) {
    queues.push_back(std::make_unique<tw_test::OwnQueue>(name, "simfault:/ok"));
    return queues.back()->ok();
  }
  // Refreshes and waits for the list of n names to be painted.
  bool refreshed(int n) {
    w->handleRefreshPrinters();
    return WindowHarness::pumpUntil(
        [&] {
          return WindowTestAccess::registry(*w).snapshot().names.size() == n && list()->count() >= (n ? n : 1) &&
                 !WindowTestAccess::refreshRunning(*w);
        },
        20000);
  }
  QListWidget* list() { return w->findChild<QListWidget*>(S("printerList")); }
  QString summary() { return w->findChild<QLabel*>(S("printerCountLabel"))->text(); }
  QListWidgetItem* row(const QString& name) {
    for (int i = 0; i < list()->count(); ++i)
      if (list()->item(i)->text() == name) return list()->item(i);
    return nullptr;
  }

  std::unique_ptr<tw_test::OwnCupsServer> own;
  std::vector<std::unique_ptr<tw_test::OwnQueue>> queues;
  WindowHarness h;
  PrinterNodeMainWindow* w = nullptr;
};

TEST_F(PrinterListOnCups, NoQueuesGiveTheNoteRowAndTheListGrowsToItsCap) {
  NEED_PRIVATE_CUPS();
  ASSERT_TRUE(startEmpty()) << own->error();
  tw_test::LogCapture log;
  ASSERT_TRUE(refreshed(0));
  ASSERT_EQ(list()->count(), 1);
  EXPECT_EQ(list()->item(0)->text(), S("No printers are set up on this PC"));
  EXPECT_TRUE(list()->item(0)->data(PrinterRowDelegate::NoteRole).toBool());
  EXPECT_EQ(summary(), S("0 printers"));
  EXPECT_EQ(list()->height(), 40);
  EXPECT_FALSE(w->findChild<QComboBox*>(S("printerNumberCombo"))->isEnabled());
  EXPECT_FALSE(w->findChild<QSpinBox*>(S("printerNumberSpin"))->isEnabled());
  EXPECT_EQ(w->findChild<QLabel*>(S("printerNumberStatusLabel"))->text(), S("No printers are set up on this PC."));
  EXPECT_EQ(log.count(Logger::WARN, "[Printers] No physical printers detected on system."), 1);

  const struct {
    int printers;
    int height;
  } cases[] = {{2, 72}, {3, 104}, {4, 136}, {5, 136}};
  ASSERT_TRUE(addQueue("pa"));
  for (const auto& c : cases) {
    ASSERT_TRUE(addQueue("p" + std::to_string(c.printers)));
    ASSERT_TRUE(refreshed(c.printers)) << c.printers;
    EXPECT_EQ(list()->height(), c.height) << c.printers;
    EXPECT_EQ(summary(), QStringLiteral("%1 printers available").arg(c.printers));
    EXPECT_TRUE(w->findChild<QSpinBox*>(S("printerNumberSpin"))->isEnabled());
  }
}

TEST_F(PrinterListOnCups, OneOffAndOneJammedOfThreeLeaveOneOfTwoAndTheFirstIsTheDefault) {
  NEED_PRIVATE_CUPS();
  ASSERT_TRUE(startEmpty()) << own->error();
  ASSERT_TRUE(addQueue("alpha") && addQueue("beta") && addQueue("gamma"));
  // The node hands the window its installation's salt; without one no printer
  // has a key. This window has no node, so the test gives the salt.
  const QString salt = S("0123456789abcdef0123456789abcdef");
  WindowTestAccess::registry(*w).setKeySalt(salt);
  WindowTestAccess::setRefreshReader(*w, [](const QString& name) {
    PrinterReadiness r;
    r.ready = name != S("beta");
    if (!r.ready) {
      r.reason = S("Paper jam - clear the stuck sheet");
      r.jammed = true;
    }
    return r;
  });
  ASSERT_TRUE(refreshed(3));
  PrinterRegistry& reg = WindowTestAccess::registry(*w);
  const QString first = reg.snapshot().names.first();
  EXPECT_EQ(reg.snapshot().windowsDefault, first);
  QListWidgetItem* def = row(first);
  ASSERT_NE(def, nullptr);
  EXPECT_TRUE(def->data(PrinterRowDelegate::DefaultRole).toBool());
  EXPECT_TRUE(def->toolTip().contains(S("\nTakes the customers' jobs"))) << def->toolTip().toStdString();
  EXPECT_TRUE(row(S("beta"))->toolTip().contains(S("\nPaper jam - clear the stuck sheet")));
  EXPECT_FALSE(row(S("beta"))->data(PrinterRowDelegate::ReadyRole).toBool());

  // A simulated queue has no serial or host behind it: it keys on its name.
  const QString offKey = reg.snapshot().keys.value(S("gamma"));
  ASSERT_EQ(offKey, printerKey(S("local:") + salt + S(":gamma")));
  reg.setSwitchedOff({offKey});
  const PrinterRegistry::Snapshot s = reg.snapshot();
  w->applyPrinterList(s.names, QString(), s.reasons);
  EXPECT_EQ(summary(), S("1 of 2 available"));
  EXPECT_EQ(row(S("gamma")), nullptr);  // painted as the switched-off row
}

TEST_F(PrinterListOnCups, NumbersMoveAreRemovedAndBadStoredOnesAreIgnored) {
  NEED_PRIVATE_CUPS();
  {
    QSettings stored(S("tarnwick"), S("PrinterNumbers"));
    stored.setValue(S("zero"), 0);
    stored.setValue(S("minus"), -1);
    stored.setValue(S("absent"), 4);
    stored.sync();
  }
  ASSERT_TRUE(startEmpty()) << own->error();
  PrinterRegistry& reg = WindowTestAccess::registry(*w);
  EXPECT_EQ(reg.snapshot().numbers, (QMap<QString, int>{{S("absent"), 4}}));
  ASSERT_TRUE(addQueue("qa") && addQueue("qb"));
  ASSERT_TRUE(refreshed(2));

  tw_test::LogCapture log;
  w->assignPrinterNumber(S("qa"), 2);
  w->assignPrinterNumber(S("qb"), 2);
  EXPECT_EQ(log.count(Logger::INFO, "[Printers] number 2 moved from 'qa' to 'qb'"), 1);
  EXPECT_EQ(reg.snapshot().numbers.value(S("qb")), 2);
  EXPECT_FALSE(reg.snapshot().numbers.contains(S("qa")));
  EXPECT_EQ(row(S("qb"))->data(PrinterRowDelegate::NumberRole).toInt(), 2);
  EXPECT_EQ(list()->item(0)->text(), S("qb"));  // numbered printers first
  {
    QSettings stored(S("tarnwick"), S("PrinterNumbers"));
    EXPECT_FALSE(stored.contains(S("qa")));
    EXPECT_EQ(stored.value(S("qb")).toInt(), 2);
  }
  w->assignPrinterNumber(S("qb"), 0);
  EXPECT_EQ(log.count(Logger::INFO, "[Printers] 'qb' no longer has a number"), 1);
  EXPECT_FALSE(reg.snapshot().numbers.contains(S("qb")));
  EXPECT_FALSE(QSettings(S("tarnwick"), S("PrinterNumbers")).contains(S("qb")));
  EXPECT_EQ(row(S("qb"))->data(PrinterRowDelegate::NumberRole).toInt(), 0);
}

TEST_F(PrinterListOnCups, ASecondRefreshWhileOneRunsStartsNoThread) {
  NEED_PRIVATE_CUPS();
  ASSERT_TRUE(startEmpty()) << own->error();
  ASSERT_TRUE(addQueue("solo"));
  ASSERT_TRUE(refreshed(1));
  const int before = WindowTestAccess::refreshThreads();
  w->handleRefreshPrinters();
  w->handleRefreshPrinters();  // the first has not posted yet: no event ran between
  EXPECT_EQ(WindowTestAccess::refreshThreads(), before + 1);
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return !WindowTestAccess::refreshRunning(*w); }, 20000));
  // The flag is down once the list is out: the next request runs.
  w->handleRefreshPrinters();
  EXPECT_EQ(WindowTestAccess::refreshThreads(), before + 2);
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return !WindowTestAccess::refreshRunning(*w); }, 20000));
}

// The change watch keeps the list true without a Refresh: a queue added or
// deleted, and the default moved by "lpadmin -d", are seen within seconds; a
// list read again with the same default tells the owner nothing.
TEST_F(PrinterListOnCups, TheWatchFollowsAddedAndDeletedQueuesAndTheDefault) {
  NEED_PRIVATE_CUPS();
  ASSERT_TRUE(startEmpty()) << own->error();
  ASSERT_TRUE(addQueue("front") && addQueue("back"));
  ASSERT_EQ(tw_test::runProgram("/usr/sbin/lpadmin", {"-d", "front"}).exitCode, 0);
  ASSERT_TRUE(refreshed(2));
  tw_test::LogCapture log;
  QLabel* notice = WindowTestAccess::remoteNoticeLabel(*w);
  ASSERT_NE(notice, nullptr);
  w->startPrinterChangeWatch();
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return log.count("subscribed to spooler change notifications") >= 1; },
                                       10000));
  const auto names = [&] { return WindowTestAccess::registry(*w).snapshot().names; };
  const char* moved = "[Printers] customers' jobs now print on 'back' instead of 'front' (this PC's default printer "
                      "changed)";

  ASSERT_TRUE(addQueue("extra"));
  EXPECT_TRUE(WindowHarness::pumpUntil([&] { return names().contains(S("extra")) && row(S("extra")); }, 10000));
  EXPECT_EQ(log.count("customers' jobs now print on"), 0) << "the default did not change";
  EXPECT_FALSE(notice->isVisibleTo(w));

  ASSERT_EQ(tw_test::runProgram("/usr/sbin/lpadmin", {"-d", "back"}).exitCode, 0);
  EXPECT_TRUE(WindowHarness::pumpUntil([&] { return log.count(Logger::INFO, moved) == 1; }, 10000));
  EXPECT_TRUE(notice->isVisibleTo(w));
  EXPECT_EQ(notice->text(), S("Customers' jobs now print on back instead of front: this PC's default printer changed."));

  ASSERT_EQ(tw_test::runProgram("/usr/sbin/lpadmin", {"-x", "extra"}).exitCode, 0);
  EXPECT_TRUE(WindowHarness::pumpUntil([&] { return !names().contains(S("extra")) && !row(S("extra")); }, 10000));
  EXPECT_EQ(summary(), S("2 printers available"));
  EXPECT_EQ(log.count(Logger::INFO, moved), 1);

  // The printer that takes the jobs deleted: it leaves the list, and the
  // owner hears where the jobs go now.
  ASSERT_EQ(tw_test::runProgram("/usr/sbin/lpadmin", {"-x", "back"}).exitCode, 0);
  EXPECT_TRUE(WindowHarness::pumpUntil([&] { return !names().contains(S("back")) && !row(S("back")); }, 10000));
  EXPECT_EQ(summary(), S("1 printer available"));
  EXPECT_EQ(log.count(Logger::INFO, "[Printers] customers' jobs now print on 'front' instead of 'back' (the printer "
                                    "list changed)"),
            1);
}

// CUPS stopped and started again with no queue at all: the list and the
// card say the print service is down, then back, without a Refresh.
TEST_F(PrinterListOnCups, TheWatchSeesCupsGoAndComeBackWithNoQueues) {
  NEED_PRIVATE_CUPS();
  ASSERT_TRUE(startEmpty()) << own->error();
  ASSERT_TRUE(refreshed(0));
  tw_test::LogCapture log;
  w->startPrinterChangeWatch();
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return log.count("subscribed to spooler change notifications") >= 1; },
                                       10000));
  const auto note = [&] { return list()->count() == 1 ? list()->item(0)->text() : QString(); };
  ASSERT_TRUE(own->stop());
  // The answer is stored before the list that goes with it is painted.
  EXPECT_TRUE(WindowHarness::pumpUntil(
      [&] { return !w->idleCardFacts().printServiceAnswered && note() == S("The CUPS print service is not running"); },
      10000))
      << note().toStdString();
  EXPECT_EQ(idleCardWords(w->idleCardFacts()).pill, S("No print service"));

  // Started again on its folder, with no queue added.
  const tw_test::RunResult again = tw_test::runProgram(
      "/bin/bash", {std::string(TW_SOURCE_DIR) + "/tests/cups/cups-ci.sh", "restart"}, own->env());
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_TRUE(WindowHarness::pumpUntil(
      [&] { return w->idleCardFacts().printServiceAnswered && note() == S("No printers are set up on this PC"); }, 10000))
      << note().toStdString();
  EXPECT_EQ(idleCardWords(w->idleCardFacts()).pill, S("No printer"));
}

// The list says which printer takes the jobs and how to choose another, and
// the owner is told when the system's default moves the jobs elsewhere.
TEST(PrinterList, ItSaysWhichPrinterTakesTheJobsAndTellsWhenThatChanges) {
  WindowTestAccess::holdPrinterStarts(true);
  WindowHarness h;
  PrinterNodeMainWindow& w = h.build();
  auto* list = w.findChild<QListWidget*>(S("printerList"));
  ASSERT_NE(list, nullptr);
  const auto tip = [&](const char* name) {
    for (int i = 0; i < list->count(); ++i)
      if (list->item(i)->text() == S(name)) return list->item(i)->toolTip();
    return S("<no row>");
  };
  QLabel* notice = WindowTestAccess::remoteNoticeLabel(w);
  ASSERT_NE(notice, nullptr);
  const QStringList names({S("alpha"), S("beta")});
  w.applyPrinterList(names, S("alpha"), {QString(), QString()});
  EXPECT_TRUE(tip("alpha").contains(S("Takes the customers' jobs: it is this PC's default printer. To use another "
                                      "printer, make it the default in the system's printer settings")))
      << tip("alpha").toStdString();
  EXPECT_TRUE(tip("beta").contains(S("To have this printer take the customers' jobs, make it the default printer")));
  EXPECT_FALSE(notice->isVisibleTo(&w));
  w.applyPrinterList(names, S("alpha"), {QString(), QString()});
  EXPECT_FALSE(notice->isVisibleTo(&w)) << "nothing changed";
  w.applyPrinterList(names, S("beta"), {QString(), QString()});
  EXPECT_TRUE(notice->isVisibleTo(&w));
  EXPECT_EQ(notice->text(), S("Customers' jobs now print on beta instead of alpha: this PC's default printer changed."));
  EXPECT_TRUE(tip("beta").contains(S("Takes the customers' jobs")));
  h.destroy();
  WindowTestAccess::holdPrinterStarts(false);
}

}  // namespace
