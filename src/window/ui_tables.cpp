#include "window/ui_tables.h"

#include <QAbstractItemView>
#include <QEvent>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QHeaderView>
#include <QPainter>
#include <QTableView>
#include <QTimer>
#include <QToolTip>

#include <algorithm>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "window/print_job_model.h"

namespace {

// The narrowest the Document column gets: its whole header.
int documentFloor(const QTableView* view) {
  const QHeaderView* header = view->horizontalHeader();
  return std::max(header->fontMetrics().horizontalAdvance(QStringLiteral("Document")) + 16,
                  header->sectionSizeHint(PrintJobModel::DocumentColumn));
}

// Rows read for a column's width: a long history stays cheap.
constexpr int kRowsMeasured = 200;

// Every column but Document is as wide as its header and what its rows show,
// measured again (once per turn of the event loop) whenever rows change; the
// Document column takes the room left over, never less than its header (a
// stretched column in Qt shrinks to the minimum section size, which cut the
// header to "Docume"). A column the owner has dragged keeps the owner's width.
class JobColumnFit : public QObject {
 public:
  JobColumnFit(QTableView* view, bool squeeze) : QObject(view), view_(view), squeeze_(squeeze) {
    view->viewport()->installEventFilter(this);
    view->installEventFilter(this);
    connect(view->horizontalHeader(), &QHeaderView::sectionResized, this, [this](int column, int, int) {
      if (!resizing_) ownerSized_.insert(column);
    });
    if (QAbstractItemModel* model = view->model()) {
      connect(model, &QAbstractItemModel::rowsInserted, this, &JobColumnFit::schedule);
      connect(model, &QAbstractItemModel::rowsRemoved, this, &JobColumnFit::schedule);
      connect(model, &QAbstractItemModel::modelReset, this, &JobColumnFit::schedule);
      connect(model, &QAbstractItemModel::layoutChanged, this, &JobColumnFit::schedule);
      connect(model, &QAbstractItemModel::dataChanged, this, &JobColumnFit::schedule);
    }
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == view_) {
      // A new sheet or font changes every measure.
      if (event->type() == QEvent::StyleChange || event->type() == QEvent::FontChange) schedule();
    } else if (event->type() == QEvent::Resize) {
      // A narrower view (a scroll bar came, the window shrank) may have to
      // squeeze the widest values; a wider one gives them back.
      fitDocument();
      schedule();
    }
    return false;
  }
  void fitColumns() {
    pending_ = false;
    QHeaderView* header = view_->horizontalHeader();
    // The view's own measure reads the font and style its cells are drawn with.
    const QAbstractItemView* cells = view_;
    std::vector<std::pair<int, int>> floors;  // column, its header's width
    std::vector<int> wanted(static_cast<std::size_t>(header->count()), 0);
    const bool documentKept = ownerSized_.count(PrintJobModel::DocumentColumn) > 0;
    int room = view_->viewport()->width() -
               (documentKept ? header->sectionSize(PrintJobModel::DocumentColumn) : documentFloor(view_));
    for (int c = 0; c < header->count(); ++c) {
      if (c == PrintJobModel::DocumentColumn || header->isSectionHidden(c)) continue;
      if (ownerSized_.count(c)) {
        room -= header->sectionSize(c);
        continue;
      }
      const int floor = header->sectionSizeHint(c);
      wanted[static_cast<std::size_t>(c)] = std::max(floor, cells->sizeHintForColumn(c));
      floors.emplace_back(c, floor);
    }
    // Too narrow a table for every value: the longest values give way first,
    // never below their header (a cut value shows whole as its tool tip).
    // A view not on screen has no width of its own to keep to yet.
    const int cap = squeeze_ && view_->isVisible() ? widestThatFits(floors, wanted, room)
                                                   : std::numeric_limits<int>::max();
    for (const auto& f : floors) {
      const int c = f.first;
      resize(c, std::max(f.second, std::min(wanted[static_cast<std::size_t>(c)], cap)));
    }
    fitDocument();
  }
  // The largest width w such that every column at min(wanted, max(header, w))
  // fits into room; no cap when everything fits as wanted.
  static int widestThatFits(const std::vector<std::pair<int, int>>& floors, const std::vector<int>& wanted, int room) {
    auto total = [&](int cap) {
      int sum = 0;
      for (const auto& f : floors) sum += std::max(f.second, std::min(wanted[static_cast<std::size_t>(f.first)], cap));
      return sum;
    };
    int hi = 0;
    for (int w : wanted) hi = std::max(hi, w);
    if (total(hi) <= room) return hi;
    int lo = 0;
    while (lo < hi) {
      const int mid = (lo + hi + 1) / 2;
      if (total(mid) <= room)
        lo = mid;
      else
        hi = mid - 1;
    }
    return lo;
  }
  void schedule() {
    if (pending_) return;
    pending_ = true;
    QTimer::singleShot(0, this, &JobColumnFit::fitColumns);
  }

