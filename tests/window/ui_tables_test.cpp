// The job tables' set-up, and the printer rows' look read back from pixels
// painted into an image.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QImage>
#include <QPainter>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QStyleOptionViewItem>
#include <QTableView>
#include <algorithm>

#include "support/window_harness.h"
#include "window/print_job_model.h"
#include "window/ui_tables.h"

namespace {

struct Row {
  QString text;
  int number = 0;
  bool ready = false;
  bool note = false;
  QStyle::State state = QStyle::State_Enabled;
};

// A 200 x 32 row painted over white, its left edge at x = left.
QImage paintRow(const Row& row, int left = 0) {
  QStandardItemModel model(1, 1);
  QStandardItem* item = model.item(0, 0) ? model.item(0, 0) : new QStandardItem;
  model.setItem(0, 0, item);
  item->setText(row.text);
  item->setData(row.number, PrinterRowDelegate::NumberRole);
  item->setData(row.ready, PrinterRowDelegate::ReadyRole);
  item->setData(row.note, PrinterRowDelegate::NoteRole);
  QImage image(200 + left, 32, QImage::Format_ARGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  QStyleOptionViewItem option;
  option.rect = QRect(left, 0, 200, 32);
  option.state = row.state;
  option.font = QApplication::font();
  PrinterRowDelegate delegate;
  delegate.paint(&painter, option, model.index(0, 0));
  painter.end();
  return image;
}

QString at(const QImage& image, int x, int y) { return image.pixelColor(x, y).name(QColor::HexRgb).toUpper(); }

// The leftmost dark name pixel in the text band, or -1.
int nameStart(const QImage& image) {
  for (int x = 0; x < 170; ++x)
    for (int y = 8; y < 24; ++y)
      if (image.pixelColor(x, y).lightness() < 128) return x;
  return -1;
}

TEST(PrinterRowDelegate, BadgeDotFillsAndNoteRows) {
  tw_test::WindowHarness h;  // the application
  PrinterRowDelegate delegate;
  EXPECT_EQ(delegate.sizeHint(QStyleOptionViewItem(), QModelIndex()), QSize(120, 32));

  const QImage numbered = paintRow({QStringLiteral("Laser"), 7, true});
  EXPECT_EQ(at(numbered, 12, 10), QStringLiteral("#1F2547"));  // the badge, dark
  EXPECT_EQ(at(numbered, 185, 15), QStringLiteral("#1C7A4A"));  // ready dot; its box starts 11 px down
  EXPECT_EQ(at(numbered, 185, 10), QStringLiteral("#FFFFFF"));
  EXPECT_NE(at(numbered, 100, 31), QStringLiteral("#FFFFFF"));  // the separator (antialiased)
  EXPECT_EQ(at(numbered, 100, 27), QStringLiteral("#FFFFFF"));
  EXPECT_GE(nameStart(numbered), 10);

  const QImage plain = paintRow({QStringLiteral("Laser"), 0, false});
  EXPECT_EQ(at(plain, 12, 10), QStringLiteral("#FFFFFF"));  // no badge
  EXPECT_EQ(at(plain, 185, 15), QStringLiteral("#BA3226"));
  const int start = nameStart(plain);
  EXPECT_GE(start, 12);
  EXPECT_LT(start, 20);
  int numberedName = -1;  // right of the badge: from 41 px
  for (int x = 33; x < 170 && numberedName < 0; ++x)
    for (int y = 8; y < 24; ++y)
      if (numbered.pixelColor(x, y).lightness() < 128) { numberedName = x; break; }
  EXPECT_GE(numberedName, 41);
  EXPECT_LT(numberedName, 49);

  // Exact edges, wherever the row starts: the badge covers L+10..L+31, the
  // dot's box starts 11 px below the top.
  for (int L : {0, 13}) {
    SCOPED_TRACE(L);
    const QImage img = paintRow({QStringLiteral("Laser"), 7, false}, L);
    const int R = L + 199;
    EXPECT_EQ(at(img, L + 10, 15), QStringLiteral("#1F2547"));
    EXPECT_EQ(at(img, L + 31, 15), QStringLiteral("#1F2547"));
    EXPECT_EQ(at(img, L + 9, 15), QStringLiteral("#FFFFFF"));
    EXPECT_EQ(at(img, L + 32, 15), QStringLiteral("#FFFFFF"));
    EXPECT_EQ(at(img, R - 15, 12), QStringLiteral("#BA3226"));
    EXPECT_EQ(at(img, R - 15, 10), QStringLiteral("#FFFFFF"));
    EXPECT_EQ(at(img, R - 20, 15), QStringLiteral("#FFFFFF"));
  }

  // A long name ends before the dot.
  const QImage longName = paintRow({QString(80, QLatin1Char('W')), 0, true});
  for (int x = 173; x < 180; ++x)
    for (int y = 0; y < 30; ++y) ASSERT_EQ(at(longName, x, y), QStringLiteral("#FFFFFF")) << x << "," << y;

  // Selected beats hover; hover alone has its own fill.
  const QImage both =
      paintRow({QStringLiteral("A"), 0, true, false, QStyle::State_Selected | QStyle::State_MouseOver});
  EXPECT_EQ(at(both, 100, 3), QStringLiteral("#FFF4B8"));
  EXPECT_EQ(at(paintRow({QStringLiteral("A"), 0, true, false, QStyle::State_MouseOver}), 100, 3),
            QStringLiteral("#F4F5F8"));

  // A note: no badge, no dot, dim text, still the fills and the separator.
  const QImage note =
      paintRow({QStringLiteral("No printers are set up on this PC"), 3, true, true, QStyle::State_Selected});
  EXPECT_EQ(at(note, 185, 15), QStringLiteral("#FFF4B8"));
  EXPECT_NE(at(note, 100, 31), QStringLiteral("#FFF4B8"));
  EXPECT_NE(at(note, 12, 10), QStringLiteral("#1F2547"));
  // Its darkest text pixel is the dim colour, never the name colour.
  int darkest = 255;
  for (int x = 12; x < 150; ++x)
    for (int y = 8; y < 24; ++y) darkest = std::min(darkest, note.pixelColor(x, y).lightness());
  EXPECT_GE(darkest, QColor(QStringLiteral("#545A74")).lightness() - 12);
  EXPECT_LT(darkest, 200);
}

}  // namespace

namespace {

// The set-up on its own: the Order width follows the bold mono face, never
// the table's own font, and compact tables leave out three columns.
TEST(JobTableSetUp, WidthsColumnsAndBehaviour) {
  tw_test::WindowHarness h;  // the application
  configureJobTable(nullptr, true);  // nothing to do
  for (bool compact : {true, false}) {
    for (int points : {8, 15}) {
      SCOPED_TRACE(points);
      PrintJobModel model;
      QTableView view;
      QFont own = view.font();
      own.setPointSize(points);
      view.setFont(own);
      view.setModel(&model);
      configureJobTable(&view, compact);
      EXPECT_EQ(view.font(), own);
      tw_test::WindowHarness::pump(50);
      // Columns as wide as their headers; a row's longer text widens its
      // column once the rows have been measured; Document keeps its header.
      QHeaderView* header = view.horizontalHeader();
      for (int c = 0; c < model.columnCount(); ++c) {
        if (c == 1 || view.isColumnHidden(c)) continue;
        EXPECT_EQ(view.columnWidth(c), header->sectionSizeHint(c)) << c;
        EXPECT_EQ(header->sectionResizeMode(c), QHeaderView::Interactive) << c;
      }
      EXPECT_GE(view.columnWidth(1), header->fontMetrics().horizontalAdvance(QStringLiteral("Document")) + 16);
      PrintJobRecord r;
      r.token = QStringLiteral("#TRK-0000000007");
      r.colorMode = QStringLiteral("Black & White");
      const int colourBefore = view.columnWidth(4);
      model.addOrUpdateJob(r);
      tw_test::WindowHarness::pump(50);
      QStyleOptionViewItem option;
      option.initFrom(view.viewport());
      option.font = view.font();
      EXPECT_GT(view.columnWidth(4), colourBefore);
      EXPECT_GE(view.columnWidth(4), view.itemDelegate()->sizeHint(option, model.index(0, 4)).width());
      EXPECT_GE(view.columnWidth(0), view.itemDelegate()->sizeHint(option, model.index(0, 0)).width());
      EXPECT_EQ(view.horizontalHeader()->minimumSectionSize(), 44);
      EXPECT_FALSE(view.horizontalHeader()->highlightSections());
      EXPECT_EQ(view.selectionMode(), QAbstractItemView::SingleSelection);
      EXPECT_EQ(view.selectionBehavior(), QAbstractItemView::SelectRows);
      EXPECT_EQ(view.editTriggers(), QAbstractItemView::NoEditTriggers);
      EXPECT_TRUE(view.alternatingRowColors());
      EXPECT_FALSE(view.showGrid());
      EXPECT_FALSE(view.wordWrap());
      EXPECT_FALSE(view.verticalHeader()->isVisibleTo(&view));
      // A large face raises the header's least row height above 28.
      if (points == 8) { EXPECT_EQ(view.verticalHeader()->defaultSectionSize(), 28); }
      QStringList shown;
      for (int c = 0; c < model.columnCount(); ++c)
        if (!view.isColumnHidden(c)) shown << model.headerData(c, Qt::Horizontal).toString();
      if (compact)
        EXPECT_EQ(shown, QStringList({QStringLiteral("Order"), QStringLiteral("Document"), QStringLiteral("Pages"),
                                      QStringLiteral("Copies"), QStringLiteral("Colour"), QStringLiteral("Sides"),
                                      QStringLiteral("Status"), QStringLiteral("Amount")}));
      else
        EXPECT_EQ(shown.size(), 11);
    }
  }
}

// A compact job table over its own model, set up as the window sets up its
// tables (the application must exist first).
struct CompactJobTable {
  PrintJobModel model;
  QTableView view;
  CompactJobTable() {
    view.setModel(&model);
    configureJobTable(&view, true);
  }
};

TEST(JobTableSetUp, AWidthTheOwnerDraggedStaysWhenRowsChange) {
  tw_test::WindowHarness h;  // the application
  CompactJobTable table;
  PrintJobModel& model = table.model;
  QTableView& view = table.view;
  view.resize(1400, 300);
  view.show();
  tw_test::WindowHarness::pump(50);
  QHeaderView* header = view.horizontalHeader();
  // As a drag of the header's edge does.
  header->resizeSection(PrintJobModel::ColourColumn, 190);
  header->resizeSection(PrintJobModel::DocumentColumn, 150);
  PrintJobRecord r;
  r.token = QStringLiteral("#TRK-0000000009");
  r.fileName = QStringLiteral("a much longer name than the column had room for.pdf");
  r.colorMode = QStringLiteral("Black & White");
  r.status = QStringLiteral("AWAITING_PAYMENT");
  model.addOrUpdateJob(r);
  tw_test::WindowHarness::pump(50);
  r.colorMode = QStringLiteral("Color");
  model.addOrUpdateJob(r);
  view.resize(1350, 300);
  tw_test::WindowHarness::pump(50);
  EXPECT_EQ(view.columnWidth(PrintJobModel::ColourColumn), 190);
  EXPECT_EQ(view.columnWidth(PrintJobModel::DocumentColumn), 150);
  // The columns nobody dragged still follow what their rows show.
  QStyleOptionViewItem option;
  option.initFrom(view.viewport());
  option.font = view.font();
  EXPECT_GE(view.columnWidth(PrintJobModel::StatusColumn),
            view.itemDelegate()->sizeHint(option, model.index(0, PrintJobModel::StatusColumn)).width());
}

TEST(JobTableSetUp, ANarrowTableKeepsEveryHeaderWholeAndDoesNotScrollSideways) {
  tw_test::WindowHarness h;  // the application
  CompactJobTable table;
  PrintJobModel& model = table.model;
  QTableView& view = table.view;
  for (int i = 0; i < 12; ++i) {  // enough for a vertical scroll bar
    PrintJobRecord r;
    r.token = QStringLiteral("#TRK-00000000%1").arg(10 + i);
    r.fileName = QStringLiteral("invoice.pdf");
    r.colorMode = QStringLiteral("Black & White");
    r.duplexMode = QStringLiteral("Double");
    r.selectedPagesStr = QStringLiteral("1-3,7,9-12");
    r.totalPages = 120;
    r.status = QStringLiteral("AWAITING_PAYMENT");
    r.amount = 1250.5;
    model.addOrUpdateJob(r);
  }
  view.resize(1400, 200);
  view.show();
  tw_test::WindowHarness::pump(100);
  QHeaderView* header = view.horizontalHeader();
  // Room for every header and the Document column's, not for every value.
  int headers = header->fontMetrics().horizontalAdvance(QStringLiteral("Document")) + 16;
  for (int c = 0; c < model.columnCount(); ++c)
    if (!view.isColumnHidden(c) && c != PrintJobModel::DocumentColumn) headers += header->sectionSizeHint(c);
  view.resize(headers + 30 + view.verticalScrollBar()->sizeHint().width() + 2 * view.frameWidth(), 200);
  tw_test::WindowHarness::pump(100);
  ASSERT_TRUE(view.verticalScrollBar()->isVisible());
  int used = 0;
  for (int c = 0; c < model.columnCount(); ++c) {
    if (view.isColumnHidden(c)) continue;
    used += view.columnWidth(c);
    if (c == PrintJobModel::DocumentColumn) continue;
    EXPECT_GE(header->sectionSize(c), header->sectionSizeHint(c)) << c;
  }
  EXPECT_LE(used, view.viewport()->width());
  QStyleOptionViewItem option;
  option.initFrom(view.viewport());
  option.font = view.font();
  const auto whole = [&](int c) {
    return view.columnWidth(c) >= view.itemDelegate()->sizeHint(option, model.index(0, c)).width();
  };
  EXPECT_FALSE(whole(PrintJobModel::StatusColumn) && whole(PrintJobModel::PagesColumn)) << "nothing had to give";
  // Room again: every value whole.
  view.resize(1400, 200);
  tw_test::WindowHarness::pump(100);
  for (int c : {int(PrintJobModel::OrderColumn), int(PrintJobModel::PagesColumn), int(PrintJobModel::StatusColumn),
                int(PrintJobModel::AmountColumn)})
    EXPECT_GE(view.columnWidth(c), view.itemDelegate()->sizeHint(option, model.index(0, c)).width()) << c;
}

}  // namespace
