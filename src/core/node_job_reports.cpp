// The node's job-event outbox. This build sends no events: the outbox keeps
// them on disk and its sender fails every batch, so they wait for a build
// that reports them.
#include "core/printer_node_app.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>

#include "foundation/logger.h"
#include "jobs/job_outbox.h"
#include "jobs/order_number.h"

JobOutbox* PrinterNodeApp::jobOutbox() {
  std::lock_guard<std::mutex> lk(outboxMutex);
  if (outbox) return outbox.get();
  const QString folder = stateDir();
  QDir().mkpath(folder);
  outbox = std::make_unique<JobOutbox>(
      folder + QStringLiteral("/job_outbox.jsonl"),
      [](const std::vector<OutboxEvent>&) { return OutboxSendResult{}; }, [](const OutboxVerdict&) {});
  const std::size_t n = outbox->load();
  if (n > 0) {
    Logger::log(Logger::INFO,
                "[Jobs] " + std::to_string(n) + " job event(s) from the last run are waiting for the server", __FILE__,
                __LINE__);
  }
  return outbox.get();
}

void PrinterNodeApp::flushJobJournal(bool) {
  // This build writes no job reports, so the journal holds nothing to send.
}

QString jobJournalPath(const QString& folder) {
  if (!folder.isEmpty()) return folder + QStringLiteral("/pending_jobs.jsonl");
  const QString settingsFile = QSettings(QStringLiteral("tarnwick"), QStringLiteral("Node")).fileName();
  return QFileInfo(settingsFile).absolutePath() + QStringLiteral("/pending_jobs.jsonl");
}

std::string PrinterNodeApp::outboxStampNow() const {
  std::lock_guard<std::mutex> lk(stampMutex);
  return outboxStamp;
}

std::string PrinterNodeApp::journalStampNow() const {
  std::lock_guard<std::mutex> lk(stampMutex);
  return journalStamp;
}

void PrinterNodeApp::enqueueJobEvent(const std::string& token, const std::string& kind, const QJsonObject& payload) {
  if (token.empty()) return;
  std::lock_guard<std::mutex> received(receivedMutex);
  auto waiting = pendingReceived.find(token);
  if (waiting != pendingReceived.end()) {
    // Behind the job's "received" event, which is queued once it is saved.
    if (waiting->second.deferred.size() <= 15) waiting->second.deferred.emplace_back(kind, payload);
    return;
  }
  JobOutbox* box = jobOutbox();
  // An empty queue takes the outlet served now; queued events keep theirs.
  stampIfEmpty(true, box->pendingCount() == 0);
  if (box->enqueue(token, kind, payload, 0).empty()) {
    Logger::log(Logger::WARN,
                "[Jobs] could not record the " + kind + " event for job " +
                    jobRef(QString::fromStdString(token)).toStdString(),
                __FILE__, __LINE__);
  }
}

void PrinterNodeApp::reportJobStarted(const std::string& token) { enqueueJobEvent(token, "started", QJsonObject()); }

void PrinterNodeApp::reportJobDropped(const std::string& token) {
  if (token.empty()) return;
  deliveryBook.releaseIfHeld(token, DeliveryFailed);
  enqueueJobEvent(token, "dropped", QJsonObject());
}

void PrinterNodeApp::reportDecision(const std::string& token, const std::string& choice, bool unanswered,
                                    const std::string& remoteDecisionId) {
  if (choice != "reprint" && choice != "refund" && choice != "keep_charge") return;
  QJsonObject payload;
  payload.insert(QStringLiteral("choice"), QString::fromStdString(choice));
  if (unanswered)
    payload.insert(QStringLiteral("unanswered"), true);
  else if (!remoteDecisionId.empty())
    payload.insert(QStringLiteral("remoteDecisionId"), QString::fromStdString(remoteDecisionId));
  enqueueJobEvent(token, "decision", payload);
}
