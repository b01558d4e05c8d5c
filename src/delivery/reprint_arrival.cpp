// Reprint uploads and reprint requests: the header members that make an
// upload a free reprint, the judgement of a reprint upload, and a phone's
// request for a reprint of a copy the window kept. Neither path touches the
// delivery book, the job's bindings, the intake or the received events: from
// the moment the window has a reprint it is the reprint flow's business.
#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include "core/node_events.h"
#include "core/printer_node_app.h"
#include "delivery/transfer_state.h"
#include "foundation/json_reader.h"
#include "foundation/line_limit.h"
#include "foundation/logger.h"
#include "jobs/jobs_db.h"
#include "jobs/order_number.h"
#include "reprints/free_reprint.h"

namespace {

constexpr int kReprintPagesMax = 512;  // bytes of UTF-8

// A page selection kept verbatim, or dropped whole when it is not a string
// or too long: never cut short.
std::string pagesOf(const QJsonValue& pages) {
  if (!pages.isString()) return std::string();
  const QByteArray utf8 = pages.toString().toUtf8();
  return utf8.size() <= kReprintPagesMax ? utf8.toStdString() : std::string();
}

// "REPRINT_STATE" refused with the word, without "requestsLeft" and "pages".
void sendReprintRefusal(PrinterNodeApp& node, const std::string& token, ReprintRefusal refusal) {
  node.sendWebSocketMessage(
      reprintStateJson(QString::fromStdString(token), ReprintState::Refused, refusal, -1, QString())
          .toUtf8()
          .toStdString());
}

// Logged always; a refusal for not being the job's phone names the job to
// nobody.
void refuseReprintUpload(PrinterNodeApp& node, const std::string& token, ReprintRefusal refusal) {
  TW_LOG_LIMITED(WARN, "[Reprint] free reprint request for job " + jobRef(token) + " refused: " + reprintRefusalWire(refusal));
  if (refusal != ReprintRefusal::NotAllowed) sendReprintRefusal(node, token, refusal);
}

const char kKeptCopyLine[] = "; asking the shop, with the copy kept when it printed";

}  // namespace

void readReprintHeaderFields(const std::string& headerText, TransferState* state) {
  if (!state) return;
  state->freeReprint = false;
  state->reprintPages.clear();
  QJsonParseError error;
  const QJsonDocument doc =
      json_reader::parse(QByteArray(headerText.data(), static_cast<int>(headerText.size())), &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return;
  const QJsonObject o = doc.object();
  const QJsonValue flag = o.value(QStringLiteral("freeReprint"));
  if (!flag.isBool() || !flag.toBool()) return;
  state->freeReprint = true;
  state->reprintPages = pagesOf(o.value(QStringLiteral("reprintPages")));
}

void PrinterNodeApp::acceptReprintDelivery(TransferState state) {
  struct WipeOnExit {
    TransferState& s;
    ~WipeOnExit() { wipeBuffer(s.buffer); }
  } wipe{state};
  const std::string token = state.token;

  if (state.sha256.empty() || !isHexOfLength(state.jobSecret, 32)) {
    refuseReprintUpload(*this, token, ReprintRefusal::NotAllowed);
    return;
  }
  const std::string computed =
      documentSha256Hex(QByteArray::fromRawData(reinterpret_cast<const char*>(state.buffer.data()),
                                                static_cast<int>(state.buffer.size())));
  const bool matches = QString::fromStdString(state.sha256).toLower().toStdString() == computed;

  std::string binding = jobControlBook().get(token);
  std::string storedCheck = jobDocCheckBook().get(token);
  if (matches && (binding.empty() || storedCheck.empty())) {
    // A job from before a restart: its saved record stands in for the books.
    PrintJobRecord saved;
    if (findSavedJob(QString::fromStdString(token), &saved)) {
      if (binding.empty()) binding = saved.controlHash.toStdString();
      if (storedCheck.empty()) storedCheck = saved.docCheck.toStdString();
    }
  }
  const ControlVerdict verdict =
      judgeJobControl(ControlSource::CustomerPhone, binding, jobControlAuth(state.jobSecret));
  const std::string intake = intakeDigest(state.jobSecret, computed);
  const std::string uploadCheck = reprintDocCheck(intake);

  const ReprintArrival arrival = classifyReprintArrival(matches, true, verdict, storedCheck, uploadCheck);
  switch (arrival) {
    case ReprintArrival::Corrupt:
      sendDeliveryRefusal(token, "corrupt", "The document arrived damaged. It will be sent again.");
      return;
    case ReprintArrival::NotAllowed:
      TW_LOG_LIMITED(WARN, std::string("[Control] refused a customer's free reprint request: ") + controlVerdictName(verdict));
      refuseReprintUpload(*this, token, ReprintRefusal::NotAllowed);
      return;
    default:
      break;
  }
  // Intact bytes from the job's own phone are acknowledged whatever follows,
  // so the phone does not send them again.
  sendVerifiedAck(token, intake);
  if (arrival != ReprintArrival::Accepted) {
    refuseReprintUpload(*this, token, reprintArrivalRefusal(arrival));
    return;
  }
  NodeEvents* w = window;
  if (!w) {
    refuseReprintUpload(*this, token, ReprintRefusal::Busy);
    return;
  }
  TW_LOG_LIMITED(INFO, "[Reprint] free reprint request for job " + jobRef(token) +
                   " proved (this job's phone, its own document); asking the shop");
  w->notifyReprintRequested(token, state.reprintPages, state.buffer, uploadCheck);
}

void PrinterNodeApp::handleReprintRequest(const std::string& text) {
  const QJsonObject o = json_reader::parse(QByteArray::fromStdString(text)).object();
  if (o.value(QStringLiteral("type")).toString() != QLatin1String("REPRINT_REQUEST")) return;
  const std::string token = o.value(QStringLiteral("token")).toString().toStdString();
  if (token.empty()) return;
  if (!customerMayControl(token, o.value(QStringLiteral("jobAuth")).toString().toStdString(), "reprint")) return;
  const std::string pages = pagesOf(o.value(QStringLiteral("pages")));

  NodeEvents* w = window;
  if (!w) {
    sendReprintRefusal(*this, token, ReprintRefusal::Busy);
    return;
  }
  const RetainedReprintResult oneStep = w->reprintFromRetainedCopy(token, pages);
  if (oneStep == RetainedReprintResult::Handled) {
    TW_LOG_LIMITED(INFO, "[Reprint] reprint request for job " + jobRef(token) + " from its own phone" + kKeptCopyLine);
    return;
  }
  std::vector<unsigned char> bytes;
  if (oneStep != RetainedReprintResult::NoCopyKept) {
    std::string docCheck;
    if (w->retainedCopyFor(token, &bytes, &docCheck) && !bytes.empty()) {
      TW_LOG_LIMITED(INFO, "[Reprint] reprint request for job " + jobRef(token) + " from its own phone" + kKeptCopyLine);
      w->notifyReprintRequested(token, pages, bytes, docCheck);
      wipeBuffer(bytes);
      return;
    }
  }
  TW_LOG_LIMITED(INFO, "[Reprint] reprint request for job " + jobRef(token) +
                   ": no printed copy kept; asking the phone for the document");
  wipeBuffer(bytes);
  sendReprintRefusal(*this, token, ReprintRefusal::NeedDocument);
}
