// The screens' controls: what each button, box and table signal reaches.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QTableView>

#include "support/log_capture.h"
#include "support/qt_text.h"
#include "support/window_harness.h"
#include "support/window_test_access.h"
#include "window/print_job_model.h"

namespace {

using tw_test::S;

// A missing control is reported by name and the null pointer is still returned, as EXPECT does not
// end the test. Callers that use the result at once therefore need the name to be right.
template <typename T>
T* child(PrinterNodeMainWindow& w, const char* name) {
  T* x = w.findChild<T*>(S(name));
  EXPECT_NE(x, nullptr) << name;
  return x;
}

TEST(MainWindowControls, CloseWithAVisibleTrayHidesAndTellsOnce) {
  tw_test::WindowHarness h;
  PrinterNodeMainWindow& w = h.build();
  QPixmap pixels(16, 16);
  pixels.fill(Qt::blue);
  // A reference to the window's own pointer, so the icon assigned here is the one its close
  // handler looks at.
  QSystemTrayIcon*& tray = WindowTestAccess::tray(w);
  tray = new QSystemTrayIcon(QIcon(pixels));
  tray->show();
  ASSERT_TRUE(tray->isVisible());
  w.show();
  // The answer is arranged before close() because the box is modal: the call does not return until
  // somebody has pressed a button.
  auto first = tw_test::WindowHarness::answerNextMessageBox(QMessageBox::Ok);
  // close() returns false when the window refuses the close event; here it hides instead, and the
  // program goes on.
  EXPECT_FALSE(w.close());
  EXPECT_TRUE(first->shown);
  EXPECT_EQ(first->title, S("Still running in the background"));
  EXPECT_TRUE(first->text.startsWith(S("The print service keeps running after you close this window")));
  EXPECT_FALSE(w.isVisible());

  w.show();
  auto second = tw_test::WindowHarness::answerNextMessageBox(QMessageBox::Ok, 300);
  EXPECT_FALSE(w.close());
  // Pumps longer than the 300 ms for which the helper looks for a box, so one that came late would
  // still have been seen.
  tw_test::WindowHarness::pump(400);
  EXPECT_FALSE(second->shown);  // the notice comes once
  EXPECT_FALSE(w.isVisible());
  h.destroy();  // the destructor hides and deletes the tray icon
}

TEST(MainWindowControls, PageButtonsAndTheAccountButtonWithoutANode) {
  tw_test::WindowHarness h;
  PrinterNodeMainWindow& w = h.build();
  auto* stack = child<QStackedWidget>(w, "pageStack");
  // Each button with the page it must lead to: 0 is the dashboard, 1 the history and 2 the
  // settings. The order matters, as each back button is pressed on the page that the click before
  // it opened.
  const std::pair<const char*, int> clicks[] = {{"settingsButton", 2}, {"settingsBackButton", 0},
                                                {"showHistoryButton", 1}, {"historyBackButton", 0},
                                                {"settingsButton", 2}};
  for (const auto& c : clicks) {
    child<QPushButton>(w, c.first)->click();
    EXPECT_EQ(stack->currentIndex(), c.second) << c.first;
  }
  // No node yet: the account button does nothing (no setup dialog, no box).
  auto box = tw_test::WindowHarness::answerNextMessageBox(QMessageBox::Ok, 200);
  child<QPushButton>(w, "accountButton")->click();
  // Outlasts the 200 ms watch set above, so "not shown" means that no box came and not that the
  // test looked too early.
  tw_test::WindowHarness::pump(300);
  EXPECT_FALSE(box->shown);
}

TEST(MainWindowControls, MarkCollectedWithoutASelectionAsks) {
  tw_test::WindowHarness h;
  PrinterNodeMainWindow& w = h.build();
  // Arranged before the click, which would otherwise wait in the modal box with nobody to answer
  // it.
  auto box = tw_test::WindowHarness::answerNextMessageBox(QMessageBox::Ok);
  child<QPushButton>(w, "markCollectedButton")->click();
  EXPECT_TRUE(box->shown);
  EXPECT_EQ(box->title, S("Mark collected"));
  EXPECT_EQ(box->text, S("Select a finished job first, then press Mark collected."));
}

TEST(MainWindowControls, PrinterNumbersShowOnChoiceAndStoreOnlyFromSettings) {
  tw_test::LogCapture log;
  tw_test::WindowHarness h;
  PrinterNodeMainWindow& w = h.build();
  PrinterRegistry& registry = WindowTestAccess::registry(w);
  // Stored before the printer is in the list, so the number must be found by name once the list
  // arrives.
  registry.assignNumber(S("Laser A"), 4);
  auto* combo = child<QComboBox>(w, "printerNumberCombo");
  auto* spin = child<QSpinBox>(w, "printerNumberSpin");
  registry.setPrinterList({S("Inkjet"), S("Laser A")}, {QString(), QString()}, S("Inkjet"));
  w.refreshPrinterConfigUi();
  combo->setCurrentText(S("Laser A"));
  EXPECT_EQ(spin->value(), 4);  // shown, nothing stored
  combo->setCurrentText(S("Inkjet"));
  // A printer without a number shows as 0, which the box spells "none".
  EXPECT_EQ(spin->value(), 0);
  EXPECT_EQ(spin->text(), S("none"));
  // Choosing a printer sets the spin box from code, which sends the same signal as a user's
  // change. If that were stored, going to Inkjet could write its 0 over the 4 of Laser A.
  EXPECT_EQ(registry.snapshot().numbers.value(S("Laser A")), 4);

  // Off the settings page a change is logged and not stored.
  spin->setValue(5);
  // Exactly one line, for the 5: the changes made by choosing a printer above add none with this
  // text.
  EXPECT_EQ(log.countExact(Logger::WARN, "[Printers] ignored a printer-number change to 5 that did not come from "
                                         "the Settings page"),
            1);
  // Asked with contains, because value() gives 0 for a missing printer as well as for a stored 0.
  EXPECT_FALSE(registry.snapshot().numbers.contains(S("Inkjet")));

  // With the settings page open, the same change of the same box is now taken as the user's and
  // stored.
  child<QPushButton>(w, "settingsButton")->click();
  spin->setValue(6);
  EXPECT_EQ(registry.snapshot().numbers.value(S("Inkjet")), 6);
  combo->setCurrentText(S("Laser A"));
  EXPECT_EQ(spin->value(), 4);
  // Going to Laser A moved the box from 6 to 4, and that 4 must not land on the printer just left.
  EXPECT_EQ(registry.snapshot().numbers.value(S("Inkjet")), 6);
}

TEST(MainWindowControls, ThePreferencesBoxesWriteTheirKeys) {
  tw_test::WindowHarness h;
  PrinterNodeMainWindow& w = h.build();
  child<QCheckBox>(w, "keepAwakeCheck")->setChecked(true);
  child<QCheckBox>(w, "directPrintCheck")->setChecked(true);
  // Opened with the names the window writes under, so it reads what the boxes stored and not the
  // boxes themselves.
  QSettings prefs(S("tarnwick"), S("Preferences"));
  EXPECT_TRUE(prefs.value(S("keepPrinterAwake")).toBool());
  EXPECT_TRUE(prefs.value(S("directPrint")).toBool());
  child<QCheckBox>(w, "directPrintCheck")->setChecked(false);
  // Brings this object up to date with the store before the second read.
  prefs.sync();
  EXPECT_FALSE(prefs.value(S("directPrint")).toBool());
  child<QCheckBox>(w, "keepAwakeCheck")->setChecked(false);
}

TEST(MainWindowControls, JobTablesShareTheirSetUp) {
  tw_test::WindowHarness h;
  PrinterNodeMainWindow& w = h.build();
  tw_test::WindowHarness::pump(50);  // the columns are measured once the sheet is in
  QFont mono;
  for (const char* name : {"waitingTable", "completedTable", "historyTable"}) {
    SCOPED_TRACE(name);
    auto* t = child<QTableView>(w, name);
    // Sized to their headers while empty (the rows' own widths are the
    // screen test's), the Document column never narrower than its header.
    EXPECT_EQ(t->columnWidth(2), t->horizontalHeader()->sectionSizeHint(2));
    EXPECT_EQ(t->columnWidth(10), t->horizontalHeader()->sectionSizeHint(10));
    // Document takes what room is left, so it has only a lower bound: its heading plus 16 pixels.
    EXPECT_GE(t->columnWidth(1), t->horizontalHeader()->fontMetrics().horizontalAdvance(S("Document")) + 16);
    EXPECT_EQ(t->verticalHeader()->defaultSectionSize(), 28);
    // The waiting rows' print-and-delete menu; the finished rows' "Mark settled".
    EXPECT_EQ(t->contextMenuPolicy(), Qt::CustomContextMenu);
    QStringList shown;
    // Collects the headings of the visible columns in the model's order, so the comparison below
    // catches a wrong order as well as a wrong set.
    for (int c = 0; c < t->model()->columnCount(); ++c)
      if (!t->isColumnHidden(c)) shown << t->model()->headerData(c, Qt::Horizontal).toString();
    // The history shows 11 columns, the other two tables the same eight. Only the number is
    // checked for the history.
    if (QByteArray(name) == "historyTable")
      EXPECT_EQ(shown.size(), 11);
    else
      EXPECT_EQ(shown, QStringList({S("Order"), S("Document"), S("Pages"), S("Copies"), S("Colour"), S("Sides"),
                                    S("Status"), S("Amount")}));
  }
}

}  // namespace

