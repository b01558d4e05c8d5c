// A spool job's status changes reaching the window, and the job endings and
// lookups other window code uses: the row and record, the card, the phone,
// and for a finished job the report to the service.
#include <QDateTime>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <array>
#include <exception>

#include "foundation/logger.h"
#include "jobs/job_card_rules.h"
#include "jobs/job_status.h"
#include "jobs/jobs_db.h"
#include "jobs/order_number.h"
#include "spooler/spool_watch.h"
#include "window/callback_gate.h"
#include "window/gui_activity.h"
#include "window/jam_reports.h"
#include "window/main_window.h"
#include "window/progress_message.h"

namespace {

// The length is passed along, so a zero byte inside the text does not cut it short.
QString textOf(const std::string& s) { return QString::fromUtf8(s.data(), int(s.size())); }

// The job tables in the order a lookup searches them.
std::array<const PrintJobModel*, 3> inOrder(const PrintJobModel* a, const PrintJobModel* b, const PrintJobModel* c) {
  // Some of the three may be null, so callers test each pointer before using it.
  return {a, b, c};
}

}  // namespace

void PrinterNodeMainWindow::openSpoolGate() {
  // A second call keeps the first gate, so callbacks handed out earlier and later share the same
  // one.
  if (spoolGate) return;
  spoolGate = std::make_shared<WindowCallbackGate>();
  spoolGate->window = this;
}

std::function<void(const PrintJob&)> PrinterNodeMainWindow::spoolStatusCallback() {
  openSpoolGate();
  // The callback captures the gate and not the window. The shared pointer keeps the gate alive for
  // as long as the callback exists, whatever has become of the window by then.
  std::shared_ptr<WindowCallbackGate> gate = spoolGate;
  return [gate](const PrintJob& job) {
    throughGate(gate, 0, [&](PrinterNodeMainWindow& w) {
      w.notifyJobStatus(job);
      return 0;
    });
  };
}

void PrinterNodeMainWindow::notifyJobStatus(const PrintJob& job) {
  // Copies only: the tracker's job is not ours to hold, and the tracker never waits.
  const QString id = textOf(job.id);
  const QString token = textOf(job.token);
  const QString fileName = textOf(job.fileName);
  const QString status = textOf(job.status);
  const qulonglong bytes = job.bytes;
  const int printed = job.pagesPrinted;
  const int pages = job.pages;
  const int pass = job.pass;
  const bool settling = job.settling;
  const bool mayStillPrint = job.mayStillPrint;
  const bool outcomeUnknown = job.outcomeUnknown;
  const quint32 cupsJobId = job.cupsJobId;
  // Queued even when the caller is already on the window's thread: changes are applied in the
  // order they were posted, and the caller returns before any of this runs. Qt drops the call if
  // the window is destroyed first.
  QMetaObject::invokeMethod(
      this,
      [=] {
        if (pass > 0) noteActiveJobPassLeftSpooler(token, pass);
        if (settling && !activeJob.token.isEmpty() && activeJob.token == token) activeJob.lastDataSent(nowMs());
        const bool finished = jobIsFinished(status);
        // The marks are stored before handleJobStatus, which copies them into the record it saves.
        // A change that is settling but also finished, or has a pass above 0, is inserted here and
        // erased on the next line, so it ends up unmarked.
        if (settling) settlingTokens.insert(token);
        if (finished || pass > 0) settlingTokens.erase(token);
        // These two marks are only added here: a later change without the flag does not take them
        // back.
        if (mayStillPrint) mayStillPrintTokens.insert(token);
        if (outcomeUnknown) outcomeUnknownTokens.insert(token);
        // 0 means this change brought no id; one stored earlier stays.
        if (cupsJobId != 0) cupsJobIdOfToken[token] = cupsJobId;
        handleJobStatus(id, token, fileName, bytes, status, printed, pages);
        // The hold is handled after handleJobStatus, so the record is already stored with this
        // status when the hold changes. A change that is both finished and settling takes the
        // first branch only.
        if (finished) {
          // The tracker's last word.
          endSpoolHold(token);
        } else if (settling) {
          // CUPS is done with it: the next job may have the printer while
          // this one's last sheet comes out.
          spoolJobLeftCups(token);
        } else if (pass > 0 && spoolHold.token == token) {
          spoolHold.leftCups = false;  // the backs are still to come
        }
      },
      Qt::QueuedConnection);
}

