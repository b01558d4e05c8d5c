#pragma once
// The model behind the window's three job tables (waiting, finished recently,
// history): one whole job record per row, in insertion order. GUI thread only.
#include <QAbstractTableModel>
#include <QHash>
#include <QString>
#include <QVarLengthArray>

#include <functional>
#include <vector>

#include "jobs/print_job_record.h"

// What the window knows of a row beyond its record: why it waits, why it
// failed, what the shop still owes. Empty parts leave the record's own text.
struct JobRowNote {
  QString status;  // the Status cell's text in place of the status word
  QString detail;  // the Status cell's tool tip: the whole reason
  QString brief;   // what the idle card says of it, after the job's name
};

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
  // at the end in one reset (a start with tens of thousands of rows). Room
  // is made for rowsToCome more rows at once.
  void beginBulkLoad(std::size_t rowsToCome = 0);
  void endBulkLoad();

  // Where the rows' notes come from; the model asks it whenever a row is drawn.
  void setNoteSource(std::function<JobRowNote(const PrintJobRecord&)> source);
  // The notes' source has changed its mind: every Status cell is drawn again.
  void refreshNotes();
  // New rows go on top and trimming takes the oldest from the bottom (the
  // finished-recently table); otherwise rows keep their insertion order.
  void setNewestFirst(bool on) { newestFirst_ = on; }
  bool newestFirst() const { return newestFirst_; }
  // Removes the oldest rows until at most limit remain.
  void trimTo(int limit);

  // Read access for the window's lookups.
  const std::vector<PrintJobRecord>& jobs() const { return rows_; }
  // Null for a row outside the list.
  const PrintJobRecord* jobAt(int row) const;

 private:
  // The first row matching as findJobRow would, through the token index; -1 for none.
  int findRow(const QString& token, const QString& fileName) const;
  void reindex();

  JobRowNote noteFor(const PrintJobRecord& job) const;

  std::vector<PrintJobRecord> rows_;
  std::function<JobRowNote(const PrintJobRecord&)> noteSource_;
  bool newestFirst_ = false;
  bool bulk_ = false;
  // Each token's rows in ascending order, so a lookup does not scan the table
  // (almost every token has one row, held without an allocation of its own).
  QHash<QString, QVarLengthArray<int, 1>> rowsByToken_;
};

// The cell texts, for callers that show a record outside a table.
QString jobStatusText(const PrintJobRecord& job);
QString jobAmountText(double amount);
// The money a job stands for: what was paid online when it was, else what the
// phone declared (never below 0). The Amount column and "Today" both read it.
double jobMoney(const PrintJobRecord& job);