 private:
  void fitDocument() {
    QHeaderView* header = view_->horizontalHeader();
    int others = 0;
    for (int c = 0; c < header->count(); ++c)
      if (c != PrintJobModel::DocumentColumn && !header->isSectionHidden(c)) others += header->sectionSize(c);
    if (ownerSized_.count(PrintJobModel::DocumentColumn)) return;
    const int width = std::max(documentFloor(view_), view_->viewport()->width() - others);
    resize(PrintJobModel::DocumentColumn, width);
  }
  void resize(int column, int width) {
    QHeaderView* header = view_->horizontalHeader();
    if (header->sectionSize(column) == width) return;
    resizing_ = true;
    header->resizeSection(column, width);
    resizing_ = false;
  }

  QTableView* view_;
  bool squeeze_;  // the dashboard's tables fit their width; the history scrolls
  bool pending_ = false;
  bool resizing_ = false;        // a width of our own is being set
  std::set<int> ownerSized_;     // columns the owner dragged
};

// A cell whose text does not fit shows the whole of it as its tool tip
// (cells with a tool tip of their own keep it).
class JobCellDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override {
    if (event && event->type() == QEvent::ToolTip && index.isValid() && !index.data(Qt::ToolTipRole).isValid()) {
      const QString text = index.data(Qt::DisplayRole).toString();
      QStyleOptionViewItem shown = option;
      initStyleOption(&shown, index);
      const int needed = sizeHint(shown, index).width();
      if (!text.isEmpty() && needed > option.rect.width()) {
        QToolTip::showText(event->globalPos(), text, view->viewport(), option.rect);
        return true;
      }
      QToolTip::hideText();
      return true;
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
  }
};

}  // namespace

void configureJobTable(QTableView* view, bool compact) {
  if (!view) return;
  QHeaderView* header = view->horizontalHeader();
  header->setMinimumSectionSize(44);
  header->setResizeContentsPrecision(kRowsMeasured);
  header->setSectionResizeMode(QHeaderView::Interactive);
  view->setItemDelegate(new JobCellDelegate(view));
  view->setSelectionMode(QAbstractItemView::SingleSelection);
  view->setSelectionBehavior(QAbstractItemView::SelectRows);
  view->setEditTriggers(QAbstractItemView::NoEditTriggers);
  view->setAlternatingRowColors(true);
  view->setShowGrid(false);
  view->setWordWrap(false);
  // Tab leaves the table for the next control instead of walking its cells.
  view->setTabKeyNavigation(false);
  view->verticalHeader()->setVisible(false);
  view->verticalHeader()->setDefaultSectionSize(28);
  header->setHighlightSections(false);
  if (compact) {
    for (int c : {int(PrintJobModel::SizeColumn), int(PrintJobModel::TypeColumn), int(PrintJobModel::ReceivedColumn)})
      view->setColumnHidden(c, true);
  }
  // Measured on the next turn of the event loop: measuring polishes the
  // view, which would change its font under the caller.
  (new JobColumnFit(view, compact))->schedule();
}