void PrinterNodeMainWindow::handleJobStatus(const QString& jobId, const QString& token, const QString& fileName,
                                            qulonglong fileSize, const QString& status, int currentPage,
                                            int totalPages) {
  GuiActivityScope activity("applying a print job's status");
  // When this returns true the change goes no further: no row, stored record, card or phone
  // message comes from the code below.
  if (freeReprintStatusTaken(token, status, currentPage, totalPages)) return;

  PrintJobRecord record;
  bool found = false;
  // The first table with a match wins. A job standing in both the waiting table and the history is
  // therefore taken from its waiting row.
  for (const PrintJobModel* m : inOrder(waitingModel, completedModel, historyModel)) {
    if (!m || found) continue;
    if (const PrintJobRecord* r = findJobRow(m->jobs(), token, fileName)) {
      record = *r;
      found = true;
    }
  }
  if (!found) {
    const qint64 now = nowMs();
    const QString suffix = QFileInfo(fileName).suffix().toUpper();
    record.token = token;
    record.fileName = fileName;
    record.fileSize = fileSize;
    // "notes.docx" gives "DOCX"; a name without a suffix gives "PDF".
    record.format = suffix.isEmpty() ? QStringLiteral("PDF") : suffix;
    record.receivedAt = QDateTime::fromMSecsSinceEpoch(now).toString(QStringLiteral("hh:mm:ss"));
    record.receivedAtMs = now;
  }
  record.status = status;
  // With no path the job counts as held in memory, so the waiting table offers no printing by hand
  // for it.
  record.filePath.clear();
  record.finishing = settlingTokens.count(token) > 0;
  record.mayStillPrint = mayStillPrintTokens.count(token) > 0;
  record.outcomeUnknown = outcomeUnknownTokens.count(token) > 0;
  // The id goes into the record before a finished status erases it from the map, so the last saved
  // record still carries it and the map does not keep ended jobs.
  const auto cupsJob = cupsJobIdOfToken.find(token);
  if (cupsJob != cupsJobIdOfToken.end()) record.cupsJobId = cupsJob->second;
  if (jobIsFinished(status)) cupsJobIdOfToken.erase(token);
  // The result is not checked: if the write fails, the rows, card and phone still follow the new
  // status, and saveJobToDatabase logs the loss.
  saveJobToDatabase(record);
  updateJobRow(record);

  // An idle card counts as owned by whichever job reports. It is read after updateJobRow, which
  // may itself have moved the card.
  const bool ownsCard = activeJob.token.isEmpty() || activeJob.token == token;
  if (!activeJob.token.isEmpty() && activeJob.token == token) cardMovedAtMs = nowMs();
  const bool paperTurnChange = activeJob.paperTurn && activeJob.token == token;
  const JobPhase phase = jobPhase(status);
  QString shown = status;
  // While the paper is being turned, a printing status goes to the card and the phone as PAUSED.
  // The stored record keeps the real status.
  if (paperTurnChange && phase == JobPhase::Printing) shown = QStringLiteral("PAUSED");
  const CardAction action = cardActionFor(activeJob.token, token, phase);
  const int percent = notePhonePercent(token, status, shown, ownsCard);
  const bool stalled = jobIsStalled(status);

  // A jam (or its end) on the card's job: the printer rows are read again, so
  // the jammed printer's dot does not stay green.
  if (ownsCard && (status == QLatin1String("PAPER_JAM")) != printerRowsShowJam) {
    // Flipped only when the jam state differs from the last one seen: the first PAPER_JAM reads
    // the printers again, a second in a row does not, and the next other status does once more.
    printerRowsShowJam = !printerRowsShowJam;
    handleRefreshPrinters();
  }

  // Either fork may take over the rest. The record and row are already up to date by then, but the
  // completion report and the phone message below are skipped.
  if (jamForkTaken(record, token, status, found)) return;
  if (paidFailureForkTaken(record, token, status, found)) return;

  if (phase == JobPhase::Printing || stalled) {
    // A job that does not drive the card still gets its row and its phone message. Totals and
    // copies of 0 are raised to 1 for the card.
    if (action == CardAction::Drive) {
      setActiveJobStalled(stalled || paperTurnChange);
      updateActiveJobCard(token, fileName, shown, currentPage, std::max(1, totalPages), std::max(1, record.copies));
    }
  } else if (jobIsFinished(status)) {
    const bool failed = !jobSucceeded(status);
    if (nodeApp) {
      if (found) {
        PrinterNodeApp::JobReport report = jobReportOf(record);
        report.failed = failed;
        if (failed) report.reason = "spooler_failed";
        // The duration is known only while this job is still on the card with a start time. A
        // clock set back in between gives 0, not a negative time: started at 5000, now 4000,
        // reports 0.
        if (activeJob.token == token && activeJob.startedAtMs > 0)
          report.durationMs = std::max<qint64>(0, nowMs() - activeJob.startedAtMs);
        fillReportEvidence(report, token, !failed);
        nodeApp->reportJobCompleted(report);
        noteJobFinishedForAds(record.owner, token, failed);
      } else {
        TW_LOG(WARN, QStringLiteral("[Ledger] job %1 finished but its record is gone; not recorded rather than guessed at")
                         .arg(jobRef(token))
                         .toStdString());
      }
    } else if (found) {
      // Without a node there is no report to send, but the finished job is still counted for its
      // owner.
      noteJobFinishedForAds(record.owner, token, failed);
    }
    if (action == CardAction::Close) {
      stopJobProgressTimer(jobSucceeded(status));
      updateActiveJobCard(QString(), QString(), QStringLiteral("IDLE"), 0, 0, 1);
    }
    documentEnded(token, status);
    if (!fileName.isEmpty()) {
      purgeLegacyDocumentCopies(fileName);
      TW_LOG(INFO, QStringLiteral("[Security] Zero-Retention Policy: Purged job %1's document from disk.")
                       .arg(jobRef(token))
                       .toStdString());
    }
  }

  if (!nodeApp) return;
  // The phone gets the shown status, so a paper turn reads as PAUSED there too. The stall hint is
  // left out in that case, and also when spoolStallHint has none to give.
  QJsonObject o = progressMessage(token, shown, percent);
  if (!jobId.isEmpty()) o.insert(QStringLiteral("jobId"), jobId);
  if (!paperTurnChange) {
    if (const char* hint = spoolStallHint(shown.toStdString())) o.insert(QStringLiteral("error"), QString::fromUtf8(hint));
  }
  nodeApp->sendWebSocketMessage(QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString());
}

