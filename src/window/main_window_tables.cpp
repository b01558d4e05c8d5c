// The window's job tables: waiting, finished recently and the history; the
// "Today" figures; the clear, delete and manual-print actions; page moves.
// Every change of a job reaches the tables through updateJobRow.
#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableView>
#include <QThread>

#include "foundation/logger.h"
#include "jobs/job_status.h"
#include "jobs/jobs_db.h"
#include "jobs/order_number.h"
#include "window/gui_activity.h"
#include "window/job_history.h"
#include "window/main_window.h"

namespace {

bool onGuiThread(const QObject* o) { return QThread::currentThread() == o->thread(); }

// The row's record, or a default one for a row outside the model.
PrintJobRecord rowRecord(const PrintJobModel* model, int row) {
  // A null model or a row of -1 gives a record with empty token and file name. Callers test those
  // fields and need no range check of their own.
  const PrintJobRecord* r = model ? model->jobAt(row) : nullptr;
  return r ? *r : PrintJobRecord();
}

}  // namespace

bool PrinterNodeMainWindow::findJobRecord(const QString& token, PrintJobRecord* out) const {
  // Searches jobsModel, which is a member and so is there even when the table models are not. A
  // null out only asks whether the job exists, and out is left untouched when it does not.
  for (const PrintJobRecord& r : jobsModel.jobs()) {
    if (r.token != token) continue;
    if (out) *out = r;
    return true;
  }
  return false;
}

bool PrinterNodeMainWindow::saveJobToDatabase(const PrintJobRecord& record) {
  // False means the change lives only in memory. Callers may carry on with the tables, so the log
  // line is the lasting trace of the failure.
  if (saveJob(record)) return true;
  TW_LOG(ERROR, QStringLiteral("[JobsDb] job %1 (%2) was not recorded on disk; a restart now would not remember this "
                               "change")
                    .arg(jobRef(record.token), record.status)
                    .toStdString());
  return false;
}

void PrinterNodeMainWindow::updateJobRow(const PrintJobRecord& record) {
  if (!onGuiThread(this)) {
    // The record is captured by value because the caller's may be gone when the queued call runs.
    // Off the window's thread, the tables are therefore not yet changed when this returns.
    QMetaObject::invokeMethod(this, [this, record] { updateJobRow(record); }, Qt::QueuedConnection);
    return;
  }
  GuiActivityScope activity("updating the job tables");
  jobsModel.addOrUpdateJob(record);
  if (historyModel) historyModel->addOrUpdateJob(record);
  // The status alone decides the table. A job that stops waiting leaves the waiting table and
  // joins the finished one in the same call, while jobsModel and the history hold it in both
  // states.
  if (staysInWaitingTable(record.status)) {
    if (waitingModel) waitingModel->addOrUpdateJob(record);
    if (jobPhase(record.status) == JobPhase::Printing)
      updateActiveJobCard(record.token, record.fileName, record.status, 1, 1, 1);
  } else {
    if (waitingModel) waitingModel->removeJobByToken(record.token, record.fileName);
    if (completedModel) {
      completedModel->addOrUpdateJob(record);
      // Only the finished table is cut to 10 rows; the history keeps the rest.
      completedModel->trimTo(10);
    }
    // The card is cleared only if its pill carries this token and, when the card has a file name,
    // the record is that same document. A job ending elsewhere leaves the card as it is.
    if (activeJobOrderPill && activeJobOrderPill->property("jobToken").toString() == record.token &&
        (activeJob.fileName.isEmpty() || sameJobDocument(record, record.token, activeJob.fileName)))
      updateActiveJobCard(QString(), QString(), QStringLiteral("IDLE"), 0, 0, 1);
  }
  // During a load these refreshes would run once per row. loadJobsFromDatabase runs them once at
  // its end instead, so 500 rows cost one refresh and not 500.
  if (loadingJobs) return;
  // A selected row that changed may change what its buttons can do.
  handleWaitingSelectionChanged();
  handleCompletedSelectionChanged();
  updateStatisticsPanel();
  broadcastQueueUpdate();
}

