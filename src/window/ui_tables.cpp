#include "window/ui_tables.h"

#include <QFontMetrics>
#include <QHeaderView>
#include <QPainter>
#include <QTableView>

#include "window/print_job_model.h"

void configureJobTable(QTableView* view, bool compact) {
  if (!view) return;
  QHeaderView* header = view->horizontalHeader();
  header->setMinimumSectionSize(44);
  header->setSectionResizeMode(PrintJobModel::OrderColumn, QHeaderView::Interactive);
  // The model draws the Order column in the bold mono face; the table keeps its own font.
  QFont mono = view->font();
  mono.setFamily(QStringLiteral("Atkinson Hyperlegible Mono"));
  mono.setWeight(QFont::Bold);
  view->setColumnWidth(PrintJobModel::OrderColumn,
                       QFontMetrics(mono).horizontalAdvance(QStringLiteral("#TRK-0000000000")) + 28);
  header->setSectionResizeMode(PrintJobModel::DocumentColumn, QHeaderView::Stretch);
  const int widths[] = {76, 52, 70, 66, 60, 48, 82, 92, 70};
  for (int c = PrintJobModel::PagesColumn; c <= PrintJobModel::AmountColumn; ++c)
    view->setColumnWidth(c, widths[c - PrintJobModel::PagesColumn]);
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
  if (!compact) return;
  for (int c : {int(PrintJobModel::SizeColumn), int(PrintJobModel::TypeColumn), int(PrintJobModel::ReceivedColumn)})
    view->setColumnHidden(c, true);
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

  QFont f = option.font;
  f.setPointSize(9);
  f.setWeight(bold ? QFont::Bold : QFont::Normal);
  painter->setFont(f);
  painter->setPen(QColor(QStringLiteral("#1F2547")));
  const QRect box(QPoint(nameLeft, T), QPoint(R - 28, B));
  painter->drawText(box, Qt::AlignLeft | Qt::AlignVCenter,
                    QFontMetrics(f).elidedText(text, Qt::ElideRight, box.width()));
  painter->restore();
}

QSize PrinterRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const { return QSize(120, 32); }
