// Jam holds in the window: the phone's view of a held job. This build draws
// no jam banner.
#include <QJsonDocument>

#include "foundation/logger.h"
#include "jobs/job_status.h"
#include "jobs/order_number.h"
#include "window/main_window.h"

void PrinterNodeMainWindow::refreshJamBanner() {}

void PrinterNodeMainWindow::broadcastJamState(const PrintJobRecord& record, const QString& status, const QString& error,
                                              const QJsonObject& extras) {
  if (!nodeApp) return;
  QJsonObject o = extras;
  o.insert(QStringLiteral("type"), QStringLiteral("PRINT_PROGRESS"));
  o.insert(QStringLiteral("token"), record.token);
  o.insert(QStringLiteral("jobId"), record.token);
  o.insert(QStringLiteral("status"), status);
  o.insert(QStringLiteral("percent"), jobPhase(status) == JobPhase::Succeeded ? 100 : 0);
  if (!error.isEmpty()) o.insert(QStringLiteral("error"), error);
  nodeApp->sendWebSocketMessage(QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString());
}

// No jam holds are kept in this build: nothing waits for a jam decision.
void PrinterNodeMainWindow::appendJamHoldsToQueue(QJsonArray&) const {}

void PrinterNodeMainWindow::parkJamForDecision(const PrintJobRecord& record, const QByteArray& document,
                                              const QString& reason, bool billed, int pagesOut, HoldCause cause,
                                              bool reachedPrinter, PrintOutcome, int, const QString& documentDigest,
                                              const std::vector<int>& pages) {
  if (record.token.isEmpty()) {
    TW_LOG(WARN, "[Jam] a jammed job arrived with no token; it cannot be parked for a decision");
    return;
  }
  JamHold hold;
  hold.record = record;
  hold.record.status = QStringLiteral("AWAITING_DECISION");
  hold.record.message.clear();
  hold.document = document;
  hold.reason = reason;
  hold.documentDigest = documentDigest;
  hold.billed = billed;
  hold.pagesOut = pagesOut;
  hold.cause = cause;
  hold.reachedPrinter = reachedPrinter;
  carryJamReprintPages(hold, pages);
  const PrintJobRecord saved = hold.record;
  std::vector<JamHold> ended;
  parkJammedJob(jamHolds, std::move(hold), nowMs(), &ended);
  TW_LOG(WARN, QStringLiteral("[Jam] job %1 parked for a reprint-or-refund decision (%2, %3 KB held, %4 already billed)")
                   .arg(jobRef(saved.token), reason)
                   .arg(static_cast<qlonglong>(document.size() / 1024))
                   .arg(billed ? QStringLiteral("was") : QStringLiteral("was not"))
                   .toStdString());
  saveJobToDatabase(saved);
  updateJobRow(saved);
}
