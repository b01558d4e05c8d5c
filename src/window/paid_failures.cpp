// Print failures with the customer's money in mind: a paid job that cannot be
// printed is settled through the refund rules; an unpaid one just fails.
#include "foundation/logger.h"
#include "jobs/order_number.h"
#include "window/main_window.h"

bool PrinterNodeMainWindow::settleUnprintedJob(const PrintJobRecord& record, const QByteArray&, PrintOutcome outcome,
                                               int pagesOut, const QString& sentence, const QString& reasonWord,
                                               const QString&) {
  const RefundAction action = decideRefund(outcome, pagesOut, record.paidPaise > 0);
  if (action == RefundAction::nothing) return false;
  TW_LOG(WARN, QStringLiteral("[Refund] paid job %1 did not print (%2, pages out: %3): %4")
                   .arg(jobRef(record.token), QString::fromUtf8(printOutcomeName(outcome)),
                        pagesOut < 0 ? QStringLiteral("unknown") : QString::number(pagesOut),
                        QString::fromUtf8(refundActionName(action)))
                   .toStdString());
  // Holding a job for the outlet's decision comes with the jam holds; until
  // then such a job ends as the caller's failure.
  if (action != RefundAction::auto_refund) return false;
  startAutoRefund(record, outcome, sentence, reasonWord);
  return true;
}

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
  QMetaObject::invokeMethod(
      this,
      [this, message, record, outcome, pagesOut] {
        if (freeReprintFailed(record.token, message)) return;
        if (!activeJob.token.isEmpty() && activeJob.token == record.token) stopJobProgressTimer(false);
        if (record.paidPaise > 0 && settleUnprintedJob(record, QByteArray(), outcome, pagesOut, message)) return;
        PrintJobRecord failed = record;
        failed.status = QStringLiteral("FAILED");
        saveJobToDatabase(failed);
        updateJobRow(failed);
        if (nodeApp) nodeApp->noteCopyReleased(failed.token.toStdString());
        broadcastRefundState(failed, QStringLiteral("FAILED"), message, QString(), 0, true, QString());
        TW_LOG(ERROR, QStringLiteral("[AutoPrint] Reported FAILED to customer for job %1: %2")
                          .arg(jobRef(failed.token), message)
                          .toStdString());
      },
      Qt::QueuedConnection);
}