void PrinterNodeMainWindow::loadJobsFromDatabase() {
  for (PrintJobModel* m : {waitingModel, completedModel, historyModel})
    if (m) m->clearJobs();
  jobsModel.clearJobs();
  // Emptied first, because the load below is handed this set to fill.
  jamsClosedAtRestart.clear();
  // Shared with the node's own load at start: the rows are not copied again.
  const std::shared_ptr<const std::vector<PrintJobRecord>> loaded = loadJobsShared(&jamsClosedAtRestart);
  // A reference into the shared rows, valid because loaded holds them until this function returns.
  const std::vector<PrintJobRecord>& jobs = *loaded;
  // A waiting job of the last run has no document here: the node holds none
  // across a restart.
  jobsFromLastRun.clear();
  rowsFromLastRun.clear();
  std::size_t waiting = 0;
  for (const PrintJobRecord& r : jobs) {
    // Both sets are filled before any row reaches the tables, so code run by updateJobRow can
    // already tell a job of the last run from a new one.
    if (jobPhase(r.status) == JobPhase::Waiting) jobsFromLastRun.insert(r.token);
    if (jobPhase(r.status) == JobPhase::Failed) rowsFromLastRun.insert(r.token);
    if (staysInWaitingTable(r.status)) ++waiting;
  }
  // The tables take the rows in one go: row by row, each view redraws its
  // layout once per row.
  PrintJobModel* const models[] = {&jobsModel, waitingModel, completedModel, historyModel};
  // Matches the models above place by place. With 200 jobs of which 3 wait, it is 200, 3, 0 and
  // 200; the finished table gets 0 because it is trimmed to a few rows anyway.
  const std::size_t toCome[] = {jobs.size(), waiting, 0, jobs.size()};
  for (std::size_t i = 0; i < 4; ++i)
    if (models[i]) models[i]->beginBulkLoad(toCome[i]);
  // Has to run on the window's thread: from another one updateJobRow would only post each row, and
  // the rows would arrive after the flag is off and the bulk load has ended.
  loadingJobs = true;
  for (const PrintJobRecord& r : jobs) updateJobRow(r);
  loadingJobs = false;
  // The bulk load ends before the selection handlers below read the models.
  for (PrintJobModel* m : models)
    if (m) m->endBulkLoad();
  handleWaitingSelectionChanged();
  handleCompletedSelectionChanged();
  updateStatisticsPanel();
  broadcastQueueUpdate();
}

void PrinterNodeMainWindow::updateStatisticsPanel() {
  if (!onGuiThread(this)) {
    // The models and labels belong to the window's thread, so a call from elsewhere is posted and
    // the figures change a little later.
    QMetaObject::invokeMethod(this, [this] { updateStatisticsPanel(); }, Qt::QueuedConnection);
    return;
  }
  GuiActivityScope activity("updating the statistics panel");
  // "Today": jobs received on the current local day that printed, collected
  // ones included.
  const QDateTime now = QDateTime::fromMSecsSinceEpoch(nowMs());
  const QDate today = now.date();
  int jobs = 0;
  qint64 pages = 0;
  double earned = 0.0;
  if (historyModel) {
    for (const PrintJobRecord& r : historyModel->jobs()) {
      const bool done = jobSucceeded(r.status) || r.status.compare(QLatin1String("COLLECTED"), Qt::CaseInsensitive) == 0;
      // The day is that of receipt, not of printing: a job received at 23:58 and printed at 00:01
      // is not in the new day's figures. A receipt time of 0 or less is unknown and is left out.
      if (!done || r.receivedAtMs <= 0 || QDateTime::fromMSecsSinceEpoch(r.receivedAtMs).date() != today) continue;
      ++jobs;
      pages += r.totalPages;
      earned += jobMoney(r);
    }
  }
  // The labels are looked up by object name; one that is not in the window is skipped.
  if (auto* l = findChild<QLabel*>(QStringLiteral("statsJobsDoneLabel"))) l->setText(QString::number(jobs));
  if (auto* l = findChild<QLabel*>(QStringLiteral("statsPagesPrintedLabel"))) l->setText(QString::number(pages));
  if (auto* l = findChild<QLabel*>(QStringLiteral("statsEarningsLabel")))
    l->setText(QString::fromUtf8("\xE2\x82\xB9") + QString::number(earned, 'f', 2));

  // The figures start again at the next local midnight.
  if (!statsMidnightTimer) {
    // Made once and owned by the window. Later calls restart the same timer, so there is never
    // more than one waiting.
    statsMidnightTimer = new QTimer(this);
    statsMidnightTimer->setSingleShot(true);
    connect(statsMidnightTimer, &QTimer::timeout, this, [this] { updateStatisticsPanel(); });
  }
  // Aims one second past midnight, so the date has surely changed when the timer fires. At
  // 23:00:00 on an ordinary day that is 3600000 + 1000 = 3601000 ms. The floor of 1000 keeps a
  // zero or negative wait from firing at once, and a day in milliseconds fits an int.
  const qint64 untilMidnight = now.msecsTo(QDateTime(today.addDays(1), QTime(0, 0)));
  statsMidnightTimer->start(int(std::max<qint64>(1000, untilMidnight + 1000)));
}

