// The waiting table on a real X server: the empty-queue line in place of an
// empty table, a selected row's fill and the enabled "Print now".
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTableView>
#include <cstdlib>

#include "support/screen_pixels.h"
#include "support/window_test_access.h"
#include "support/x_server.h"
#include "window/main_window.h"
#include "window/ui_theme.h"

namespace {

QString S(const char* s) { return QString::fromUtf8(s); }

using tw_test::at;
using tw_test::hex;
using tw_test::settle;

TEST(JobTablesScreen, EmptyQueueLineThenASelectedRow) {
  tw_test::XServer x;
  ASSERT_TRUE(x.start()) << x.error();
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  setenv("DISPLAY", x.display().c_str(), 1);
  int argc = 1;
  char name[] = "job_tables_screen_test";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  app.setStyleSheet(Ui::styleSheet());
  WindowTestAccess::holdPrinterStarts(true);
  {
    PrinterNodeMainWindow w{NodeConfig()};
    w.move(0, 0);
    w.show();
    settle(600);
    QTableView* table = WindowTestAccess::waitingTable(w);
    QLabel* empty = nullptr;
    for (QLabel* l : w.findChildren<QLabel*>())
      if (l->text().startsWith(S("No documents are waiting."))) empty = l;
    ASSERT_TRUE(table && empty);
    EXPECT_FALSE(table->isVisible());
    EXPECT_TRUE(empty->isVisible());

    PrintJobRecord r;
    r.token = S("#TRK-0000000001");
    r.fileName = S("report.pdf");
    r.filePath = S("report.pdf");  // a file on disk: Print now can act on it
    r.status = S("QUEUED");
    w.updateJobRow(r);
    table->selectionModel()->setCurrentIndex(table->model()->index(0, 0),
                                             QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    settle(600);
    EXPECT_TRUE(table->isVisible());
    EXPECT_FALSE(empty->isVisible());
    const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    const QRect cell = table->visualRect(table->model()->index(0, 1));
    EXPECT_EQ(hex(at(shot, table->viewport(), cell.right() - 4, cell.top() + 3)), S("#FFF4B8"));
    auto* printNow = w.findChild<QPushButton*>(S("printNowButton"));
    ASSERT_TRUE(printNow->isEnabled());
    EXPECT_EQ(hex(at(shot, printNow, 8, printNow->height() / 2)), S("#1F2547"));
  }
  WindowTestAccess::holdPrinterStarts(false);
}

}  // namespace
