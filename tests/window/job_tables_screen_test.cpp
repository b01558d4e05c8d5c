// The waiting table on a real X server: the empty-queue line in place of an
// empty table, a selected row's fill and the enabled "Print now".
#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QHelpEvent>
#include <QImage>
#include <QScrollBar>
#include <QStyleOptionViewItem>
#include <QToolTip>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTableView>
#include <cstdlib>
#include <string>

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

// The server is declared first and so destroyed last, after the application that talks to it. The
// body then checks the same window twice, without a job and with one selected, the second time
// also by the colours on the screen.
TEST(JobTablesScreen, EmptyQueueLineThenASelectedRow) {
  tw_test::XServer x;
  ASSERT_TRUE(x.start()) << x.error();
  // Qt picks its platform plugin and display while QApplication is constructed, so both variables
  // must be set before that. The last argument, 1, replaces a value already in the environment.
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  setenv("DISPLAY", x.display().c_str(), 1);
  int argc = 1;
  char name[] = "job_tables_screen_test";
  // QApplication keeps references to argc and argv, so these locals are declared before it and
  // outlive it. The array ends with a null pointer, as main's does.
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  app.setStyleSheet(Ui::styleSheet());
  // Set before the window is built and lifted only after the inner block has destroyed it. The
  // block also makes the window go before the application.
  WindowTestAccess::holdPrinterStarts(true);
  {
    PrinterNodeMainWindow w{NodeConfig()};
    w.move(0, 0);
    w.show();
    settle(600);
    QTableView* table = WindowTestAccess::waitingTable(w);
    // Stays null if no label starts with the words, and the assertion below then stops the test
    // before the pointer is used.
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
    // The Rows flag spreads the selection from cell (0, 0) to its whole row, which is why column
    // 1, read below, must show the fill too.
    table->selectionModel()->setCurrentIndex(table->model()->index(0, 0),
                                             QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    settle(600);
    EXPECT_TRUE(table->isVisible());
    EXPECT_FALSE(empty->isVisible());
    // Window 0 is the root window, so the picture holds the whole screen as the server drew it.
    // The settle before it gives the repaint time to get there.
    const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    const QRect cell = table->visualRect(table->model()->index(0, 1));
    // A point in the cell's upper right corner, to hit the fill and not the text. QRect::right()
    // is left + width - 1: a cell at x 100 that is 200 wide gives 299, and the pixel read is at
    // 295.
    EXPECT_EQ(hex(at(shot, table->viewport(), cell.right() - 4, cell.top() + 3)), S("#FFF4B8"));
    auto* printNow = w.findChild<QPushButton*>(S("printNowButton"));
    ASSERT_TRUE(printNow->isEnabled());
    // Half way down and 8 pixels in from the left, to hit the button's face beside its caption.
    EXPECT_EQ(hex(at(shot, printNow, 8, printNow->height() / 2)), S("#1F2547"));
  }
  WindowTestAccess::holdPrinterStarts(false);
}

// At the smallest window every column of the dashboard's tables shows whole
// without scrolling sideways, the history keeps room for its documents, and a
// cut text shows the whole of it as its tool tip.
TEST(JobTablesScreen, AtTheMinimumSizeTheColumnsShowWhatTheyHold) {
  tw_test::ScreenApp screen("job_tables_screen_test");
  ASSERT_TRUE(screen.startServer()) << screen.error();
  screen.open();
  {
    PrinterNodeMainWindow w{NodeConfig()};
    tw_test::showAt(w, QSize(950, 650));
    settle(300);
    // Far wider than the Document column can be at this window size, so the name is cut and has a
    // reason for a tool tip.
    const QString longName = S("Customer invoice for March 2026 - final version with the signed annex.pdf");
    // What a busy day shows: order numbers, both colour words, the usual
    // statuses, a page selection and three-figure amounts.
    struct Row {
      const char* token;
      int seq;
      const char* status;
      const char* colour;
      const char* sides;
      const char* pages;
    };
    // Different tokens make three rows instead of one row updated three times. The COMPLETED one
    // fills the completed table, which checkColumns refuses to measure while it is empty.
    for (const Row& row : {Row{"#TRK-0000000001", 101, "QUEUED", "Black & White", "Double", "1-3,7"},
                           Row{"#TRK-0000000002", 102, "PRINTING", "Color", "Single", "All"},
                           Row{"#TRK-0000000003", 103, "COMPLETED", "Black & White", "Single", "All"}}) {
      PrintJobRecord r;
      r.token = S(row.token);
      r.orderDay = S("2026-12-16");
      r.orderSeq = row.seq;
      r.fileName = longName;
      r.status = S(row.status);
      r.colorMode = S(row.colour);
      r.duplexMode = S(row.sides);
      r.selectedPagesStr = S(row.pages);
      r.totalPages = 12;
      r.amount = 250.5;
      r.receivedAt = S("2026-12-16 15:04:05");
      w.updateJobRow(r);
    }
    settle(600);
    const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    shot.save(QString::fromStdString(std::string(TW_BINARY_DIR) + "/Testing/Temporary/JobTablesMinimum.png"));
    // A layout that needs more room would push the window past the asked size, and the widths
    // below would then be measured in a roomier window.
    ASSERT_EQ(w.size(), QSize(950, 650));

    // A failed ASSERT in here leaves only the lambda, so the tables after it are still checked.
    // The trace adds the table's name to each failure.
    auto checkColumns = [](QTableView* t, const char* which) {
      SCOPED_TRACE(which);
      ASSERT_GT(t->model()->rowCount(), 0);
      QHeaderView* header = t->horizontalHeader();
      for (int c = 0; c < t->model()->columnCount(); ++c) {
        // A hidden column has a width of 0 and would fail for nothing. Document is the column that
        // may cut its text, so it gets its own, weaker check at the end.
        if (t->isColumnHidden(c) || c == PrintJobModel::DocumentColumn) continue;
        const QString title = t->model()->headerData(c, Qt::Horizontal).toString();
        EXPECT_GE(header->sectionSize(c), header->sectionSizeHint(c)) << title.toStdString();
        for (int r = 0; r < t->model()->rowCount(); ++r) {
          const QModelIndex i = t->model()->index(r, c);
          QStyleOptionViewItem option;
          option.initFrom(t->viewport());
          option.font = t->font();
          // The delegate's hint covers the text and the cell's margins, measured with the font set
          // in the option, so the table's own font has to be put there first.
          EXPECT_GE(t->columnWidth(c), t->itemDelegate()->sizeHint(option, i).width())
              << title.toStdString() << " row " << r << " is cut: " << i.data().toString().toStdString();
        }
      }
      const int documentHeader = header->fontMetrics().horizontalAdvance(S("Document"));
      // The least room for Document is its heading plus 16 pixels: if the word measures 60, the
      // column must be at least 76 wide.
      EXPECT_GE(t->columnWidth(PrintJobModel::DocumentColumn), documentHeader + 16);
    };
    QTableView* waiting = WindowTestAccess::waitingTable(w);
    auto* completed = w.findChild<QTableView*>(S("completedTable"));
    ASSERT_TRUE(waiting && completed);
    for (QTableView* t : {waiting, completed}) {
      checkColumns(t, t->objectName().toUtf8().constData());
      // A scroll bar whose maximum is 0 has nowhere to go, so the columns together fit the
      // viewport.
      EXPECT_EQ(t->horizontalScrollBar()->maximum(), 0) << t->objectName().toStdString() << " scrolls sideways";
      const int lastColumn = PrintJobModel::AmountColumn;
      EXPECT_LE(t->columnViewportPosition(lastColumn) + t->columnWidth(lastColumn), t->viewport()->width());
    }

    // A cut name: its whole text as the tool tip, where the cell is.
    const QRect cell = waiting->visualRect(waiting->model()->index(0, PrintJobModel::DocumentColumn));
    // visualRect gives viewport coordinates, so the event goes to the viewport and not to the
    // table. The global point is where the tip is to appear.
    QHelpEvent tip(QEvent::ToolTip, cell.center(), waiting->viewport()->mapToGlobal(cell.center()));
    QApplication::sendEvent(waiting->viewport(), &tip);
    settle(300);
    EXPECT_TRUE(QToolTip::isVisible());
    EXPECT_EQ(QToolTip::text(), longName);
    // The tool tip is shared by the whole application, so it is put away before the next page
    // opens.
    QToolTip::hideText();

    w.findChild<QPushButton*>(S("showHistoryButton"))->click();
    settle(600);
    auto* history = w.findChild<QTableView*>(S("historyTable"));
    ASSERT_NE(history, nullptr);
    // The history is measured only once its page is open and laid out. It gets the column checks
    // but not the one against scrolling sideways.
    checkColumns(history, "historyTable");
  }
}

}  // namespace
