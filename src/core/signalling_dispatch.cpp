// What the node does with every message of the signalling socket, and the
// outbound side that every subsystem talking to phones shares. Messages are
// recognised by substring and read once by the strict JSON reader, top-level
// members only.
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QStringList>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <locale.h>

#include "core/e2ee.h"
#include "core/json_text.h"
#include "core/node_events.h"
#include "core/printer_node_app.h"
#include "core/relay_policy.h"
#include "core/webrtc_manager.h"
#include "foundation/json_reader.h"
#include "foundation/line_limit.h"
#include "foundation/logger.h"
#include "jobs/order_number.h"
#include "reconcile/remote_decision.h"

using json_reader::stringMember;

namespace {

constexpr int kPaymentTokensMax = 20;
constexpr int kPaymentTokenChars = 64;
constexpr int kJamPagesMaxChars = 512;

// NAME enclosed in double quotes anywhere in the text.
bool mentions(const std::string& text, const char* name) {
  return text.find(std::string("\"") + name + "\"") != std::string::npos;
}

QString qs(const std::string& s) { return QString::fromStdString(s); }

void notice(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// A staged edit's settings: the "printSettings" object as compact JSON
// text, or the string it holds; "" for anything else.
std::string stagedPrintSettings(const QJsonObject& msg) {
  const QJsonValue v = msg.value(QStringLiteral("printSettings"));
  if (v.isObject()) return QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact).toStdString();
  return stringMember(msg, "printSettings");
}

// The leading decimal number of the text, read the same whatever the
// process locale says a decimal point is; 0.0 when there is none or it is
// out of range.
double leadingAmount(const std::string& value) {
  if (value.empty()) return 0.0;
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  char* end = nullptr;
  errno = 0;
  const double v = cLocale ? strtod_l(value.c_str(), &end, cLocale) : std::strtod(value.c_str(), &end);
  if (end == value.c_str() || errno == ERANGE) return 0.0;
  return v;
}

// A staged edit's "amount": a number as it stands, a string by its leading
// number, anything else 0.0.
double stagedAmount(const QJsonObject& msg) {
  const QJsonValue v = msg.value(QStringLiteral("amount"));
  if (v.isDouble()) return v.toDouble();
  return v.isString() ? leadingAmount(v.toString().toStdString()) : 0.0;
}

}  // namespace

void PrinterNodeApp::sendWebSocketMessage(const std::string& text) {
  // Every message goes out as UTF-8, whatever bytes a builder was handed: a
  // phone's text that is not UTF-8 must not make the message unreadable.
  if (!isValidUtf8(text)) {
    sendWebSocketMessage(validUtf8(text));
    return;
  }
  if (sendHook) {
    sendHook(text);
    return;
  }
  if (webSocket.connected.load()) webSocket.sendText(text);
  // Otherwise dropped: phones ask again when the node is back.
}

void PrinterNodeApp::sendPrinterList() {
  NodeEvents* w = window;
  if (!w) return;
  sendWebSocketMessage(w->getAvailablePrintersJsonString());
  w->broadcastPrinterAvailability();
}

void PrinterNodeApp::noteCopyReleased(const std::string& token) {
  if (!token.empty()) deliveryBook.releaseIfHeld(token, DeliveryFailed);
}

void PrinterNodeApp::forgetRefusedDelivery(const std::string& token) {
  if (!token.empty()) deliveryBook.releaseIfHeld(token, DeliveryUnknown);
}

void PrinterNodeApp::handleWebSocketMessage(const std::string& text, const std::vector<unsigned char>& bytes,
                                            bool binary) {
  lastActivityMs.store(steadyMs());
  framesSeen.fetch_add(1);
  if (!binary && text == "pong") {
    pongsSeen.fetch_add(1);
    return;
  }
  // A node that serves no outlet takes nothing from the socket, silently.
  if (activation() != 1) return;
  if (binary)
    handleRelayFrame(bytes);
  else
    dispatchText(text);
}

