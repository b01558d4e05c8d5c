// Print failures with the customer's money in mind: a paid job that never
// reached the printer goes back to the front of the queue, a paid job that
// cannot print any more is settled through the refund rules, and an unpaid one
// just fails.
#include <QJsonDocument>
#include <QJsonObject>

#include "foundation/logger.h"
#include "jobs/job_status.h"
#include "jobs/order_number.h"
#include "spooler/spooler_books.h"
#include "window/main_window.h"
#include "window/progress_message.h"

namespace {

// Marks a failure the spooler gave no verdict on. paidFailureForkTaken pairs it with -1 pages out
// and hands both to decideRefund.
constexpr PrintOutcome kNoVerdict = static_cast<PrintOutcome>(9);

}  // namespace

// Settles a paid job by the action decideRefund picks. True means the ending is taken care of
// here: parked for the shop or sent to refund. False means nothing was changed, and the caller
// must fail the job itself.
bool PrinterNodeMainWindow::settleUnprintedJob(const PrintJobRecord& record, const QByteArray& document,
                                               PrintOutcome outcome, int pagesOut, const QString& sentence,
                                               const QString& reasonWord, const QString& documentDigest) {
  const RefundAction action = decideRefund(outcome, pagesOut, record.paidPaise > 0);
  if (action == RefundAction::nothing) return false;
  TW_LOG(WARN, QStringLiteral("[Refund] paid job %1 did not print (%2, pages out: %3): %4")
                   .arg(jobRef(record.token), QString::fromUtf8(printOutcomeName(outcome)),
                        pagesOut < 0 ? QStringLiteral("unknown") : QString::number(pagesOut),
                        QString::fromUtf8(refundActionName(action)))
                   .toStdString());
  if (action == RefundAction::ask_shop) {
    QString shown;
    // Zero and unknown both become -1 here: 3 pages out give 3, while 0 and -1 give -1. The raw
    // pagesOut still travels separately in the call below.
    int figure = pagesOut > 0 ? pagesOut : -1;
    // The outcome is tested before the page count, so a job still queued with 2 pages out is
    // described as stopped, not as partly printed.
    if (outcome == PrintOutcome::still_queued)
      shown = tr("The printer stopped before this job finished");
    else if (outcome == PrintOutcome::ticket_refused)
      shown = tr("The reprint could not start: this printer can't print it as it was paid for");
    else if (pagesOut > 0)
      shown = tr("Only part of this job printed");
    else
      shown = tr("The printer did not confirm this job printed");
    // The document is parked along with the record, so this path starts no refund and does not
    // report the copy as released.
    parkJamForDecision(record, document, shown, false, figure, HoldCause::printer_unconfirmed, true, outcome, pagesOut,
                       documentDigest, std::vector<int>());
    return true;
  }
  // Refunded, the job keeps no document: a copy held for a re-delivery goes
  // too, so a resend is not answered as held.
  if (nodeApp) nodeApp->noteCopyReleased(record.token.toStdString());
  startAutoRefund(record, outcome, sentence, reasonWord);
  return true;
}

// Both callbacks end in failRenderedJob and differ in their evidence: a render failure counts as 0
// pages out, an unavailable printer passes on the count it was given. They capture this window, so
// they must not be called after it is gone.
void PrinterNodeMainWindow::wirePipelineFailures(PrintPipelineDeps& deps) {
  deps.failRendered = [this](const QString& fileName, const QString& message, const PrintJobRecord& record) {
    failRenderedJob(fileName, message, record, PrintOutcome::render_failed, 0);
  };
  deps.failUnavailable = [this](const QString& fileName, const QString& message, const PrintJobRecord& record,
                                int pagesOut) {
    failRenderedJob(fileName, message, record, PrintOutcome::printer_unavailable, pagesOut);
  };
}

