// The node's side of the job-event outbox: the one outbox of a node, its
// sender (one batch to the service while the node serves the events' outlet)
// and its verdict callback, the report methods that queue events, and the
// direct report of a sponsored page.
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>
#include <QJsonObject>
#include <atomic>
#include <string>

#include "core/json_text.h"
#include "core/printer_node_app.h"
#include "core/report_journal.h"
#include "foundation/logger.h"
#include "jobs/job_outbox.h"
#include "jobs/order_number.h"
#include "net/http_fetch.h"
#include "platform/file_sync.h"
#include "reconcile/remote_decision.h"
#include "reprints/free_reprint.h"

namespace {

constexpr std::uint64_t kEventsReplyMax = 262144;
constexpr int kEventsTimeoutMs = 10000;
constexpr std::uint64_t kAdReplyMax = 4096;
constexpr int kAdTimeoutMs = 8000;
constexpr std::size_t kWaitingEventsMax = 16;

std::string replyDetail(const HttpFetch::Result& r) {
  return "HTTP " + std::to_string(r.status) + " (" + std::to_string(r.body.size()) + " bytes)";
}

std::atomic<std::uint32_t> adSeq{0};

constexpr qint64 kStampFileMax = 4096;

QString stampFileOf(const QString& dataFile) { return dataFile + QStringLiteral(".shop"); }

// The outlet a binding file names; empty when there is none or it is not one
// line of text.
std::string readStampFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return std::string();
  const QByteArray bytes = f.read(kStampFileMax).trimmed();
  for (char c : bytes)
    if (static_cast<unsigned char>(c) < 0x20) return std::string();
  return bytes.toStdString();
}

}  // namespace

QString PrinterNodeApp::stampedDataFile(bool forOutbox) const {
  return forOutbox ? stateDir() + QStringLiteral("/job_outbox.jsonl") : jobJournalPath(stateFolder);
}

void PrinterNodeApp::bindStampFile(bool forOutbox, const std::string& stamp) const {
  const QString side = stampFileOf(stampedDataFile(forOutbox));
  if (readStampFile(side) == stamp) return;
  bool ok = false;
  if (stamp.empty()) {
    ok = !QFile::exists(side) || (QFile::remove(side) && platform::syncParentDir(QFile::encodeName(side).toStdString()));
  } else {
    QDir().mkpath(QFileInfo(side).absolutePath());
    QSaveFile f(side);
    const QByteArray bytes = QByteArray::fromStdString(stamp) + '\n';
    ok = f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size() && f.flush() && platform::syncFd(f.handle());
    if (ok)
      ok = f.commit() && platform::syncParentDir(QFile::encodeName(side).toStdString());
    else
      f.cancelWriting();
  }
  if (!ok) {
    Logger::log(Logger::WARN,
                std::string("[Jobs] could not record beside the ") + (forOutbox ? "job outbox" : "job journal") +
                    " which shop its records belong to (" + side.toStdString() + "); the settings still name it",
                __FILE__, __LINE__);
  }
}

void PrinterNodeApp::restoreStampsFromFiles() {
  for (const bool forOutbox : {true, false}) {
    const QString data = stampedDataFile(forOutbox);
    const QFileInfo info(data);
    if (info.isDir()) {
      Logger::log(Logger::ERROR,
                  forOutbox ? "[Outbox] the job outbox at " + data.toStdString() +
                                  " is a folder, not a file: job events are held in memory only until it is moved "
                                  "away"
                            : "[Ledger] the job journal at " + data.toStdString() +
                                  " is a folder, not a file: job reports cannot be kept until it is moved away",
                  __FILE__, __LINE__);
      continue;
    }
    const std::string bound = readStampFile(stampFileOf(data));
    std::string remembered;
    {
      std::lock_guard<std::mutex> lk(stampMutex);
      remembered = forOutbox ? outboxStamp : journalStamp;
    }
    if (!bound.empty() && bound != remembered) {
      {
        std::lock_guard<std::mutex> lk(stampMutex);
        (forOutbox ? outboxStamp : journalStamp) = bound;
      }
      std::unique_ptr<QSettings> s = nodeSettings();
      s->setValue(forOutbox ? QStringLiteral("outboxShopcode") : QStringLiteral("journalShopcode"),
                  QString::fromStdString(bound));
      s->sync();
      const std::string what = forOutbox ? "[Jobs] the job outbox's" : "[Ledger] the job journal's";
      Logger::log(remembered.empty() ? Logger::INFO : Logger::WARN,
                  what + " records belong to shop '" + bound + "', as the file beside them says" +
                      (remembered.empty() ? std::string(" (the settings had lost it)")
                                          : " (the settings named '" + remembered + "')") +
                      "; they are sent only while this printer serves that shop",
                  __FILE__, __LINE__);
    } else if (bound.empty() && !remembered.empty() && info.exists() && info.size() > 0) {
      // Records an earlier build wrote: bound now to the outlet the settings name.
      bindStampFile(forOutbox, remembered);
    }
  }
}

