// Remote decisions taken in the partner portal. This build fetches none: a
// request for a fetch is only logged.
#include "core/printer_node_app.h"

#include "foundation/logger.h"

void PrinterNodeApp::requestDecisionsFetch(const char* reason) {
  if (activation() != 1) return;
  Logger::log(Logger::DEBUG, std::string("[Decisions] fetching (") + (reason ? reason : "asked") + ")", __FILE__,
              __LINE__);
}
