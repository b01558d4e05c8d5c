// What the screens' controls are wired to, and the handlers of their own.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>

#include "support/qt_text.h"
#include "support/telemetry_recorder.h"
#include "support/window_harness.h"
#include "support/window_test_access.h"
#include "window/print_job_model.h"

namespace {

using tw_test::S;

// Finds a control anywhere below the window by its Qt object name. A missing name records a
// failure but does not stop the test, and null is returned, so a caller that dereferences the
// result should assert on it first.
QObject* named(PrinterNodeMainWindow& w, const char* name) {
  QObject* o = w.findChild<QObject*>(S(name));
  EXPECT_NE(o, nullptr) << name;
  return o;
}

// Every source reaches the window: the connections made once the pages exist
// and those the builders make. disconnect() answers whether one was there.
TEST(MainWindowWiring, EverySourceIsConnectedToTheWindow) {
  tw_test::WindowHarness h;
  PrinterNodeMainWindow& w = h.build();
  const std::pair<const char*, const char*> sources[] = {
      {"accountButton", SIGNAL(clicked(bool))},        {"copyLinkButton", SIGNAL(clicked(bool))},
      {"printQrButton", SIGNAL(clicked(bool))},        {"settingsButton", SIGNAL(clicked(bool))},
      {"settingsBackButton", SIGNAL(clicked(bool))},   {"showHistoryButton", SIGNAL(clicked(bool))},
      {"historyBackButton", SIGNAL(clicked(bool))},    {"historySearchEdit", SIGNAL(textChanged(QString))},
      {"clearHistoryButton", SIGNAL(clicked(bool))},   {"waitingTable", SIGNAL(doubleClicked(QModelIndex))},
      {"printNowButton", SIGNAL(clicked(bool))},       {"deleteJobButton", SIGNAL(clicked(bool))},
      {"clearQueueButton", SIGNAL(clicked(bool))},     {"jamReprintButton", SIGNAL(clicked(bool))},
      {"jamRefundButton", SIGNAL(clicked(bool))},      {"jamKeepChargeButton", SIGNAL(clicked(bool))},
      {"reprintApproveButton", SIGNAL(clicked(bool))}, {"reprintDeclineButton", SIGNAL(clicked(bool))},
      {"completedTable", SIGNAL(doubleClicked(QModelIndex))}, {"historyTable", SIGNAL(doubleClicked(QModelIndex))},
      {"checkUpdatesButton", SIGNAL(clicked(bool))},   {"openLogButton", SIGNAL(clicked(bool))},
      {"clearLogsButton", SIGNAL(clicked(bool))},      {"fixSpoolerButton", SIGNAL(clicked(bool))},
      // the builders'
      {"signInButton", SIGNAL(clicked(bool))},         {"markCollectedButton", SIGNAL(clicked(bool))},
      {"sponsoredPagesCheck", SIGNAL(toggled(bool))},  {"keepAwakeCheck", SIGNAL(toggled(bool))},
      {"directPrintCheck", SIGNAL(toggled(bool))},     {"printerNumberCombo", SIGNAL(currentTextChanged(QString))},
      {"printerNumberSpin", SIGNAL(valueChanged(int))}, {"waitingTable", SIGNAL(customContextMenuRequested(QPoint))},
  };
  // The selection signals come from each view's selection model rather than from the named table,
  // so they are checked apart from the list above.
  for (const char* table : {"waitingTable", "completedTable", "historyTable"}) {
    auto* view = qobject_cast<QTableView*>(named(w, table));
    ASSERT_NE(view, nullptr);
    // The null slot matches whatever the window has attached to this signal. The check also cuts
    // the connection it finds, so a signal can be checked once per window and the window is no
    // longer usable for clicks afterwards.
    EXPECT_TRUE(QObject::disconnect(view->selectionModel(),
                                    SIGNAL(selectionChanged(QItemSelection, QItemSelection)), &w, nullptr))
        << table;
  }
  // waitingTable is listed twice, for its double click and its context menu. Disconnecting names
  // one signal at a time, so cutting the first leaves the second in place to be found.
  for (const auto& s : sources) {
    QObject* o = named(w, s.first);
    ASSERT_NE(o, nullptr);
    EXPECT_TRUE(QObject::disconnect(o, s.second, &w, nullptr)) << s.first << " " << s.second;
  }
  // The unconnected boxes read their state where it is used.
  for (const char* box : {"autoPrintCheck", "forceManualDuplexCheck"})
    EXPECT_FALSE(QObject::disconnect(named(w, box), SIGNAL(toggled(bool)), &w, nullptr)) << box;
}

// The sources whose handlers show something on their own reach them.
TEST(MainWindowWiring, ClicksReachTheirHandlers) {
  tw_test::WindowHarness h;
  PrinterNodeMainWindow& w = h.build();
  auto* copy = qobject_cast<QPushButton*>(named(w, "copyLinkButton"));
  // click() runs the connected handler before it returns, so the clipboard and the button's new
  // text can be read at once without pumping events.
  copy->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), qobject_cast<QLabel*>(named(w, "outletLinkLabel"))->text());
  EXPECT_EQ(copy->text(), S("Copied"));

  const std::pair<const char*, const char*> asks[] = {
      {"printQrButton", "Sign in first"},
      {"clearHistoryButton", "Clear print history"},
      {"clearQueueButton", "Clear print queue"},
  };
  // The answer has to be arranged before the click, because a message box holds up click() until
  // somebody answers it. What was seen is read from the shared record afterwards, and the title
  // tells which handler opened the box.
  for (const auto& a : asks) {
    auto box = tw_test::WindowHarness::answerNextMessageBox(QMessageBox::No);
    qobject_cast<QPushButton*>(named(w, a.first))->click();
    EXPECT_TRUE(box->shown) << a.first;
    EXPECT_EQ(box->title, S(a.second)) << a.first;
  }

  // Choosing a waiting job enables its buttons.
  PrintJobRecord r;
  r.token = S("#TRK-0000000007");
  r.fileName = S("a.pdf");
  r.filePath = S("a.pdf");  // a file on disk; a phone's job has none to print by hand
  r.status = S("WAITING");
  // The job goes in through the window's own update path, so the table row exists before anything
  // is selected.
  w.updateJobRow(r);
  QTableView* waiting = WindowTestAccess::waitingTable(w);
  auto* printNow = qobject_cast<QPushButton*>(named(w, "printNowButton"));
  // With the row present but not chosen the button is still off, which shows that the selection
  // and not the job's arrival enables it.
  EXPECT_FALSE(printNow->isEnabled());
  waiting->selectRow(0);
  EXPECT_TRUE(printNow->isEnabled());
  EXPECT_TRUE(qobject_cast<QPushButton*>(named(w, "deleteJobButton"))->isEnabled());
}