PrinterRowDelegate::~PrinterRowDelegate() = default;

void PrinterRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const QRect r = option.rect;
  const int L = r.left(), T = r.top(), R = r.right(), B = r.bottom();
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing, true);
  if (option.state & QStyle::State_Selected)
    painter->fillRect(r, QColor(QStringLiteral("#FFF4B8")));
  else if (option.state & QStyle::State_MouseOver)
    painter->fillRect(r, QColor(QStringLiteral("#F4F5F8")));
  painter->setPen(QColor(QStringLiteral("#DDE0E7")));
  painter->drawLine(QPoint(L + 8, B), QPoint(R - 8, B));

  const QString text = index.data(Qt::DisplayRole).toString();
  if (index.data(NoteRole).toBool()) {
    painter->setPen(QColor(QStringLiteral("#545A74")));
    QFont f = option.font;
    f.setPointSize(9);
    painter->setFont(f);
    const QString shown = QFontMetrics(f).elidedText(text, Qt::ElideRight, R - L - 23);
    painter->drawText(QRect(QPoint(L + 12, T), QPoint(R - 12, B)), Qt::AlignLeft | Qt::AlignVCenter, shown);
    painter->restore();
    return;
  }

  const int number = index.data(NumberRole).toInt();
  const bool ready = index.data(ReadyRole).toBool();
  const bool bold = index.data(DefaultRole).toBool();
  int nameLeft = L + 12;
  if (number > 0) {
    const QRect badge(QPoint(L + 10, T + 7), QPoint(L + 31, B - 8));
    painter->setPen(Qt::NoPen);
    painter->setBrush(QColor(QStringLiteral("#1F2547")));
    painter->drawRoundedRect(QRectF(badge.left(), badge.top(), badge.width(), badge.height()), 3.0, 3.0,
                             Qt::AbsoluteSize);
    QFont f = option.font;
    f.setPointSize(9);
    f.setWeight(QFont::Bold);
    painter->setFont(f);
    painter->setPen(QColor(QStringLiteral("#FFFFFF")));
    painter->drawText(badge, Qt::AlignCenter, QString::number(number));
    nameLeft = L + 41;
  }

  const int dotTop = T + ((B - T) - 8) / 2;
  painter->setPen(Qt::NoPen);
  painter->setBrush(QColor(ready ? QStringLiteral("#1C7A4A") : QStringLiteral("#BA3226")));
  painter->drawEllipse(QRect(QPoint(R - 19, dotTop), QPoint(R - 11, dotTop + 8)));

  int nameRight = R - 28;
  if (bold) {
    // The printer that takes the outlet's jobs says so in words, not only in bold.
    QFont tagFont = option.font;
    tagFont.setPointSize(8);
    painter->setFont(tagFont);
    painter->setPen(QColor(QStringLiteral("#545A74")));
    const QString tag = QStringLiteral("takes the jobs");
    const int tagWidth = QFontMetrics(tagFont).horizontalAdvance(tag);
    painter->drawText(QRect(QPoint(nameRight - tagWidth, T), QPoint(nameRight, B)), Qt::AlignRight | Qt::AlignVCenter,
                      tag);
    nameRight -= tagWidth + 8;
  }
  QFont f = option.font;
  f.setPointSize(9);
  f.setWeight(bold ? QFont::Bold : QFont::Normal);
  painter->setFont(f);
  painter->setPen(QColor(QStringLiteral("#1F2547")));
  const QRect box(QPoint(nameLeft, T), QPoint(nameRight, B));
  painter->drawText(box, Qt::AlignLeft | Qt::AlignVCenter,
                    QFontMetrics(f).elidedText(text, Qt::ElideRight, box.width()));
  painter->restore();
}

QSize PrinterRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const { return QSize(120, 32); }