void PrinterNodeMainWindow::failRenderedJob(const QString&, const QString& message, const PrintJobRecord& record,
                                            PrintOutcome outcome, int pagesOut) {
  // Queued onto the window's thread with copies of the arguments, so the pipeline may call from a
  // worker. The method returns before the failure has been handled.
  QMetaObject::invokeMethod(
      this,
      [this, message, record, outcome, pagesOut] {
        // Asked before the paid branch, so a reprint that freeReprintFailed takes over never
        // reaches the refund rules.
        if (freeReprintFailed(record.token, message)) return;
        if (!activeJob.token.isEmpty() && activeJob.token == record.token) stopJobProgressTimer(false);
        // This path has no document to pass on, so a job parked for the shop from here carries
        // empty bytes. If no settlement applies, the plain failure below follows.
        if (record.paidPaise > 0 && settleUnprintedJob(record, QByteArray(), outcome, pagesOut, message)) return;
        const PrintJobRecord failed = saveJobFailed(record);
        if (nodeApp) nodeApp->noteCopyReleased(failed.token.toStdString());
        broadcastRefundState(failed, QStringLiteral("FAILED"), message, QString(), 0, true, QString());
        TW_LOG(ERROR, QStringLiteral("[AutoPrint] Reported FAILED to customer for job %1: %2")
                          .arg(jobRef(failed.token), message)
                          .toStdString());
      },
      Qt::QueuedConnection);
}

// Does nothing unless the card shows this very token, so callers need not check first and another
// job's progress is left alone.
void PrinterNodeMainWindow::resetCardFor(const QString& token) {
  if (activeJob.token.isEmpty() || activeJob.token != token) return;
  stopJobProgressTimer(false);
  updateActiveJobCard(QString(), QString(), QStringLiteral("IDLE"), 0, 0, 1);
}

// Decides whether a failed job is requeued, settled or left to the caller. True means the caller
// must not fail it as well. For a failed status the spooler's answers are fetched and
// lastFailureEvidence is set even when the result is false.
bool PrinterNodeMainWindow::paidFailureForkTaken(const PrintJobRecord& record, const QString& token,
                                                 const QString& status, bool knownJob) {
  if (jobPhase(status) != JobPhase::Failed) return false;
  const std::string tokenUtf8 = token.toStdString();
  PrintOutcome outcome = kNoVerdict;
  int pagesOut = -1;
  const bool verdict = takeSpoolerVerdict(tokenUtf8, &outcome, &pagesOut);
  // Whatever the call left in the outputs is dropped, so missing evidence always reads as
  // kNoVerdict with -1 pages.
  if (!verdict) {
    outcome = kNoVerdict;
    pagesOut = -1;
  }
  // The empty check matters because a cleared activeDocument has no token either, and two empty
  // tokens would match.
  const bool isActive = !token.isEmpty() && activeDocument.record.token == token;
  // A reprint after a jam may have put out pages the spooler never counted.
  if (verdict && isActive && activeDocument.jamReprint && pagesOut == 0) pagesOut = -1;
  lastFailureEvidence = FailureEvidence{token, outcome, pagesOut};
  const bool handedBack = takeSpoolerResubmit(tokenUtf8);
  if (!knownJob) return false;

  if (handedBack) {
    const bool canHold = isActive && !activeDocument.freeReprint && !activeDocument.document.isEmpty();
    bool queued = false;
    for (const PendingPrint& p : printQueue.jobs)
      if (p.record.token == token) queued = true;
    // A job with a refund attempt or a jam hold must not go back into the queue too, or it could
    // be both printed and settled.
    const bool alreadySettling = autoRefundAttempts.count(token) > 0 || findJamHold(jamHolds, token) != nullptr;
    // An empty reason means the job may be held. The first failing test names the reason. A
    // document that brings the held bytes exactly to the cap still fits.
    QString why;
    if (!canHold)
      why = QStringLiteral("its document is no longer in memory");
    else if (queued)
      why = QStringLiteral("it is already queued");
    else if (alreadySettling)
      why = QStringLiteral("it is already being settled");
    else if (jamHolds.bytesHeld() + activeDocument.document.size() > kJamHoldByteCap)
      why = QStringLiteral("the hold budget is full");
    if (why.isEmpty()) {
      PendingPrint entry = std::move(activeDocument);
      // Replaced after the move, so no leftover of the requeued job is still taken for the active
      // document.
      activeDocument = PendingPrint();
      entry.record.status = QStringLiteral("QUEUED");
      entry.record.message.clear();
      lastFailureEvidence = FailureEvidence();
      resetCardFor(token);
      // Size and record are copied now because entry is moved into the queue below and must not be
      // read afterwards.
      const qint64 bytes = entry.document.size();
      const PrintJobRecord saved = entry.record;
      printQueue.jobs.push_front(std::move(entry));
      saveJobToDatabase(saved);
      updateJobRow(saved);
      TW_LOG(WARN, QStringLiteral("[PrintQueue] job %1 never reached the printer; holding it at the FRONT of the queue "
                                  "(%2 bytes in RAM) to print when the printer is reachable. Not charged again.")
                       .arg(jobRef(token))
                       .arg(bytes)
                       .toStdString());
      broadcastRefundState(saved, QStringLiteral("QUEUED"), QString(), QString(), 0, true, QString());
      // Pumped last, so QUEUED is saved and broadcast before the queue can start the job again.
      pumpPrintQueue();
      return true;
    }
    TW_LOG(WARN, QStringLiteral("[PrintQueue] job %1 never reached the printer and cannot be held (%2); settling it "
                                "instead")
                     .arg(jobRef(token), why)
                     .toStdString());
    // In these two cases the job already has another path to its end, so only the card is cleared.
    // A missing document or a full budget goes on to the refund rules below.
    if (queued || alreadySettling) {
      resetCardFor(token);
      return true;
    }
  }

  if (record.paidPaise <= 0) return false;
  // Asked before anything is cleared, so on nothing the caller still finds the card and the active
  // document as they were. settleUnprintedJob asks again with the same values.
  const RefundAction action = decideRefund(outcome, pagesOut, true);
  if (action == RefundAction::nothing) return false;
  if (!verdict)
    TW_LOG(WARN, QStringLiteral("[Refund] paid job %1 failed with no spooler evidence of how; the shop decides")
                     .arg(jobRef(token))
                     .toStdString());
  resetCardFor(token);
  QByteArray bytes;
  QString digest;
  // The document and digest are taken out before activeDocument is cleared, since the shop may
  // need them for its decision. For a job that is not active both stay empty.
  if (isActive && activeDocument.record.token == token) {
    bytes = activeDocument.document;
    digest = activeDocument.documentDigest;
    activeDocument = PendingPrint();
  }
  if (action == RefundAction::auto_refund) noteJobFinishedForAds(record.owner, token, true);
  return settleUnprintedJob(record, bytes, outcome, pagesOut, QString(), QString(), digest);
}

