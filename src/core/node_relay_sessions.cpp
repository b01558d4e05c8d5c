// The node's side of the relay sessions: which phone opened each relay
// transfer. This build agrees no relay keys (the session table stays
// empty), so a phone's E2EE_HELLO gets no answer.
#include "core/e2ee.h"
#include "core/printer_node_app.h"

void PrinterNodeApp::handleE2eeHello(const std::string&) {}

void PrinterNodeApp::pruneE2eeOwners() {
  E2EE& table = E2EE::instance();
  std::lock_guard<std::mutex> lk(sessionOwnersMutex);
  for (auto it = sessionOwners.begin(); it != sessionOwners.end();) {
    if (table.hasKey(it->first))
      ++it;
    else
      it = sessionOwners.erase(it);
  }
}
