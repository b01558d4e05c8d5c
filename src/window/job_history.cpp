/*
 * Rebuilds the history table from stored and live rows and narrows what it shows by a search text.
 * A search change goes to the proxy first, and only a blank text goes on to the reload, which
 * reads the database and merges the rows into the model. Later sources are added last, so for the
 * same job the live row has the final word over the stored one. The model itself is not narrowed
 * by a search.
 */
#include "window/job_history.h"

#include "jobs/jobs_db.h"
#include "window/print_job_model.h"

bool restoreHistoryRows(const JobTableModels& models) {
  if (!models.history) return false;
  return restoreHistoryRows(models, loadJobsQuietly());
}

bool restoreHistoryRows(const JobTableModels& models, const std::vector<PrintJobRecord>& stored) {
  PrintJobModel* history = models.history;
  if (!history) return false;
  // Copied before the clear, which would otherwise lose the rows that exist only in this model.
  const std::vector<PrintJobRecord> held = history->jobs();
  history->clearJobs();
  for (const PrintJobRecord& r : stored) history->addOrUpdateJob(r);
  for (const PrintJobRecord& r : held) history->addOrUpdateJob(r);
  for (const PrintJobModel* live : {static_cast<const PrintJobModel*>(models.recent), static_cast<const PrintJobModel*>(models.queue)}) {
    if (!live || live == history) continue;
    for (const PrintJobRecord& r : live->jobs()) history->addOrUpdateJob(r);
  }
  return true;
}

HistorySearchFilter::HistorySearchFilter(QObject* parent) : QSortFilterProxyModel(parent) {
  setDynamicSortFilter(true);
}

HistorySearchFilter::~HistorySearchFilter() = default;

bool HistorySearchFilter::setSearchText(const QString& text) {
  const QString needle = text.trimmed().toLower();
  // An unchanged needle skips the refiltering, but a blank one still returns true, so
  // handleHistorySearch reloads each time it is given blank text.
  if (needle != needle_) {
    needle_ = needle;
    invalidateFilter();
  }
  return needle_.isEmpty();
}

bool HistorySearchFilter::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const {
  if (needle_.isEmpty() || sourceParent.isValid()) return true;
  const auto* jobs = qobject_cast<const PrintJobModel*>(sourceModel());
  const PrintJobRecord* job = jobs ? jobs->jobAt(sourceRow) : nullptr;
  // A row that cannot be read as a job stays visible, so a different source model is shown
  // unfiltered.
  if (!job) return true;
  return job->fileName.toLower().contains(needle_) || job->token.toLower().contains(needle_);
}

bool handleHistorySearch(HistorySearchFilter* filter, const QString& text, const JobTableModels& models) {
  if (!filter || !models.history) return false;
  if (!filter->setSearchText(text)) return false;
  return restoreHistoryRows(models);
}
