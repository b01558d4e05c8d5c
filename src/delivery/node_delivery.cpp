// The node's document-delivery members. This build receives no documents: a
// frame is not kept, and a dropped upload is wiped. What the signalling
// dispatcher needs of delivery is here: the answers to phones (document
// acknowledgements, refusals, capabilities) and the customer control check.
#include "core/printer_node_app.h"

#include <QJsonDocument>
#include <QJsonObject>

#include "core/json_text.h"
#include "foundation/logger.h"
#include "jobs/jobs_db.h"
#include "jobs/order_number.h"

namespace {

constexpr std::size_t kTransportNotesMax = 512;

// Compact, members in key order.
std::string compactJson(const QJsonObject& o) {
  return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

std::string ref(const std::string& token) { return jobRef(QString::fromStdString(token)).toStdString(); }

const char kUnencryptedReason[] =
    "This upload was not encrypted, so the outlet refused it. Reload the page and try again.";

}  // namespace

void PrinterNodeApp::handleIncomingFrame(const std::string&, const std::vector<unsigned char>&) {}

void PrinterNodeApp::dropTransfer(const std::string& key) {
  TransferState taken;
  {
    std::lock_guard<std::mutex> lk(transfersMutex);
    auto it = transfers.find(key);
    if (it == transfers.end()) return;
    taken = std::move(it->second);
    transfers.erase(it);
  }
  // After the lock: the upload no longer counts against the budget.
  wipeBuffer(taken.buffer);
}

void PrinterNodeApp::seedDeliveryBook() {
  for (const PrintJobRecord& job : loadJobs()) {
    if (job.token.isEmpty()) continue;
    deliveryBook.set(job.token.toStdString(), DeliveryBook::stateAfterRestart(job));
  }
}

void PrinterNodeApp::onJobSaved(const PrintJobRecord&) {}

int PrinterNodeApp::sweepIdleTransfers(std::int64_t) {
  // No relay upload is ever held in this build.
  return 0;
}

void PrinterNodeApp::noteTransport(const std::string& token, bool relay) {
  if (token.empty()) return;
  std::lock_guard<std::mutex> lk(ledgerMutex);
  if (relayTransport.size() >= kTransportNotesMax) relayTransport.erase(relayTransport.begin());
  relayTransport[token] = relay;
}

void PrinterNodeApp::sendDocumentAck(const std::string& peer, const std::string& token, const std::string&) {
  std::string target = peer.compare(0, 3, "ws-") == 0 ? peer.substr(3) : peer;
  if (target == "unknown" || target == "binary") target.clear();
  std::string text = "{\"type\":\"DOC_ACK\",\"token\":\"" + jsonString(token, 200) + "\"";
  if (!target.empty()) text += ",\"target\":\"" + jsonString(target, 200) + "\"";
  text += "}";
  sendWebSocketMessage(text);
  Logger::log(Logger::INFO,
              "[TRANSFER] acknowledged job " + ref(token) + " to " + (target.empty() ? "all clients" : "one client"),
              __FILE__, __LINE__);
}

void PrinterNodeApp::sendDeliveryRefusal(const std::string& token, const std::string& refusal,
                                         const std::string& reason) {
  Logger::log(Logger::WARN, "[Recovery] refused document for job " + ref(token) + ": " + refusal, __FILE__, __LINE__);
  QJsonObject o;
  o.insert(QStringLiteral("type"), QStringLiteral("DELIVERY_FAILED"));
  o.insert(QStringLiteral("originalType"), QStringLiteral("PRINT_JOB"));
  o.insert(QStringLiteral("token"), QString::fromStdString(token));
  o.insert(QStringLiteral("refusal"), QString::fromStdString(refusal));
  o.insert(QStringLiteral("reason"), QString::fromStdString(reason));
  sendWebSocketMessage(compactJson(o));
}

void PrinterNodeApp::sendUnencryptedRefusal(const std::string& token, const std::string& target) {
  QJsonObject o;
  o.insert(QStringLiteral("type"), QStringLiteral("DELIVERY_FAILED"));
  o.insert(QStringLiteral("originalType"), QStringLiteral("PRINT_JOB"));
  if (!token.empty()) o.insert(QStringLiteral("token"), QString::fromStdString(token));
  o.insert(QStringLiteral("refusal"), QStringLiteral("unencrypted"));
  o.insert(QStringLiteral("reason"), QString::fromLatin1(kUnencryptedReason));
  if (!target.empty() && target != "unknown") o.insert(QStringLiteral("target"), QString::fromStdString(target));
  sendWebSocketMessage(compactJson(o));
}

void PrinterNodeApp::sendNodeCaps() {
  std::string text =
      "{\"type\":\"NODE_CAPS\",\"caps\":[\"doc_ack\",\"job_status\",\"resend_verify\",\"server_jobs\",\"e2ee_only\","
      "\"free_reprint\",\"reprint_request\",\"printer_choice\",\"jam_pages\"";
  if (hasIdentityKey()) text += ",\"id_sig\"";
  text += "]}";
  sendWebSocketMessage(text);
}

void PrinterNodeApp::answerJobStatus(const std::string&) {
  // No delivery states to tell in this build.
}

bool PrinterNodeApp::customerMayControl(const std::string& token, const std::string& jobAuth,
                                        const std::string& what) {
  const ControlVerdict verdict =
      judgeJobControl(ControlSource::CustomerPhone, jobControlBook().get(token), jobAuth);
  if (verdict == ControlVerdict::Allowed) return true;
  Logger::log(Logger::WARN,
              "[Control] refused a customer's " + what + " request: " + controlVerdictName(verdict), __FILE__,
              __LINE__);
  return false;
}

void PrinterNodeApp::handleReprintRequest(const std::string&) {
  // Reprint requests are not taken in this build; the phone gets no answer.
}
