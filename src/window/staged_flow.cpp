// Staged jobs in the window. This build makes no payment looks: a look asked
// for stays asked until a build that makes them.
#include <QMessageBox>

#include "foundation/logger.h"
#include "jobs/order_number.h"
#include "payments/print_ticket.h"
#include "window/main_window.h"

void PrinterNodeMainWindow::pollStagedPayments() {}

// Admission of a paid job: this deployment takes cash, so the job joins the
// back of the queue without an online payment check.
void PrinterNodeMainWindow::admitPaidJob(const PrintJobRecord& record, const QByteArray& document,
                                         const QString& digest) {
  PendingPrint p;
  p.record = record;
  p.document = document;
  p.documentDigest = digest;
  printQueue.jobs.push_back(std::move(p));
  TW_LOG(INFO, QStringLiteral("[Pay] job %1 printing without an online payment (this deployment takes cash)")
                   .arg(jobRef(record.token))
                   .toStdString());
  pumpPrintQueue();
}

// No unpaid document is held: the job ends at once and its phone knows.
void PrinterNodeMainWindow::stageIncomingJob(const PrintJobRecord& record, const QByteArray&, const QString&) {
  PrintJobRecord failed = record;
  failed.status = QStringLiteral("FAILED");
  saveJobToDatabase(failed);
  updateJobRow(failed);
  if (nodeApp) nodeApp->noteCopyReleased(failed.token.toStdString());
  broadcastPrintFailure(failed.token,
                        QStringLiteral("This outlet cannot hold unpaid documents yet, so nothing was printed."));
}

// No ticket gate: the pipeline then refuses any paid or ticketed job.
PrintPipelineDeps PrinterNodeMainWindow::withTicketDeps(PrintPipelineDeps deps) { return deps; }

bool PrinterNodeMainWindow::refuseManualReprintOfPaidJob(const PrintJobRecord& record, bool interactive) {
  if (manualReprintAllowed(record)) return false;
  TW_LOG(WARN, QStringLiteral("[Pay] manual reprint of paid job %1 refused: it was paid online (no refund started)")
                   .arg(jobRef(record.token))
                   .toStdString());
  if (interactive)
    QMessageBox::information(this, tr("Paid online"),
                             tr("This job was paid for online, so it can't be reprinted from here. The customer can "
                                "send it again as a new order. If a jam spoiled it, use Reprint on the jam banner "
                                "while the job is still held."),
                             QMessageBox::Ok);
  return true;
}

// Least forms until the staged-job book lands: nothing staged; times from the tables.
void PrinterNodeMainWindow::appendStagedToQueue(QJsonArray&) const {}
qint64 PrinterNodeMainWindow::receivedAtMsForToken(const QString& token) const {
  for (const PrintJobRecord& r : jobsModel.jobs())
    if (r.token == token && r.receivedAtMs > 0) return r.receivedAtMs;
  return 0;
}
