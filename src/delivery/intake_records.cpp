// What the service learns of an accepted document: the intake record (a
// direct, retried call), the check of a resent document against it, and the
// "received" job event, which waits until the window first saves the job so
// that it carries what the job turned out to be. Also the delivery book's
// start from the stored jobs and its end of a job.
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>

#include "core/printer_node_app.h"
#include "foundation/json_reader.h"
#include "foundation/line_limit.h"
#include "foundation/logger.h"
#include "jobs/job_outbox.h"
#include "jobs/job_status.h"
#include "jobs/jobs_db.h"
#include "jobs/order_number.h"
#include "net/http_fetch.h"

namespace {

constexpr std::size_t kPendingReceivedMax = 512;
constexpr std::size_t kSentReceivedMax = 512;
constexpr int kAttempts = 3;
constexpr std::int64_t kAttemptGapMs = 2000;  // attempt k waits k times this
constexpr std::uint64_t kReplyMax = 4096;
constexpr int kTimeoutMs = 10000;

// The body of both requests: the job, its intake digest and the outlet.
std::string jobDigestBody(const std::string& token, const std::string& digest, const std::string& outlet) {
  QJsonObject o;
  o.insert(QStringLiteral("digest"), QString::fromStdString(digest));
  o.insert(QStringLiteral("jobId"), QString::fromStdString(token));
  o.insert(QStringLiteral("shopcode"), QString::fromStdString(outlet));
  return compactJson(o);
}

// An answered request is told by its status and size; one that got no answer
// by the client's own text.
std::string failureText(const HttpFetch::Result& r) {
  if (r.status != 0 || r.error.empty())
    return "HTTP " + std::to_string(r.status) + " (" + std::to_string(r.body.size()) + " bytes)";
  return r.error;
}

bool isServiceRefusal(const QString& word) {
  static const char* const kWords[] = {"already_finished", "no_record", "digest_mismatch",
                                       "too_many",         "unverifiable", "corrupt"};
  for (const char* w : kWords)
    if (word == QLatin1String(w)) return true;
  return false;
}

}  // namespace

void PrinterNodeApp::recordIntake(const std::string& token, const std::string& intakeDigest) {
  if (intakeDigest.empty()) return;
  const std::string outlet = shopcode();
  if (activation() != 1 || outlet.empty()) return;
  const std::string origin = apiOrigin();
  if (origin.empty()) return;
  const std::string url = origin + "/api/node/jobs/intake";
  const std::string body = jobDigestBody(token, intakeDigest, outlet);
  startWorker(
      [this, url, body, token] {
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
          if (attempt > 0 && !threads.sleepFor(kAttemptGapMs * attempt)) return;
          const std::string bearer = currentAccessToken();
          if (bearer.empty()) {
            TW_LOG_LIMITED(WARN, "[Recovery] intake for job " + jobRef(token) + " not recorded: no device credentials");
            return;
          }
          const HttpFetch::Result r =
              HttpFetch::post(url, body, "application/json", kReplyMax, kTimeoutMs, bearer, stopCheck());
          if (r.ok || stopping()) return;
          if (r.status == 401) invalidateAccessToken(std::string());
          TW_LOG_LIMITED(WARN, "[Recovery] intake for job " + jobRef(token) + " not recorded (attempt " +
                           std::to_string(attempt + 1) + "): " + failureText(r));
        }
      },
      "tw-intake");
}

bool PrinterNodeApp::verifyResend(const std::string& token, const std::string& intakeDigest, std::string& refusal) {
  refusal = "unverifiable";
  if (intakeDigest.empty()) {
    refusal = "no_record";
    return false;
  }
  const std::string outlet = shopcode();
  const std::string origin = apiOrigin();
  if (origin.empty()) return false;
  const std::string bearer = currentAccessToken();
  if (bearer.empty() || outlet.empty()) return false;
  const HttpFetch::Result r = HttpFetch::post(origin + "/api/node/jobs/verify",
                                              jobDigestBody(token, intakeDigest, outlet), "application/json",
                                              kReplyMax, kTimeoutMs, bearer, stopCheck());
  const QJsonObject reply = json_reader::parse(QByteArray::fromStdString(r.body)).object();
  if (r.ok && reply.value(QStringLiteral("ok")).toBool(false)) return true;
  if (r.status == 409) {
    const QString word = reply.value(QStringLiteral("reason")).toString();
    if (isServiceRefusal(word)) refusal = word.toStdString();
  } else if (r.status == 401) {
    invalidateAccessToken(std::string());
  }
  return false;
}

