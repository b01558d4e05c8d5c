/*
 * Posts the printer's availability to the node API and acts on what comes back. A successful reply
 * can trigger a decisions fetch and replace the node's switched-off keys. The last outcome is
 * shared across calls, so repeated identical results log once.
 */
#include "printers/printer_state_reports.h"

#include <QDateTime>
#include <mutex>
#include <optional>
#include <string>

#include "core/printer_node_app.h"
#include "foundation/logger.h"
#include "net/http_fetch.h"
#include "printers/printer_identity.h"
#include "reconcile/remote_decision.h"

bool postPrinterState(PrinterNodeApp& node, const PrinterAvailabilityState& state) {
  if (node.activation() != 1 || node.shopcode().empty()) return false;
  const std::string origin = node.apiOrigin();
  if (origin.empty()) return false;
  const std::string token = node.currentAccessToken();
  if (token.empty()) return false;

  // Stays unset when the node has no list to report, which keeps that case distinct from an empty
  // list.
  std::optional<QJsonArray> printers;
  if (const auto reported = node.reportedPrinters()) printers = reportedPrintersJson(*reported);
  const std::string body = printerStateReportBody(state, QDateTime::currentMSecsSinceEpoch(), printers);
  const HttpFetch::Result r =
      HttpFetch::post(origin + "/api/node/printer-state", body, "application/json", 16384, 10000, token);
  // There is no retry here: this report still returns false, and a later call has to ask for a
  // token again.
  if (r.status == 401) node.invalidateAccessToken(token);
  if (r.ok) {
    const QByteArray reply = QByteArray::fromStdString(r.body);
    if (decisionsWaitingFromReply(reply) > 0) node.requestDecisionsFetch("printer_state");
    applyPrinterStateReply(node, reply);
  }

  const std::string outcome = r.ok ? std::string("ok")
                                   : (!r.error.empty() ? r.error : "HTTP " + std::to_string(r.status));
  // Outcomes ok, ok, failure, same failure, ok log on the first, third and fifth calls; the lock
  // covers only the comparison, not the logging.
  static std::mutex mu;
  static std::string lastOutcome;
  bool log = false;
  {
    std::lock_guard<std::mutex> lk(mu);
    log = outcome != lastOutcome;
    lastOutcome = outcome;
  }
  if (log) {
    if (r.ok)
      Logger::log(Logger::INFO,
                  std::string("[Printers] server told the printer is ") +
                      (state.known && state.ready ? "ready" : "NOT ready"),
                  __FILE__, __LINE__);
    else
      Logger::log(Logger::WARN, "[Printers] could not tell the server the printer's state: " + outcome, __FILE__,
                  __LINE__);
  }
  return r.ok;
}

void applyPrinterStateReply(PrinterNodeApp& node, const QByteArray& reply) {
  // A reply without keys leaves the current set alone, while a present but empty set is passed on.
  if (const auto keys = switchedOffFromReply(reply)) node.setSwitchedOffKeys(*keys);
}
