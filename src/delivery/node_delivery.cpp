// The node's document-delivery members: what becomes of a complete upload and
// the answers to phones (refusals, capabilities) and the customer control
// check. What becomes of a complete upload lives in delivery_acceptance.cpp.
#include "core/printer_node_app.h"

#include <QJsonDocument>
#include <QJsonObject>

#include "foundation/logger.h"
#include "jobs/jobs_db.h"
#include "jobs/order_number.h"

namespace {

// Compact, members in key order.
std::string compactJson(const QJsonObject& o) {
  return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

std::string ref(const std::string& token) { return jobRef(QString::fromStdString(token)).toStdString(); }

const char kUnencryptedReason[] =
    "This upload was not encrypted, so the outlet refused it. Reload the page and try again.";

}  // namespace

void PrinterNodeApp::seedDeliveryBook() {
  for (const PrintJobRecord& job : loadJobs()) {
    if (job.token.isEmpty()) continue;
    deliveryBook.set(job.token.toStdString(), DeliveryBook::stateAfterRestart(job));
  }
}

void PrinterNodeApp::onJobSaved(const PrintJobRecord&) {}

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
