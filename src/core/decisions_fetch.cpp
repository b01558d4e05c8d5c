// Remote decisions taken in the partner portal: fetched when the service says
// some are waiting, requests during a fetch folded into one more; directives
// the service sends for a job; and the jobs the service is known to know.
#include <QByteArray>

#include <vector>

#include "core/node_events.h"
#include "core/printer_node_app.h"
#include "foundation/logger.h"
#include "net/http_fetch.h"
#include "reconcile/remote_decision.h"

namespace {

constexpr std::size_t kServerKnownMax = 512;
constexpr std::uint64_t kDecisionsMaxBytes = 65536;
constexpr int kDecisionsTimeoutMs = 10000;
constexpr std::int64_t kFetchGapMs = 1000;

}  // namespace

void PrinterNodeApp::requestDecisionsFetch(const char* reason) {
  if (activation() != 1) return;
  {
    std::lock_guard<std::mutex> lk(decisionsMutex);
    if (decisionsRunning) {
      decisionsAgain = true;
      return;
    }
    decisionsRunning = true;
    decisionsAgain = false;
  }
  Logger::log(Logger::DEBUG, std::string("[Decisions] fetching (") + (reason ? reason : "asked") + ")", __FILE__,
              __LINE__);
  // A worker of the node rather than a detached thread, so that stop() waits
  // for it and no fetch outlives the node or its window.
  if (!startWorker([this] { runDecisionsFetches(); }, "tw-decisions")) {
    std::lock_guard<std::mutex> lk(decisionsMutex);
    decisionsRunning = false;
    decisionsAgain = false;
  }
}

void PrinterNodeApp::runDecisionsFetches() {
  for (;;) {
    const bool ok = fetchDecisionsOnce();
    {
      std::lock_guard<std::mutex> lk(decisionsMutex);
      // A failed fetch drops what was owed: the service asks again.
      if (!ok || !decisionsAgain || stopping()) {
        decisionsRunning = false;
        decisionsAgain = false;
        return;
      }
      decisionsAgain = false;
    }
    if (!threads.sleepFor(kFetchGapMs)) {
      std::lock_guard<std::mutex> lk(decisionsMutex);
      decisionsRunning = false;
      decisionsAgain = false;
      return;
    }
  }
}

bool PrinterNodeApp::fetchDecisionsOnce() {
  if (activation() != 1) return false;
  const std::string outlet = shopcode();
  const std::string origin = apiOrigin();
  if (outlet.empty() || origin.empty()) return false;
  const std::string token = currentAccessToken();
  if (token.empty()) return false;

  const HttpFetch::Result r = HttpFetch::get(origin + remoteDecisionsPath(outlet), kDecisionsMaxBytes, {},
                                             kDecisionsTimeoutMs, token, stopCheck());
  if (r.status == 401) {
    invalidateAccessToken(token);
    return false;
  }
  if (!r.ok) {
    Logger::log(Logger::WARN,
                "[Decisions] could not fetch remote decisions: " +
                    (r.error.empty() ? "HTTP " + std::to_string(r.status) : r.error),
                __FILE__, __LINE__);
    return false;
  }
  std::vector<RemoteDecision> list;
  int skipped = 0;
  if (!parseRemoteDecisions(QByteArray::fromStdString(r.body), &list, &skipped)) {
    Logger::log(Logger::WARN,
                "[Decisions] the decisions reply was not {decisions:[...]} (" + std::to_string(r.body.size()) +
                    " bytes); ignored",
                __FILE__, __LINE__);
    return false;
  }
  if (skipped > 0)
    Logger::log(Logger::WARN, "[Decisions] skipped " + std::to_string(skipped) + " malformed decision(s)", __FILE__,
                __LINE__);
  NodeEvents* w = window;
  // Decisions for an outlet no longer served are dropped unseen.
  if (!list.empty() && activation() == 1 && w) {
    Logger::log(Logger::INFO, "[Decisions] " + std::to_string(list.size()) + " remote decision(s) to apply",
                __FILE__, __LINE__);
    w->applyRemoteDecisions(std::move(list));
  }
  return true;
}

void PrinterNodeApp::forwardDirective(const std::string& token, const std::string& serverState,
                                      const std::string& directive) {
  if (directive.empty() || directive == "none") return;
  NodeEvents* w = window;
  if (!w) return;
  w->onServerDirective(QString::fromStdString(token), QString::fromStdString(serverState),
                       QString::fromStdString(directive));
}

void PrinterNodeApp::noteServerKnows(const std::string& token) {
  if (token.empty()) return;
  std::lock_guard<std::mutex> lk(receivedMutex);
  if (!serverKnown.insert(token).second) return;  // a known token keeps its age
  serverKnownOrder.push_back(token);
  while (serverKnownOrder.size() > kServerKnownMax) {
    serverKnown.erase(serverKnownOrder.front());
    serverKnownOrder.pop_front();
  }
}

bool PrinterNodeApp::serverKnows(const std::string& token) {
  std::lock_guard<std::mutex> lk(receivedMutex);
  return serverKnown.count(token) != 0;
}

void PrinterNodeApp::noteHeldForTest(const std::string& token) {
  deliveryBook.set(token, DeliveryHeld);
  noteServerKnows(token);
}
