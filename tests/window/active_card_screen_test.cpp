// The active-job card on a real X server: the pills' and the bar's colours
// while printing, at a paper-out stall and after the job, and the paper-turn
// dialog as a window of its own; the idle card naming a paused printer.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QHelpEvent>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QToolTip>
#include <cstdlib>

#include "support/qt_text.h"
#include "support/screen_app.h"
#include "support/screen_pixels.h"
#include "support/window_test_access.h"
#include "support/x_server.h"
#include "window/main_window.h"
#include "window/ui_theme.h"

namespace {

using tw_test::S;

using tw_test::at;
using tw_test::hex;
using tw_test::settle;

// Share of the widget's pixels in that colour.
double shareOf(const QImage& shot, const QWidget* w, const char* colour) {
  int hits = 0;
  for (int y = 0; y < w->height(); ++y)
    for (int x = 0; x < w->width(); ++x) hits += hex(at(shot, w, x, y)) == S(colour);
  return double(hits) / std::max(1, w->width() * w->height());
}

QImage grab() { return QGuiApplication::primaryScreen()->grabWindow(0).toImage(); }

TEST(ActiveCardScreen, PrintingStalledTurnedAndDone) {
  tw_test::XServer x;
  ASSERT_TRUE(x.start()) << x.error();
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  setenv("DISPLAY", x.display().c_str(), 1);
  int argc = 1;
  char name[] = "active_card_screen_test";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  app.setStyleSheet(Ui::styleSheet());
  WindowTestAccess::holdPrinterStarts(true);
  {
    PrinterNodeMainWindow w{NodeConfig()};
    qint64 now = 1767225600000;
    WindowTestAccess::setWallClock(w, [&] { return now; });
    w.move(0, 0);
    w.show();
    PrintJobRecord r;
    r.token = S("#TRK-0000000042");
    r.fileName = S("report.pdf");
    r.status = S("PRINTING");
    w.updateJobRow(r);
    w.startJobProgressTimer(r.token, r.fileName, S("screen printer"), 4, 1, false);
    WindowTestAccess::progressTimer(w)->stop();
    now += 5000;
    w.refreshActiveJobProgress();
    settle(600);

    auto* order = w.findChild<QLabel*>(S("activeJobOrderPill"));
    auto* state = w.findChild<QLabel*>(S("activeJobStatePill"));
    auto* bar = w.findChild<QProgressBar*>(S("activeJobProgress"));
    ASSERT_TRUE(order && state && bar);
    QImage shot = grab();
    EXPECT_TRUE(order->isVisible());
    EXPECT_GT(shareOf(shot, order, "#FFE45C"), 0.3);
    ASSERT_EQ(bar->value(), 50);
    EXPECT_EQ(hex(at(shot, bar, bar->width() / 4, bar->height() / 2)), S("#FFE45C"));
    EXPECT_NE(hex(at(shot, bar, bar->width() * 3 / 4, bar->height() / 2)), S("#FFE45C"));

    w.handleJobStatus(QString(), r.token, r.fileName, 0, S("PAPER_OUT"), 0, 4);
    settle(400);
    shot = grab();
    EXPECT_EQ(state->text(), S("Paper out"));
    EXPECT_GT(shareOf(shot, state, "#FAE8E5"), 0.3);

    w.promptPaperTurn(r.token, S("screen printer"), 2, 2);
    settle(600);
    QDialog* turn = WindowTestAccess::paperTurnDialogs(w).value(r.token, nullptr);
    ASSERT_TRUE(turn);
    EXPECT_TRUE(turn->isWindow() && turn->isVisible());
    auto* button = turn->findChild<QPushButton*>();
    ASSERT_TRUE(button);
    EXPECT_TRUE(button->isVisible());
    EXPECT_EQ(button->text(), S("Pages turned over: print the back sides"));
    w.dismissPaperTurn(r.token);

    w.handleJobStatus(QString(), r.token, r.fileName, 0, S("COMPLETED"), 4, 4);
    settle(600);
    shot = grab();
    EXPECT_EQ(state->text(), S("Ready"));
    EXPECT_GT(shareOf(shot, state, "#E5F2EA"), 0.3);
    EXPECT_FALSE(bar->isVisible());

    // Nothing printing, but nothing can: the card says why in red, not "Ready".
    // No other printer takes the jobs meanwhile (the list the change reads
    // may be a CUPS server's with ready queues).
    WindowTestAccess::setRefreshReader(w, [](const QString&) {
      PrinterReadiness down;
      down.reason = S("Printer is offline");
      return down;
    });
    w.applyPrinterAvailability(false, S("Printer is paused - resume it in CUPS"), S("screen printer"), false,
                               S("work_offline"));
    settle(400);
    shot = grab();
    auto* hint = w.findChild<QLabel*>(S("activeJobHintLabel"));
    ASSERT_TRUE(hint);
    EXPECT_EQ(state->text(), S("Printer not ready"));
    EXPECT_GT(shareOf(shot, state, "#FAE8E5"), 0.3);
    EXPECT_TRUE(hint->isVisible());
    EXPECT_TRUE(hint->text().startsWith(S("Printer is paused - resume it in CUPS."))) << hint->text().toStdString();
  }
  WindowTestAccess::holdPrinterStarts(false);
}

// A long file name on the card at the smallest window: the window keeps its
// size, the name ends in an ellipsis before the pills, and its tool tip holds
// the whole name, markup and all, as text.
TEST(ActiveCardScreen, ALongNameIsCutWithAnEllipsisAndItsWholeTextAsTheTip) {
  tw_test::ScreenApp screen("active_card_screen_test");
  ASSERT_TRUE(screen.startServer()) << screen.error();
  screen.open();
  {
    PrinterNodeMainWindow w{NodeConfig()};
    tw_test::showAt(w, QSize(950, 650));
    PrintJobRecord r;
    r.token = S("#TRK-0000000043");
    r.fileName = S("<b>Quarterly</b> statement of accounts for the shop at the corner of Market Street, "
                   "final signed copy with every annex attached.pdf");
    r.status = S("PRINTING");
    // The job on the card, its clock held.
    auto onCard = [&w](const PrintJobRecord& job) {
      w.updateJobRow(job);
      w.startJobProgressTimer(job.token, job.fileName, S("screen printer"), 4, 1, false);
      WindowTestAccess::progressTimer(w)->stop();
      w.refreshActiveJobProgress();
      settle(600);
    };
    onCard(r);
    auto* title = w.findChild<QLabel*>(S("activeJobTitleLabel"));
    auto* order = w.findChild<QLabel*>(S("activeJobOrderPill"));
    ASSERT_TRUE(title && order);
    EXPECT_EQ(title->text(), r.fileName);
    EXPECT_EQ(w.size(), QSize(950, 650)) << "the name widened the window";
    EXPECT_LT(title->mapTo(&w, QPoint(title->width(), 0)).x(), order->mapTo(&w, QPoint(0, 0)).x());
    EXPECT_LT(title->width(), title->fontMetrics().horizontalAdvance(r.fileName));

    QHelpEvent tip(QEvent::ToolTip, QPoint(10, 5), title->mapToGlobal(QPoint(10, 5)));
    QApplication::sendEvent(title, &tip);
    settle(300);
    EXPECT_TRUE(QToolTip::isVisible());
    EXPECT_EQ(QToolTip::text(), r.fileName);
    QToolTip::hideText();
    settle(100);

    // A name that fits has no tip to show.
    r.fileName = S("short.pdf");
    onCard(r);
    QHelpEvent again(QEvent::ToolTip, QPoint(10, 5), title->mapToGlobal(QPoint(10, 5)));
    QApplication::sendEvent(title, &again);
    settle(300);
    EXPECT_FALSE(QToolTip::isVisible() && QToolTip::text() == r.fileName);
  }
}

}  // namespace
