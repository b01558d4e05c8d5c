// Directives the service sends for a job, and the jobs the service is known
// to know. The decisions fetch itself is not part of this build.
#include "core/node_events.h"
#include "core/printer_node_app.h"

namespace {

constexpr std::size_t kServerKnownMax = 512;

}  // namespace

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
  if (!serverKnown.insert(token).second) return;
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
