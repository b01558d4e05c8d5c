#pragma once
// The look of the job tables and of the sidebar's printer rows.
#include <QStyledItemDelegate>

class QTableView;

// Sets a job table up so the three share column widths, row height and
// selection; compact tables (waiting, finished) leave out Size, Type and
// Received, and keep to their width: the longest values give way before a
// header is cut or the table scrolls sideways. Call once, after the table's
// model is set; nothing for null.
void configureJobTable(QTableView* view, bool compact);

// Paints one row of the sidebar's printer list: a status dot, the outlet's
// number as a badge and the printer's name (bold, and "takes the jobs", for
// the printer the outlet's jobs go to).
// Note rows ("No printers are set up on this PC") are drawn dim, with no
// badge and no dot. Keeps no state: everything comes from the item's data.

class PrinterRowDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  // The item data roles the printer list writes.
  static constexpr int NumberRole = Qt::UserRole + 1;   // int; 0 or less: none
  static constexpr int ReadyRole = Qt::UserRole + 2;    // bool
  static constexpr int DefaultRole = Qt::UserRole + 3;  // bool: drawn bold
  static constexpr int NoteRole = Qt::UserRole + 4;     // bool: a note, no printer

  using QStyledItemDelegate::QStyledItemDelegate;
  ~PrinterRowDelegate() override;

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};
