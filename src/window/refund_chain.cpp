// The phone's view of a job's refund. The refund chain itself is not part of
// this build.
#include <QJsonDocument>

#include "window/main_window.h"

void PrinterNodeMainWindow::broadcastRefundState(const PrintJobRecord& record, const QString& status,
                                                 const QString& error, const QString& refundState, qint64 refundPaise,
                                                 bool refundAuto, const QString& reason) {
  if (!nodeApp) return;
  QJsonObject o;
  o.insert(QStringLiteral("type"), QStringLiteral("PRINT_PROGRESS"));
  o.insert(QStringLiteral("token"), record.token);
  o.insert(QStringLiteral("jobId"), record.token);
  o.insert(QStringLiteral("status"), status);
  o.insert(QStringLiteral("percent"), 0);
  if (!error.isEmpty()) o.insert(QStringLiteral("error"), error);
  if (!reason.isEmpty()) o.insert(QStringLiteral("reason"), reason);
  if (!refundState.isEmpty()) {
    o.insert(QStringLiteral("refundState"), refundState);
    o.insert(QStringLiteral("refundPaise"), double(refundPaise));
    o.insert(QStringLiteral("refundAuto"), refundAuto);
  }
  nodeApp->sendWebSocketMessage(QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString());
}

QString PrinterNodeMainWindow::refundPendingSentence() const {
  return tr("This couldn't be printed. A refund to your original payment method is being arranged.");
}

// The pipeline's failure endings. Without the refund chain every failure ends
// as an unpaid one: the card stops if it shows the job, the row says FAILED,
// the copy is released and the phone gets the pipeline's sentence.
void PrinterNodeMainWindow::wirePipelineFailures(PrintPipelineDeps& deps) {
  deps.failRendered = [this](const QString& fileName, const QString& message, const PrintJobRecord& record) {
    QMetaObject::invokeMethod(
        this, [=] { endUnpaidJob(fileName, message, record); }, Qt::QueuedConnection);
  };
  deps.failUnavailable = [this](const QString& fileName, const QString& message, const PrintJobRecord& record, int) {
    QMetaObject::invokeMethod(
        this, [=] { endUnpaidJob(fileName, message, record); }, Qt::QueuedConnection);
  };
}

void PrinterNodeMainWindow::endUnpaidJob(const QString&, const QString& message, const PrintJobRecord& record) {
  if (!activeJob.token.isEmpty() && activeJob.token == record.token) stopJobProgressTimer(false);
  const PrintJobRecord failed = saveJobFailed(record);
  if (nodeApp) nodeApp->noteCopyReleased(failed.token.toStdString());
  broadcastPrintFailure(failed.token, message);
}