void PrinterNodeApp::noteReceivedPending(const TransferState& state, const std::string& intakeDigest) {
  if (intakeDigest.empty()) return;
  QJsonObject fields;
  fields.insert(QStringLiteral("digest"), QString::fromStdString(intakeDigest));
  fields.insert(QStringLiteral("staged"), state.staged);
  {
    std::lock_guard<std::mutex> lk(ledgerMutex);
    auto note = relayTransport.find(state.token);
    if (note != relayTransport.end())
      fields.insert(QStringLiteral("transport"), note->second ? QStringLiteral("relay") : QStringLiteral("p2p"));
  }
  const std::string binding = jobControlBinding(jobControlAuth(state.jobSecret));
  if (!binding.empty()) fields.insert(QStringLiteral("controlBinding"), QString::fromStdString(binding));

  std::lock_guard<std::mutex> lk(receivedMutex);
  pendingReceived[state.token].fields = fields;
  while (pendingReceived.size() > kPendingReceivedMax) {
    auto victim = pendingReceived.begin();
    if (victim->first == state.token) ++victim;
    // The evicted job's "received" event is given up; the events it held
    // back still go.
    if (!victim->second.deferred.empty()) {
      JobOutbox* box = jobOutbox();
      stampIfEmpty(true, box->pendingCount() == 0);
      for (const auto& event : victim->second.deferred) box->enqueue(victim->first, event.first, event.second, 0);
    }
    pendingReceived.erase(victim);
  }
}

void PrinterNodeApp::onJobSaved(const PrintJobRecord& record) {
  const std::string token = record.token.toStdString();
  // Held to the end, across the outbox calls: an event raised meanwhile for
  // this job waits and goes after "received".
  std::lock_guard<std::mutex> lk(receivedMutex);
  auto it = pendingReceived.find(token);
  if (it == pendingReceived.end()) return;
  PendingReceived entry = std::move(it->second);
  pendingReceived.erase(it);
  JobOutbox* box = jobOutbox();
  if (!box) return;
  stampIfEmpty(true, box->pendingCount() == 0);
  if (record.status.trimmed().toUpper() == QLatin1String("FAILED")) {
    TW_LOG_LIMITED(INFO, "[Jobs] job " + jobRef(token) + " was refused on arrival; not reported as received");
  } else {
    const QJsonObject payload = receivedPayloadFor(record, entry.fields);
    if (box->enqueue(token, "received", payload, 0).empty())
      TW_LOG_LIMITED(WARN, "[Jobs] could not record the received event for job " + jobRef(token));
    sentReceived[token] = payload;
    while (sentReceived.size() > kSentReceivedMax) sentReceived.erase(sentReceived.begin());
  }
  for (const auto& event : entry.deferred) box->enqueue(token, event.first, event.second, 0);
}

QJsonObject PrinterNodeApp::receivedPayloadFor(const PrintJobRecord& record, const QJsonObject& extra) {
  QJsonObject o = extra;
  const QString mode = record.colorMode.trimmed().toLower();
  o.insert(QStringLiteral("pages"), billablePages(record));
  o.insert(QStringLiteral("copies"), std::max(1, record.copies));
  o.insert(QStringLiteral("colorMode"), mode == QLatin1String("black & white") || mode == QLatin1String("bw")
                                            ? QStringLiteral("bw")
                                            : QStringLiteral("color"));
  o.insert(QStringLiteral("duplex"), record.duplexMode == QLatin1String("Double"));
  o.insert(QStringLiteral("docPages"), std::max(0, record.docPages));
  return o;
}

void PrinterNodeApp::seedDeliveryBook() {
  int lost = 0;
  const std::shared_ptr<const std::vector<PrintJobRecord>> jobs = loadJobsShared();
  for (const PrintJobRecord& job : *jobs) {
    if (job.token.isEmpty()) continue;
    const std::string token = job.token.toStdString();
    // A job of the last run that CUPS still prints is followed on, held.
    const DeliveryState state =
        deliveryBook.get(token) == DeliveryHeld ? DeliveryHeld : DeliveryBook::stateAfterRestart(job);
    deliveryBook.set(token, state);
    if (state == DeliveryLost) ++lost;
    // The books take only well-formed values and keep a binding they have.
    if (isHexOfLength(job.controlHash.toStdString(), 64)) jobControlBook().bind(token, job.controlHash.toStdString());
    if (isHexOfLength(job.docCheck.toStdString(), 64)) jobDocCheckBook().bind(token, job.docCheck.toStdString());
  }
  if (lost > 0)
    TW_LOG(WARN, "[Recovery] " + std::to_string(lost) +
                     " job(s) arrived before the last restart and never printed; their phones will be asked to "
                     "send them again");
}

void PrinterNodeApp::noteJobFollowedOn(const std::string& token) {
  if (!token.empty()) deliveryBook.set(token, DeliveryHeld);
}

void PrinterNodeApp::noteJobEnded(const std::string& token, bool failed) {
  if (token.empty()) return;
  deliveryBook.set(token, failed ? DeliveryFailed : DeliveryDone);
}