// Only a row that becomes collected files the event; an unprinted or an
// already collected one is left as it was.
TEST(MainWindowWiring, MarkCollectedFilesOnlyWhenTheRowBecameCollected) {
  struct Case {
    const char* status;
    const char* after;
    std::size_t events;
  };
  // The three statuses all land in the completed table. COMPLETED changes to COLLECTED and files
  // one event; FAILED and COLLECTED keep their status and file none.
  const Case cases[] = {{"COMPLETED", "COLLECTED", 1}, {"FAILED", "FAILED", 0}, {"COLLECTED", "COLLECTED", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Declared before the window so that it is destroyed after it; events filed while the window
    // is built or torn down still find the recorder.
    tw_test::TelemetryRecorder telemetry("shop1");
    tw_test::WindowHarness h;
    PrinterNodeMainWindow& w = h.build();
    PrintJobRecord r;
    r.token = S("#TRK-0000000009");
    r.fileName = S("b.pdf");
    r.status = S(c.status);
    w.updateJobRow(r);
    PrintJobModel* done = WindowTestAccess::completed(w);
    ASSERT_EQ(done->rowCount(), 1);
    // The button acts on the chosen row, so the selection must come before the click.
    qobject_cast<QTableView*>(named(w, "completedTable"))->selectRow(0);
    qobject_cast<QPushButton*>(named(w, "markCollectedButton"))->click();
    EXPECT_EQ(done->jobAt(0)->status, S(c.after));
    // Gives the event time to arrive. For the two cases that expect none, it is also the time in
    // which an unwanted event could show itself.
    tw_test::WindowHarness::pump(200);
    EXPECT_EQ(telemetry.of("job_collected").size(), c.events);
    // Guarded because the list is empty in the other cases and has no first element to read.
    if (c.events == 1) { EXPECT_EQ(telemetry.of("job_collected")[0].value("outcome").toString(), S("ok")); }
  }
}

}  // namespace
