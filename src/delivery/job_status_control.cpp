// Small services offered to phones: what the node knows of a list of jobs,
// what it can do, and whether a control request comes from the job's phone.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "core/printer_node_app.h"
#include "foundation/json_reader.h"
#include "foundation/line_limit.h"
#include "foundation/logger.h"
#include "jobs/job_recovery.h"

namespace {

constexpr int kQidMax = 32;
constexpr int kTokensMax = 20;
constexpr int kTokenMax = 64;

}  // namespace

// The wire orders of the delivery messages rely on the library's sorted keys.
std::string compactJson(const QJsonObject& object) {
  return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

void PrinterNodeApp::answerJobStatus(const std::string& text) {
  const QJsonObject query = json_reader::parse(QByteArray::fromStdString(text)).object();
  // Cuts count UTF-16 units of the parsed strings.
  const QString qid = query.value(QStringLiteral("qid")).toString().left(kQidMax);
  if (qid.isEmpty()) return;
  QJsonArray jobs;
  const QJsonArray tokens = query.value(QStringLiteral("tokens")).toArray();
  for (int i = 0; i < tokens.size() && i < kTokensMax; ++i) {
    const QString token = tokens.at(i).toString().left(kTokenMax);
    if (token.isEmpty()) continue;
    QJsonObject job;
    job.insert(QStringLiteral("state"), QString::fromLatin1(deliveryStateWire(deliveryBook.get(token.toStdString()))));
    job.insert(QStringLiteral("token"), token);
    jobs.append(job);
  }
  QJsonObject answer;
  answer.insert(QStringLiteral("type"), QStringLiteral("JOB_STATUS"));
  answer.insert(QStringLiteral("qid"), qid);
  answer.insert(QStringLiteral("jobs"), jobs);
  const QString from = query.value(QStringLiteral("from")).toString();
  if (!from.isEmpty()) answer.insert(QStringLiteral("target"), from);
  sendWebSocketMessage(compactJson(answer));
}

void PrinterNodeApp::sendNodeCaps() {
  std::string text =
      "{\"type\":\"NODE_CAPS\",\"caps\":[\"doc_ack\",\"job_status\",\"resend_verify\",\"server_jobs\",\"e2ee_only\","
      "\"free_reprint\",\"reprint_request\",\"printer_choice\",\"jam_pages\"";
  if (hasIdentityKey()) text += ",\"id_sig\"";
  text += "]}";
  sendWebSocketMessage(text);
}

bool PrinterNodeApp::customerMayControl(const std::string& token, const std::string& jobAuth,
                                        const std::string& what) {
  const ControlVerdict verdict =
      judgeJobControl(ControlSource::CustomerPhone, jobControlBook().get(token), jobAuth);
  if (verdict == ControlVerdict::Allowed) return true;
  // A refused request answers nobody; the log line is its only trace.
  TW_LOG_LIMITED(WARN, "[Control] refused a customer's " + what + " request: " + controlVerdictName(verdict));
  return false;
}
