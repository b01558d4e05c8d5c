// Jam holds in the window: the phone's view of a held job. This build draws
// no jam banner.
#include <QJsonDocument>

#include "jobs/job_status.h"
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