void PrinterNodeApp::handleRelayFrame(const std::vector<unsigned char>& frame) {
  switch (relayBinaryPolicy(frame)) {
    case RelayVerdict::Refuse: {
      QJsonObject header;
      json_reader::readObject(std::string(frame.begin() + 5, frame.end()), &header);
      const std::string token = utf8Prefix(stringMember(header, "token"), kEchoedTokenBytes);
      logRelayPolicy(true, "refused an unencrypted relay upload (job " + jobRef(token) + ")");
      sendUnencryptedRefusal(token, "");
      return;
    }
    case RelayVerdict::Drop:
      logRelayPolicy(false, "dropped an unencrypted or malformed relay frame");
      return;
    case RelayVerdict::Pass:
      break;
  }

  const unsigned char type = frame[0];
  const std::string session = relayFrameTransferId(frame);
  const std::string peer = "ws-" + session;
  const std::vector<unsigned char> payload(frame.begin() + 5, frame.end());
  E2EE& table = E2EE::instance();
  std::vector<unsigned char> plain;
  if (table.decrypt(session, payload, plain)) {
    std::vector<unsigned char> upload;
    upload.reserve(plain.size() + 1);
    upload.push_back(static_cast<unsigned char>(type - 0x20));
    upload.insert(upload.end(), plain.begin(), plain.end());
    wipeBuffer(plain);
    if (relayFrameHook) relayFrameHook(peer, upload);
    handleIncomingFrame(peer, upload);
    wipeBuffer(upload);
    if (type == 0x23) table.forget(session);
    return;
  }
  // A header or chunk that does not decrypt is dropped; a last frame that
  // does not ends its upload, so the phone sends the document again.
  if (type != 0x23 || !table.hasKey(session)) return;
  std::string token;
  {
    std::lock_guard<std::mutex> lk(transfersMutex);
    auto it = transfers.find(peer);
    if (it != transfers.end() && !it->second.oversized && !it->second.refusedForBudget) token = it->second.token;
  }
  dropTransfer(peer);
  table.forget(session);
  pruneE2eeOwners();
  if (!token.empty()) sendDeliveryRefusal(token, "corrupt", "The document arrived damaged. It will be sent again.");
}