// May be called from any thread: off the window's thread it emits a signal and leaves the tables
// alone. The id given is compared with job tokens, not with a separate job number.
void PrinterNodeMainWindow::notifyJobCollected(QString jobId) {
  TW_LOG(INFO, "[COLLECTED] phone 1: request for job " + jobRef(jobId).toStdString());
  if (QThread::currentThread() == thread())
    markJobCollected(jobId);
  else
    emit jobCollectedSignal(jobId);
}

void PrinterNodeMainWindow::markJobCollected(const QString& token) {
  try {
    if (token.isEmpty()) return;
    PrintJobRecord record;
    bool found = false;
    // The finished table is searched first here, since only a printed job can be collected. The
    // match is on the token alone.
    for (const PrintJobModel* m : inOrder(completedModel, waitingModel, historyModel)) {
      if (!m || found) continue;
      for (const PrintJobRecord& r : m->jobs()) {
        if (r.token != token) continue;
        record = r;
        found = true;
        break;
      }
    }
    if (!found) {
      TW_LOG(WARN, "[COLLECTED] no job found for job " + jobRef(token).toStdString());
      return;
    }
    // A repeated request ends here, so the phone is not told twice.
    if (record.status.compare(QLatin1String("COLLECTED"), Qt::CaseInsensitive) == 0) return;
    // A job still waiting or staged has nothing to collect yet.
    if (!jobSucceeded(record.status)) {
      TW_LOG(WARN,
             QStringLiteral("[COLLECTED] job %1 has not printed; not marked collected").arg(jobRef(token)).toStdString());
      return;
    }
    record.status = QStringLiteral("COLLECTED");
    saveJobToDatabase(record);
    updateJobRow(record);
    broadcastQueueUpdate();
    if (nodeApp) {
      nodeApp->sendWebSocketMessage(QJsonDocument(progressMessage(token, QStringLiteral("COLLECTED"), 100))
                                        .toJson(QJsonDocument::Compact)
                                        .toStdString());
    }
    TW_LOG(INFO, QStringLiteral("[COLLECTED] job %1 collected \u2014 closed out").arg(jobRef(token)).toStdString());
  } catch (const std::exception& e) {
    // Nothing thrown above reaches the caller or the event loop. Steps already done, such as the
    // saved record, stay done.
    TW_LOG(ERROR, std::string("[COLLECTED] threw std::exception: ") + e.what());
  } catch (...) {
    TW_LOG(ERROR, "[COLLECTED] threw a non-standard exception");
  }
}

QString PrinterNodeMainWindow::ownerForToken(const QString& token) const {
  if (token.isEmpty()) return QString();
  // A row without an owner does not end the search: if the waiting row has none but the history
  // row does, the history's owner is returned.
  for (const PrintJobModel* m : inOrder(waitingModel, completedModel, historyModel)) {
    if (!m) continue;
    for (const PrintJobRecord& r : m->jobs())
      if (r.token == token && !r.owner.isEmpty()) return r.owner;
  }
  return QString();
}

QString PrinterNodeMainWindow::orderLabelForToken(const QString& token) const {
  for (const PrintJobModel* m : inOrder(waitingModel, completedModel, historyModel)) {
    if (!m) continue;
    for (const PrintJobRecord& r : m->jobs()) {
      // Rows without a usable order day, or with a number outside 1 to 1000000, are passed over. A
      // job whose waiting row has number 0 can still get its label from the history; when no row
      // qualifies, the token itself is the label.
      if (r.token != token || !isOrderDay(r.orderDay) || r.orderSeq < 1 || r.orderSeq > 1000000) continue;
      const QString number = formatOrderNumber(r.orderDay, r.orderSeq);
      return number.isEmpty() ? token : QStringLiteral("Order ") + number;
    }
  }
  return token;
}
