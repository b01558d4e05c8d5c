#pragma once
// The history page: reloading the history table from the jobs database and the
// live tables, and its search box. The search filters what the table shows
// through a proxy and leaves the history model whole, so the statistics and
// the owner and order-label lookups always read every row. GUI thread only.
#include <QSortFilterProxyModel>
#include <QString>

#include <vector>

#include "jobs/print_job_record.h"

class PrintJobModel;

// The window's three job models; any may be null while the window is built.
struct JobTableModels {
  PrintJobModel* queue = nullptr;
  PrintJobModel* recent = nullptr;
  PrintJobModel* history = nullptr;
};

// Rebuilds the history model: the stored rows in their order, then the rows it
// held (each replaces its stored row in place, with the customer's file name
// and ticket it may carry; rows no longer stored come back at the end), then
// the finished and the waiting rows. The first form reads the jobs database
// quietly. False, changing nothing, without a history model.
bool restoreHistoryRows(const JobTableModels& models);
bool restoreHistoryRows(const JobTableModels& models, const std::vector<PrintJobRecord>& stored);

// Shows the rows of a job model whose file name or token, lower-cased,
// contains the search text (trimmed, lower-cased); a blank text shows all.
class HistorySearchFilter : public QSortFilterProxyModel {
  Q_OBJECT
 public:
  explicit HistorySearchFilter(QObject* parent = nullptr);
  ~HistorySearchFilter() override;

  // Returns true when the text is blank: the filter is then cleared.
  bool setSearchText(const QString& text);
  QString needle() const { return needle_; }

 protected:
  bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

 private:
  QString needle_;
};

// One change of the search box's text: filters the table, or, for a blank
// text, clears the filter and reloads the history. Returns true when it
// reloaded (the caller refreshes what it derives from the history). Nothing
// without a filter or a history model.
bool handleHistorySearch(HistorySearchFilter* filter, const QString& text, const JobTableModels& models);