void PrinterNodeMainWindow::handleClearHistory() {
  // Any answer but Yes, closing the box included, leaves everything as it was.
  if (QMessageBox::question(this, QStringLiteral("Clear print history"),
                            QStringLiteral("Are you sure? This will permanently delete all print history records."),
                            QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
    return;
  clearAllJobs();
  recheckPrintedCopies(QString());
  if (historyModel) historyModel->clearJobs();
  if (completedModel) completedModel->clearJobs();
  QMessageBox::information(this, QStringLiteral("History cleared"), QStringLiteral("Print history cleared."));
  updateStatisticsPanel();
}

void PrinterNodeMainWindow::handleClearQueue() {
  if (QMessageBox::question(this, QStringLiteral("Clear print queue"),
                            QStringLiteral("Remove the jobs waiting to print? Jobs paid online and the job printing "
                                           "now stay; finished jobs stay in Finished recently and the history."),
                            QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
    return;
  if (!waitingModel) return;
  // Bottom up; paid jobs and the job printing now stay, and the owner is told
  // which stayed and why.
  int removed = 0;
  QStringList kept;
  // Deleting a row moves the ones below it up. Going down, removing row 2 would turn row 3 into
  // row 2 and the loop would step over it.
  for (int row = waitingModel->rowCount() - 1; row >= 0; --row) {
    const PrintJobRecord r = rowRecord(waitingModel, row);
    // The record is a copy and the reason is taken before the delete, so both can still be used
    // after the row is gone.
    const JobStay why = whyJobStays(r);
    // False keeps deleteWaitingJob from opening a box per job; the one summary at the end covers
    // them all. A row without a token is refused with no reason, so it counts neither as removed
    // nor as kept.
    if (deleteWaitingJob(r.token, false)) {
      ++removed;
    } else if (why != JobStay::None) {
      QString name = orderLabelForToken(r.token);
      if (!r.fileName.isEmpty()) name += QStringLiteral(" (") + r.fileName + QStringLiteral(")");
      // The loop runs from the bottom, so prepending puts the kept jobs back in table order.
      kept.prepend(why == JobStay::Paid
                       ? name + QStringLiteral(" was paid online: it prints from the queue, or is refunded if it "
                                               "cannot print.")
                       : name + QStringLiteral(" is printing now: it can be removed once it has left the printer."));
    }
  }
  QString text = removed == 1 ? QStringLiteral("Removed 1 job from the queue.")
                              : QStringLiteral("Removed %1 jobs from the queue.").arg(removed);
  if (!kept.isEmpty()) {
    // Keeps the box to a readable height: with 13 kept jobs, 10 are named and the last line says
    // "and 3 more".
    constexpr int kNamed = 10;
    text += kept.size() == 1 ? QStringLiteral("\n\n1 job was kept:")
                             : QStringLiteral("\n\n%1 jobs were kept:").arg(kept.size());
    for (int i = 0; i < kept.size() && i < kNamed; ++i) text += QStringLiteral("\n\u2022 ") + kept.at(i);
    if (kept.size() > kNamed) text += QStringLiteral("\n\u2026 and %1 more.").arg(kept.size() - kNamed);
  }
  QMessageBox::information(this, QStringLiteral("Print queue"), text);
}

PrinterNodeMainWindow::JobStay PrinterNodeMainWindow::whyJobStays(const PrintJobRecord& record) const {
  // Any one of the three marks makes the job paid. This is tested before printing, so a paid job
  // that is on the printer is reported as Paid.
  if (record.paidPaise > 0 || !record.ticket.isEmpty() || !record.ticketCode.isEmpty()) return JobStay::Paid;
  const QString& token = record.token;
  // Three signs, any of which is enough: the document being handled, the job the queue has
  // started, or the row's own status. The queue's token counts only while the queue is busy, so
  // one left from an earlier job does not hold a row back.
  const bool printingNow = (!activeDocumentToken.isEmpty() && activeDocumentToken == token) ||
                           (printQueue.busy && queueStartedToken == token) ||
                           jobPhase(record.status) == JobPhase::Printing;
  return printingNow ? JobStay::Printing : JobStay::None;
}

// Looks the record up afresh by token, so the decision rests on the row as it is now and not on a
// copy taken when a menu was opened. Returns true only when the job was removed.
bool PrinterNodeMainWindow::deleteWaitingJob(const QString& token, bool interactive) {
  PrintJobRecord record;
  bool found = false;
  if (waitingModel) {
    for (const PrintJobRecord& r : waitingModel->jobs())
      if (r.token == token) {
        record = r;
        found = true;
        break;
      }
  }
  // An empty token is refused even when a row matches it, since every removal below goes by token.
  if (!found || token.isEmpty()) return false;
  const JobStay why = whyJobStays(record);
  if (why == JobStay::Paid) {
    TW_LOG(WARN, QStringLiteral("[Queue] job %1 not deleted: it was paid online").arg(jobRef(token)).toStdString());
    // The flag decides only whether a box is shown; the refusal and the log line are the same
    // either way.
    if (interactive)
      QMessageBox::information(this, QStringLiteral("Paid online"),
                               QStringLiteral("This job was paid for online, so it can't be deleted here. It prints "
                                              "from the queue, or is refunded if it cannot print."));
    return false;
  }
  if (why == JobStay::Printing) {
    TW_LOG(WARN, QStringLiteral("[Queue] job %1 not deleted: it is printing now").arg(jobRef(token)).toStdString());
    if (interactive)
      QMessageBox::information(this, QStringLiteral("Printing now"),
                               QStringLiteral("This job is printing now, so it can't be deleted until it has left "
                                              "the printer."));
    return false;
  }
  // Its queued document goes too, or it would print later.
  for (auto it = printQueue.jobs.begin(); it != printQueue.jobs.end();) {
    // erase returns the next entry, so the iterator moves on only when nothing was erased. The
    // loop runs to the end, so several entries with this token all go.
    if (it->record.token == token)
      it = printQueue.jobs.erase(it);
    else
      ++it;
  }
  // Removed from the stored jobs as well as from the tables, or the next load would bring the row
  // back.
  removeJobFromDatabase(token);
  waitingModel->removeJobByToken(token);
  // Gone from the jobs file, so gone from the history too, not left "Queued".
  jobsModel.removeJobByToken(token);
  if (historyModel) historyModel->removeJobByToken(token);
  if (nodeApp) nodeApp->noteCopyReleased(token.toStdString());
  // Sent after the job has left the queue, the store and the tables, so the failure is announced
  // only once nothing here can still print it.
  broadcastPrintFailure(token, QStringLiteral("The outlet removed this job; nothing was printed."));
  broadcastQueueUpdate();
  return true;
}

namespace {
// The current row of a table with a selection, or -1.
int selectedRow(QTableView* table, const PrintJobModel* model) {
  // A Qt view can have a current row with nothing selected, so the selection is tested first.
  // Otherwise a button could act on a row the user does not see as chosen.
  if (!table || !model || !table->selectionModel() || !table->selectionModel()->hasSelection()) return -1;
  const int row = table->selectionModel()->currentIndex().row();
  return row >= 0 && row < model->rowCount() ? row : -1;
}
}  // namespace

void PrinterNodeMainWindow::handleDeleteSelected() {
  const int row = selectedRow(waitingTable, waitingModel);
  if (row < 0) return;
  // Passing true makes a refusal explain itself in a box, since the user asked for this one job.
  deleteWaitingJob(rowRecord(waitingModel, row).token, true);
}

void PrinterNodeMainWindow::handlePrintSelected() {
  const int row = selectedRow(waitingTable, waitingModel);
  if (row < 0) return;
  printWaitingRow(rowRecord(waitingModel, row));
}

// Why a phone's job has no "Print now": there is no file, and what it waits
// for (its own note), else that the queue prints it in its turn.
QString PrinterNodeMainWindow::inMemoryJobText(const PrintJobRecord& r) const {
  const JobRowNote note = jobRowNote(r);
  // The job's own note takes the place of the general sentence when it has one, so a job held up
  // for a reason is not said to be just waiting its turn.
  return QStringLiteral("This job came from a customer's phone and is held in memory only, so there is no file to "
                        "print by hand. ") +
         (note.detail.isEmpty() ? QStringLiteral("It prints from the queue by itself when its turn comes.")
                                : note.detail);
}

void PrinterNodeMainWindow::printWaitingRow(const PrintJobRecord& r) {
  // A name without a path marks a job held in memory. handleJobStatus clears the path, so a job it
  // has updated is answered here with the explanation and does not reach printJobFile's "File not
  // found".
  if (!r.fileName.isEmpty() && r.filePath.isEmpty()) {
    QMessageBox::information(this, QStringLiteral("Prints from the queue"), inMemoryJobText(r));
    return;
  }
  printJobFile(r.filePath, true);
}

void PrinterNodeMainWindow::handleWaitingSelectionChanged() {
  const int row = selectedRow(waitingTable, waitingModel);
  const bool enabled = row >= 0;
  // A phone's document is held in memory only: there is no file to print by
  // hand, and the queue prints it when its turn comes.
  const bool inMemory = enabled && rowRecord(waitingModel, row).filePath.isEmpty();
  if (printNowButton) {
    // The tooltip says why the button is off for a job held in memory; with nothing selected the
    // button is off without one.
    printNowButton->setEnabled(enabled && !inMemory);
    printNowButton->setToolTip(inMemory ? inMemoryJobText(rowRecord(waitingModel, row)) : QString());
  }
  // Enabled for paid and printing jobs too: deleteWaitingJob refuses those and tells the user why.
  if (deleteJobButton) deleteJobButton->setEnabled(enabled);
}

void PrinterNodeMainWindow::handleCompletedSelectionChanged() {
  if (!markCollectedButton) return;
  const int row = selectedRow(completedTable, completedModel);
  // With nothing selected the button stays on and says to select a job.
  const QString status = row >= 0 ? rowRecord(completedModel, row).status : QString();
  const bool collected = status.compare(QLatin1String("COLLECTED"), Qt::CaseInsensitive) == 0;
  // No selection gives row -1 and counts as allowed. With a row selected the job must have printed
  // and not be collected yet, so a failed job and one already collected both turn the button off,
  // each with its own tooltip.
  const bool printed = row < 0 || (jobSucceeded(status) && !collected);
  markCollectedButton->setEnabled(printed);
  markCollectedButton->setToolTip(
      printed ? QStringLiteral("Select a finished job, then press this once the customer has picked up their papers")
      : collected ? QStringLiteral("This job is already marked collected.")
                  : QStringLiteral("This job did not print, so there is nothing to collect."));
}
void PrinterNodeMainWindow::handleHistorySelectionChanged() {}

void PrinterNodeMainWindow::handleHistorySearch(const QString& text) {
  if (!historyTable) return;
  // The leading :: picks the free function; without it this method would call itself. The figures
  // are refreshed only when it returns true.
  if (::handleHistorySearch(historyFilter, text, {waitingModel, completedModel, historyModel})) updateStatisticsPanel();
}

void PrinterNodeMainWindow::handleWaitingDoubleClicked(const QModelIndex& index) {
  const PrintJobRecord r = rowRecord(waitingModel, index.row());
  if (!r.fileName.isEmpty()) printWaitingRow(r);
}
void PrinterNodeMainWindow::handleCompletedDoubleClicked(const QModelIndex& index) {
  const PrintJobRecord r = rowRecord(completedModel, index.row());
  // Needs a file that is still on disk and does nothing otherwise. A double click on a waiting row
  // differs: there the user is told why it cannot be printed by hand.
  if (!r.fileName.isEmpty() && !r.filePath.isEmpty() && QFile::exists(r.filePath)) printJobFile(r.filePath, true);
}
void PrinterNodeMainWindow::handleHistoryDoubleClicked(const QModelIndex& index) {
  // The table shows the search's rows; the record is the model's.
  const QModelIndex source = historyFilter && index.model() == historyFilter ? historyFilter->mapToSource(index) : index;
  // While a search is active, the view's row 0 may be row 37 of the model. Using the view's number
  // directly would print a different job.
  const PrintJobRecord r = rowRecord(historyModel, source.row());
  if (!r.fileName.isEmpty() && !r.filePath.isEmpty() && QFile::exists(r.filePath)) printJobFile(r.filePath, true);
}

void PrinterNodeMainWindow::handleWaitingContextMenu(const QPoint& pos) {
  if (!waitingTable) return;
  const QModelIndex index = waitingTable->indexAt(pos);
  if (!index.isValid()) return;
  // A copy, because the menu below runs its own event loop and rows can move or vanish while it is
  // open. The actions use this record and its token, not the row number.
  const PrintJobRecord r = rowRecord(waitingModel, index.row());
  if (r.token.isEmpty()) return;
  QMenu menu(this);
  connect(menu.addAction(QStringLiteral("Print ") + r.fileName), &QAction::triggered, this,
          [this, r] { printWaitingRow(r); });
  menu.addSeparator();
  connect(menu.addAction(QStringLiteral("Delete job")), &QAction::triggered, this,
          [this, r] { deleteWaitingJob(r.token, true); });
  // Blocks until the menu closes, which is why the menu can live on the stack; a chosen action
  // runs before this returns.
  menu.exec(waitingTable->viewport()->mapToGlobal(pos));
}

// Prints a file from disk by hand. It borrows the record of a known job where there is one, so the
// print keeps that job's token and settings; the interactive flag decides whether message boxes
// appear.
void PrinterNodeMainWindow::printJobFile(const QString& path, bool interactive) {
  if (path.isEmpty() || !QFile::exists(path)) {
    if (interactive)
      QMessageBox::warning(this, QStringLiteral("File not found"), QStringLiteral("The print job file was not found."));
    return;
  }
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return;
  // The whole document is read into memory, and printing works from these bytes and not from the
  // path.
  const QByteArray bytes = file.readAll();
  const QString name = QFileInfo(path).fileName();
  PrintJobRecord record;
  bool found = false;
  for (PrintJobModel* m : {waitingModel, historyModel}) {
    // Waiting jobs are searched before the history, and the first row with the same path or the
    // same bare file name is used.
    if (!m || found) continue;
    for (const PrintJobRecord& r : m->jobs())
      if (r.filePath == path || r.fileName == name) {
        record = r;
        found = true;
        break;
      }
  }
  if (!found) {
    record.fileName = name;
    record.filePath = path;
    // A file no job knows gets a token made from its name: "a.pdf" becomes "#SPOOL-a.pdf". The
    // same name gives the same token each time.
    record.token = QStringLiteral("#SPOOL-") + name;
  }
  // Asked after the lookup, because the answer depends on the job's record, and before anything is
  // sent to the printer.
  if (refuseManualReprintOfPaidJob(record, interactive)) return;
  autoPrintToDefaultPrinter(name, bytes, record.token, record);
  if (interactive)
    QMessageBox::information(this, QStringLiteral("Sent to printer"),
                             QStringLiteral("Document sent to the default printer."));
}

void PrinterNodeMainWindow::saveJobFileAs(const QString& path, const QString& suggestedName) {
  if (!QFile::exists(path)) {
    QMessageBox::warning(this, QStringLiteral("File not found"), QStringLiteral("The print job file was not found."));
    return;
  }
  const QString chosen = QFileDialog::getSaveFileName(this, QStringLiteral("Save document"), suggestedName,
                                                      QStringLiteral("All Files (*.*)"));
  // An empty name means the dialog was cancelled.
  if (chosen.isEmpty()) return;
  QFile::copy(path, chosen);
  QMessageBox::information(this, QStringLiteral("Saved"), QStringLiteral("File saved to:\n") + chosen);
}