// Ends the wait of the held jobs. Held free reprints are ended first, even when the queue is
// empty, and a jam parks the rest instead of failing them.
void PrinterNodeMainWindow::failHeldJobs(const QString& reason, bool jammed) {
  endHeldFreeReprints();
  if (printQueue.jobs.empty()) return;
  // Behind a jam the documents are kept for the outlet's decision.
  if (jammed) {
    parkHeldJobsAsJam(reason);
    return;
  }
  TW_LOG(ERROR, QStringLiteral("[PrintQueue] giving up on %1 held job(s) after %2 minutes: %3")
                    .arg(static_cast<qulonglong>(printQueue.jobs.size()))
                    .arg(10)
                    .arg(reason)
                    .toStdString());
  while (!printQueue.jobs.empty()) {
    PendingPrint p = std::move(printQueue.jobs.front());
    printQueue.jobs.pop_front();
    // A held job has put out 0 pages, but a reprint after a jam may have printed some earlier, so
    // its count is -1 for unknown. A settled job skips the FAILED steps below.
    if (settleUnprintedJob(p.record, p.document, PrintOutcome::printer_unavailable, p.jamReprint ? -1 : 0, reason,
                           QString(), p.documentDigest))
      continue;
    p.record.status = QStringLiteral("FAILED");
    saveJobToDatabase(p.record);
    updateJobRow(p.record);
    if (!nodeApp) continue;
    nodeApp->noteCopyReleased(p.record.token.toStdString());
    QJsonObject o = progressMessage(p.record.token, QStringLiteral("FAILED"), 0);
    o.insert(QStringLiteral("error"), reason);
    nodeApp->sendWebSocketMessage(QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString());
  }
  broadcastQueueUpdate();
}