namespace {

// The keyboard reaches everything: Enter and Return press the focused button,
// and Tab leaves a job table for the next control instead of walking its cells.
TEST(MainWindowControls, EnterPressesTheFocusedButtonAndTabLeavesTheTables) {
  tw_test::WindowHarness h;
  PrinterNodeMainWindow& w = h.build();
  w.show();
  // A widget gets the keyboard focus only in the active window, so without this the setFocus calls
  // below would have no effect.
  QApplication::setActiveWindow(&w);
  auto* stack = child<QStackedWidget>(w, "pageStack");
  auto press = [](QWidget* target, int key) {
    // The keypad's Enter comes with the keypad modifier and Return without one, so both are sent
    // as a keyboard would send them.
    QKeyEvent down(QEvent::KeyPress, key, key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
    QApplication::sendEvent(target, &down);
    QKeyEvent up(QEvent::KeyRelease, key, key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
    QApplication::sendEvent(target, &up);
    // Time for a click that is not finished within the key event itself, such as one that is
    // animated.
    tw_test::WindowHarness::pump(300);
  };
  auto* settings = child<QPushButton>(w, "settingsButton");
  settings->setFocus();
  press(settings, Qt::Key_Return);
  EXPECT_EQ(stack->currentIndex(), 2) << "Return";
  auto* back = child<QPushButton>(w, "settingsBackButton");
  back->setFocus();
  press(back, Qt::Key_Enter);
  EXPECT_EQ(stack->currentIndex(), 0) << "keypad Enter";
  // A disabled button stays unpressed.
  auto* printNow = child<QPushButton>(w, "printNowButton");
  ASSERT_FALSE(printNow->isEnabled());
  bool pressed = false;
  // Listens to the signal itself, since a press that did nothing visible would otherwise go
  // unnoticed.
  QObject::connect(printNow, &QPushButton::clicked, [&] { pressed = true; });
  press(printNow, Qt::Key_Return);
  EXPECT_FALSE(pressed);

  auto* waiting = child<QTableView>(w, "waitingTable");
  auto* model = qobject_cast<PrintJobModel*>(waiting->model());
  ASSERT_NE(model, nullptr);
  PrintJobRecord a;
  a.token = S("tok-a");
  a.fileName = S("a.pdf");
  // Only the token differs, which is enough for the model to keep two rows. A table that walked
  // its cells would thus have somewhere to go.
  PrintJobRecord b = a;
  b.token = S("tok-b");
  model->addOrUpdateJob(a);
  model->addOrUpdateJob(b);
  tw_test::WindowHarness::pump(100);
  for (const char* name : {"waitingTable", "completedTable", "historyTable"})
    EXPECT_FALSE(child<QTableView>(w, name)->tabKeyNavigation()) << name;
  waiting->setFocus();
  waiting->setCurrentIndex(model->index(0, 0));
  // Without this the check after Tab would also pass if the table had never had the focus.
  ASSERT_TRUE(waiting->hasFocus());
  press(waiting, Qt::Key_Tab);
  EXPECT_FALSE(waiting->hasFocus()) << "Tab stayed in the table";
  // The current cell has not moved, so Tab went to the next control without first stepping through
  // the row.
  EXPECT_EQ(waiting->currentIndex(), model->index(0, 0));
}

}  // namespace