JobOutbox* PrinterNodeApp::jobOutbox() {
  std::lock_guard<std::mutex> lk(outboxMutex);
  if (outbox) return outbox.get();
  const QString folder = stateDir();
  QDir().mkpath(folder);
  outbox = std::make_unique<JobOutbox>(
      folder + QStringLiteral("/job_outbox.jsonl"),
      [this](const std::vector<OutboxEvent>& events) { return sendOutboxBatch(events); },
      [this](const OutboxVerdict& verdict) { onOutboxVerdict(verdict); });
  const std::size_t n = outbox->load();
  if (n > 0) {
    Logger::log(Logger::INFO,
                "[Jobs] " + std::to_string(n) + " job event(s) from the last run are waiting for the server", __FILE__,
                __LINE__);
    // Events an earlier build left without a stamp belong to the outlet
    // served now, or to the prior one.
    if (outboxStampNow().empty()) stampIfEmpty(true, true);
  }
  return outbox.get();
}

OutboxSendResult PrinterNodeApp::sendOutboxBatch(const std::vector<OutboxEvent>& events) {
  const std::string outlet = shopcode();
  if (activation() != 1 || !outboxMaySend(outboxStampNow(), outlet)) return OutboxSendResult{};
  const std::string origin = apiOrigin();
  if (origin.empty()) return OutboxSendResult{};
  const std::string token = currentAccessToken();
  if (token.empty()) return OutboxSendResult{};

  const QByteArray body = outboxRequestBody(outlet, events);
  const HttpFetch::Result r = HttpFetch::post(origin + "/api/node/jobs/events", body.toStdString(),
                                              "application/json", kEventsReplyMax, kEventsTimeoutMs, token,
                                              stopCheck());
  if (r.status == 401) invalidateAccessToken(token);

  OutboxServerSupport support = OutboxServerSupport::Unknown;
  OutboxSendResult result = outboxResultFromHttp(r.status, r.ok, QByteArray::fromStdString(r.body), &support);
  if (support != OutboxServerSupport::Unknown) {
    // Exchanged: only the thread that changes the value logs the change.
    const int old = eventsSupport.exchange(static_cast<std::int32_t>(support));
    if (old != static_cast<int>(support)) {
      Logger::log(Logger::INFO,
                  support == OutboxServerSupport::TakesEvents
                      ? "[Jobs] the server tracks job lifecycles; reporting job events"
                      : "[Jobs] the server does not take job events yet (404); they are kept and the ledger is "
                        "reported the old way",
                  __FILE__, __LINE__);
    }
  }
  if (!result.ok && support != OutboxServerSupport::NoEventsEndpoint) {
    Logger::log(Logger::WARN,
                "[Jobs] " + std::to_string(events.size()) + " job event(s) not accepted: " +
                    (r.error.empty() ? replyDetail(r) : r.error) + "; kept for the next try",
                __FILE__, __LINE__);
  }
  return result;
}

void PrinterNodeApp::onOutboxVerdict(const OutboxVerdict& verdict) {
  if (!verdict.state.empty()) noteServerKnows(verdict.token);
  if (!verdict.applied) {
    const std::string r = jobRef(verdict.token);
    if (verdict.kind == "started" && verdict.state == "printing") {
      Logger::log(Logger::DEBUG, "[Jobs] server already has job " + r + " as printing", __FILE__, __LINE__);
    } else if (verdict.kind == "reprint" || verdict.kind == "remote_decision_result") {
      Logger::log(Logger::DEBUG, "[Jobs] server did not apply " + verdict.kind + " for job " + r, __FILE__, __LINE__);
    } else {
      Logger::log(Logger::INFO,
                  "[Jobs] server did not apply " + verdict.kind + " for job " + r +
                      (verdict.state.empty() ? std::string(" (no such job)") : " (it is " + verdict.state + ")"),
                  __FILE__, __LINE__);
    }
  }
  forwardDirective(verdict.token, verdict.state, verdict.directive);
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
  // Held to the end: an event waits behind its job's "received" event or is
  // queued after it, never before.
  std::lock_guard<std::mutex> received(receivedMutex);
  auto waiting = pendingReceived.find(token);
  if (waiting != pendingReceived.end()) {
    if (waiting->second.deferred.size() < kWaitingEventsMax) waiting->second.deferred.emplace_back(kind, payload);
    return;
  }
  JobOutbox* box = jobOutbox();
  // An empty queue takes the outlet served now; queued events keep theirs.
  stampIfEmpty(true, box->pendingCount() == 0);
  bool stored = false;
  if (box->enqueue(token, kind, payload, 0, &stored).empty()) {
    Logger::log(Logger::WARN, "[Jobs] could not record the " + kind + " event for job " + jobRef(token), __FILE__,
                __LINE__);
  } else if (!stored) {
    Logger::log(Logger::ERROR,
                "[Jobs] the " + kind + " event for job " + jobRef(token) +
                    " is held in memory only: it is lost if the node stops before the server takes it",
                __FILE__, __LINE__);
  }
}

