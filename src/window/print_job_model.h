#pragma once
// The model behind the window's three job tables (waiting, finished recently,
// history): one whole job record per row, in insertion order. GUI thread only.
#include <QAbstractTableModel>
#include <QHash>
#include <QString>

#include <vector>

#include "jobs/print_job_record.h"

class PrintJobModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  enum Column : int {
    OrderColumn = 0,
    DocumentColumn,
    PagesColumn,
    CopiesColumn,
    ColourColumn,
    SidesColumn,
    SizeColumn,
    TypeColumn,
    ReceivedColumn,
    StatusColumn,
    AmountColumn,
    ColumnCount
  };

  explicit PrintJobModel(QObject* parent = nullptr);
  ~PrintJobModel() override;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

  // Replaces the row of the same job document, keeping what only the window
  // knows (the customer's file name, the order number, the ticket) when the
  // record does not carry it; otherwise appends the record.
  void addOrUpdateJob(const PrintJobRecord& record);
  // Removes the first row of the token (any document when fileName is empty).
  void removeJobByToken(const QString& token, const QString& fileName = QString());
  // Removes one row; nothing for a row outside the list.
  void removeJob(int row);
  // Drops every row inside one model reset.
  void clearJobs();
  // Between these, changes send no per-row signals: the views learn of them
  // at the end in one reset (a start with tens of thousands of rows).
  void beginBulkLoad();
  void endBulkLoad();

  // Read access for the window's lookups.
  const std::vector<PrintJobRecord>& jobs() const { return rows_; }
  // Null for a row outside the list.
  const PrintJobRecord* jobAt(int row) const;

 private:
  // The first row matching as findJobRow would, through the token index; -1 for none.
  int findRow(const QString& token, const QString& fileName) const;
  void reindex();

  std::vector<PrintJobRecord> rows_;
  bool bulk_ = false;
  // Each token's rows in ascending order, so a lookup does not scan the table.
  QHash<QString, std::vector<int>> rowsByToken_;
};

// The cell texts, for callers that show a record outside a table.
QString jobStatusText(const PrintJobRecord& job);
QString jobAmountText(double amount);
