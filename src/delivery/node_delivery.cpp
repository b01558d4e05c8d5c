// The node's answer to a phone's reprint request.
#include "core/printer_node_app.h"

void PrinterNodeApp::handleReprintRequest(const std::string&) {
  // Reprint requests are not taken in this build; the phone gets no answer.
}