void PrinterNodeApp::dispatchText(const std::string& text) {
  // The service's nudges are exact texts, taken before anything is read.
  if (isDecisionsNudge(text)) {
    requestDecisionsFetch("nudge");
    return;
  }
  if (isCommandsNudge(text)) {
    std::function<void()> handler;
    {
      std::lock_guard<std::mutex> lk(commandsMutex);
      handler = commandsNudge;
    }
    if (handler && QCoreApplication::instance())
      QMetaObject::invokeMethod(QCoreApplication::instance(), handler, Qt::QueuedConnection);
    return;
  }

  // One reading for every message: the strict reader, top-level members
  // only. Text it refuses (not one object, a member written twice, raw
  // control bytes) is nobody's message: no member of it is believed, so it
  // is dropped whole rather than read one way here and another there.
  QJsonObject msg;
  if (!json_reader::readObject(text, &msg)) {
    logRelayPolicy(false, "dropped a signalling message that is not one readable JSON object");
    return;
  }
  const auto field = [&msg](const char* key) { return stringMember(msg, key); };
  // The relay stamps each phone's message with its sender id, and the node
  // keeps that id (a relay session's owner, a peer connection's name). No
  // real one is this long: the message is nobody's to keep.
  if (field("from").size() > kSenderIdBytesMax) {
    logRelayPolicy(true, "refused a signalling message whose sender id is longer than " +
                             std::to_string(kSenderIdBytesMax) + " bytes");
    return;
  }

  if (webrtc) {
    try {
      if (webrtc->handleSignalingMessage(msg)) return;
    } catch (const std::exception& e) {
      TW_LOG_LIMITED(ERROR, std::string("[WEBRTC] Signaling handler threw: ") + e.what());
      return;
    } catch (...) {
      TW_LOG_LIMITED(ERROR, std::string("[WEBRTC] Signaling handler threw an unknown exception"));
      return;
    }
  }

  if (mentions(text, "REPRINT_REQUEST") && field("type") == "REPRINT_REQUEST") {
    handleReprintRequest(text);
    return;
  }

  NodeEvents* w = window;

  if (mentions(text, "USER_VISITED") || mentions(text, "GET_PRINTERS") || mentions(text, "GET_QUEUE") ||
      mentions(text, "REQUEST_QUEUE")) {
    notice("[tarnwick] a customer opened the shop page");
    TW_LOG_LIMITED(INFO, std::string("[TRANSFER] browser opened the shop page"));
    sendPrinterList();
    sendNodeCaps();
    if (w) {
      w->rebroadcastReprintStates();
      w->rebroadcastJamStates();
      w->requestQueueBroadcast();
    }
    return;
  }

  if (mentions(text, "MANUAL_DUPLEX_CONTINUE")) {
    const std::string token = field("token");
    if (!customerMayControl(token, field("jobAuth"), "manual duplex continue")) return;
    notice("[tarnwick] the customer turned the paper of job " + jobRef(token));
    if (w) w->handleManualDuplexContinue(qs(token));
    return;
  }

  if (mentions(text, "JOB_COLLECTED")) {
    const std::string token = field("token");
    if (token.empty() || !customerMayControl(token, field("jobAuth"), "collected")) return;
    TW_LOG_LIMITED(DEBUG, "[COLLECTED] job " + jobRef(token) + " marked collected by the customer");
    if (w) w->notifyJobCollected(qs(token));
    return;
  }

  if (mentions(text, "STAGED_UPDATE")) {
    const std::string token = field("token");
    if (token.empty() || !customerMayControl(token, field("jobAuth"), "staged edit")) return;
    const std::string settings = stagedPrintSettings(msg);
    const double amount = stagedAmount(msg);
    if (w) w->notifyStagedEdit(qs(token), qs(settings), amount);
    return;
  }

  if (mentions(text, "STAGED_DELETE")) {
    const std::string token = field("token");
    if (token.empty() || !customerMayControl(token, field("jobAuth"), "staged delete")) return;
    if (w) w->notifyStagedDelete(qs(token));
    return;
  }

  if (mentions(text, "PAYMENT_CONFIRMED")) {
    const QJsonArray tokens = msg.value(QStringLiteral("tokens")).toArray();
    QStringList ids;
    for (int i = 0; i < tokens.size() && i < kPaymentTokensMax; ++i) {
      const QString id = tokens.at(i).toString().left(kPaymentTokenChars);
      if (!id.isEmpty()) ids.append(id);
    }
    if (ids.isEmpty()) return;
    TW_LOG_LIMITED(INFO, "[Pay] the phone reports payment for " + std::to_string(ids.size()) +
                             " job(s); verifying with the server before printing");
    if (w) w->notifyPaymentConfirmed(ids);
    return;
  }

  if (mentions(text, "JAM_REMEDY_REQUEST")) {
    const std::string token = field("token");
    const std::string remedy = field("remedy");
    if (token.empty() || remedy.empty()) return;
    if (!customerMayControl(token, field("jobAuth"), "jam remedy")) return;
    const QJsonValue pagesValue = msg.value(QStringLiteral("pages"));
    QString pages;
    if (!pagesValue.isUndefined() && !pagesValue.isNull()) {
      const QString s = pagesValue.isString() ? pagesValue.toString() : QString();
      if (s.isEmpty() || s.size() > kJamPagesMaxChars) {
        TW_LOG_LIMITED(WARN, "[Jam] a jam remedy request for job " + jobRef(token) + " carried malformed pages; refused");
        return;
      }
      pages = s;
    }
    // The remedy word comes from the phone: escaped and cut for the log.
    TW_LOG_LIMITED(INFO, "[Jam] the customer asked for a " + jsonString(remedy, 32) +
                             (pages.isEmpty() ? std::string() : std::string(" of chosen pages")) + " on job " +
                             jobRef(token));
    if (w) w->notifyJamRemedyRequested(qs(token), qs(remedy), pages);
    return;
  }

  if (mentions(text, "E2EE_HELLO")) {
    handleE2eeHello(text);
    return;
  }

  if (mentions(text, "JOB_STATUS_QUERY")) {
    answerJobStatus(text);
    return;
  }

  if (mentions(text, "FILE_HEADER") || mentions(text, "FILE_CHUNK") || mentions(text, "FILE_END")) {
    const char* kind = mentions(text, "FILE_HEADER") ? "FILE_HEADER" : mentions(text, "FILE_CHUNK") ? "FILE_CHUNK"
                                                                                                   : "FILE_END";
    if (relayJsonPolicy(kind, !field("dataBase64").empty()) == RelayVerdict::Refuse) {
      const std::string token = utf8Prefix(field("token"), kEchoedTokenBytes);
      logRelayPolicy(true, "refused an unencrypted relay upload (job " + jobRef(token) + ")");
      sendUnencryptedRefusal(token, field("from"));
    } else {
      logRelayPolicy(false, "dropped an unencrypted relay upload message");
    }
    return;
  }

  if (mentions(text, "NEW_JOB") || mentions(text, "PRINT_JOB_META")) {
    const std::string token = field("token");
    const std::string from = field("from");
    if (relayJsonPolicy("NEW_JOB", !field("dataBase64").empty()) == RelayVerdict::Refuse) {
      logRelayPolicy(true, "refused an unencrypted single-message upload (job " + jobRef(token) + ")");
      sendUnencryptedRefusal(utf8Prefix(token, kEchoedTokenBytes), from);
      return;
    }
    // Acknowledged only to the phone that sent it, for the job it names: an
    // acknowledgement without either would reach every phone of the outlet
    // for a job that is not theirs.
    if (token.empty() || from.empty()) {
      TW_LOG_LIMITED(WARN, std::string("[TRANSFER] a relay job notice without a token or sender was ignored"));
      return;
    }
    // No real job token is this long: the notice is not kept, and its phone
    // hears why.
    if (token.size() > kJobTokenBytesMax) {
      TW_LOG_LIMITED(WARN, "[TRANSFER] a relay job notice whose token is longer than " +
                               std::to_string(kJobTokenBytesMax) + " bytes was refused");
      sendDeliveryRefusal(utf8Prefix(token, kEchoedTokenBytes), "corrupt",
                          "The document arrived damaged. It will be sent again.", from);
      return;
    }
    std::string fileName = field("fileName");
    if (fileName.empty()) fileName = "uploaded_document.pdf";
    notice("[tarnwick] relay job notice for job " + jobRef(token));
    TW_LOG_LIMITED(INFO, std::string("[TRANSFER] via WebSocket relay: single-message job notice received (no document)"));
    noteTransport(token, true);
    sendDocumentAck("ws-" + from, token, fileName);
    return;
  }
  // Anything else is not for the node.
}