void PrinterNodeApp::reportJobStarted(const std::string& token) { enqueueJobEvent(token, "started", QJsonObject()); }

void PrinterNodeApp::reportJobDropped(const std::string& token) {
  if (token.empty()) return;
  // A copy held for a possible re-delivery is given up.
  deliveryBook.releaseIfHeld(token, DeliveryFailed);
  enqueueJobEvent(token, "dropped", QJsonObject());
}

void PrinterNodeApp::reportJobHeld(const std::string& token, const std::string& outcome, int pagesOut) {
  QJsonObject payload;
  payload.insert(QStringLiteral("outcome"), QString::fromStdString(outcome));
  payload.insert(QStringLiteral("pagesOut"), pagesOut < 0 ? -1 : pagesOut);
  enqueueJobEvent(token, "failed", payload);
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

void PrinterNodeApp::reportRemoteDecisionResult(const std::string& token, const std::string& remoteDecisionId,
                                                RemoteOutcome outcome) {
  const QJsonObject payload = remoteDecisionResultPayload(QString::fromStdString(remoteDecisionId), outcome);
  if (payload.isEmpty()) return;
  enqueueJobEvent(token, "remote_decision_result", payload);
}

void PrinterNodeApp::reportJamRequest(const std::string& token, const QJsonObject& payload) {
  if (token.empty() || payload.isEmpty()) return;
  enqueueJobEvent(token, "jam_request", payload);
}

void PrinterNodeApp::reportReprint(const ReprintHold& hold, ReprintState state) {
  QJsonObject payload;
  if (!reprintReportPayload(hold, state, QDateTime::currentMSecsSinceEpoch(), &payload)) return;
  enqueueJobEvent(hold.record.token.toStdString(), "reprint", payload);
}

void PrinterNodeApp::reportAdImpression(const std::string& campaignId, const std::string& promoCode, bool failed) {
  const std::string outlet = shopcode();
  const std::string origin = apiOrigin();
  if (campaignId.empty() || activation() != 1 || outlet.empty() || origin.empty()) return;
  const std::uint32_t seq = adSeq.fetch_add(1) & 0xFFFFu;
  const std::string jobId = "ad_" + std::to_string(steadyMs()) + "_" + std::to_string(seq);
  std::string body = "{\"shopcode\":\"" + jsonString(outlet, 64) + "\",\"jobId\":\"" + jsonString(jobId, 64) +
                     "\",\"type\":\"ad\",\"campaignId\":\"" + jsonString(campaignId, 64) +
                     "\",\"pages\":1,\"copies\":1,\"colorMode\":\"color\",\"duplex\":false,\"status\":\"" +
                     (failed ? "failed" : "completed") + "\"";
  if (!promoCode.empty()) body += ",\"promoCode\":\"" + jsonString(promoCode, 32) + "\"";
  body += "}";
  const std::string url = origin + "/api/node/jobs";
  startWorker(
      [this, url, body, jobId] {
        const std::string token = currentAccessToken();
        if (token.empty()) {
          Logger::log(Logger::WARN, "[Ads] impression " + jobId + " not recorded: no device credentials", __FILE__,
                      __LINE__);
          return;
        }
        const HttpFetch::Result r =
            HttpFetch::post(url, body, "application/json", kAdReplyMax, kAdTimeoutMs, token, stopCheck());
        if (r.ok) {
          Logger::log(Logger::INFO, "[Ledger] job " + jobRef(jobId) + " recorded", __FILE__, __LINE__);
        } else {
          Logger::log(Logger::WARN,
                      "[Ledger] job " + jobRef(jobId) + " NOT recorded: " + (r.body.empty() ? r.error : replyDetail(r)),
                      __FILE__, __LINE__);
        }
      },
      "tw-ad-report");
}
